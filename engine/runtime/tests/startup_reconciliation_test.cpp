/*
 * Fills a temporary SQLite database and folder with stored transfers, runs
 * reconcile_stored_transfers over them and checks the list it returns, the rows it leaves and the
 * part files on disk. The fixture's helpers put a file and its record in place together, so that
 * each case differs from a healthy transfer in one chosen respect. Rows and files must both be in
 * place before the pass runs, because the outcome depends on comparing the two. Later tests cover
 * part files shared by two transfers, the limit on examined rows, a failing write and an empty
 * database.
 */
#include "tarnuvo/runtime/startup_reconciliation.hpp"

#include <unistd.h>

#include <map>

#include "runtime_fixture.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/files/paths.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace testing;
using storage::TransferState;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// Equals 4 * 1024 * 1024. The journal ranges below that are expected to be accepted end on a
// multiple of this or at the end of the file.
constexpr std::uint64_t kMiB4 = 4194304;

// What one transfer must look like after the pass. `code` is compared with the reported code and
// with the error code in the returned and the stored record, so std::nullopt also demands that an
// old code was cleared.
struct Expected {
  RecoveryDisposition disposition;
  std::optional<std::string> code;
  TransferState stored;
};

class ReconciliationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(src());
    std::filesystem::create_directories(recv());
    // The database file lies beside `src` and `recv`, not inside them, so no case can touch it
    // through a transfer path.
    auto opened = storage::open_database(dir / "tarnuvo.sqlite3");
    ASSERT_TRUE(opened);
    connection = std::move(*opened);
  }
  std::filesystem::path src() const { return dir / "src"; }
  std::filesystem::path recv() const { return dir / "recv"; }
  std::filesystem::path part_of(const std::string& relative) const {
    // Dereferenced without a check, so `relative` must be a path that hidden_part_path accepts.
    // The "../escape" case therefore builds its record by hand and does not come through here.
    return *files::hidden_part_path(recv() / relative);
  }

  // A send whose one file has the given locator, size and time.
  void add_send(std::uint8_t seed_id, std::optional<storage::Bytes> locator, std::uint64_t size, std::int64_t mtime) {
    // The one number serves as transfer id, file id and file name, which keeps the cases apart in
    // the shared database.
    SeedTransfer t{new_transfer(seed_id, storage::TransferDirection::send), {}};
    auto file = file_record(seed_id, "f" + std::to_string(seed_id), size);
    file.source_locator = std::move(locator);
    file.mtime_ms = mtime;
    t.files.push_back({file, {}});
    seed(connection, t);
  }
  void add_source_send(std::uint8_t seed_id, std::string_view content, std::uint64_t claimed_size) {
    const auto path = src() / ("s" + std::to_string(seed_id));
    write_file(path, content);
    // The time is read back from the file just written, so a claimed size that differs from the
    // content is the one mismatch a caller can create.
    add_send(seed_id, bytes_of(path.string()), claimed_size, mtime_ms_of(path));
  }
  // A receive of one file with its journal and part file (length, or none).
  SeedTransfer receive(std::uint8_t seed_id, std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                       std::optional<std::uint64_t> part_length) {
    // Only the record is built here. The caller may still change it, for instance to set a hash,
    // and must then seed it.
    SeedTransfer t{new_transfer(seed_id, storage::TransferDirection::receive, recv().string()), {}};
    const std::string relative = "r" + std::to_string(seed_id) + ".bin";
    t.files.push_back({file_record(seed_id, relative, size), std::move(ranges)});
    // No length means no part file at all, which is a different case from an empty part file of
    // length 0.
    if (part_length) {
      write_file(part_of(relative), "");
      // Growing the empty file gives it the length without writing data, so these cases test
      // lengths and not content.
      std::filesystem::resize_file(part_of(relative), *part_length);
    }
    return t;
  }

  // Declared before the connection and so destroyed after it: the database is closed before its
  // directory goes.
  TempDir dir;
  storage::Connection connection;
};

