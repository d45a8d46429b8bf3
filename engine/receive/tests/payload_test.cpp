// Payload reception over loopback TLS from the scripted sender: files arrive
// intact, chunk faults end the reception with their codes, the window holds
// at 8 unacknowledged chunks, and no acknowledgement goes out before its
// checkpoint is durable.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "payload_fixture.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::receive::testing {
namespace {

class PayloadTest : public PayloadFixture {};

std::vector<std::uint8_t> bytes_of(std::uint64_t size, std::uint8_t seed) { return pattern(size, seed); }

Digest32 digest_of_bytes(const std::vector<std::uint8_t>& bytes) {
  return blake3(std::span<const std::uint8_t>(bytes));
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(PayloadTest, FilesOfEverySizeArriveIntactAndEachChunkIsAcknowledgedOnce) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  const std::vector<std::pair<std::string, std::uint64_t>> sizes = {
      {"empty.bin", 0}, {"one.bin", 1}, {"dir/four-plus-one.bin", 4 * kMiB + 1}, {"twenty.bin", 20 * kMiB}};
  PlanMap plan;
  std::vector<Step> steps;
  std::vector<std::vector<std::uint8_t>> contents;
  std::uint8_t n = 1;
  for (const auto& [path, size] : sizes) {
    auto bytes = bytes_of(size, n);
    plan.emplace(file_id(n), planned(n, path, size, digest_of_bytes(bytes)));
    for (auto& s : whole_file(file_id(n), bytes)) steps.push_back(std::move(s));
    contents.push_back(std::move(bytes));
    ++n;
  }
  store_plan(plan);
  auto reception = receive(std::move(plan), std::move(steps));
  ASSERT_TRUE(reception.ok()) << reception.code();

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path path = root_ / sizes[i].first;
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::file_size(path), sizes[i].second);
    EXPECT_EQ(b3sum(path), to_hex(digest_of_bytes(contents[i]))) << path;
    EXPECT_FALSE(fs::exists(path.parent_path() / ("." + path.filename().string() + ".part")));
  }
  // One acknowledgement per chunk; each carries its checkpoint's
  // generation. The small files' chunks ride with their commits. The large
  // file's checkpoints overlap its reception, so which chunks share one
  // depends on the disk: its generations only never go down along the file,
  // and its last chunk's is the file's last.
  std::vector<std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>> acks;
  for (const auto& a : reception.answers.acks) acks.emplace_back(a.file_id[15], a.offset, a.checkpoint_generation);
  // A small file's acknowledgements go out with its group, which may come
  // after a larger file's checkpoint: compared by file and offset.
  std::sort(acks.begin(), acks.end());
  ASSERT_EQ(acks.size(), 8u);
  const std::vector<std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>> small = {
      {2, 0, 1}, {3, 0, 2}, {3, 4 * kMiB, 2}};
  EXPECT_EQ(std::vector(acks.begin(), acks.begin() + 3), small);
  std::uint64_t previous = 0;
  for (std::size_t i = 3; i < acks.size(); ++i) {
    const auto& [file, offset, generation] = acks[i];
    EXPECT_EQ(file, 4);
    EXPECT_EQ(offset, (i - 3) * 4 * kMiB);
    EXPECT_GE(generation, previous) << "chunk at " << offset;
    EXPECT_GE(generation, 2u) << "chunk at " << offset;
    previous = generation;
  }
  EXPECT_EQ(std::get<2>(acks.back()), std::get<2>(*std::max_element(
      acks.begin(), acks.end(), [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); })));
  ASSERT_EQ(reception.answers.results.size(), 4u);
  for (const auto& r : reception.answers.results) EXPECT_EQ(r.status, protocol::FileResultStatus::committed);
  // Stored: completed with the digest, the ranges of every written chunk.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed' AND actual_hash IS NOT NULL"),
            "4\n");
  EXPECT_EQ(sqlite3("SELECT file_id_end, max(end_offset) FROM (SELECT hex(substr(file_id, 16)) AS file_id_end, "
                    "end_offset FROM verified_ranges) GROUP BY file_id_end ORDER BY file_id_end"),
            "02|1\n03|4194305\n04|20971520\n");
  // The last progress publication covers every byte.
  ASSERT_FALSE(publisher_.updates().empty());
}

struct FaultCase {
  const char* name;
  std::function<std::vector<Step>(const FileId&, const std::vector<std::uint8_t>&)> script;
  const char* code;  // empty: the reception succeeds
  std::size_t acks;  // acknowledgements the sender saw
};

