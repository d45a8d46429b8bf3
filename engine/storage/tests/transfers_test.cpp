// Transfers and transfer files on a real database file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "storage_fixture.hpp"

namespace tarnuvo::storage::testing {
namespace {

// Tests of the transfer tables, each on its own fresh database. The peer device that transfer()
// names, id32(1), is stored beforehand, so tests can call insert_transfer directly without being
// refused for an unknown device.
class TransfersTest : public StorageTest {
 protected:
  // The base has to run first: it opens db_, and add_device writes through that connection.
  void SetUp() override {
    StorageTest::SetUp();
    add_device(id32(1));
  }

  // get_transfer answers on two levels: an error when the read fails, and an empty optional when
  // no such row exists. Both fail the test here. A missing row still gives the caller a default
  // record, so its later comparisons run and report too.
  TransferRecord load(std::uint8_t n) {
    auto t = get_transfer(db_, id16(n));
    EXPECT_TRUE(t.has_value()) << t.error().describe();
    EXPECT_TRUE(t->has_value());
    return t->value_or(TransferRecord{});
  }

  // The table name is pasted into the SQL as it stands, so pass fixed names only.
  std::int64_t count(const std::string& table) {
    return query_int(db_, "SELECT count(*) FROM " + table);
  }
};

// A file for the text transfer cases, where the size has to be chosen exactly. n goes into both
// the id and the path, so two such files can stand in one transfer without clashing.
TransferFileRecord sized_file(std::uint64_t size, std::uint8_t n = 1) {
  TransferFileRecord f;
  f.file_id = id16(n, 0x11);
  f.relative_path = "text-" + std::to_string(n);
  f.size = size;
  return f;
}

// Every case starts from a valid transfer with one file and changes only what it tests. The base
// pair has a total of 1000 and a file of 100 bytes, and "send_type 4" is accepted with it, so the
// total is compared with the file size only for text transfers.
TEST_F(TransfersTest, InsertValidationRules) {
  struct Case {
    std::string name;
    // Edits the valid pair in place, before it is inserted.
    std::function<void(NewTransfer&, std::vector<TransferFileRecord>&)> change;
    std::string_view message;  // empty: accepted
  };
  // One message covers every broken text rule: more than one file, a size of 0, a size above
  // 1048576, and a total that differs from the file's size (10 against 9).
  const std::string_view kText = "text transfer must be one file of at most 1 MiB";
  // The preview limit counts characters, not bytes: 20 three-byte characters pass and 21 plain
  // letters fail. The same message also covers an empty preview, control characters, and a preview
  // on a transfer that is not marked as text.
  const std::string_view kPreview = "text preview must be a short single-line text summary";
  // Limits mostly come as a pair, the largest accepted value and the first refused one, such as
  // 1024 and 1025 bytes for the peer name. When a limit changes, move both entries of its pair.
  const std::vector<Case> cases = {
      {"text of 1 MiB", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 1048576; f = {sized_file(1048576)}; }, {}},
      {"text above 1 MiB", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 1048577; f = {sized_file(1048577)}; }, kText},
      {"text with two files", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10), sized_file(10, 2)}; }, kText},
      {"text with other size", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(9)}; }, kText},
      {"text of 0 bytes", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 0; f = {sized_file(0)}; }, kText},
      {"send_type 4", [](auto& t, auto&) { t.send_type = 4; }, {}},
      {"send_type 5", [](auto& t, auto&) { t.send_type = 5; }, "send_type is out of range"},
      {"preview of 20 chars", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10)}; t.text_preview = repeat(20); }, {}},
      {"preview of 20 three-byte chars", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10)};
         // The three bytes encode one character, so the loop builds 60 bytes that count as 20
         // characters. A limit measured in bytes would refuse this case.
         std::string p; for (int i = 0; i < 20; ++i) p += "\xe2\x82\xac"; t.text_preview = p; }, {}},
      {"preview of 21 chars", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10)}; t.text_preview = repeat(21); }, kPreview},
      {"empty preview", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10)}; t.text_preview = ""; }, kPreview},
      {"preview with line feed", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10)}; t.text_preview = "a\nb"; }, kPreview},
      {"preview with U+0085", [](auto& t, auto& f) { t.is_text = true; t.total_bytes = 10; f = {sized_file(10)}; t.text_preview = "a\xc2\x85"; }, kPreview},
      {"preview without is_text", [](auto& t, auto&) { t.text_preview = "hello"; }, kPreview},
      {"total 2^63-1", [](auto& t, auto&) { t.total_bytes = INT64_MAX; }, {}},
      {"total 2^63", [](auto& t, auto&) { t.total_bytes = 1ULL << 63; }, "total bytes exceed SQLite integer range"},
      {"name of 1024 bytes", [](auto& t, auto&) { t.peer_device_name = repeat(1024); }, {}},
      {"name of 1025 bytes", [](auto& t, auto&) { t.peer_device_name = repeat(1025); }, "peer device name exceeds size limit"},
      {"name with NUL", [](auto& t, auto&) { t.peer_device_name = std::string("a\0b", 3); }, "peer device name exceeds size limit"},
      {"root of 16385 bytes", [](auto& t, auto&) { t.destination_root = repeat(16385); }, "destination root exceeds size limit"},
      {"no files", [](auto&, auto& f) { f.clear(); }, {}},
      {"path of 4096 bytes", [](auto&, auto& f) { f[0].relative_path = repeat(4096); }, {}},
      {"path of 4097 bytes", [](auto&, auto& f) { f[0].relative_path = repeat(4097); }, "relative path is empty or too long"},
      {"empty path", [](auto&, auto& f) { f[0].relative_path.clear(); }, "relative path is empty or too long"},
      {"file of 2^63", [](auto&, auto& f) { f[0].size = 1ULL << 63; }, "file size exceeds SQLite integer range"},
      {"locator of 65537 bytes", [](auto&, auto& f) { f[0].source_locator = Bytes(65537, 1); }, "source locator exceeds size limit"},
      {"temp path of 16385 bytes", [](auto&, auto& f) { f[0].temp_path = repeat(16385); }, "temporary path exceeds size limit"},
  };
  // Accepted cases stay in the table, so each case needs its own transfer and session id. With a
  // repeated id, a later case would be refused as a duplicate instead of by the rule it is about.
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer t = transfer(n++);
    std::vector<TransferFileRecord> files = {file(1)};
    c.change(t, files);
    auto done = insert_transfer(db_, t, files);
    if (c.message.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().describe();
    } else {
      expect_error(done, StorageErrorKind::invalid_input, c.message);
      // A refused insert must not leave its transfer row behind. The lookup goes by id because
      // rows of earlier accepted cases are still stored.
      EXPECT_FALSE(get_transfer(db_, t.transfer_id).value().has_value());
    }
  }
}