TEST_F(ReconciliationTest, OutcomeTableAndSecondPassWritesNothing) {
  // Keyed by the first byte of the transfer id, which is how the results are matched up below.
  std::map<std::uint8_t, Expected> expected;
  // Sends.
  add_source_send(1, "hello", 5);
  expected[1] = {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer};
  add_send(2, std::nullopt, 1, 0);
  expected[2] = {RecoveryDisposition::Failed, "recovery.source_locator_missing", TransferState::failed};
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this locator is present but is not readable
  // text.
  add_send(3, storage::Bytes{0xff, 0xfe}, 1, 0);
  expected[3] = {RecoveryDisposition::Failed, "recovery.source_permission", TransferState::failed};
  // No local file stands behind a content locator. The made-up size and time must not count as a
  // changed source.
  add_send(4, bytes_of("content://media/1"), 1, 0);
  expected[4] = {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer};
  add_send(5, bytes_of((src() / "gone").string()), 1, 0);
  expected[5] = {RecoveryDisposition::Failed, "recovery.source_unavailable", TransferState::failed};
  // The file holds 5 bytes and the record claims 6.
  add_source_send(6, "hello", 6);
  expected[6] = {RecoveryDisposition::Failed, "file.source_changed", TransferState::failed};
  {
    write_file(src() / "target7", "abc");
    std::filesystem::create_symlink(src() / "target7", src() / "link7");
    // Size and time are those of the target, so the link itself is the sole reason left for the
    // failure.
    add_send(7, bytes_of((src() / "link7").string()), 3, mtime_ms_of(src() / "target7"));
    expected[7] = {RecoveryDisposition::Failed, "file.source_changed", TransferState::failed};
  }
  {
    SeedTransfer t{new_transfer(8, storage::TransferDirection::send), {}};
    t.state = TransferState::completed;
    seed(connection, t);
    expected[8] = {RecoveryDisposition::Completed, std::nullopt, TransferState::completed};
    // A send without files has no source that could be missing, so it waits for its peer.
    SeedTransfer empty{new_transfer(9, storage::TransferDirection::send), {}};
    seed(connection, empty);
    expected[9] = {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer};
  }
  // Receives.
  {
    // No destination folder is passed here, unlike in the other receives.
    SeedTransfer t{new_transfer(20, storage::TransferDirection::receive), {}};
    t.files.push_back({file_record(20, "a", 1), {}});
    seed(connection, t);
    expected[20] = {RecoveryDisposition::Failed, "recovery.destination_missing", TransferState::failed};
  }
  {
    SeedTransfer t{new_transfer(21, storage::TransferDirection::receive, recv().string()), {}};
    t.files.push_back({file_record(21, "../escape", 1), {}});
    seed(connection, t);
    expected[21] = {RecoveryDisposition::Failed, "file.unsafe_path", TransferState::failed};
  }
  {
    SeedTransfer t{new_transfer(22, storage::TransferDirection::receive, recv().string()), {}};
    // Neither file exists on disk. The stored states completed and skipped are enough to finish
    // the transfer.
    auto a = file_record(22, "done-a", 1);
    a.state = storage::TransferFileState::completed;
    auto b = file_record(23, "done-b", 1);
    b.state = storage::TransferFileState::skipped;
    t.files = {{a, {}}, {b, {}}};
    seed(connection, t);
    expected[22] = {RecoveryDisposition::Completed, std::nullopt, TransferState::completed};
  }
  {
    // Complete and correct at its destination: finished, its part file removed.
    SeedTransfer t = receive(24, 11, {}, 3);
    write_file(recv() / "r24.bin", "hello world");
    t.files[0].record.expected_hash = digest_of("hello world");
    seed(connection, t);
    expected[24] = {RecoveryDisposition::Completed, std::nullopt, TransferState::completed};
  }
  {
    SeedTransfer t = receive(25, 5, {}, std::nullopt);
    // The content has the recorded 5 bytes, so an equal size alone must not make it pass as the
    // finished file.
    write_file(recv() / "r25.bin", "other");
    seed(connection, t);
    expected[25] = {RecoveryDisposition::Failed, "recovery.final_conflict", TransferState::failed};
  }
  seed(connection, receive(26, 6000000, {{0, kMiB4}}, kMiB4));
  expected[26] = {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer};
  // The range ends at 6000000, which is neither a multiple of 4194304 nor the file's end at
  // 7000000.
  seed(connection, receive(27, 7000000, {{0, 6000000}}, 6000000));
  expected[27] = {RecoveryDisposition::Failed, "recovery.non_contiguous_journal", TransferState::failed};
  seed(connection, receive(28, 9000000, {{0, 2 * kMiB4}}, std::nullopt));
  expected[28] = {RecoveryDisposition::Failed, "recovery.part_missing", TransferState::failed};
  seed(connection, receive(29, 10, {}, std::nullopt));
  expected[29] = {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer};
  // The journal covers the whole file and the part is one byte longer. The transfer can go on, yet
  // it carries a code.
  seed(connection, receive(30, 6000000, {{0, 6000000}}, 6000001));
  expected[30] = {RecoveryDisposition::WaitingForPeer, "recovery.unjournaled_tail", TransferState::waiting_for_peer};
  // The journal claims 8388608 bytes but the part holds 4194304.
  seed(connection, receive(31, 9000000, {{0, 2 * kMiB4}}, kMiB4));
  expected[31] = {RecoveryDisposition::Failed, "recovery.part_invalid", TransferState::failed};
  // Bytes 4194304 to 8388608 are missing from the journal, and the full length of the part must
  // not hide that.
  seed(connection, receive(32, 9000000, {{0, kMiB4}, {2 * kMiB4, 9000000}}, 9000000));
  expected[32] = {RecoveryDisposition::Failed, "recovery.non_contiguous_journal", TransferState::failed};
  {
    SeedTransfer t = receive(33, 10, {}, std::nullopt);
    std::filesystem::create_directory(part_of("r33.bin"));
    seed(connection, t);
    expected[33] = {RecoveryDisposition::Failed, "recovery.part_invalid", TransferState::failed};
  }
  // Stored outcomes.
  auto stored = [&](std::uint8_t id, TransferState state, std::optional<std::string> code,
                    std::optional<std::string> reason) {
    // These transfers have no files, so the outcome follows from the stored state, code and pause
    // reason alone.
    SeedTransfer t{new_transfer(id, storage::TransferDirection::receive, recv().string()), {}};
    t.state = state;
    t.error_code = std::move(code);
    t.pause_reason = std::move(reason);
    seed(connection, t);
  };
  stored(40, TransferState::failed, "transfer.io", std::nullopt);
  expected[40] = {RecoveryDisposition::Failed, "transfer.io", TransferState::failed};
  stored(41, TransferState::failed, std::nullopt, std::nullopt);
  expected[41] = {RecoveryDisposition::Failed, "recovery.previously_failed", TransferState::failed};
  // A pause by the user survives, while the old error code is cleared.
  stored(42, TransferState::paused, "old.code", "user_requested");
  expected[42] = {RecoveryDisposition::Paused, std::nullopt, TransferState::paused};
  // A pause by the system is not kept: the transfer is judged again and, with no files left to
  // receive, is completed. The same holds for 45, which was stored while cancelling.
  stored(43, TransferState::paused, std::nullopt, "system_background_expired");
  expected[43] = {RecoveryDisposition::Completed, std::nullopt, TransferState::completed};
  stored(44, TransferState::cancelled, "gone", std::nullopt);
  expected[44] = {RecoveryDisposition::Cancelled, std::nullopt, TransferState::cancelled};
  stored(45, TransferState::cancelling, std::nullopt, std::nullopt);
  expected[45] = {RecoveryDisposition::Completed, std::nullopt, TransferState::completed};

  auto first = reconcile_stored_transfers(connection);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), expected.size());
  for (const state::RecoveredTransfer& item : *first) {
    const std::uint8_t id = item.transfer.transfer_id[0];
    SCOPED_TRACE("transfer " + std::to_string(id));
    // Stops before `expected[id]`, which would otherwise insert an empty entry for an unknown id.
    ASSERT_TRUE(expected.contains(id));
    EXPECT_EQ(item.disposition, expected[id].disposition);
    EXPECT_EQ(item.disposition_code, expected[id].code);
    EXPECT_EQ(item.transfer.state, expected[id].stored);
    EXPECT_EQ(item.transfer.error_code, expected[id].code);
    auto row = storage::get_transfer(connection, item.transfer.transfer_id);
    // Two checks in one: the query succeeded, and it found a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, expected[id].stored);
    EXPECT_EQ((*row)->error_code, expected[id].code);
    if (item.disposition == RecoveryDisposition::Paused) {
      EXPECT_EQ(item.transfer.pause_reason, storage::PauseReason::user_requested);
    } else {
      EXPECT_FALSE(item.transfer.pause_reason.has_value());
    }
  }
  // The file found finished is marked completed and its part file is gone.
  auto files24 = storage::list_transfer_files(connection, id16(24));
  ASSERT_TRUE(files24);
  EXPECT_EQ(files24->front().state, storage::TransferFileState::completed);
  EXPECT_EQ(files24->front().actual_hash, digest_of("hello world"));
  EXPECT_FALSE(std::filesystem::exists(part_of("r24.bin")));
  // The transfer in case 26 still waits and needs its part to continue.
  EXPECT_TRUE(std::filesystem::exists(part_of("r26.bin")));

  // A failed transfer with its own code is not rewritten.
  auto row40 = storage::get_transfer(connection, id16(40));
  EXPECT_EQ((*row40)->updated_at, 1000);

  // The dumps are compared whole, so even a rewrite that changed nothing but a time would show.
  const auto before = sqlite_dump(dir / "tarnuvo.sqlite3");
  auto second = reconcile_stored_transfers(connection);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), first->size());
  EXPECT_EQ(sqlite_dump(dir / "tarnuvo.sqlite3"), before);
}