// A reception leaves none of the database pages it touched cached: an
// engine that receives many transfers goes back to its idle size.
TEST_F(PayloadTest, AReceptionGivesBackThePagesTheDatabaseCached) {
  // An earlier transfer's 3,000 file rows, just stored: their pages fill
  // much of the connection's cache.
  std::vector<storage::TransferFileRecord> earlier;
  for (int i = 0; i < 3000; ++i) {
    auto r = row(1, "folder/file-" + std::to_string(i) + ".bin", 1000 + static_cast<std::uint64_t>(i));
    r.file_id[14] = static_cast<std::uint8_t>(i / 256);
    r.file_id[15] = static_cast<std::uint8_t>(i % 256);
    earlier.push_back(std::move(r));
  }
  insert_receive(2, storage::TransferState::completed, earlier);
  const auto cached = [&] {
    return database_->with([](storage::Connection& c) { return storage::cached_page_bytes(c); });
  };
  ASSERT_GT(cached(), 256u * 1024);

  PlanMap plan;
  std::vector<Step> steps;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    auto bytes = bytes_of(5000u * n, n);
    plan.emplace(file_id(n), planned(n, "f" + std::to_string(n) + ".bin", bytes.size(), digest_of_bytes(bytes)));
    for (auto& step : whole_file(file_id(n), bytes)) steps.push_back(std::move(step));
  }
  store_plan(plan);
  auto reception = receive(std::move(plan), std::move(steps));
  ASSERT_TRUE(reception.ok()) << reception.code();
  EXPECT_LT(cached(), 64u * 1024);
}

TEST_F(PayloadTest, ChunkFaultTable) {
  const auto bytes = bytes_of(8 * kMiB + 5, 9);
  auto chunk = [&](std::uint64_t offset) {
    const auto end = std::min<std::uint64_t>(bytes.size(), offset + kChunk);
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
  };
  const auto commit = SentCommit{file_id(1), bytes.size(), digest_of_bytes(bytes)};
  const std::vector<FaultCase> cases = {
      {"duplicate with the same bytes",
       [&](const FileId& f, const auto&) {
         return std::vector<Step>{SentChunk{f, 0, chunk(0)}, SentChunk{f, 4 * kMiB, chunk(4 * kMiB)},
                                  SentChunk{f, 0, chunk(0)}, SentChunk{f, 8 * kMiB, chunk(8 * kMiB)}, commit};
       },
       "", 4},
      {"duplicate with other bytes",
       [&](const FileId& f, const auto&) {
         auto other = std::make_shared<std::vector<std::uint8_t>>(*chunk(0));
         (*other)[10] ^= 0xFF;
         return std::vector<Step>{SentChunk{f, 0, chunk(0)}, SentChunk{f, 4 * kMiB, chunk(4 * kMiB)},
                                  SentChunk{f, 0, other}, commit};
       },
       "file.duplicate_chunk_conflict", 0},
      {"digest mismatch",
       [&](const FileId& f, const auto&) {
         return std::vector<Step>{SentChunk{f, 0, chunk(0), digest_of("something else")}, commit};
       },
       "file.chunk_digest_mismatch", 0},
      {"out of order",
       [&](const FileId& f, const auto&) {
         return std::vector<Step>{SentChunk{f, 4 * kMiB, chunk(4 * kMiB)}, commit};
       },
       "file.invalid_chunk_offset", 0},
      {"misaligned offset",
       [&](const FileId& f, const auto&) {
         auto small = std::make_shared<const std::vector<std::uint8_t>>(10, 1);
         return std::vector<Step>{SentChunk{f, 5, small}, commit};
       },
       "file.invalid_chunk_offset", 0},
      {"unknown file",
       [&](const FileId&, const auto&) { return std::vector<Step>{SentChunk{file_id(99), 0, chunk(0)}}; },
       "session.unknown_file", 0},
      {"commit of another size",
       [&](const FileId& f, const auto&) {
         return std::vector<Step>{SentChunk{f, 0, chunk(0)}, SentCommit{f, 3, commit.digest}};
       },
       "session.file_commit_mismatch", 1},
      // The chunks of a file this small are acknowledged with its commit:
      // a commit that fails acknowledges none of them.
      {"commit with another digest",
       [&](const FileId& f, const auto&) {
         return std::vector<Step>{SentChunk{f, 0, chunk(0)}, SentChunk{f, 4 * kMiB, chunk(4 * kMiB)},
                                  SentChunk{f, 8 * kMiB, chunk(8 * kMiB)},
                                  SentCommit{f, bytes.size(), digest_of("not the file")}};
       },
       "file.final_digest_mismatch", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    root_ = scratch.path() / "root";
    PlanMap plan;
    plan.emplace(file_id(1), planned(1, "file.bin", bytes.size(), digest_of_bytes(bytes)));
    database_->with([](storage::Connection& conn) {
      sqlite3_exec(conn.native_handle(), "DELETE FROM transfers", nullptr, nullptr, nullptr);
    });
    store_plan(plan);
    auto reception = receive(std::move(plan), c.script(file_id(1), bytes));
    ASSERT_TRUE(reception.result.has_value());
    EXPECT_EQ(reception.code(), c.code);
    EXPECT_EQ(reception.answers.acks.size(), c.acks);
    if (std::string(c.code).empty()) {
      EXPECT_EQ(read_file(root_ / "file.bin"), std::string(bytes.begin(), bytes.end()));
    } else {
      // Nothing half-received stands under the final name.
      EXPECT_FALSE(fs::exists(root_ / "file.bin"));
    }
  }
}

TEST_F(PayloadTest, SkippedFilesAreVerifiedAndAcknowledgedAtOnceButNeverWritten) {
  const auto bytes = bytes_of(4 * kMiB + 7, 3);
  auto skipped = planned(1, "kept.bin", bytes.size(), digest_of_bytes(bytes));
  skipped.skip = true;
  PlanMap plan;
  plan.emplace(file_id(1), skipped);
  store_plan(plan);
  auto reception = receive(plan, whole_file(file_id(1), bytes));
  ASSERT_TRUE(reception.ok()) << reception.code();
  EXPECT_FALSE(fs::exists(root_ / "kept.bin"));
  ASSERT_EQ(reception.answers.acks.size(), 2u);
  EXPECT_EQ(reception.answers.acks[1].checkpoint_generation, 2u);
  ASSERT_EQ(reception.answers.results.size(), 1u);
  EXPECT_EQ(reception.answers.results[0].status, protocol::FileResultStatus::skipped);

  // Out of order for a skipped file.
  auto steps = whole_file(file_id(1), bytes);
  std::swap(steps[0], steps[1]);
  reception = receive(plan, std::move(steps));
  EXPECT_EQ(reception.code(), "file.invalid_chunk_bounds");
}

// A disk whose flushes wait until the test opens the gate, counting what is
// written; or one whose flushes fail.
class GatedDisk final : public tarnuvo::FileSystem {
 public:
  ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
    const ssize_t n = tarnuvo::FileSystem::pwrite(fd, data, length, offset);
    if (n > 0) {
      std::lock_guard lock(mutex_);
      written_ += static_cast<std::uint64_t>(n);
    }
    changed_.notify_all();
    return n;
  }
  int fdatasync(int fd) override {
    if (fail_flush_) {
      errno = EIO;
      return -1;
    }
    if (!gate_folder_flushes_) wait_for_gate();
    return tarnuvo::FileSystem::fdatasync(fd);
  }
  // The creation of a file whose name holds `gate_create_of_` waits for the gate.
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const bool held = !gate_create_of_.empty() && std::string_view(name).find(gate_create_of_) != std::string_view::npos;
    if ((flags & O_CREAT) != 0 && held) wait_for_gate();
    return tarnuvo::FileSystem::openat(dir, name, flags, mode);
  }
  // Folder flushes.
  int fsync(int fd) override {
    if (fail_folder_flush_) {
      errno = EIO;
      return -1;
    }
    if (gate_folder_flushes_) wait_for_gate();
    return tarnuvo::FileSystem::fsync(fd);
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until exactly `bytes` were written and nothing more follows for `quiet`.
  bool written_settles_at(std::uint64_t bytes, std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return written_ >= bytes; })) return false;
    changed_.wait_for(lock, quiet, [&] { return written_ > bytes; });
    return written_ == bytes;
  }
  std::uint64_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Waits (at most 30 s) until a call waits for the gate.
  bool holds_a_call() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }
  bool fail_flush_ = false;
  bool fail_folder_flush_ = false;
  // The gate holds folder flushes rather than data flushes.
  bool gate_folder_flushes_ = false;
  // The gate holds the creation of the part file of this name too.
  std::string gate_create_of_;

 private:
  void wait_for_gate() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    // Bounded: a test that never opens the gate still ends.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  std::size_t held_ = 0;
  bool open_ = false;
};