// The limit is 100000 files: 100001 are refused with no row written, and the same list less one
// entry is stored in full. The second insert uses transfer(1) again, which can only succeed
// because the refused one left nothing behind.
TEST_F(TransfersTest, ManifestLimitIsCheckedBeforeAnyRow) {
  std::vector<TransferFileRecord> files;
  files.reserve(100001);
  for (std::uint32_t i = 0; i < 100001; ++i) {
    TransferFileRecord f;
    // The counter's four bytes keep the ids distinct. The one-byte ids that file() makes would
    // repeat after 256 files, and the insert would then fail on duplicates rather than on the
    // limit.
    std::memcpy(f.file_id.data(), &i, sizeof i);
    f.relative_path = "f" + std::to_string(i);
    files.push_back(std::move(f));
  }
  expect_error(insert_transfer(db_, transfer(1), files), StorageErrorKind::invalid_input,
               "file count exceeds manifest limit");
  EXPECT_EQ(count("transfers"), 0);
  // Leaves exactly 100000 files, the largest accepted number.
  files.pop_back();
  ASSERT_TRUE(insert_transfer(db_, transfer(1), files).has_value());
  EXPECT_EQ(count("transfer_files"), 100000);
}

TEST_F(TransfersTest, InsertIsAllOrNothing) {
  // The third file repeats the first one's path.
  auto done = insert_transfer(db_, transfer(1), {file(1, 10, "same"), file(2), file(3, 10, "same")});
  // The three file ids differ and only the path "same" repeats, so it is the unique path within a
  // transfer that refuses the insert. Both counts must then be zero, since the transfer row and
  // the other files are undone as well.
  expect_error(done, StorageErrorKind::constraint_violation);
  EXPECT_EQ(count("transfers"), 0);
  EXPECT_EQ(count("transfer_files"), 0);
  // Unknown peer device, duplicate id and duplicate session are refused by
  // the schema.
  NewTransfer unknown_peer = transfer(2);
  // No device with this id was added. insert_transfer is called directly here because record()
  // would add the missing peer and hide the refusal.
  unknown_peer.peer_device_id = id32(9);
  expect_error(insert_transfer(db_, unknown_peer, {}), StorageErrorKind::constraint_violation);
  record(transfer(3), {file(1)});
  // transfer(3) builds the same transfer id and session id again, so this covers the repeated
  // transfer as a whole. The next case repeats the session id alone under a new transfer id.
  expect_error(insert_transfer(db_, transfer(3), {}), StorageErrorKind::constraint_violation);
  NewTransfer same_session = transfer(4);
  same_session.session_id = transfer(3).session_id;
  expect_error(insert_transfer(db_, same_session, {}), StorageErrorKind::constraint_violation);
}

TEST_F(TransfersTest, StoredRowReadsBackThroughTheSqliteProgram) {
  // The row is read with the sqlite3 program first, so the test pins the column values themselves.
  // Reading back only through the library would not notice a mistake that its writer and reader
  // share.
  NewTransfer t = transfer(1);
  t.is_text = true;
  // Has to equal the size of the single file below, or the text transfer rule refuses the insert.
  t.total_bytes = 5;
  t.text_preview = "hello";
  t.send_type = 2;
  TransferFileRecord f = file(1, 5, "note.txt");
  f.source_locator = Bytes{1, 2, 3};
  f.expected_hash = id32(0x42);
  f.replace_existing = true;
  record(t, {f});
  // id16(1) is the byte 01 followed by fifteen zero bytes. created_at is 100 + 1 = 101, and
  // updated_at starts with the same value. Verified bytes and elapsed time start at 0, while error
  // code and pause reason start as NULL.
  EXPECT_EQ(cli("SELECT hex(transfer_id), direction, state, total_bytes, verified_bytes, destination_root, "
                "error_code IS NULL, created_at, updated_at, elapsed_millis, pause_reason IS NULL, is_text, "
                "text_preview, is_clipboard, send_type FROM transfers"),
            "01000000000000000000000000000000|receive|transferring|5|0|/dest|1|101|101|0|1|1|hello|0|2\n");
  // file(1) sets mtime_ms to 5000 + 1. The file starts as pending, with no temporary path and no
  // final modification time.
  EXPECT_EQ(cli("SELECT relative_path, hex(source_locator), temp_path IS NULL, size, mtime_ms, state, "
                "replace_existing, final_mtime_ns IS NULL FROM transfer_files"),
            "note.txt|010203|1|5|5001|pending|1|1\n");
  TransferRecord stored = load(1);
  EXPECT_EQ(stored.text_preview, "hello");
  EXPECT_EQ(stored.send_type, 2);
  EXPECT_EQ(list_transfer_files(db_, id16(1)).value(), std::vector<TransferFileRecord>{f});
}