TEST_F(ReconciliationTest, SharedPartPathOfAnUnfinishedFileIsKept) {
  // Two receives write to the same destination: one finds the file
  // complete, the other still needs the part file.
  SeedTransfer done = receive(50, 11, {}, 4);
  write_file(recv() / "r50.bin", "hello world");
  done.files[0].record.expected_hash = digest_of("hello world");
  // Makes the finished transfer the newer one, so it comes first in the result while the other is
  // still to be examined.
  done.updated_at = 2000;
  seed(connection, done);
  SeedTransfer other{new_transfer(51, storage::TransferDirection::receive, recv().string()), {}};
  auto file = file_record(51, "r50.bin", 20);
  // The 11-byte file already at this path is then no conflict for the 20-byte file to come, unlike
  // in case 25.
  file.replace_existing = true;
  other.files.push_back({file, {}});
  seed(connection, other);

  auto result = reconcile_stored_transfers(connection);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[0].disposition, RecoveryDisposition::Completed);
  EXPECT_EQ((*result)[1].disposition, RecoveryDisposition::WaitingForPeer);
  EXPECT_TRUE(std::filesystem::exists(part_of("r50.bin")));
}

TEST_F(ReconciliationTest, OnlyTheThousandNewestAreExamined) {
  // SQLite then does not wait for the disk after each write, which keeps 1001 inserts quick.
  // Durability does not matter here.
  exec_sql(connection, "PRAGMA synchronous=OFF;");
  for (int i = 0; i < 1001; ++i) {
    storage::NewTransfer t = new_transfer(0, storage::TransferDirection::send);
    // Two bytes are needed to keep 1001 ids distinct: 1000 becomes 232 in the first byte and 3 in
    // the second.
    t.transfer_id[0] = static_cast<std::uint8_t>(i & 0xff);
    t.transfer_id[1] = static_cast<std::uint8_t>(i >> 8);
    t.session_id = t.transfer_id;
    SeedTransfer s{t, {}};
    s.state = TransferState::cancelled;
    // Times run from 10 to 1010. The newest thousand are 11 to 1010, so the row with time 10 is
    // left out.
    s.updated_at = 10 + i;
    seed(connection, s);
  }
  auto result = reconcile_stored_transfers(connection);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1000u);
  EXPECT_EQ(result->front().transfer.updated_at, 1010);
  EXPECT_EQ(result->back().transfer.updated_at, 11);
}