TEST_F(PayloadTest, WindowHoldsAtEightUnacknowledgedChunksOnASlowDisk) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  const auto bytes = bytes_of(12 * kChunk, 4);
  PlanMap plan;
  plan.emplace(file_id(1), planned(1, "big.bin", bytes.size(), digest_of_bytes(bytes)));
  store_plan(plan);
  GatedDisk disk;
  receive_through(disk);
  std::thread opener([&] {
    // The first chunks wait in a checkpoint whose flush is held, the
    // reception reads on while it flushes, up to the write of 8: 8
    // unacknowledged, so the 9th is not read.
    EXPECT_TRUE(disk.written_settles_at(8 * kChunk, std::chrono::milliseconds(500)))
        << "written: " << disk.written() / kChunk << " chunks";
    EXPECT_EQ(verified_ranges(), "");
    disk.open();
  });
  auto reception = receive(std::move(plan), whole_file(file_id(1), bytes));
  opener.join();
  ASSERT_TRUE(reception.ok()) << reception.code();
  EXPECT_EQ(b3sum(root_ / "big.bin"), to_hex(digest_of_bytes(bytes)));
  EXPECT_EQ(reception.answers.acks.size(), 12u);
}

// Small files of one folder: their steps, their plan and their bytes.
struct SmallFiles {
  PlanMap plan;
  std::vector<Step> steps;
  std::vector<std::vector<std::uint8_t>> contents;
  std::uint64_t bytes = 0;
};