// Text that is not UTF-8 is refused when it is written: stored, it would make
// every listing that reaches its row fail, and with it the whole history.
TEST_F(TransfersTest, TextThatIsNotUtf8IsRefusedAtTheWrite) {
  // The one valid transfer. The counts at the end expect exactly this row and its single file.
  record(transfer(1), {file(1)});
  // The byte e4 announces a three-byte character, but the letter n follows where a continuation
  // byte is required, so the text is not valid UTF-8. This is what a folder name in a one-byte
  // encoding looks like.
  const std::string bad_folder = std::string("/home/u/Empf\xe4nger");
  struct Case {
    const char* name;
    std::function<void(NewTransfer&, std::vector<TransferFileRecord>&)> change;
  };
  // The cases break UTF-8 in different ways: a lead byte followed by a plain letter, the byte ff
  // that UTF-8 never uses, a lead byte at the end of the text, and a continuation byte with
  // nothing before it. Each goes into a different text field, so a check missing for one field
  // shows up.
  const std::vector<Case> cases = {
      {"destination folder", [&](auto& t, auto&) { t.destination_root = bad_folder; }},
      {"peer name", [](auto& t, auto&) { t.peer_device_name = "Lap\xfftop"; }},
      {"file path", [](auto&, auto& files) { files[0].relative_path = "a\xc3"; }},
      {"temporary path", [](auto&, auto& files) { files[0].temp_path = std::string("\x80.part"); }},
  };
  // Starts at 2 because transfer 1 is already stored; its id would be refused for another reason.
  std::uint8_t n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer t = transfer(n);
    std::vector<TransferFileRecord> files{file(1)};
    c.change(t, files);
    auto refused = insert_transfer(db_, t, files);
    expect_error(refused, StorageErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message, "text is not valid UTF-8");
    ++n;
  }
  // Updates need the same check as inserts. The refused call must leave row 1 as it was, which the
  // query for state and error code below confirms.
  expect_error(set_transfer_state_with_error(db_, id16(1), TransferState::failed, std::string("bad\xff"), 500),
               StorageErrorKind::invalid_input);
  // Nothing of the refused writes is stored, and the history still lists.
  EXPECT_EQ(cli("SELECT count(*) FROM transfers"), "1\n");
  EXPECT_EQ(cli("SELECT count(*) FROM transfer_files"), "1\n");
  EXPECT_EQ(cli("SELECT state, error_code IS NULL FROM transfers"), "transferring|1\n");
  // A listing reads all the text of its rows, so one badly encoded value that had slipped in would
  // make this call fail.
  auto listed = list_transfers(db_, 10);
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(TransfersTest, ListingOrderAndLimits) {
  // transfer(n) is created at 100 + n, so the rows start with the times 101 to 105.
  for (std::uint8_t n = 1; n <= 5; ++n) record(transfer(n), {});
  // Rows 2 and 4 share the newest time: ascending transfer id between them.
  exec(db_, "UPDATE transfers SET updated_at = 900 WHERE transfer_id IN (" + blob(id16(4)) + ", " +
                blob(id16(2)) + ")");
  // Rows 2 and 4 now share time 900 and come first, ordered by id. Row 5 with time 105 is the next
  // newest and fills the third place.
  auto listed = list_transfers(db_, 3).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].transfer_id, id16(2));
  EXPECT_EQ(listed[1].transfer_id, id16(4));
  EXPECT_EQ(listed[2].transfer_id, id16(5));
  // The limit must lie in 1 to 1000. A value outside is refused, not adjusted to the nearest
  // allowed one.
  for (std::uint32_t bad : {0u, 1001u}) {
    expect_error(list_transfers(db_, bad), StorageErrorKind::invalid_input,
                 "transfer query limit is out of bounds");
  }
  EXPECT_EQ(list_transfers(db_, 1000).value().size(), 5u);

  NewTransfer text = transfer(6);
  text.is_text = true;
  text.total_bytes = 3;
  record(text, {file(1, 3)});
  // Marked as clipboard but not as text, and without files. The text listing must include it all
  // the same.
  NewTransfer clip = transfer(7);
  clip.is_clipboard = true;
  record(clip, {});
  auto texts = list_text_transfers(db_).value();
  // Only the text and the clipboard transfer are listed, newest first: transfer 7 was created at
  // 107 and transfer 6 at 106. The five plain transfers are left out even though two of them carry
  // the later time 900.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].transfer_id, id16(7));
  EXPECT_EQ(texts[1].transfer_id, id16(6));
}

TEST_F(TransfersTest, ListingLimitKeepsTheNewest) {
  // One recursive statement writes 1500 rows with the times 1 to 1500. Random blobs serve as ids,
  // because the one-byte numbers of transfer() could not name that many rows.
  exec(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
            "INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, peer_device_name, "
            "state, manifest_hash, total_bytes, created_at, updated_at) "
            "SELECT randomblob(16), randomblob(16), 'send', " + blob(id32(1)) + ", 'p', 'completed', "
            "randomblob(32), 0, i, i FROM n");
  auto listed = list_transfers(db_, 1000).value();
  ASSERT_EQ(listed.size(), 1000u);
  EXPECT_EQ(listed.front().updated_at, 1500);
  // The limit has to apply after sorting by time. The newest 1000 of 1500 rows run from 1500 down
  // to 501; a limit applied first could keep older rows.
  EXPECT_EQ(listed.back().updated_at, 501);
}

TEST_F(TransfersTest, ControlTransitions) {
  using S = TransferState;
  using C = TransferControl;
  struct Case {
    S from;
    C action;
    std::optional<S> to;  // none: illegal
  };
  // Repeating an action whose target state is already reached succeeds, as with pause on paused or
  // retry on waiting_for_peer. Cancel is legal even from failed, but a completed transfer accepts
  // neither cancel nor retry.
  const std::vector<Case> cases = {
      {S::transferring, C::pause, S::paused},       {S::paused, C::pause, S::paused},
      {S::offering, C::pause, S::paused},           {S::draft, C::pause, std::nullopt},
      {S::verifying, C::pause, std::nullopt},       {S::paused, C::resume, S::waiting_for_peer},
      {S::waiting_for_peer, C::resume, S::waiting_for_peer},
      {S::transferring, C::resume, std::nullopt},   {S::draft, C::cancel, S::cancelled},
      {S::cancelled, C::cancel, S::cancelled},      {S::failed, C::cancel, S::cancelled},
      {S::completed, C::cancel, std::nullopt},      {S::failed, C::retry, S::waiting_for_peer},
      {S::waiting_for_peer, C::retry, S::waiting_for_peer},
      {S::completed, C::retry, std::nullopt},       {S::cancelling, C::retry, std::nullopt},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_word(c.from)) + " action " + std::to_string(static_cast<int>(c.action)));
    record(transfer(n, TransferDirection::send, c.from), {});
    // Plants an error code so that both outcomes can be seen: a legal action clears it, a refused
    // one leaves it in place.
    const std::string set_error = "UPDATE transfers SET error_code = 'x.y' WHERE transfer_id = " + blob(id16(n));
    exec(db_, set_error);
    auto result = transfer_state_transition(db_, id16(n), c.action, 777);
    TransferRecord after = load(n);
    if (c.to) {
      ASSERT_TRUE(result.has_value()) << result.error().describe();
      EXPECT_EQ(*result, *c.to);
      EXPECT_EQ(after.state, *c.to);
      EXPECT_FALSE(after.error_code.has_value());
      // The time is written even when the state stays the same, as with pause on a paused
      // transfer.
      EXPECT_EQ(after.updated_at, 777);
      // A pause through this call is recorded as requested by the user. Any other target state
      // must leave no pause reason behind.
      EXPECT_EQ(after.pause_reason,
                *c.to == S::paused ? std::optional(PauseReason::user_requested) : std::nullopt);
    } else {
      expect_error(result, StorageErrorKind::invalid_input, "illegal transfer control transition");
      // A refused action changes nothing, neither the state nor the planted error code.
      EXPECT_EQ(after.state, c.from);
      EXPECT_EQ(after.error_code, "x.y");
    }
    ++n;
  }
  // No row has this id. The action itself is harmless, so the refusal can only come from the
  // missing transfer.
  expect_error(transfer_state_transition(db_, id16(200), C::cancel, 1), StorageErrorKind::invalid_input,
               "transfer does not exist");
}

