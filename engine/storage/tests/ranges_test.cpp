// Verified ranges, checkpoints and the resume lookup.
#include <random>

#include "storage_fixture.hpp"
#include "tarnuvo/storage/batch.hpp"

namespace tarnuvo::storage::testing {
namespace {

using Ranges = std::vector<VerifiedRangeRecord>;

// Tests start from one receiving transfer recorded with 1000 bytes and two files, of 500 and 300
// bytes. The files need only 800, so the transfer's total limits nothing until a test lowers it.
class CheckpointTest : public StorageTest {
 protected:
  // An override replaces the base SetUp, so the fixture's own setup has to be called here, ahead
  // of the first write.
  void SetUp() override {
    StorageTest::SetUp();
    record(transfer(1, TransferDirection::receive, TransferState::transferring, 1000),
           {file(1, 500), file(2, 300)});
  }

  // Writes one file's ranges for transfer 1 and returns that file's merged ranges. The time passed
  // as at becomes the transfer's updated_at; tests that don't look at it leave the default.
  Result<Ranges, StorageError> write(std::uint8_t file_n, std::vector<ByteRange> ranges,
                                     std::uint64_t generation, std::int64_t at = 50) {
    return write_transfer_checkpoint(db_, id16(1), file(file_n).file_id, ranges, generation, at);
  }

  // Unwraps the result, so it suits reads that must succeed. A test that expects the read to fail
  // calls list_verified_ranges itself.
  Ranges stored(std::uint8_t file_n) {
    return list_verified_ranges(db_, id16(1), file(file_n).file_id).value();
  }