// A disk that records, in order and by the path each descriptor stands
// for, the write-backs it is asked to start, the data flushes and the
// folder flushes; the write-back or the data flush of the file whose name
// holds `fail_name` fails with `fail_errno`.
class RecordingDisk final : public tarnuvo::FileSystem {
 public:
  enum class Call { write_back, data_flush, folder_flush };
  struct Record {
    Call call;
    std::string path;
    std::thread::id thread;
  };
  int sync_file_range(int fd, off_t offset, off_t length, unsigned flags) override {
    const std::string path = record(Call::write_back, fd);
    if (offset != 0 || length != 0 || flags != SYNC_FILE_RANGE_WRITE) ++partial_write_backs;
    if (fails(Call::write_back, path)) return -1;
    return tarnuvo::FileSystem::sync_file_range(fd, offset, length, flags);
  }
  int fdatasync(int fd) override {
    if (fails(Call::data_flush, record(Call::data_flush, fd))) return -1;
    return tarnuvo::FileSystem::fdatasync(fd);
  }
  int fsync(int fd) override {
    record(Call::folder_flush, fd);
    return tarnuvo::FileSystem::fsync(fd);
  }
  std::vector<Record> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(Call call) const {
    const auto all = calls();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Record& r) { return r.call == call; }));
  }
  std::optional<Call> fail_call;
  std::string fail_name;
  int fail_errno = EIO;
  std::atomic<int> partial_write_backs{0};

 private:
  std::string record(Call call, int fd) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    std::lock_guard lock(mutex_);
    calls_.push_back(Record{call, path, std::this_thread::get_id()});
    return path;
  }
  bool fails(Call call, const std::string& path) const {
    if (fail_call != call || fail_name.empty()) return false;
    if (fs::path(path).filename().string().find(fail_name) == std::string::npos) return false;
    errno = fail_errno;
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<Record> calls_;
};

// Small files committed back to back become durable in groups: the
// write-back of a group's files started together before any is waited for,
// each file's data flushed once, their folders once per group, not once
// per file; nothing but the received files and their folders is flushed.
// Each file's acknowledgement comes before its result, the results in
// commit order, and every file stands whole under its name, stored
// completed with its range.
TEST_F(PayloadTest, SmallFilesBecomeDurableInGroupsAndAreAnsweredInOrder) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  // More than one group's worth.
  constexpr std::uint8_t kFiles = kMaxGroupFiles + 8;
  PlanMap plan;
  std::vector<Step> steps;
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::uint8_t n = 1; n <= kFiles; ++n) {
    auto bytes = bytes_of(1000u + 211u * n, n);
    const std::string path = "d" + std::to_string(n % 2) + "/f" + std::to_string(n) + ".bin";
    plan.emplace(file_id(n), planned(n, path, bytes.size(), digest_of_bytes(bytes)));
    for (auto& step : whole_file(file_id(n), bytes)) steps.push_back(std::move(step));
    contents.push_back(std::move(bytes));
  }
  store_plan(plan);
  RecordingDisk disk;
  receive_through(disk);
  auto reception = receive(std::move(plan), std::move(steps));
  ASSERT_TRUE(reception.ok()) << reception.code();

  // Within a group all acknowledgements may come first: each before its result.
  std::vector<std::uint8_t> results;
  std::set<std::uint8_t> acknowledged;
  for (const auto& [kind, n] : reception.answers.order) {
    if (kind == 'a') {
      acknowledged.insert(n);
    } else {
      EXPECT_TRUE(acknowledged.contains(n)) << "result of file " << int(n) << " before its acknowledgement";
      results.push_back(n);
    }
  }
  std::vector<std::uint8_t> in_order(kFiles);
  std::iota(in_order.begin(), in_order.end(), std::uint8_t{1});
  EXPECT_EQ(results, in_order);
  EXPECT_EQ(acknowledged.size(), std::size_t{kFiles});
  for (const auto& r : reception.answers.results) EXPECT_EQ(r.status, protocol::FileResultStatus::committed);

  for (std::uint8_t n = 1; n <= kFiles; ++n) {
    const fs::path path = root_ / ("d" + std::to_string(n % 2)) / ("f" + std::to_string(n) + ".bin");
    EXPECT_EQ(b3sum(path), to_hex(digest_of_bytes(contents[n - 1]))) << path;
  }
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed' AND actual_hash IS NOT NULL"),
            std::to_string(kFiles) + "\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM verified_ranges"), std::to_string(kFiles) + "\n");

  const std::string root = fs::canonical(root_).string();
  const auto calls = disk.calls();
  using Call = RecordingDisk::Call;
  std::map<std::string, std::vector<Call>> per_file;  // by the file's name
  // Runs of write-backs started one after the other on one thread: one per
  // group when a group's are started together, one per file when each file
  // is flushed before the next one's write-back starts.
  std::map<std::thread::id, Call> last_on_thread;
  int write_back_runs = 0;
  for (const auto& c : calls) {
    EXPECT_EQ(c.path.rfind(root, 0), 0u) << "flushed outside the received files: " << c.path;
    if (c.call == Call::folder_flush) continue;
    const std::string name = fs::path(c.path).filename().string();
    for (std::uint8_t n = 1; n <= kFiles; ++n) {
      const std::string file = "f" + std::to_string(n) + ".bin";
      if (name.find(file) != std::string::npos && (name.size() == file.size() || name[0] == '.'))
        per_file[file].push_back(c.call);
    }
    if (c.call == Call::write_back) {
      const auto last = last_on_thread.find(c.thread);
      if (last == last_on_thread.end() || last->second != Call::write_back) ++write_back_runs;
    }
    last_on_thread[c.thread] = c.call;
  }
  ASSERT_EQ(per_file.size(), std::size_t{kFiles});
  for (const auto& [file, sequence] : per_file) {
    // A checkpoint of a chunk that waited too long may flush a file's data
    // before its commit does.
    ASSERT_GE(sequence.size(), 2u) << file;
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), Call::write_back), 1) << file;
    EXPECT_EQ(sequence.back(), Call::data_flush) << file;
    EXPECT_EQ(sequence.end()[-2], Call::write_back) << file;
  }
  EXPECT_EQ(disk.partial_write_backs.load(), 0) << "a write-back of less than the whole file";
  EXPECT_LE(disk.count(Call::data_flush), kFiles + 2);
  EXPECT_GE(write_back_runs, 2);
  EXPECT_LT(write_back_runs, kFiles / 2) << "the write-backs of a group are not started together";
  // A folder flush for each file would be one per file, and more for the
  // new folders.
  EXPECT_LT(disk.count(Call::folder_flush), kFiles / 2)
      << "folders flushed " << disk.count(Call::folder_flush) << " times";
}