TEST_F(TransfersTest, OutcomeRulesProtectPauseAndCancel) {
  using S = TransferState;
  struct Case {
    std::string name;
    S old_state;
    std::optional<PauseReason> old_reason;
    S requested;
    S state;
    std::optional<PauseReason> reason;
    std::optional<std::string> error_code;
  };
  // A late failure must not undo a pause or a cancel: state, reason and old error code all stay.
  // Completion does replace a pause and clears its reason. A cancelled transfer stays cancelled
  // even on completion, yet the new error code is stored then.
  const std::vector<Case> cases = {
      {"failure on paused", S::paused, PauseReason::platform_service_stopped, S::failed, S::paused,
       PauseReason::platform_service_stopped, "old.code"},
      {"completion on paused", S::paused, PauseReason::user_requested, S::completed, S::completed,
       std::nullopt, "new.code"},
      {"completion on cancelled", S::cancelled, std::nullopt, S::completed, S::cancelled, std::nullopt,
       "new.code"},
      {"failure on cancelled", S::cancelled, std::nullopt, S::failed, S::cancelled, std::nullopt, "old.code"},
      {"pause on transferring", S::transferring, std::nullopt, S::paused, S::paused,
       PauseReason::user_requested, "new.code"},
      {"failure on transferring", S::transferring, std::nullopt, S::failed, S::failed, std::nullopt,
       "new.code"},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record(transfer(n, TransferDirection::receive, c.old_state), {});
    // Gives every row an old code, 50 verified bytes and the old pause reason, so that a kept
    // value can be told from a written one.
    exec(db_, "UPDATE transfers SET error_code = 'old.code', verified_bytes = 50, pause_reason = " +
                  (c.old_reason ? "'" + std::string(to_word(*c.old_reason)) + "'" : std::string("NULL")) +
                  " WHERE transfer_id = " + blob(id16(n)));
    auto done = record_transfer_outcome(db_, id16(n), c.requested, "new.code", 999, TransferProgress{70, 5});
    ASSERT_TRUE(done.has_value()) << done.error().describe();
    TransferRecord after = load(n);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.pause_reason, c.reason);
    EXPECT_EQ(after.error_code, c.error_code);
    // Time and progress are stored in every case, also where the requested state is not taken
    // over: verified bytes rise from 50 to 70 and elapsed time becomes 5.
    EXPECT_EQ(after.updated_at, 999);
    EXPECT_EQ(after.verified_bytes, 70u);
    EXPECT_EQ(after.elapsed_millis, 5u);
    ++n;
  }
  // Progress never goes down, and no progress leaves both counters.
  ASSERT_TRUE(record_transfer_outcome(db_, id16(1), S::transferring, std::nullopt, 1000,
                                      TransferProgress{10, 6}).has_value());
  // Each counter keeps its own maximum. The report of 10 bytes and 6 milliseconds leaves the bytes
  // at 70 but raises the time from 5 to 6.
  EXPECT_EQ(load(1).verified_bytes, 70u);
  EXPECT_EQ(load(1).elapsed_millis, 6u);
  ASSERT_TRUE(record_transfer_outcome(db_, id16(1), S::transferring, std::nullopt, 1001, std::nullopt)
                  .has_value());
  EXPECT_EQ(load(1).elapsed_millis, 6u);
  // Verified bytes above the total are refused by the schema; equal is stored.
  expect_error(record_transfer_outcome(db_, id16(6), S::transferring, std::nullopt, 1, TransferProgress{1001, 0}),
               StorageErrorKind::constraint_violation);
  // transfer() sets the total to 1000, so this is the largest value the row can hold.
  EXPECT_TRUE(record_transfer_outcome(db_, id16(6), S::transferring, std::nullopt, 1, TransferProgress{1000, 0})
                  .has_value());
}

TEST_F(TransfersTest, TheShownTitleStaysWhileCountAndRateFollowTheLastReport) {
  record(transfer(1), {});
  // Sends one report with fixed bytes and time, so that only title, count and rate vary. The
  // assertion inside leaves just this lambda when it fails; the test itself goes on.
  const auto report = [&](std::optional<std::string> title, std::optional<std::uint64_t> count,
                          std::optional<std::uint64_t> rate) {
    TransferProgress progress{10, 3000, std::move(title), count, rate};
    auto done = record_transfer_outcome(db_, id16(1), TransferState::transferring, std::nullopt, 5, progress);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
  };
  EXPECT_EQ(load(1).shown_title, std::nullopt);
  EXPECT_EQ(load(1).average_rate, std::nullopt);
  // A report without a title leaves the title open for a later one, while its count is stored at
  // once.
  report(std::nullopt, 1, std::nullopt);
  EXPECT_EQ(load(1).shown_title, std::nullopt);
  EXPECT_EQ(load(1).shown_file_count, 1u);
  report("Projekt-Daten", 50, 2400000);
  report("Projekt-Daten/file-00.bin", std::nullopt, std::nullopt);
  const TransferRecord after = load(1);
  // The first title stored wins, so the second report's title is ignored. Its empty count and rate
  // do not erase the earlier 50 and 2400000.
  EXPECT_EQ(after.shown_title, "Projekt-Daten");
  EXPECT_EQ(after.shown_file_count, 50u);
  EXPECT_EQ(after.average_rate, 2400000u);
  // A rate beyond SQLite's integers is held at the largest one.
  report(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max());
  // Only the rate is lowered to fit, here to 2^63 - 1. Verified bytes and elapsed time beyond that
  // range are refused instead, as the input checks in the next test show.
  EXPECT_EQ(load(1).average_rate, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));

  // The title is checked even though the stored one would win anyway: it must be 1 to 10240 bytes
  // long and hold no NUL. The length is passed for the last value because a plain literal would
  // end at its NUL.
  for (const std::string& bad : {std::string(), std::string(10241, 'a'), std::string("a\0b", 3)}) {
    expect_error(record_transfer_outcome(db_, id16(1), TransferState::failed, std::nullopt, 6,
                                         TransferProgress{10, 1, bad, std::nullopt, std::nullopt}),
                 StorageErrorKind::invalid_input);
  }
  // The longest allowed title passes the check, and then the stored title still stays.
  EXPECT_TRUE(record_transfer_outcome(db_, id16(1), TransferState::failed, std::nullopt, 6,
                                      TransferProgress{10, 1, std::string(10240, 'a'), std::nullopt, std::nullopt})
                  .has_value());
  EXPECT_EQ(load(1).shown_title, "Projekt-Daten");
}