  // The total kept in the transfer's row, covering both files. The row must exist, because the
  // optional is dereferenced unchecked.
  std::uint64_t verified() { return get_transfer(db_, id16(1)).value()->verified_bytes; }
};

// The steps share one database and build on each other, so their order matters: each expected
// value includes what the earlier steps stored.
TEST_F(CheckpointTest, MergesAndSumsOverTheWholeTransfer) {
  struct Step {
    std::uint8_t file_n;
    std::vector<ByteRange> ranges;
    std::uint64_t generation;
    Ranges expected;  // the file's ranges afterwards
    // Sum over both files, while expected holds only the file written in this step.
    std::uint64_t verified;
  };
  // Step four gives unsorted, overlapping input: [250, 300) and [280, 320) join to 70 bytes, so
  // the total is 200 + 70 + 100 = 370. In the last step [190, 260) bridges the first two ranges
  // and [320, 400) touches both neighbours, which leaves a single [0, 500) and 500 + 300 = 800.
  // File 2 may start at generation 1 after file 1 reached 3, since generations are compared per
  // file.
  const std::vector<Step> steps = {
      {1, {{0, 100}}, 1, {{0, 100, 1}}, 100},
      {1, {{100, 200}}, 2, {{0, 200, 2}}, 200},                          // touching joins
      {1, {{50, 80}}, 3, {{0, 200, 3}}, 200},                            // inside: larger generation
      {1, {{400, 500}, {250, 300}, {280, 320}}, 3, {{0, 200, 3}, {250, 320, 3}, {400, 500, 3}}, 370},
      {2, {{0, 300}}, 1, {{0, 300, 1}}, 670},                            // other file adds
      {1, {{190, 260}, {320, 400}}, 4, {{0, 500, 4}}, 800},
  };
  for (const auto& step : steps) {
    // The fifth step has generation 1 and so time 1001, after 1003 was stored. The check on
    // updated_at below thus also shows that the time is taken as given, even when it is earlier.
    auto merged = write(step.file_n, step.ranges, step.generation, 1000 + step.generation);
    ASSERT_TRUE(merged.has_value()) << merged.error().describe();
    EXPECT_EQ(*merged, step.expected);
    EXPECT_EQ(stored(step.file_n), step.expected);
    EXPECT_EQ(verified(), step.verified);
    EXPECT_EQ(get_transfer(db_, id16(1)).value()->updated_at, static_cast<std::int64_t>(1000 + step.generation));
  }
  // Reads the raw rows: one per file is left, so ranges absorbed by a merge are gone from the
  // table and not just hidden by the read.
  EXPECT_EQ(cli("SELECT hex(file_id), start_offset, end_offset, checkpoint_generation FROM verified_ranges "
                "ORDER BY file_id, start_offset; SELECT verified_bytes FROM transfers;"),
            "01111111111111111111111111111111|0|500|4\n"
            "02111111111111111111111111111111|0|300|1\n800\n");
}

TEST_F(CheckpointTest, InputRulesLeaveEverythingUntouched) {
  // Sets the stored generation to 7, which makes 5 a step backwards and 7 a repeat in the cases
  // below.
  ASSERT_TRUE(write(1, {{0, 10}}, 7, 5).has_value());
  const std::string_view kOutside = "verified range is outside the file";
  const std::string_view kGeneration = "checkpoint generation is out of bounds";
  struct Case {
    std::string name;
    std::vector<ByteRange> ranges;
    std::uint64_t generation;
    std::string_view message;  // empty: accepted
  };
  // The entries are identical and would merge to one range, so the limit is shown to count the
  // ranges passed in, not those left after merging. [0, 1) already lies inside the stored [0, 10),
  // so the accepted 4096 change nothing.
  std::vector<ByteRange> many(4096, ByteRange{0, 1});
  std::vector<ByteRange> too_many(4097, ByteRange{0, 1});
  // Ranges are half open: 501 is one byte too far in a file of 500, while [490, 500) fits. 2^63 is
  // the first value a signed 64-bit SQLite integer can't hold. The backwards case and the repeat
  // after it use the same range, so only the generation decides between them.
  const std::vector<Case> cases = {
      {"no ranges", {}, 7, "checkpoint range count is out of bounds"},
      {"4097 ranges", too_many, 7, "checkpoint range count is out of bounds"},
      {"generation 0", {{0, 1}}, 0, kGeneration},
      {"generation 2^63", {{0, 1}}, 1ULL << 63, kGeneration},
      {"empty range", {{5, 5}}, 7, kOutside},
      {"reversed range", {{6, 5}}, 7, kOutside},
      {"one byte beyond the file", {{0, 501}}, 7, kOutside},
      {"beyond 2^63-1", {{0, 1ULL << 63}}, 7, kOutside},
      {"generation moved backwards", {{20, 30}}, 5, "checkpoint generation moved backwards"},
      {"4096 ranges", many, 7, {}},
      {"same generation again", {{20, 30}}, 7, {}},
      {"ends exactly at the size", {{490, 500}}, 8, {}},
  };
  // Renewed after each accepted case, so a refused one is compared with the latest stored state
  // rather than the first.
  Ranges before = stored(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = write(1, c.ranges, c.generation, 99);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().describe();
      before = stored(1);
    } else {
      expect_error(result, StorageErrorKind::invalid_input, c.message);
      EXPECT_EQ(stored(1), before);
    }
  }
  // Ranges that neither overlap nor touch keep their own generation: the write at 8 leaves the two
  // older ranges at 7.
  EXPECT_EQ(stored(1), (Ranges{{0, 10, 7}, {20, 30, 7}, {490, 500, 8}}));
  // The transfer exists here and only the file id is unknown, which has its own message.
  expect_error(write_transfer_checkpoint(db_, id16(1), id16(77), {{0, 1}}, 1, 1), StorageErrorKind::invalid_input,
               "checkpoint file does not exist");
}

TEST_F(CheckpointTest, TransferTotalIsEnforcedByTheSchema) {
  // The files add up to 800 bytes; a transfer that claims fewer fails the
  // recomputed total and keeps its old ranges.
  exec(db_, "UPDATE transfers SET total_bytes = 350");
  // Takes 300 of the 350 bytes, which leaves room for 50.
  ASSERT_TRUE(write(1, {{0, 300}}, 1).has_value());
  // The range is valid for file 2 on its own, so only the total can refuse it: 300 + 100 = 400 is
  // above 350.
  expect_error(write(2, {{0, 100}}, 1), StorageErrorKind::constraint_violation);
  EXPECT_TRUE(stored(2).empty());
  EXPECT_EQ(verified(), 300u);
}

// Inside a caller's write batch a checkpoint is a savepoint of the batch: its
// ranges and total wait for the batch's commit (and go with a batch that is
// dropped), and a checkpoint that fails undoes only its own writes.
TEST_F(CheckpointTest, InsideABatchCommitsWithItAndFailsAlone) {
  {
    // This batch is never committed. Leaving the block destroys it, and the reads that follow must
    // find neither the ranges nor their total.
    auto dropped = WriteBatch::begin(db_);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(write(1, {{0, 100}}, 2).has_value());
    ASSERT_TRUE(write(2, {{0, 300}}, 1).has_value());
  }
  EXPECT_TRUE(stored(1).empty());
  EXPECT_TRUE(stored(2).empty());
  EXPECT_EQ(verified(), 0u);

  exec(db_, "UPDATE transfers SET total_bytes = 350");
  auto batch = WriteBatch::begin(db_);
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(write(1, {{0, 100}}, 2).has_value());
  // The refused range touches [0, 100) and would have extended it. The final check on file 1 shows
  // that neither the range nor the lower generation got through.
  expect_error(write(1, {{100, 200}}, 1), StorageErrorKind::invalid_input, "checkpoint generation moved backwards");
  expect_error(write(2, {{0, 300}}, 1), StorageErrorKind::constraint_violation);  // 400 of 350 bytes
  // The batch stays usable after two failed checkpoints. The total restarts from the 100 bytes
  // that succeeded, so 100 + 200 = 300 fits into 350.
  ASSERT_TRUE(write(2, {{0, 200}}, 1).has_value());
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_EQ(stored(1), (Ranges{{0, 100, 2}}));
  EXPECT_EQ(stored(2), (Ranges{{0, 200, 1}}));
  EXPECT_EQ(verified(), 300u);
}

// Several files' ranges in one call: stored as one checkpoint per file
// would store them, the transfer's row written once; any failure stores
// nothing of the call, and what was stored before stays.
TEST_F(CheckpointTest, SeveralFilesAtOnceStoreAsOneEachWouldOrNothing) {
  // file1, file2 and verified describe the state after the call, whether it succeeds or fails.
  // Without an error the call must succeed.
  struct Case {
    std::string name;
    std::uint64_t total_bytes;
    std::vector<FileCheckpoint> files;  // after file 1 holds [0, 100) of generation 1
    std::optional<StorageErrorKind> error;
    std::string_view message;
    Ranges file1, file2;
    std::uint64_t verified;
  };
  const FileId f1 = file(1).file_id;
  const FileId f2 = file(2).file_id;
  // Entries apply in order, and a later one sees the earlier ones of the same call: generations 1,
  // 2, 1 for file 2 fail at the third although nothing was stored for that file before. Naming a
  // file twice is allowed; there the total is 100 + 10 for file 1 plus 10 + 10 for file 2, so 130.
  // The last case asks for 200 + 200 = 400 of 350 bytes.
  const std::vector<Case> cases = {
      {"two files", 1000, {{f1, {{100, 500}}, 2}, {f2, {{0, 300}}, 1}}, {}, "",
       {{0, 500, 2}}, {{0, 300, 1}}, 800},
      {"a file twice, ranges apart", 1000, {{f2, {{0, 10}}, 1}, {f2, {{20, 30}}, 2}, {f1, {{300, 310}}, 1}}, {}, "",
       {{0, 100, 1}, {300, 310, 1}}, {{0, 10, 1}, {20, 30, 2}}, 130},
      {"nothing", 1000, {}, {}, "", {{0, 100, 1}}, {}, 100},
      {"an unknown file", 1000, {{f2, {{0, 300}}, 1}, {id16(77), {{0, 1}}, 1}},
       StorageErrorKind::invalid_input, "checkpoint file does not exist", {{0, 100, 1}}, {}, 100},
      {"a range outside its file", 1000, {{f1, {{100, 200}}, 2}, {f2, {{0, 301}}, 1}},
       StorageErrorKind::invalid_input, "verified range is outside the file", {{0, 100, 1}}, {}, 100},
      {"a generation moved backwards", 1000, {{f2, {{0, 300}}, 1}, {f2, {{0, 10}}, 2}, {f2, {{10, 20}}, 1}},
       StorageErrorKind::invalid_input, "checkpoint generation moved backwards", {{0, 100, 1}}, {}, 100},
      {"more than the transfer holds", 350, {{f1, {{100, 200}}, 2}, {f2, {{0, 200}}, 1}},
       StorageErrorKind::constraint_violation, "", {{0, 100, 1}}, {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts each case back to the same start. verified_bytes is cleared in the same statement that
    // sets total_bytes, so the smaller total of the last case is never set beside an old sum.
    exec(db_, "DELETE FROM verified_ranges; UPDATE transfers SET verified_bytes = 0, updated_at = 1, total_bytes = " +
                  std::to_string(c.total_bytes));
    ASSERT_TRUE(write(1, {{0, 100}}, 1, 40).has_value());
    auto done = write_transfer_checkpoints(db_, id16(1), c.files, 77);
    if (c.error) {
      expect_error(done, *c.error, c.message);
    } else {
      ASSERT_TRUE(done.has_value()) << done.error().describe();
    }
    EXPECT_EQ(stored(1), c.file1);
    EXPECT_EQ(stored(2), c.file2);
    EXPECT_EQ(verified(), c.verified);
    // An empty list succeeds without touching the transfer's row, so updated_at stays at the 40 of
    // the first write, just as it does after a failure.
    const bool written = !c.error && !c.files.empty();
    EXPECT_EQ(get_transfer(db_, id16(1)).value()->updated_at, written ? 77 : 40);
  }
}

// Inside a caller's batch, a call that fails undoes only its own writes.
TEST_F(CheckpointTest, SeveralFilesInsideABatchFailAlone) {
  auto batch = WriteBatch::begin(db_);
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(write(1, {{0, 100}}, 1).has_value());
  // The valid entry comes first, so file 2 would keep its 300 bytes if the call didn't undo what
  // it had already done when generation 0 is refused.
  const std::vector<FileCheckpoint> failing = {{file(2).file_id, {{0, 300}}, 1}, {file(1).file_id, {{0, 10}}, 0}};
  expect_error(write_transfer_checkpoints(db_, id16(1), failing, 9), StorageErrorKind::invalid_input,
               "checkpoint generation is out of bounds");
  // All three entries pass the input rules. The call fails on the sum instead: 300 bytes of file 2
  // and the 100 already held by file 1 make 400, above the 350 set next.
  const std::vector<FileCheckpoint> failing_late = {{file(2).file_id, {{0, 300}}, 1}, {file(1).file_id, {{0, 10}}, 1},
                                                    {file(2).file_id, {{0, 10}}, 1}};
  exec(db_, "UPDATE transfers SET total_bytes = 350");
  expect_error(write_transfer_checkpoints(db_, id16(1), failing_late, 9), StorageErrorKind::constraint_violation);
  // The first checkpoint was written before both failures and must still be there to commit.
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_EQ(stored(1), (Ranges{{0, 100, 1}}));
  EXPECT_TRUE(stored(2).empty());
  EXPECT_EQ(verified(), 100u);
}

TEST_F(CheckpointTest, MissingTransferRowIsReported) {
  // With foreign keys off the delete neither cascades nor is refused, so the file's row survives
  // and the transfer is the only thing absent. Otherwise the error could be about the file.
  cli("PRAGMA foreign_keys = OFF; DELETE FROM transfers;");
  expect_error(write(1, {{0, 10}}, 1), StorageErrorKind::invalid_input, "checkpoint transfer does not exist");
  EXPECT_EQ(cli("SELECT count(*) FROM verified_ranges"), "0\n");
}

TEST_F(CheckpointTest, BrokenStoredRangeFailsTheRead) {
  ASSERT_TRUE(write(1, {{0, 10}}, 1).has_value());
  // Only one column is broken per round, so the failed read can be put down to it. -1 has no place
  // in the unsigned offsets and generation of a record.
  for (const std::string set : {"checkpoint_generation = -1", "start_offset = -1", "end_offset = -1"}) {
    SCOPED_TRACE(set);
    // The CHECK constraints have to be off for this update, or the schema could refuse the value
    // before the read meets it.
    cli("PRAGMA ignore_check_constraints = ON; UPDATE verified_ranges SET " + set);
    expect_error(list_verified_ranges(db_, id16(1), file(1).file_id), StorageErrorKind::query_failed);
    // The broken row goes before the next write, because a checkpoint merges with the ranges
    // already stored for the file.
    exec(db_, "DELETE FROM verified_ranges");
    ASSERT_TRUE(write(1, {{0, 10}}, 1).has_value());
  }
}

// Reference model: the byte positions covered, and for each position the
// largest generation that covered it. Merged ranges are the maximal runs of
// covered positions; each carries the largest generation within its run.
struct IntervalModel {
  // -1 marks a position as not covered; 0 and above count as covered.
  explicit IntervalModel(std::size_t size) : generation(size, -1) {}
  // The end is exclusive and must not exceed the size given to the constructor, since positions
  // are indexed without a check.
  void add(const ByteRange& r, std::int64_t g) {
    for (auto i = r.start; i < r.end; ++i) generation[i] = std::max(generation[i], g);
  }
  // Positions of generation 1, 3, -1, 2 give [0, 2) with generation 3 and [3, 4) with generation
  // 2. The loop header has no increment: the gap branch and the inner loop both advance i, so the
  // outer loop can't stall.
  Ranges ranges() const {
    Ranges out;
    for (std::size_t i = 0; i < generation.size();) {
      if (generation[i] < 0) {
        ++i;
        continue;
      }
      VerifiedRangeRecord r{i, i, 0};
      while (i < generation.size() && generation[i] >= 0) {
        // The loop condition keeps negative values out, so the conversion to unsigned can't turn
        // the -1 marker into a huge generation.
        r.checkpoint_generation = std::max<std::uint64_t>(r.checkpoint_generation, generation[i]);
        ++i;
      }
      r.end_offset = i;
      out.push_back(r);
    }
    return out;
  }
  std::uint64_t covered() const {
    return std::count_if(generation.begin(), generation.end(), [](auto g) { return g >= 0; });
  }
  // Indexed by byte offset within the file.
  std::vector<std::int64_t> generation;
};

// Calls the merge function directly, without a database, and compares it with the model after
// every checkpoint.
TEST(MergeVerifiedRanges, MatchesAnIntervalModelOnRandomInput) {
  // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937_64 random(20261214);
  for (int round = 0; round < 400; ++round) {
    // Sizes from 1 to 120 are small enough for ranges to overlap and touch often.
    const std::size_t size = 1 + random() % 120;
    IntervalModel model(size);
    Ranges merged;
    std::uint64_t generation = 1;
    const int checkpoints = 1 + random() % 8;
    for (int c = 0; c < checkpoints; ++c) {
      // Stays the same or grows by one, so repeated generations are covered and none goes
      // backwards.
      generation += random() % 2;
      std::vector<ByteRange> added;
      const int count = 1 + random() % 6;
      for (int k = 0; k < count; ++k) {
        const std::uint64_t start = random() % size;
        // Gives start < end <= size, so no range is empty or too long. With size 10 and start 9
        // the remainder is 0 and the end is 10.
        const std::uint64_t end = start + 1 + random() % (size - start);
        added.push_back({start, end});
        model.add(added.back(), static_cast<std::int64_t>(generation));
      }
      // The result is fed back in as the stored side of the next merge, so an early mistake would
      // carry on.
      merged = merge_verified_ranges(merged, added, generation);
      ASSERT_EQ(merged, model.ranges()) << "round " << round << " checkpoint " << c;
    }
  }
}

TEST_F(CheckpointTest, StoredRangesMatchTheModelOnRandomCheckpoints) {
  std::mt19937_64 random(7);
  // The sizes must equal those of files 1 and 2 in SetUp, or the model would accept ranges that
  // the write refuses.
  IntervalModel model1(500), model2(300);
  // Indexed by file number, so element 0 is unused.
  std::uint64_t generation[3] = {0, 1, 1};  // the highest written per file
  for (int step = 0; step < 60; ++step) {
    const std::uint8_t f = 1 + random() % 2;
    IntervalModel& model = f == 1 ? model1 : model2;
    const std::size_t size = f == 1 ? 500 : 300;
    std::vector<ByteRange> added;
    for (int k = 0, n = 1 + random() % 4; k < n; ++k) {
      const std::uint64_t start = random() % size;
      // Lengths run from 1 to 40 and are cut at the end of the file. Short ranges leave gaps for
      // later steps to fill.
      added.push_back({start, start + 1 + random() % std::min<std::uint64_t>(40, size - start)});
    }
    // Now and then a stale generation, which must change nothing.
    if (generation[f] > 1 && !stored(f).empty() && random() % 5 == 0) {
      // The generation is above 1 here, so one less is still at least 1 and fails for going
      // backwards, not for being out of bounds. The model is left alone, and the comparison below
      // then proves the write changed nothing.
      expect_error(write(f, added, generation[f] - 1), StorageErrorKind::invalid_input,
                   "checkpoint generation moved backwards");
    } else {
      generation[f] += random() % 2;
      for (const auto& r : added) model.add(r, static_cast<std::int64_t>(generation[f]));
      ASSERT_TRUE(write(f, added, generation[f]).has_value());
    }
    // Both files are compared after each step, so a write to one that disturbed the other would
    // show at once.
    ASSERT_EQ(stored(1), model1.ranges());
    ASSERT_EQ(stored(2), model2.ranges());
    ASSERT_EQ(verified(), model1.covered() + model2.covered());
  }
}

// --- resume lookup ----------------------------------------------------------

class ResumeTest : public StorageTest {
 protected:
  // Transfer 1 is a completed receive with both files; transfer 2 is a send with file 1 only. File
  // 1 has a hash and, in transfer 1, two ranges with a gap between them. File 2 has neither.
  void SetUp() override {
    StorageTest::SetUp();
    TransferFileRecord a = file(1, 500);
    a.expected_hash = id32(0x61);
    a.replace_existing = true;
    TransferFileRecord b = file(2, 300);
    record(transfer(1, TransferDirection::receive, TransferState::completed), {a, b});
    record(transfer(2, TransferDirection::send, TransferState::paused), {a});
    ASSERT_TRUE(write_transfer_checkpoint(db_, id16(1), a.file_id, {{0, 100}, {200, 250}}, 3, 9).has_value());
  }

  // Matches transfer 1 but names file 2 first, the reverse of the order in which SetUp records
  // them.
  std::vector<ResumeRequestFile> request() {
    return {{file(2).file_id, 300, file(2).mtime_ms, std::nullopt},
            {file(1).file_id, 500, file(1).mtime_ms, id32(0x61)}};
  }

  // Takes the session and manifest hash from transfer n, so only the file list can differ. Tests
  // that vary the other keys call load_resume_transfer directly.
  Result<ResumeTransferRecord, StorageError> lookup(const std::vector<ResumeRequestFile>& files,
                                                    std::uint8_t n = 1) {
    return load_resume_transfer(db_, id32(1), transfer(n).session_id, transfer(n).manifest_hash, files);
  }
};

TEST_F(ResumeTest, MatchingRequestReturnsFilesInRequestOrder) {
  auto found = lookup(request());
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(found->transfer_id, id16(1));
  EXPECT_EQ(found->manifest_hash, transfer(1).manifest_hash);
  ASSERT_EQ(found->files.size(), 2u);
  EXPECT_EQ(found->files[0].file_id, file(2).file_id);
  EXPECT_TRUE(found->files[0].verified_ranges.empty());
  // The path and the replace flag aren't part of the request, so they must come from the stored
  // file.
  EXPECT_EQ(found->files[1].relative_path, "file-1");
  EXPECT_TRUE(found->files[1].replace_existing);
  EXPECT_EQ(found->files[1].expected_hash, id32(0x61));
  EXPECT_EQ(found->files[1].verified_ranges, (Ranges{{0, 100, 3}, {200, 250, 3}}));
}

TEST_F(ResumeTest, AnyDifferenceIsAMismatch) {
  struct Case {
    std::string name;
    // Edits a fresh copy of the matching request, which keeps each case down to a single
    // difference.
    std::function<void(std::vector<ResumeRequestFile>&)> change;
  };
  // Naming the same file twice keeps the count at two and each entry valid by itself, so comparing
  // counts and looking up entries one by one would not be enough to notice it.
  const std::vector<Case> cases = {
      {"one file missing", [](auto& r) { r.pop_back(); }},
      {"one file more", [](auto& r) { r.push_back({id16(9), 1, 1, std::nullopt}); }},
      {"other size", [](auto& r) { r[0].size = 301; }},
      {"other time", [](auto& r) { r[0].modified_time_ms += 1; }},
      {"hash on one side only", [](auto& r) { r[0].content_hash = id32(1); }},
      {"hash missing", [](auto& r) { r[1].content_hash.reset(); }},
      {"other hash", [](auto& r) { r[1].content_hash = id32(0x62); }},
      {"same file twice", [](auto& r) { r[0] = r[1]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = request();
    c.change(files);
    expect_error(lookup(files), StorageErrorKind::resume_mismatch);
  }
  // This call and the next two change one key each: the first id, the manifest hash and the
  // session.
  expect_error(load_resume_transfer(db_, id32(2), transfer(1).session_id, transfer(1).manifest_hash, request()),
               StorageErrorKind::resume_mismatch);
  expect_error(load_resume_transfer(db_, id32(1), transfer(1).session_id, id32(3), request()),
               StorageErrorKind::resume_mismatch);
  expect_error(load_resume_transfer(db_, id32(1), id16(99), transfer(1).manifest_hash, request()),
               StorageErrorKind::resume_mismatch);
  // A stored send is never resumed as a receive.
  expect_error(lookup({{file(1).file_id, 500, file(1).mtime_ms, id32(0x61)}}, 2), StorageErrorKind::resume_mismatch);
  EXPECT_EQ(storage_error_code(StorageErrorKind::resume_mismatch), "storage.resume_mismatch");
}

TEST_F(ResumeTest, RequestSizeLimit) {
  std::vector<TransferFileRecord> files;
  std::vector<ResumeRequestFile> wanted;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    TransferFileRecord f;
    // Only the first four bytes differ between ids. Their byte order depends on the machine, which
    // doesn't matter because the ids only have to be distinct.
    std::memcpy(f.file_id.data(), &i, sizeof i);
    f.relative_path = std::to_string(i);
    f.size = 1;
    files.push_back(f);
    wanted.push_back({f.file_id, 1, 0, std::nullopt});
  }
  // Reversed, so the result has to follow the request even at the largest size accepted.
  std::reverse(wanted.begin(), wanted.end());
  record(transfer(3, TransferDirection::receive, TransferState::paused, 100000), files);
  auto found = lookup(wanted, 3);
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(found->files.front().file_id, wanted.front().file_id);
  // One entry above 100000. This is invalid input, whereas a wrong count within the limit is a
  // mismatch.
  wanted.push_back({id16(0xff, 0xff), 1, 0, std::nullopt});
  expect_error(lookup(wanted, 3), StorageErrorKind::invalid_input, "resume file count exceeds manifest limit");
}

TEST_F(ResumeTest, ResumeFilesListAndDecode) {
  auto files = list_resume_files(db_, id16(1)).value();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file_id, file(1).file_id);
  EXPECT_EQ(files[0].expected_hash, id32(0x61));
  EXPECT_EQ(files[1].state, TransferFileState::pending);
  // Differs from a stored state only in letter case, so decoding has to be exact.
  cli("PRAGMA ignore_check_constraints = ON; UPDATE transfer_files SET state = 'PENDING' WHERE transfer_id = " +
      blob(id16(1)));
  expect_error(list_resume_files(db_, id16(1)), StorageErrorKind::query_failed);
  // The request still matches, and the damaged row is reported as a failed query rather than as a
  // mismatch.
  expect_error(lookup(request()), StorageErrorKind::query_failed);
}

}  // namespace
}  // namespace tarnuvo::storage::testing