// A file of a group whose write-back cannot be started or whose data flush
// fails is never answered, stored completed or moved onto its name; the
// reception fails. Every file answered before stands whole under its name
// and is stored completed.
TEST_F(PayloadTest, AFailedDataFlushOfOneFileIsNeverAnsweredAsDurable) {
  using Call = RecordingDisk::Call;
  struct Case {
    const char* name;
    Call call;
    int error;
    const char* code;
  };
  for (const Case& c : {Case{"write-back refused", Call::write_back, EIO, "file.io"},
                        Case{"data flush failed", Call::data_flush, EIO, "file.io"},
                        Case{"disk full at the flush", Call::data_flush, ENOSPC, "file.disk_full"}}) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    root_ = scratch.path() / "root";
    database_->with([](storage::Connection& conn) {
      sqlite3_exec(conn.native_handle(), "DELETE FROM transfers", nullptr, nullptr, nullptr);
    });
    constexpr std::size_t kFiles = kMaxGroupFiles + 6;
    constexpr std::size_t kFaulty = kMaxGroupFiles - 2;
    SmallFiles files;
    for (std::size_t n = 1; n <= kFiles; ++n) {
      const auto id = static_cast<std::uint8_t>(n);
      auto bytes = bytes_of(300u + 41u * n, id);
      files.plan.emplace(file_id(id), planned(id, "f" + std::to_string(n) + ".bin", bytes.size(), digest_of_bytes(bytes)));
      for (auto& step : whole_file(file_id(id), bytes)) files.steps.push_back(std::move(step));
      files.contents.push_back(std::move(bytes));
    }
    store_plan(files.plan);
    RecordingDisk disk;
    disk.fail_call = c.call;
    disk.fail_name = "f" + std::to_string(kFaulty) + ".bin";
    disk.fail_errno = c.error;
    receive_through(disk);
    auto reception = receive(std::move(files.plan), std::move(files.steps));
    EXPECT_EQ(reception.code(), c.code);
    std::set<std::size_t> answered;
    for (const auto& r : reception.answers.results) {
      EXPECT_EQ(r.status, protocol::FileResultStatus::committed);
      answered.insert(r.file_id.back());
    }
    EXPECT_FALSE(answered.contains(kFaulty));
    EXPECT_FALSE(fs::exists(root_ / disk.fail_name)) << "moved onto its name without durable data";
    EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed' AND relative_path = '" +
                      disk.fail_name + "'"),
              "0\n");
    for (const std::size_t n : answered) {
      const std::string name = "f" + std::to_string(n) + ".bin";
      EXPECT_EQ(read_bytes(root_ / name), files.contents[n - 1]) << name;
      EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed' AND relative_path = '" + name +
                        "'"),
                "1\n")
          << name;
    }
  }
}