TEST_F(TransfersTest, OutcomeAndForcedStateInputChecks) {
  record(transfer(1), {});
  // The same message answers an empty code and one above 256 bytes, in both calls that can store a
  // code. A transfer without an error passes no value; an empty string is not a substitute for
  // that.
  const std::string_view kCode = "transfer error code is empty or too long";
  expect_error(record_transfer_outcome(db_, id16(1), TransferState::failed, "", 1, std::nullopt),
               StorageErrorKind::invalid_input, kCode);
  expect_error(record_transfer_outcome(db_, id16(1), TransferState::failed, repeat(257), 1, std::nullopt),
               StorageErrorKind::invalid_input, kCode);
  EXPECT_TRUE(record_transfer_outcome(db_, id16(1), TransferState::failed, repeat(256), 1, std::nullopt).has_value());
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores. Unchecked, the value would turn negative when converted.
  expect_error(record_transfer_outcome(db_, id16(1), TransferState::failed, std::nullopt, 1,
                                       TransferProgress{1ULL << 63, 0}),
               StorageErrorKind::invalid_input, "verified bytes exceed SQLite integer");
  expect_error(record_transfer_outcome(db_, id16(1), TransferState::failed, std::nullopt, 1,
                                       TransferProgress{0, 1ULL << 63}),
               StorageErrorKind::invalid_input, "elapsed milliseconds exceed SQLite integer");
  // The values are valid here and only the transfer is missing. An update that touches no row has
  // to be reported as an error, not as success.
  expect_error(record_transfer_outcome(db_, id16(9), TransferState::failed, std::nullopt, 1, std::nullopt),
               StorageErrorKind::invalid_input, "transfer does not exist");
  expect_error(set_transfer_state_with_error(db_, id16(1), TransferState::failed, "", 1),
               StorageErrorKind::invalid_input, kCode);
  expect_error(set_transfer_state_with_error(db_, id16(9), TransferState::failed, std::nullopt, 1),
               StorageErrorKind::invalid_input, "transfer does not exist");
}

TEST_F(TransfersTest, ForcedStateKeepsOrSetsThePauseReason) {
  struct Case {
    std::optional<PauseReason> old_reason;
    TransferState state;
    std::optional<PauseReason> reason;
  };
  // A paused state needs a reason: one that is already stored is kept, otherwise recovery_required
  // is filled in. Any other state clears the reason.
  const std::vector<Case> cases = {
      {std::nullopt, TransferState::paused, PauseReason::recovery_required},
      {PauseReason::platform_service_stopped, TransferState::paused, PauseReason::platform_service_stopped},
      {PauseReason::user_requested, TransferState::failed, std::nullopt},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    // Rows that are to carry an old reason start as paused, so state and reason agree before the
    // call under test.
    record(transfer(n, TransferDirection::send, c.old_reason ? TransferState::paused : TransferState::transferring), {});
    if (c.old_reason) {
      exec(db_, "UPDATE transfers SET pause_reason = '" + std::string(to_word(*c.old_reason)) +
                    "' WHERE transfer_id = " + blob(id16(n)));
    }
    ASSERT_TRUE(set_transfer_state_with_error(db_, id16(n), c.state, "recovery.x", 55).has_value());
    TransferRecord after = load(n);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.pause_reason, c.reason);
    EXPECT_EQ(after.error_code, "recovery.x");
    EXPECT_EQ(after.updated_at, 55);
    ++n;
  }
}

TEST_F(TransfersTest, DeleteOnlyFinishedTransfersWithTheirFilesAndRanges) {
  record(transfer(1, TransferDirection::receive, TransferState::transferring), {file(1)});
  record(transfer(2, TransferDirection::receive, TransferState::failed), {file(1), file(2)});
  // Adds a verified range below the file, so the delete has to reach through two levels: transfer
  // to files, and files to ranges.
  ASSERT_TRUE(write_transfer_checkpoint(db_, id16(2), file(1).file_id, {{0, 10}}, 1, 5).has_value());
  // An unfinished transfer is not an error here: the call answers false and keeps the row. It also
  // answers false for a transfer that no longer exists, as the second delete of transfer 2 shows.
  EXPECT_FALSE(delete_finished_transfer(db_, id16(1)).value());
  EXPECT_TRUE(load(1).transfer_id == id16(1));
  EXPECT_TRUE(delete_finished_transfer(db_, id16(2)).value());
  EXPECT_FALSE(delete_finished_transfer(db_, id16(2)).value());
  // Transfer 1 and its one file remain. Both files of transfer 2 and the range are gone.
  EXPECT_EQ(cli("SELECT count(*) FROM transfers; SELECT count(*) FROM transfer_files; "
                "SELECT count(*) FROM verified_ranges;"),
            "1\n1\n0\n");
  // A device that a transfer names cannot be deleted.
  char* message = nullptr;
  // The low byte of an SQLite result is the primary code. The mask makes the check hold whether
  // the connection reports the plain constraint error or the extended foreign key one.
  EXPECT_EQ(sqlite3_exec(db_.native_handle(), ("DELETE FROM devices WHERE device_id = " + blob(id32(1))).c_str(),
                         nullptr, nullptr, &message) & 0xff,
            SQLITE_CONSTRAINT);
  sqlite3_free(message);
}

// Every finished transfer of the direction, however old: clearing the
// history reaches past what start-up lists.
TEST_F(TransfersTest, FinishedTransferIdsOfOneDirection) {
  record(transfer(4, TransferDirection::receive, TransferState::completed), {});
  record(transfer(1, TransferDirection::receive, TransferState::failed), {});
  record(transfer(2, TransferDirection::receive, TransferState::transferring), {});
  record(transfer(3, TransferDirection::send, TransferState::completed), {});
  record(transfer(5, TransferDirection::receive, TransferState::cancelled), {});
  record(transfer(6, TransferDirection::receive, TransferState::paused), {});
  // Completed, failed and cancelled count as finished; transferring and paused do not. The rows
  // were recorded in the order 4, 1, 5 and come back as 1, 4, 5, so the order of writing does not
  // decide.
  EXPECT_EQ(list_finished_transfer_ids(db_, TransferDirection::receive).value(),
            (std::vector<TransferId>{id16(1), id16(4), id16(5)}));
  EXPECT_EQ(list_finished_transfer_ids(db_, TransferDirection::send).value(), std::vector<TransferId>{id16(3)});
}

TEST_F(TransfersTest, BrokenStoredValuesFailTheRead) {
  const std::string t1 = blob(id16(1));
  // Each entry is a SET clause that puts one value into the row which the reader must refuse. The
  // state "Completed" differs from a known word only in its capital letter, so stored words are
  // matched exactly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"15-byte transfer id", "transfer_id = X'0000000000000000000000000000ff'"},
      {"unknown direction", "direction = 'sideways'"},
      {"unknown state", "state = 'Completed'"},
      {"negative total", "total_bytes = -1, verified_bytes = -2"},
      {"send_type 9", "send_type = 9"},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    // The loop reuses transfers 1 and 2, so the rows of the previous case, one of them broken,
    // have to go first.
    exec(db_, "DELETE FROM transfers");
    record(transfer(1), {});
    record(transfer(2), {});
    // Makes row 2 the newest, so the broken row 1 falls outside a listing with limit 1.
    exec(db_, "UPDATE transfers SET updated_at = 900 WHERE transfer_id = " + blob(id16(2)));
    cli("PRAGMA ignore_check_constraints = ON; UPDATE transfers SET " + set + " WHERE transfer_id = " + t1);
    expect_error(list_transfers(db_, 10), StorageErrorKind::query_failed);
    // A broken row beyond the limit is not read.
    EXPECT_EQ(list_transfers(db_, 1).value().size(), 1u);
    // That case overwrites the id itself, so a lookup of id16(1) no longer reaches the broken row
    // and has nothing to fail on.
    if (name != "15-byte transfer id") {
      expect_error(get_transfer(db_, id16(1)), StorageErrorKind::query_failed);
    }
  }
}

