// The receive file jobs on their own: the receive folder check, a part
// file's slot from its first chunk to its commit, checkpoints and records.
#include <unistd.h>

#include "receive_fixture.hpp"
#include "tarnuvo/files/store.hpp"
#include "tarnuvo/receive/file_jobs.hpp"

namespace tarnuvo::receive::testing {
namespace {

// Drives the receive file jobs directly against real files and a database. A request opens a
// hidden part file, which is then shared as a slot; chunks are written into that slot and
// checkpoints read it, until a commit moves the file to its final name and empties the slot,
// whether or not the move succeeds. Recording comes last and updates the rows that insert_receive
// put in the database beforehand. Results are checked three ways: by error code, by reading the
// files back, and by querying SQLite.
class FileJobTest : public ReceiveFixture {
 protected:
  OpenPartRequest request(std::string relative, std::uint64_t size) {
    // Values are positional, so their order must follow the fields of OpenPartRequest. Only the
    // path and size vary between tests; each opens in create mode under root_.
    return OpenPartRequest{OpenMode::create, 0, root_, std::move(relative), size, false};
  }
};

TEST_F(FileJobTest, ReceiveFolderIsCreatedAndMustBeARealFolder) {
  // Both levels are missing beforehand, so the check has to create parents as well. On success it
  // returns the free byte count.
  auto free = check_receive_folder(dir_ / "new" / "nested");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "nested"));

  fs::create_directories(dir_ / "real");
  // The link leads to a real directory and is still refused, so the check judges the link itself
  // instead of following it.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  write_file(dir_ / "plain", "a file");
  for (const char* bad : {"link", "plain"}) {
    auto r = check_receive_folder(dir_ / bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "file.destination_unavailable") << bad;
  }
}

TEST_F(FileJobTest, SlotFromFirstChunkToCommitAndAfter) {
  const std::string content = "0123456789";
  auto opened = open_part_file(request("dir/file.txt", content.size()));
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  // The opened part is moved into the slot; from here on the jobs reach it only through the slot.
  auto slot = files::share_part_file(std::move(*opened));
  const std::vector<std::uint8_t> bytes(content.begin(), content.end());

  auto first = write_chunk(bytes, slot, 0, digest_of(content));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->outcome, files::ChunkWrite::Written);
  EXPECT_EQ(first->buffer, bytes);  // handed back for the next chunk
  // Sending the same bytes to the same offset again is a success with its own outcome, so a
  // repeated chunk does no harm.
  auto again = write_chunk(bytes, slot, 0, digest_of(content));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, files::ChunkWrite::Duplicate);
  std::vector<std::uint8_t> other = bytes;
  other[0] = 'X';
  const std::string other_text(other.begin(), other.end());
  // These bytes match their own digest but differ from what offset 0 already holds, which is a
  // conflict. In the next call the digest is wrong too, and that is what gets reported, so the
  // digest check takes precedence over the comparison with stored data.
  EXPECT_EQ(write_chunk(other, slot, 0, digest_of(other_text)).error().code(), "file.duplicate_chunk_conflict");
  EXPECT_EQ(write_chunk(other, slot, 0, digest_of(content)).error().code(), "file.chunk_digest_mismatch");
  // Neither refused write changed the part file, which sits beside the destination under a leading
  // dot and a .part suffix.
  EXPECT_EQ(read_file(root_ / "dir" / ".file.txt.part"), content);

  // A name held by another owner: the file lands under the next free name.
  {
    // The part keeps a plain pointer to this object, so it has to outlive the commit below.
    HeldName held("file.txt");
    (void)slot->with([&](files::PartFile& part) { return part.fs = &held; });
    auto committed = commit_file(slot, digest_of(content));
    ASSERT_TRUE(committed.has_value()) << committed.error().code();
    // Two layers: the outer one carries an error, the inner one may hold a path.
    ASSERT_TRUE(committed->has_value());
    EXPECT_EQ((*committed)->filename(), "file (1).txt");
  }
  EXPECT_EQ(read_file(root_ / "dir" / "file (1).txt"), content);
  EXPECT_FALSE(fs::exists(root_ / "dir" / "file.txt"));

  // Whatever comes later finds the slot empty.
  EXPECT_EQ(write_chunk(bytes, slot, 0, digest_of(content)).error().code(), "session.receiver_committed");
  EXPECT_EQ(commit_file(slot, digest_of(content)).error().code(), "session.receiver_committed");
  files::CheckpointItem item;
  item.part = slot;
  item.ranges = {{0, content.size()}};
  item.generation = 1;
  EXPECT_EQ(checkpoint({item}, *database_, *Clock::system()).error().code(), "session.receiver_committed");
}

TEST_F(FileJobTest, ADestinationCreatedAfterPlanningIsNeverClobbered) {
  auto opened = open_part_file(request("late.txt", 3));
  ASSERT_TRUE(opened.has_value());
  auto slot = files::share_part_file(std::move(*opened));
  ASSERT_TRUE(write_chunk({'a', 'b', 'c'}, slot, 0, digest_of("abc")).has_value());
  // The name is taken after the part was opened. The commit fails instead of overwriting the file
  // or choosing another name.
  write_file(root_ / "late.txt", "someone else's");
  auto committed = commit_file(slot, digest_of("abc"));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().code(), "file.io");
  EXPECT_EQ(read_file(root_ / "late.txt"), "someone else's");
  EXPECT_EQ(read_file(root_ / ".late.txt.part"), "abc");  // kept for a later attempt
}