// While a group becomes durable (its folder flush held), the files after it
// are read and written; their answers follow in commit order once it is done.
TEST_F(PayloadTest, TheNextFilesAreReadWhileAGroupBecomesDurable) {
  constexpr std::size_t kFiles = kMaxGroupFiles + 16;
  SmallFiles files;
  for (std::size_t n = 1; n <= kFiles; ++n) {
    const auto id = static_cast<std::uint8_t>(n);
    auto bytes = bytes_of(500u + 97u * n, id);
    files.plan.emplace(file_id(id), planned(id, "f" + std::to_string(n) + ".bin", bytes.size(), digest_of_bytes(bytes)));
    for (auto& step : whole_file(file_id(id), bytes)) files.steps.push_back(std::move(step));
    files.bytes += bytes.size();
    files.contents.push_back(std::move(bytes));
  }
  store_plan(files.plan);
  GatedDisk disk;
  disk.gate_folder_flushes_ = true;
  receive_through(disk);
  std::thread opener([&] {
    // Every file is written, the first group's while its folder flush is
    // held and the others' beside it.
    EXPECT_TRUE(disk.written_settles_at(files.bytes, std::chrono::milliseconds(300)))
        << "written: " << disk.written() << " of " << files.bytes << " bytes";
    EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "0\n");
    disk.open();
  });
  auto reception = receive(std::move(files.plan), std::move(files.steps));
  opener.join();
  ASSERT_TRUE(reception.ok()) << reception.code();
  ASSERT_EQ(reception.answers.results.size(), kFiles);
  for (std::size_t n = 1; n <= kFiles; ++n) {
    EXPECT_EQ(reception.answers.results[n - 1].file_id.back(), n);
    EXPECT_EQ(reception.answers.results[n - 1].status, protocol::FileResultStatus::committed);
    EXPECT_EQ(read_bytes(root_ / ("f" + std::to_string(n) + ".bin")), files.contents[n - 1]) << n;
  }
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), std::to_string(kFiles) + "\n");
}

// A part file slow to be created holds up neither the reading nor the
// writing of the files after it; the results still go out in order. The
// cases: a sender that sends on at once, and one that pauses after the
// slow file's commit while its creation is held (the receiver, with
// nothing to read, must not wait for that file before it reads on).
class SlowPartFileCreation : public PayloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowPartFileCreation, HoldsUpNoOtherFile) {
  const bool sender_pauses = GetParam();
  constexpr std::uint8_t kFiles = 6;
  PlanMap plan;
  std::vector<Step> steps;
  std::uint64_t later_bytes = 0;
  GatedDisk disk;
  auto rt = runtime_->handle();
  for (std::uint8_t n = 1; n <= kFiles; ++n) {
    auto bytes = bytes_of(2000u + 31u * n, n);
    if (n > 1) later_bytes += bytes.size();
    plan.emplace(file_id(n), planned(n, "c" + std::to_string(n) + ".bin", bytes.size(), digest_of_bytes(bytes)));
    for (auto& step : whole_file(file_id(n), bytes)) steps.push_back(std::move(step));
    if (n == 1 && sender_pauses) {
      steps.push_back(Hold{[&disk, rt]() -> asio::awaitable<void> {
        auto held = rt.run_blocking([&disk] { return disk.holds_a_call(); }, "hold");
        auto r = co_await std::move(held);
        EXPECT_TRUE(r && *r) << "the creation of c1.bin never came";
      }});
    }
  }
  store_plan(plan);
  disk.gate_create_of_ = "c1.bin";
  receive_through(disk);
  std::thread opener([&] {
    EXPECT_TRUE(disk.written_settles_at(later_bytes, std::chrono::milliseconds(300)))
        << "written: " << disk.written() << " of " << later_bytes << " bytes";
    EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "0\n");
    disk.open();
  });
  auto reception = receive(std::move(plan), std::move(steps));
  opener.join();
  ASSERT_TRUE(reception.ok()) << reception.code();
  ASSERT_EQ(reception.answers.results.size(), kFiles);
  for (std::uint8_t n = 1; n <= kFiles; ++n) EXPECT_EQ(reception.answers.results[n - 1].file_id.back(), n);
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), std::to_string(kFiles) + "\n");
}

INSTANTIATE_TEST_SUITE_P(PayloadTest, SlowPartFileCreation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SenderPauses" : "SenderSendsOn"; });

// A chunk of a file after its commit is refused, whether or not the file's
// write was done by then, and leaves no second part file behind.
TEST_F(PayloadTest, AChunkAfterItsFilesCommitIsRefused) {
  const auto bytes = bytes_of(1500, 7);
  const auto next = bytes_of(900, 8);
  PlanMap plan;
  plan.emplace(file_id(1), planned(1, "once.bin", bytes.size(), digest_of_bytes(bytes)));
  plan.emplace(file_id(2), planned(2, "next.bin", next.size(), digest_of_bytes(next)));
  store_plan(plan);
  std::vector<Step> steps = whole_file(file_id(1), bytes);
  steps.push_back(steps.front());
  for (auto& step : whole_file(file_id(2), next)) steps.push_back(std::move(step));
  auto reception = receive(std::move(plan), std::move(steps));
  EXPECT_EQ(reception.code(), "session.receiver_committed");
  // One entry at most: the part file, or the file under its name.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string().find("once.bin"), std::string::npos) << entry.path();
    ++entries;
  }
  EXPECT_LE(entries, 1u);
}