// --- transfer files -----------------------------------------------------------

TEST_F(TransfersTest, FilesListInIdOrderAndUpdateStateAndHash) {
  TransferFileRecord a = file(3), b = file(1), c = file(2);
  // The files are handed over in the order 3, 1, 2 but are listed by id, so a, with the highest
  // id, comes last at index 2. The checks below rely on that position.
  record(transfer(1), {a, b, c});
  auto listed = list_transfer_files(db_, id16(1)).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].file_id, b.file_id);
  EXPECT_EQ(listed[2].file_id, a.file_id);
  // An unknown transfer gives an empty list, not an error. Callers cannot tell it from a transfer
  // without files.
  EXPECT_TRUE(list_transfer_files(db_, id16(99)).value().empty());

  ASSERT_TRUE(update_transfer_file_state(db_, id16(1), a.file_id, TransferFileState::verifying, id32(7)).has_value());
  // Passing no hash keeps the stored one: id32(7) from the call before is still there after the
  // file is completed. A hash that is given replaces it, as id32(8) does next.
  ASSERT_TRUE(update_transfer_file_state(db_, id16(1), a.file_id, TransferFileState::completed, std::nullopt).has_value());
  auto stored = list_transfer_files(db_, id16(1)).value()[2];
  EXPECT_EQ(stored.state, TransferFileState::completed);
  EXPECT_EQ(stored.actual_hash, id32(7));
  ASSERT_TRUE(update_transfer_file_state(db_, id16(1), a.file_id, TransferFileState::completed, id32(8)).has_value());
  EXPECT_EQ(list_transfer_files(db_, id16(1)).value()[2].actual_hash, id32(8));
  expect_error(update_transfer_file_state(db_, id16(1), id16(50), TransferFileState::failed, std::nullopt),
               StorageErrorKind::invalid_input, "transfer file does not exist");
}

TEST_F(TransfersTest, RenameFile) {
  record(transfer(1), {file(1, 10, "a"), file(2, 10, "b")});
  const FileId id = file(1).file_id;
  // 4096 bytes is the longest path allowed, the same limit as on insert. Renaming a file to the
  // path it already has must not count as a conflict with itself.
  EXPECT_TRUE(rename_transfer_file(db_, id16(1), id, repeat(4096)).has_value());
  EXPECT_TRUE(rename_transfer_file(db_, id16(1), id, repeat(4096)).has_value());  // its own path
  for (const std::string& bad : {repeat(4097), std::string()}) {
    expect_error(rename_transfer_file(db_, id16(1), id, bad), StorageErrorKind::invalid_input,
                 "relative path length is invalid");
  }
  // "b" is the path of the other file in this transfer, so the schema's unique path refuses the
  // rename.
  expect_error(rename_transfer_file(db_, id16(1), id, "b"), StorageErrorKind::constraint_violation);
  expect_error(rename_transfer_file(db_, id16(1), id16(60), "c"), StorageErrorKind::invalid_input,
               "transfer file does not exist");
}

TEST_F(TransfersTest, BrokenStoredFileValuesFailTheListing) {
  // The ids are one byte too short and one too long, because a reader that copies 16 bytes could
  // miss either. The cast in the last entry stores the byte ff as text unchanged, which is how
  // invalid UTF-8 gets into the column.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"15-byte file id", "file_id = X'0000000000000000000000000000ff'"},
      {"17-byte file id", "file_id = X'0000000000000000000000000000ff0000'"},
      {"negative size", "size = -1"},
      {"31-byte hash", "actual_hash = X'" + std::string(62, '0') + "'"},
      {"state in other case", "state = 'Completed'"},
      {"invalid UTF-8 path", "relative_path = CAST(X'ff' AS TEXT)"},
  };
  std::uint8_t n = 1;
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    // Each case has its own transfer, so rows broken earlier do not affect it. Only file 2 is
    // broken, and the whole listing must still fail rather than return file 1 alone.
    record(transfer(n), {file(1), file(2)});
    cli("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON; UPDATE transfer_files SET " + set +
        " WHERE transfer_id = " + blob(id16(n)) + " AND file_id = " + blob(file(2).file_id));
    expect_error(list_transfer_files(db_, id16(n)), StorageErrorKind::query_failed);
    ++n;
  }
}