// The pass writes in one transaction with a savepoint per transfer: when the
// write for the third transfer fails, the first two stay written (read back
// with the sqlite3 program), the third and the rest are untouched, and the
// pass ends with the storage code.
TEST_F(ReconciliationTest, StorageFailureKeepsTheTransfersBeforeIt) {
  for (std::uint8_t i = 1; i <= 4; ++i) {
    SeedTransfer s{new_transfer(i, storage::TransferDirection::receive), {}};
    s.state = TransferState::failed;  // no stored code: each gets "recovery.previously_failed"
    s.updated_at = 100 - i;           // newest first: 1, 2, 3, 4
    seed(connection, s);
  }
  // Aborts an update of the row with id 3 and lets the others through. SQLite reports RAISE(ABORT)
  // as a constraint error, hence the code expected below.
  exec_sql(connection,
           "CREATE TRIGGER refuse_third BEFORE UPDATE ON transfers WHEN old.transfer_id = X'" +
               tarnuvo::to_hex(id16(3)) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto result = reconcile_stored_transfers(connection);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "storage.constraint_violation");
  const std::string db = (dir / "tarnuvo.sqlite3").string();
  // A separate process sees committed data only, so the codes of 1 and 2 prove that the failed
  // pass still committed them. A null code prints as "-".
  EXPECT_EQ(tarnuvo::testing::run_command("sqlite3 " + tarnuvo::testing::shell_quote(db) +
                                          " \"SELECT hex(substr(transfer_id,1,1)), coalesce(error_code,'-') FROM transfers"
                                          " ORDER BY transfer_id\"")
                .output,
            "01|recovery.previously_failed\n02|recovery.previously_failed\n03|-\n04|-\n");
}

TEST_F(ReconciliationTest, EmptyDatabaseGivesNothing) {
  // No rows is a success with an empty list, not an error.
  auto result = reconcile_stored_transfers(connection);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace tarnuvo::runtime