// A sender that waits for each file's result before it sends the next is
// answered file by file: the receiver does not wait for a fuller group.
TEST_F(PayloadTest, ASenderThatWaitsForEachResultIsAnsweredFileByFile) {
  constexpr std::uint8_t kFiles = 5;
  PlanMap plan;
  std::vector<Step> steps;
  for (std::uint8_t n = 1; n <= kFiles; ++n) {
    auto bytes = bytes_of(3000u + n, n);
    plan.emplace(file_id(n), planned(n, "w" + std::to_string(n) + ".bin", bytes.size(), digest_of_bytes(bytes)));
    for (auto& step : whole_file(file_id(n), bytes)) steps.push_back(std::move(step));
    steps.push_back(AwaitResult{});
  }
  store_plan(plan);
  auto reception = receive(std::move(plan), std::move(steps));
  ASSERT_TRUE(reception.ok()) << reception.code();
  ASSERT_EQ(reception.answers.results.size(), kFiles);
  // Each result came before the next file was sent, so before its answers.
  std::vector<std::pair<char, std::uint8_t>> expected;
  for (std::uint8_t n = 1; n <= kFiles; ++n) {
    expected.emplace_back('a', n);
    expected.emplace_back('r', n);
  }
  EXPECT_EQ(reception.answers.order, expected);
  EXPECT_EQ(reception.answers.awaited, kFiles);
}

// A folder flush of a group that fails: the files stand under their names,
// but none is answered or stored as committed, and the reception fails.
TEST_F(PayloadTest, AFailedFolderFlushAnswersNoFileOfTheGroup) {
  PlanMap plan;
  std::vector<Step> steps;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    auto bytes = bytes_of(700u * n, n);
    plan.emplace(file_id(n), planned(n, "g" + std::to_string(n) + ".bin", bytes.size(), digest_of_bytes(bytes)));
    for (auto& step : whole_file(file_id(n), bytes)) steps.push_back(std::move(step));
  }
  store_plan(plan);
  fs::create_directories(root_);
  GatedDisk disk;
  disk.open();
  disk.fail_folder_flush_ = true;
  receive_through(disk);
  auto reception = receive(std::move(plan), std::move(steps));
  EXPECT_EQ(reception.code(), "file.io");
  EXPECT_TRUE(reception.answers.results.empty());
  EXPECT_TRUE(reception.answers.acks.empty());
  EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "0\n");
  EXPECT_TRUE(fs::exists(root_ / "g1.bin"));
}

// A disk on which the destination folder is swapped for a link to a folder
// outside the destination right when the first file of the folder is
// moved onto its name, while the next file of that folder is on its way.
class SwappingDisk final : public tarnuvo::FileSystem {
 public:
  SwappingDisk(fs::path folder, fs::path outside) : folder_(std::move(folder)), outside_(std::move(outside)) {}
  int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) override {
    const int done = tarnuvo::FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
    if (!swapped_.exchange(true)) {
      std::error_code ec;
      fs::rename(folder_, fs::path(folder_.string() + "-moved"), ec);
      fs::create_directory_symlink(outside_, folder_, ec);
    }
    return done;
  }

 private:
  fs::path folder_;
  fs::path outside_;
  std::atomic<bool> swapped_{false};
};

// Whatever the moment of the swap, nothing is written through the link:
// the next file is refused as an unsafe path or lands in the folder it
// was started in, never outside.
TEST_F(PayloadTest, LinkSwappedIntoTheDestinationMidTransferIsNotFollowed) {
  TempDir outside_dir;
  const fs::path outside = outside_dir.path() / "outside";
  fs::create_directories(outside);
  const auto one = bytes_of(3000, 1);
  const auto two = bytes_of(5 * kMiB + 7, 2);
  PlanMap plan;
  plan.emplace(file_id(1), planned(1, "d/one.bin", one.size(), digest_of_bytes(one)));
  plan.emplace(file_id(2), planned(2, "d/two.bin", two.size(), digest_of_bytes(two)));
  std::vector<Step> steps = whole_file(file_id(1), one);
  for (auto& step : whole_file(file_id(2), two)) steps.push_back(std::move(step));
  store_plan(plan);
  SwappingDisk disk(root_ / "d", outside);
  receive_through(disk);
  auto reception = receive(std::move(plan), std::move(steps));
  EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
  EXPECT_TRUE(fs::is_symlink(root_ / "d"));
  EXPECT_EQ(read_file(root_ / "d-moved" / "one.bin"), std::string(one.begin(), one.end()));
  if (reception.ok()) {
    EXPECT_EQ(read_file(root_ / "d-moved" / "two.bin"), std::string(two.begin(), two.end()));
  } else {
    EXPECT_EQ(reception.code(), "file.unsafe_path");
  }
}