TEST_F(TransfersTest, FinalFingerprintAndDuplicateLookup) {
  // A completed receive file with a hash, one still verifying, one without a
  // hash, and a completed send file.
  TransferFileRecord done = file(1, 10, "x.bin");
  done.state = TransferFileState::completed;
  done.actual_hash = id32(0x31);
  TransferFileRecord verifying = file(2, 10, "y.bin");
  verifying.state = TransferFileState::verifying;
  verifying.actual_hash = id32(0x32);
  TransferFileRecord no_hash = file(3, 10, "z.bin");
  no_hash.state = TransferFileState::completed;
  record(transfer(1, TransferDirection::receive, TransferState::completed), {done, verifying, no_hash});
  // The same file record, id included, is stored under a second transfer. File ids need to be
  // unique only within their transfer, so the calls below must select by both ids.
  record(transfer(2, TransferDirection::send, TransferState::completed), {done});

  // The size 10 equals the stored size of the file, and 64 bytes is the longest key accepted.
  const FinalFileFingerprint fp{10, 123456789, Bytes(64, 7)};
  // One message answers every mismatch: a file still verifying, a file without a hash, a size of
  // 11 where 10 is stored, and a file of a send transfer.
  const std::string_view kMissing = "completed receive file does not exist";
  EXPECT_TRUE(record_final_file_fingerprint(db_, id16(1), done.file_id, fp).has_value());
  expect_error(record_final_file_fingerprint(db_, id16(1), verifying.file_id, fp), StorageErrorKind::invalid_input, kMissing);
  expect_error(record_final_file_fingerprint(db_, id16(1), no_hash.file_id, fp), StorageErrorKind::invalid_input, kMissing);
  expect_error(record_final_file_fingerprint(db_, id16(1), done.file_id, FinalFileFingerprint{11, 1, std::nullopt}),
               StorageErrorKind::invalid_input, kMissing);
  expect_error(record_final_file_fingerprint(db_, id16(2), done.file_id, fp), StorageErrorKind::invalid_input, kMissing);
  // A key has 1 to 64 bytes. An empty key is refused and is not the same as no key, which is a
  // valid fingerprint of its own. Recording and lookup share this rule.
  for (const Bytes& key : {Bytes(65, 1), Bytes()}) {
    expect_error(record_final_file_fingerprint(db_, id16(1), done.file_id, FinalFileFingerprint{10, 1, key}),
                 StorageErrorKind::invalid_input, "file key length is out of range");
    expect_error(find_completed_file_hash(db_, "/dest", "x.bin", FinalFileFingerprint{10, 1, key}),
                 StorageErrorKind::invalid_input, "file key length is out of range");
  }
  expect_error(record_final_file_fingerprint(db_, id16(1), done.file_id, FinalFileFingerprint{1ULL << 63, 1, std::nullopt}),
               StorageErrorKind::invalid_input, "file size exceeds SQLite range");

  // Folder, path and fingerprint must all match. The row was recorded with a key, so the lookup
  // without one below finds nothing, although the size and the other number agree.
  EXPECT_EQ(find_completed_file_hash(db_, "/dest", "x.bin", fp).value(), id32(0x31));
  EXPECT_EQ(find_completed_file_hash(db_, "/other", "x.bin", fp).value(), std::nullopt);
  EXPECT_EQ(find_completed_file_hash(db_, "/dest", "x.bin", FinalFileFingerprint{10, 123456789, std::nullopt}).value(),
            std::nullopt);
  // A size beyond SQLite's range can match no stored file, so the lookup simply finds nothing.
  // Recording the same size above is an error.
  EXPECT_EQ(find_completed_file_hash(db_, "/dest", "x.bin", FinalFileFingerprint{1ULL << 63, 1, std::nullopt}).value(),
            std::nullopt);

  // Without a key only rows recorded without a key match; the newest
  // transfer wins.
  TransferFileRecord again = done;
  // A different hash shows which of the two matching transfers the lookup picked.
  again.actual_hash = id32(0x41);
  record(transfer(3, TransferDirection::receive, TransferState::completed), {again});
  record(transfer(4, TransferDirection::receive, TransferState::completed), {done});
  const FinalFileFingerprint keyless{10, 5, std::nullopt};
  ASSERT_TRUE(record_final_file_fingerprint(db_, id16(3), done.file_id, keyless).has_value());
  ASSERT_TRUE(record_final_file_fingerprint(db_, id16(4), done.file_id, keyless).has_value());
  // Transfer 4 was created later, at 104 against 103. Raising transfer 3 to 5000 proves that the
  // update time decides which hash is returned, not the order of recording.
  exec(db_, "UPDATE transfers SET updated_at = 5000 WHERE transfer_id = " + blob(id16(3)));
  EXPECT_EQ(find_completed_file_hash(db_, "/dest", "x.bin", keyless).value(), id32(0x41));
  // A stored hash of the wrong length.
  cli("PRAGMA ignore_check_constraints = ON; UPDATE transfer_files SET actual_hash = X'00' WHERE transfer_id = " +
      blob(id16(3)));
  // Transfer 3 is still the newest match, so its one-byte hash is the one read. The call must fail
  // and not fall back to the good hash of transfer 4.
  expect_error(find_completed_file_hash(db_, "/dest", "x.bin", keyless), StorageErrorKind::invalid_input,
               "persisted actual_hash has invalid length");
}

TEST_F(TransfersTest, DestinationPathInUse) {
  struct Case {
    std::string name;
    TransferDirection direction;
    TransferState transfer_state;
    TransferFileState file_state;
    bool in_use;
  };
  using D = TransferDirection;
  using S = TransferState;
  using F = TransferFileState;
  // A path is in use only if three things hold: the transfer receives, it has not ended, and the
  // file itself is neither completed nor skipped. Each false entry breaks one of them.
  const std::vector<Case> cases = {
      {"paused receive, pending file", D::receive, S::paused, F::pending, true},
      {"transferring receive", D::receive, S::transferring, F::transferring, true},
      {"failed receive", D::receive, S::failed, F::pending, false},
      {"cancelled receive", D::receive, S::cancelled, F::pending, false},
      {"completed file", D::receive, S::transferring, F::completed, false},
      {"skipped file", D::receive, S::transferring, F::skipped, false},
      {"send", D::send, S::transferring, F::pending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case stores its rows under transfer 1 again, so the previous ones have to go first.
    exec(db_, "DELETE FROM transfers");
    TransferFileRecord f = file(1, 10, "docs/a.txt");
    f.state = c.file_state;
    record(transfer(1, c.direction, c.transfer_state), {f});
    EXPECT_EQ(destination_path_in_use(db_, "/dest", "docs/a.txt").value(), c.in_use);
    // Folder and path are compared exactly. A different letter case or a trailing slash on the
    // folder makes it another place, so callers must pass the folder in the form it was stored.
    EXPECT_FALSE(destination_path_in_use(db_, "/dest", "docs/A.txt").value());
    EXPECT_FALSE(destination_path_in_use(db_, "/dest/", "docs/a.txt").value());
  }
}

TEST_F(TransfersTest, ActiveSourceLocators) {
  auto with_locator = [](std::uint8_t n, std::string text) {
    TransferFileRecord f = file(n);
    f.source_locator = Bytes(text.begin(), text.end());
    return f;
  };
  // A failed send still counts as active, since a retry may need its source again. The file
  // without a locator is passed over.
  record(transfer(1, TransferDirection::send, TransferState::failed),
         {with_locator(1, "/stage/pkg-1.tar"), with_locator(2, "/stage/pkg-1.tar"), file(3)});
  record(transfer(2, TransferDirection::send, TransferState::completed), {with_locator(1, "/stage/pkg-2.tar")});
  record(transfer(3, TransferDirection::send, TransferState::cancelled), {with_locator(1, "/stage/pkg-3.tar")});
  record(transfer(4, TransferDirection::receive, TransferState::paused), {with_locator(1, "/stage/pkg-4.tar")});
  record(transfer(5, TransferDirection::send, TransferState::paused), {with_locator(1, "/home/x")});
  auto found = find_active_source_locators(db_, "/stage/").value();
  const std::string expected = "/stage/pkg-1.tar";
  // Both files name the same package, and it is returned once for each. Callers that want distinct
  // sources have to remove duplicates themselves.
  EXPECT_EQ(found, (std::vector<Bytes>{Bytes(expected.begin(), expected.end()), Bytes(expected.begin(), expected.end())}));
  // The text is searched anywhere in the locator, not only at its start: "x" finds "/home/x".
  // Completed, cancelled and receive transfers stay out in every search.
  EXPECT_EQ(find_active_source_locators(db_, "x").value().size(), 1u);
  EXPECT_TRUE(find_active_source_locators(db_, "/nowhere").value().empty());
}

TEST_F(TransfersTest, FileSizeForCheckpoints) {
  record(transfer(1), {file(1, 77)});
  EXPECT_EQ(get_transfer_file_size(db_, id16(1), file(1).file_id).value(), 77u);
  expect_error(get_transfer_file_size(db_, id16(1), id16(9)), StorageErrorKind::invalid_input,
               "checkpoint file does not exist");
  cli("PRAGMA ignore_check_constraints = ON; UPDATE transfer_files SET size = -5");
  // The negative size has to be caught before it becomes unsigned, where -5 would turn into a huge
  // size.
  expect_error(get_transfer_file_size(db_, id16(1), file(1).file_id), StorageErrorKind::invalid_input,
               "persisted file size is negative");
  cli("PRAGMA ignore_check_constraints = ON; UPDATE transfer_files SET size = 5");
}

TEST(TransferFileRecords, CollectFromASendManifest) {
  // A directory has no source but needs no file record, so it is skipped and not refused.
  SendManifestFile dir;
  dir.relative_path = "folder";
  dir.is_directory = true;
  dir.has_source = false;
  SendManifestFile a;
  a.relative_path = "folder/a";
  a.source_locator = Bytes{1};
  a.size = 4;
  a.file_id = id16(1);
  a.mtime_ms = 9;
  a.content_hash = id32(5);
  // Copies a and then drops locator and hash. It is still accepted, so it is has_source that
  // decides whether a file can be sent, not the presence of a locator.
  SendManifestFile b = a;
  b.relative_path = "folder/b";
  b.source_locator.reset();
  b.content_hash.reset();
  auto records = collect_transfer_file_records({dir, a, b}).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].relative_path, "folder/a");
  EXPECT_EQ(records[0].expected_hash, id32(5));
  EXPECT_EQ(records[0].source_locator, Bytes{1});
  EXPECT_EQ(records[1].relative_path, "folder/b");
  // The records start out as a fresh insert needs them: pending, and with nothing yet filled in by
  // a transfer.
  for (const auto& r : records) {
    EXPECT_EQ(r.state, TransferFileState::pending);
    EXPECT_FALSE(r.actual_hash.has_value());
    EXPECT_FALSE(r.temp_path.has_value());
    EXPECT_FALSE(r.replace_existing);
  }
  // An ordinary file without a source fails the whole call. The good file before it does not yield
  // a partial list.
  SendManifestFile missing = a;
  missing.has_source = false;
  auto refused = collect_transfer_file_records({a, missing});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MissingFileSource{1});
  EXPECT_EQ(refused.error().code(), "session.file_source_missing");
}