TEST_F(FileJobTest, ShortPartFileIsNotCommittedAndItsSlotStaysEmpty) {
  auto opened = open_part_file(request("short.bin", 10));
  ASSERT_TRUE(opened.has_value());
  auto slot = files::share_part_file(std::move(*opened));
  const std::string half = "01234";
  // A 10-byte file takes one chunk of exactly 10 bytes: five are refused.
  EXPECT_EQ(write_chunk({half.begin(), half.end()}, slot, 0, digest_of(half)).error().code(),
            "file.invalid_chunk_length");
  // Nothing was stored, so the commit stops at the missing bytes.
  EXPECT_EQ(commit_file(slot, digest_of(half)).error().code(), "file.destination_incomplete");
  EXPECT_FALSE(fs::exists(root_ / "short.bin"));
  // The failed commit already took the part out of the slot. A second try therefore gets the same
  // code as after a successful commit.
  EXPECT_EQ(commit_file(slot, digest_of(half)).error().code(), "session.receiver_committed");
}

TEST_F(FileJobTest, CheckpointStoresRangesWithTheirTimeAndAnEmptyOneDoesNothing) {
  // The checkpoint item below names this transfer and file: an id filled with 1, and file_id(1).
  insert_receive(1, storage::TransferState::transferring, {row(1, "a.bin", 4)});
  auto opened = open_part_file(request("a.bin", 4));
  ASSERT_TRUE(opened.has_value());
  auto slot = files::share_part_file(std::move(*opened));
  ASSERT_TRUE(write_chunk({'a', 'b', 'c', 'd'}, slot, 0, digest_of("abcd")).has_value());

  // With no items there is nothing to sync, so the call succeeds with no generations and a sync
  // time of zero.
  auto empty = checkpoint({}, *database_, *Clock::system());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->generations.empty());
  EXPECT_EQ(empty->sync_time, std::chrono::nanoseconds(0));

  ManualClock clock;
  files::CheckpointItem item;
  item.part = slot;
  item.transfer_id.fill(1);
  item.file_id = file_id(1);
  item.ranges = {{0, 4}};
  item.generation = 1;
  auto done = checkpoint({item}, *database_, clock);
  ASSERT_TRUE(done.has_value()) << done.error().code();
  EXPECT_EQ(done->generations.at(file_id(1)), 1u);
  // The end offset is exclusive: four bytes from 0 are stored as 0 to 4.
  EXPECT_EQ(sqlite3("SELECT start_offset, end_offset, checkpoint_generation FROM verified_ranges"), "0|4|1\n");

  // A time before the epoch becomes the largest 64-bit value instead of a negative number; later
  // times pass through in milliseconds.
  EXPECT_EQ(checkpoint_time_ms(Clock::WallTime(std::chrono::milliseconds(-5))),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(checkpoint_time_ms(Clock::WallTime(std::chrono::milliseconds(1700000000123))), 1700000000123);
}

TEST_F(FileJobTest, RecordingAPublishedFile) {
  insert_receive(1, storage::TransferState::transferring,
                 {row(1, "kept.bin", 4), row(2, "gone.bin", 4), row(3, "taken.bin", 4)});
  PublishRecord record;
  record.transfer_id.fill(1);
  record.actual_hash = digest_of("abcd");

  // A file removed right after its move still completes, without a fingerprint.
  record.file_id = file_id(2);
  record.final_path = root_ / "gone.bin";
  ASSERT_TRUE(publish_record(record, *database_).has_value());

  // Renamed at its commit: the row takes the new path.
  write_file(root_ / "taken (1).bin", "abcd");
  record.file_id = file_id(3);
  record.final_path = root_ / "taken (1).bin";
  record.new_relative_path = "taken (1).bin";
  ASSERT_TRUE(publish_record(record, *database_).has_value());

  // The adapter kept its own copy, but ours cannot be removed.
  record.file_id = file_id(1);
  record.final_path = root_ / "missing.bin";
  // The record is reused between calls. Without this reset, file 1 would also take the path meant
  // for file 3.
  record.new_relative_path.reset();
  record.remove_received = true;
  auto removed = publish_record(record, *database_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code(), "file.remove_failed");

  // Row 1 is completed although its call returned an error, so a failed removal does not undo the
  // record. The hash is compared inside SQL and yields 1 on a match.
  EXPECT_EQ(sqlite3("SELECT relative_path, state, lower(hex(actual_hash)) = '" + to_hex(digest_of("abcd")) +
                    "' FROM transfer_files ORDER BY file_id"),
            "kept.bin|completed|1\ngone.bin|completed|1\ntaken (1).bin|completed|1\n");
}

}  // namespace
}  // namespace tarnuvo::receive::testing