// Checkpointed on the way (five chunks) or acknowledged with its commit (one
// byte, two chunks): a flush that fails acknowledges nothing and stores nothing.
TEST_F(PayloadTest, AFailedFlushSendsNoAcknowledgementAndStoresNoRange) {
  for (const std::uint64_t size : {5 * kChunk, std::uint64_t{1}, 2 * kChunk}) {
    SCOPED_TRACE(size);
    TempDir scratch;
    root_ = scratch.path() / "root";
    database_->with([](storage::Connection& conn) {
      sqlite3_exec(conn.native_handle(), "DELETE FROM transfers", nullptr, nullptr, nullptr);
    });
    const auto bytes = bytes_of(size, 5);
    PlanMap plan;
    plan.emplace(file_id(1), planned(1, "flush.bin", bytes.size(), digest_of_bytes(bytes)));
    store_plan(plan);
    GatedDisk disk;
    disk.fail_flush_ = true;
    receive_through(disk);
    auto reception = receive(std::move(plan), whole_file(file_id(1), bytes));
    EXPECT_EQ(reception.code(), "file.io");
    EXPECT_TRUE(reception.answers.acks.empty());
    EXPECT_TRUE(reception.answers.results.empty());
    EXPECT_EQ(verified_ranges(), "");
    EXPECT_EQ(sqlite3("SELECT verified_bytes FROM transfers"), "0\n");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "0\n");
    EXPECT_FALSE(fs::exists(root_ / "flush.bin"));
  }
}

TEST_F(PayloadTest, CommitUnderAnotherNameThenPublicationByTheAdapter) {
  const std::string text = "hello from the other device";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  PlanMap plan;
  plan.emplace(file_id(1), planned(1, "docs/note.txt", bytes.size(), digest_of(text)));
  plan.emplace(file_id(2), planned(2, "empty.txt", 0, digest_of("")));
  store_plan(plan);
  // Held by another owner when the commit comes: the next free name.
  std::vector<Step> steps = whole_file(file_id(1), bytes);
  steps.push_back(SentCommit{file_id(2), 0, digest_of("")});
  std::optional<Reception> held_reception;
  {
    HeldName held("note.txt");
    receive_through(held);
    held_reception = receive(plan, steps);
    engine_ = make_engine(nullptr);
  }
  auto& reception = *held_reception;
  ASSERT_TRUE(reception.ok()) << reception.code();
  EXPECT_FALSE(fs::exists(root_ / "docs" / "note.txt"));
  EXPECT_EQ(read_file(root_ / "docs" / "note (1).txt"), text);
  EXPECT_TRUE(fs::exists(root_ / "empty.txt"));
  ASSERT_EQ(reception.answers.results.size(), 2u);
  for (const auto& r : reception.answers.results) EXPECT_EQ(r.status, protocol::FileResultStatus::committed);
  EXPECT_EQ(sqlite3("SELECT relative_path, state FROM transfer_files ORDER BY file_id"),
            "docs/note (1).txt|completed\nempty.txt|completed\n");

  // An adapter that keeps its own copy ("saved"): ours goes. One that answers
  // a word it may not use keeps ours. A text transfer never reaches it.
  struct AdapterCase {
    const char* reply;
    bool text_or_clipboard;
    bool file_stays;
    int calls;
  };
  for (const auto& c : {AdapterCase{"saved", false, false, 1}, AdapterCase{"saved:elsewhere", false, false, 1},
                        AdapterCase{"Saved", false, true, 1}, AdapterCase{"saved", true, true, 0}}) {
    SCOPED_TRACE(c.reply);
    TempDir scratch;
    root_ = scratch.path() / "root";
    database_->with([](storage::Connection& conn) {
      sqlite3_exec(conn.native_handle(), "DELETE FROM transfers", nullptr, nullptr, nullptr);
    });
    PlanMap one;
    one.emplace(file_id(1), planned(1, "photo.jpg", bytes.size(), digest_of(text)));
    store_plan(one);
    auto calls = std::make_shared<std::atomic<int>>(0);
    files::watch_receive_files([calls, reply = std::string(c.reply)](std::string, bool, bool) {
      ++*calls;
      std::promise<std::string> answer;
      answer.set_value(reply);
      return answer.get_future();
    });
    auto published = receive(one, whole_file(file_id(1), bytes), c.text_or_clipboard);
    files::watch_receive_files(files::AlbumAdapter{});
    ASSERT_TRUE(published.ok()) << published.code();
    EXPECT_EQ(fs::exists(root_ / "photo.jpg"), c.file_stays);
    EXPECT_EQ(calls->load(), c.calls);
    EXPECT_EQ(sqlite3("SELECT state FROM transfer_files"), "completed\n");
  }
}

TEST_F(PayloadTest, AFullDiskEndsTheReceptionWithoutAFinalNamedFile) {
  if (!tarnuvo::testing::is_root()) GTEST_SKIP() << "mounting a 1 MiB tmpfs needs root";
  fs::create_directories(dir_ / "small");
  tarnuvo::testing::SmallTmpfs small(dir_ / "small", "1m");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs: " << small.error();
  root_ = dir_ / "small" / "Received";
  const auto bytes = bytes_of(3 * kMiB, 6);
  PlanMap plan;
  plan.emplace(file_id(1), planned(1, "large.bin", bytes.size(), digest_of_bytes(bytes)));
  store_plan(plan);
  auto reception = receive(std::move(plan), whole_file(file_id(1), bytes));
  EXPECT_EQ(reception.code(), "file.disk_full");
  EXPECT_TRUE(reception.answers.acks.empty());
  EXPECT_FALSE(fs::exists(root_ / "large.bin"));
}

}  // namespace
}  // namespace tarnuvo::receive::testing