// --- a process that dies inside a repository call ------------------------------

// Runs `call` in a forked child that aborts when the statement starting with
// `prefix` is about to run for the `nth` time.
void die_inside(const std::filesystem::path& path, std::string prefix, int nth,
                const std::function<void(Connection&)>& call) {
  // The child is a copy of the test process, but an SQLite connection must not be used across a
  // fork. It therefore opens its own and hands that to the call, so the call must not touch the
  // fixture's db_.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = open_database(path);
    // _exit ends the child at once, without exit handlers and without writing out buffers copied
    // from the parent. Code 3 means the database did not open and 4 that the trap never fired; the
    // parent prints the code.
    if (!db) ::_exit(3);
    struct Trap {
      std::string prefix;
      int remaining;
    } trap{prefix, nth};
    // SQLite calls this hook when a statement starts to run, before it has changed anything. Its
    // last argument is the SQL text.
    sqlite3_trace_v2(db->native_handle(), SQLITE_TRACE_STMT,
                     [](unsigned, void* ctx, void*, void* sql) -> int {
                       auto* t = static_cast<Trap*>(ctx);
                       // Only matching statements lower the counter, because the second half is
                       // skipped when the prefix differs. With nth = 2 the first match leaves 1,
                       // and the second reaches 0 and aborts.
                       if (std::string_view(static_cast<const char*>(sql)).starts_with(t->prefix) &&
                           --t->remaining == 0) {
                         // Ends the process without a rollback or a closed connection, so whatever
                         // the open transaction had written is left for the next reader to deal
                         // with.
                         std::abort();
                       }
                       return 0;
                     },
                     &trap);
    call(*db);
    ::_exit(4);  // the trap never fired
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit means the trap was not reached, so the test would have proved nothing. The
  // signal check after it tells the intended abort from another crash.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

TEST_F(TransfersTest, ProcessDeathInsideAnInsertLeavesNoRows) {
  // Aborting at the second file insert means the first file row was already written inside the
  // transaction. Neither it nor the transfer row may be visible afterwards.
  die_inside(path_, "INSERT INTO transfer_files", 2, [](Connection& db) {
    (void)insert_transfer(db, transfer(1), {file(1), file(2), file(3)});
  });
  EXPECT_EQ(cli("SELECT count(*) FROM transfers; SELECT count(*) FROM transfer_files;"), "0\n0\n");
  // The fixture's connection was open the whole time and must see the same empty state as the
  // separate program.
  EXPECT_FALSE(get_transfer(db_, id16(1)).value().has_value());
}

TEST_F(TransfersTest, ProcessDeathInsideACheckpointKeepsTheOldRanges) {
  record(transfer(1), {file(1, 500)});
  // The two ranges hold 10 bytes each, stored as generation 1 at time 5. The range 10 to 20 in the
  // child would close the gap between them.
  ASSERT_TRUE(write_transfer_checkpoint(db_, id16(1), file(1).file_id, {{0, 10}, {20, 30}}, 1, 5).has_value());
  // Dies after the old ranges were deleted and before the merged ones exist.
  die_inside(path_, "INSERT INTO verified_ranges", 1, [](Connection& db) {
    (void)write_transfer_checkpoint(db, id16(1), file(1).file_id, {{10, 20}}, 2, 6);
  });
  // The old ranges, their generation, the 20 verified bytes and the time 5 are all back. Deleting
  // the old ranges and writing the new ones must therefore stay in one transaction, or a crash in
  // between would lose the recorded progress.
  EXPECT_EQ(cli("SELECT start_offset, end_offset, checkpoint_generation FROM verified_ranges ORDER BY 1;"
                "SELECT verified_bytes, updated_at FROM transfers;"),
            "0|10|1\n20|30|1\n20|5\n");
}

}  // namespace
}  // namespace tarnuvo::storage::testing
