/*
 * Runs the commands that retain, delete, clear and reveal transfers against an engine with a real
 * database in a folder on disk. A finished transfer lives in two places, the task list in memory
 * and the rows in storage, so most tests fill one or both, call a command and then check the
 * returned snapshot, the rows or both. The clearing tests also read the raw bytes of the files in
 * the engine's folder, because a deleted row may leave its text behind in the database or its log.
 * Opening the database again stands for the next start.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "transfer_command_fixture.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using runtime::testing::file_record;
using runtime::testing::new_transfer;
using runtime::testing::SeedTransfer;
using state::DashboardErrorCode;
using state::TransferTaskStatus;

class TransferRecordsTest : public LocalEngineTest {};

TEST_F(TransferRecordsTest, TheSixtyFifthRetainedSendEvictsTheSmallestIdAndReleasesAFailedOne) {
  std::vector<std::string> released;
  // Set before anything is retained, so that each release caused by an eviction is recorded.
  services().release_staged_package =
      [&](state::EngineContext&, std::string_view id, const state::RetainedSendCommand&) {
        released.emplace_back(id);
      };
  // Inserted newest-first by number, so the oldest entry is not the smallest.
  for (int i = 64; i >= 1; --i) {
    state::RetainedSendCommand command;
    command.peer_id = "peer";
    // Adding 100 keeps the numbers three digits wide, so the ids sort as text in the same order as
    // their numbers: outgoing-101 up to outgoing-164.
    retain_send(*context_, "outgoing-" + std::to_string(100 + i), command);
  }
  // The failed task is what makes the eviction of this id also release its staged package.
  add_task("outgoing-101", state::TransferDirection::send, TransferTaskStatus::failed);
  // The 65th entry. outgoing-101 has to go although it was inserted last, since the choice goes by
  // id and not by age.
  retain_send(*context_, "outgoing-200", {});
  // The keys are copied out, so the checks below run after access to the shared map has ended.
  const auto keys = context_->retained_sources.with([](auto& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
  });
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "outgoing-101"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "outgoing-164"), 1);
  EXPECT_EQ(released, std::vector<std::string>{"outgoing-101"});

  // Replacing an entry evicts nothing; a task that did not fail keeps what it holds.
  retain_send(*context_, "outgoing-200", {});
  // The map is full again, so this evicts outgoing-102, now the smallest. No failed task was added
  // for it, and the release count stays at 1.
  retain_send(*context_, "outgoing-300", {});
  EXPECT_EQ(released.size(), 1u);
}

// A record can be removed once its task is completed, failed or cancelled; a running one is
// refused.
TEST_F(TransferRecordsTest, DeleteAndClearRemoveOnlyFinishedTasks) {
  add_task("outgoing-1", state::TransferDirection::send, TransferTaskStatus::transferring);
  add_task("outgoing-2", state::TransferDirection::send, TransferTaskStatus::completed);
  add_task("incoming-3", state::TransferDirection::receive, TransferTaskStatus::failed);
  add_task("outgoing-4", state::TransferDirection::send, TransferTaskStatus::cancelled);

  std::uint64_t before = current_revision();
  // A running task, an overlong id, an empty one, one with a zero byte inside and one that names
  // no task. The explicit length 2 is needed, or the string would end before the zero byte.
  for (const std::string& bad : {std::string("outgoing-1"), std::string(129, 'x'), std::string(),
                                 std::string("o\0", 2), std::string("outgoing-77")}) {
    const auto refused = delete_transfer_record(context_, bad);
    EXPECT_EQ(refused.error, DashboardErrorCode::transfer_not_controllable);
    // A refusal still returns a snapshot, and its unchanged revision shows that nothing was
    // modified.
    EXPECT_EQ(refused.snapshot.revision, before);
  }
  EXPECT_TRUE(listed_task("outgoing-1"));
  EXPECT_EQ(delete_transfer_record(nullptr, "outgoing-2").error, DashboardErrorCode::transfer_not_controllable);

  const auto deleted = delete_transfer_record(context_, "outgoing-2");
  EXPECT_FALSE(deleted.error);
  // One deletion raises the revision by exactly one.
  EXPECT_EQ(deleted.snapshot.revision, before + 1);
  EXPECT_FALSE(listed_task("outgoing-2"));

  // Takes the cancelled outgoing-4. outgoing-1 stays because it is running, and incoming-3 because
  // it goes the other way.
  const auto cleared = clear_transfer_records(context_, state::TransferDirection::send);
  EXPECT_FALSE(cleared.error);
  EXPECT_FALSE(listed_task("outgoing-4"));
  EXPECT_TRUE(listed_task("outgoing-1"));
  EXPECT_TRUE(listed_task("incoming-3"));

  before = current_revision();
  const auto nothing = clear_transfer_records(context_, state::TransferDirection::send);
  EXPECT_FALSE(nothing.error);
  // Clearing with nothing to clear succeeds, unlike deleting an unknown id, and leaves the
  // revision alone.
  EXPECT_EQ(nothing.snapshot.revision, before);
  EXPECT_EQ(clear_transfer_records(nullptr, state::TransferDirection::receive).error,
            DashboardErrorCode::transfer_not_controllable);
}

// Here the task also has a row in storage, tied to it by store under the same task id. Deleting
// must remove the row and the way to find it.
TEST_F(TransferRecordsTest, ClearingAStoredRecordRemovesItsRow) {
  SeedTransfer seeded;
  seeded.transfer = new_transfer(5, storage::TransferDirection::send);
  seeded.files = {{file_record(5, "a.bin", 1), {}}};
  seeded.state = storage::TransferState::completed;
  store(seeded, "outgoing-5");
  // The task has to be listed as well, since deleting an id that names no task is refused.
  add_task("outgoing-5", state::TransferDirection::send, TransferTaskStatus::completed);
  EXPECT_FALSE(delete_transfer_record(context_, "outgoing-5").error);
  // An empty state is how stored_state reports that no row exists.
  EXPECT_EQ(stored_state(5), "");
  EXPECT_FALSE(find_transfer_by_task_id(*context_, "outgoing-5"));
}

// Every byte of every file below `folder`, read as the files lie.
std::vector<std::pair<fs::path, std::string>> every_file_below(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on disk, which a search through database pages
    // needs.
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

TEST_F(TransferRecordsTest, ClearedTextsLeaveNoCopyInAnyFileOfTheSupportFolder) {
  // Deleting one record and clearing the rest: each goes through its own path.
  struct Case {
    std::uint8_t seed;
    // An invented word for each case, so a hit in the files can come from no other content.
    std::string preview;
    bool clear_all;
  };
  for (const Case& c : {Case{11, "QuietHeronNine", false}, Case{12, "AmberLynxFour", true}}) {
    SCOPED_TRACE(c.preview);
    SeedTransfer seeded;
    seeded.transfer = new_transfer(c.seed, storage::TransferDirection::receive);
    seeded.transfer.is_text = true;
    seeded.transfer.text_preview = c.preview;
    seeded.transfer.total_bytes = c.preview.size();
    // The word is in the file name too, so it is stored with the file record as well as in the
    // preview.
    seeded.files = {{file_record(c.seed, c.preview + ".txt", c.preview.size()), {}}};
    seeded.state = storage::TransferState::completed;
    const std::string task = "incoming-" + std::to_string(c.seed);
    store(seeded, task);
    add_task(task, state::TransferDirection::receive, TransferTaskStatus::completed);

    // The stored row is in the log or the database file before the clearing.
    bool stored_somewhere = false;
    for (const auto& [path, content] : every_file_below(engine_->dir)) {
      stored_somewhere = stored_somewhere || content.find(c.preview) != std::string::npos;
    }
    // Without this the search after the clearing could pass simply because the text had never
    // reached the disk.
    ASSERT_TRUE(stored_somewhere);

    const auto result = c.clear_all ? clear_transfer_records(context_, state::TransferDirection::receive)
                                    : delete_transfer_record(context_, task);
    ASSERT_FALSE(result.error);
    EXPECT_FALSE(listed_task(task));
    // Looks through every file again, the database and its log included: removing the row is not
    // enough if its bytes stay in a freed page.
    for (const auto& [path, content] : every_file_below(engine_->dir)) {
      EXPECT_EQ(content.find(c.preview), std::string::npos) << path;
    }
    // The connection still answers after the log was cut.
    const auto row = engine_->database->with([&](storage::Connection& connection) {
      return storage::get_transfer(connection, runtime::testing::id16(c.seed));
    });
    // Two layers: the query itself must succeed, and the optional inside it must be empty because
    // the row is gone.
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value());
  }
}

// More finished records than start-up lists: clearing takes every one of
// the direction that storage holds, with its saved text, leaves no copy of
// any of those texts in a file of the support folder, and the next start
// lists none of them. The other direction's record stays.
TEST_F(TransferRecordsTest, ClearingTakesEveryStoredRecordNotOnlyTheListedOnes) {
  // Must be larger than the number of records a start lists; the checks after the reopening make
  // sure of it.
  constexpr int kReceived = 1014;
  const fs::path texts = engine_->dir / "received-text";
  fs::create_directories(texts);
  // Splits n over two bytes, since one byte could not tell more than 256 records apart: 1013
  // becomes 0x03 and 0xF5.
  const auto id_of = [](int n) {
    storage::Id16 id = runtime::testing::id16(0xC0);
    id[14] = static_cast<std::uint8_t>(n >> 8);
    id[15] = static_cast<std::uint8_t>(n & 0xff);
    return id;
  };
  // Every received text holds the one mark searched for afterwards.
  const std::string mark = "KestrelMark";
  const auto text_of = [&](int n) {
    // The one sent record has the number kReceived and gets another word. It survives the
    // clearing, and with the shared mark its text would make the final search fail.
    return (n < kReceived ? mark : std::string("HarrierSign")) + std::to_string(n) + " left for later";
  };
  const auto seeded_record = [&](int n, storage::TransferDirection direction) {
    SeedTransfer seeded;
    seeded.transfer = new_transfer(1, direction);
    // new_transfer gets the same seed each time, so the ids have to be replaced to keep the
    // records distinct.
    seeded.transfer.transfer_id = seeded.transfer.session_id = id_of(n);
    seeded.transfer.is_text = true;
    const std::string text = text_of(n);
    // The mark is 11 characters long and stands first, so it lies whole within the 20 kept for the
    // preview.
    seeded.transfer.text_preview = text.substr(0, 20);
    seeded.transfer.total_bytes = text.size();
    auto file = file_record(1, "note-" + std::to_string(n) + ".txt", text.size());
    if (direction == storage::TransferDirection::receive) {
      seeded.transfer.destination_root = texts.string();
      // The stream is a temporary that closes at the end of the statement, so the text is written
      // out before the record is seeded.
      std::ofstream(texts / file.relative_path) << text;
    }
    seeded.files = {{file, {}}};
    // Every third record is failed, so the clearing meets both kinds of finished transfer. 1014
    // divides by three, which makes the sent record a failed one.
    seeded.state = n % 3 == 0 ? storage::TransferState::failed : storage::TransferState::completed;
    // Later numbers are newer. The sent record has the highest, so it is among those a start
    // lists.
    seeded.updated_at = 5000 + n;
    return seeded;
  };
  engine_->database->with([&](storage::Connection& connection) {
    // One transaction around the 1015 records spares a commit for each of them.
    runtime::testing::exec_sql(connection, "BEGIN");
    for (int n = 0; n < kReceived; ++n) runtime::testing::seed(connection, seeded_record(n, storage::TransferDirection::receive));
    runtime::testing::seed(connection, seeded_record(kReceived, storage::TransferDirection::send));
    runtime::testing::exec_sql(connection, "COMMIT");
  });

  // Start-up: the newest records are listed as tasks, the oldest are not.
  const fs::path database = engine_->dir / std::string(runtime::kEngineDatabaseFileName);
  std::size_t listed_receives = 0;
  {
    // The block ends this second opening of the database and the engine lock before the clearing
    // starts.
    auto opened = runtime::open_database_with_recovery(database);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->recovered.size(), runtime::kReconciledTransferLimit);
    runtime::register_recovered_transfers(*context_, opened->recovered);
    auto engine = state::lock_engine_state();
    for (const auto& recovered : opened->recovered) {
      // Fills the task list from the recovered rows, so the clearing finds a list shorter than
      // what storage holds.
      engine->transfer_tasks.push_back(runtime::recovered_transfer_task(recovered));
      if (engine->transfer_tasks.back().direction == state::TransferDirection::receive) ++listed_receives;
    }
  }
  // Some received records must be missing from the list, or the test would say nothing about
  // unlisted ones.
  ASSERT_LT(listed_receives, static_cast<std::size_t>(kReceived));

  bool stored_somewhere = false;
  for (const auto& [path, content] : every_file_below(engine_->dir)) {
    // The text files hold the mark in any case, so they are left out: the mark has to be found in
    // a file outside their folder, where the stored rows lie.
    stored_somewhere = stored_somewhere || (path.parent_path() != texts && content.find(mark) != std::string::npos);
  }
  ASSERT_TRUE(stored_somewhere);

  const auto cleared = clear_transfer_records(context_, state::TransferDirection::receive);
  ASSERT_FALSE(cleared.error);
  std::size_t receives_shown = 0, sends_shown = 0;
  for (const auto& task : cleared.snapshot.transfer_tasks) {
    // The conditional picks one of the two counters itself, and the increment applies to that one.
    ++(task.direction == state::TransferDirection::receive ? receives_shown : sends_shown);
  }
  EXPECT_EQ(receives_shown, 0u);
  EXPECT_EQ(sends_shown, 1u);
  const auto stored = [&](storage::TransferDirection direction) {
    return engine_->database->with([&](storage::Connection& connection) {
      return storage::list_finished_transfer_ids(connection, direction);
    });
  };
  EXPECT_TRUE(stored(storage::TransferDirection::receive).value().empty());
  // Asks storage directly, because the snapshot above cannot show a row that was never listed.
  EXPECT_EQ(stored(storage::TransferDirection::send).value(), std::vector<storage::TransferId>{id_of(kReceived)});
  // The saved texts are deleted and their folder stays.
  EXPECT_TRUE(fs::is_empty(texts));
  std::size_t files_read = 0;
  for (const auto& [path, content] : every_file_below(engine_->dir)) {
    ++files_read;
    EXPECT_EQ(content.find(mark), std::string::npos) << path;
  }
  // Guards against a search that passes because it read no file.
  EXPECT_GT(files_read, 0u);

  // The next start lists only the sent record.
  auto restarted = runtime::open_database_with_recovery(database);
  ASSERT_TRUE(restarted);
  // The first opening hit the limit; this one finds a single row, so no older received record
  // moves up into the freed places.
  ASSERT_EQ(restarted->recovered.size(), 1u);
  EXPECT_EQ(runtime::recovered_transfer_task(restarted->recovered.front()).direction, state::TransferDirection::send);
}

// For a received file the path shown is the first component below the destination root:
// photos/2024/a.jpg gives photos. For a sent one it is found from the source locator by going up
// as many levels as the relative path has below its top: trip/day1/c.jpg goes up two, to trip.
TEST_F(TransferRecordsTest, RevealShowsTheTopItemOfAFinishedTransfer) {
  const fs::path root = dir_.path() / "Received";
  fs::create_directories(root / "photos" / "2024");
  std::ofstream(root / "photos" / "2024" / "a.jpg") << "jpg";
  std::ofstream(root / "b.txt") << "b";
  const fs::path source = dir_.path() / "Outgoing" / "trip";
  fs::create_directories(source / "day1");
  std::ofstream(source / "day1" / "c.jpg") << "c";
  // The temporary folder may itself be reached through a symbolic link, and the results are
  // compared as strings, so the expected paths are resolved first.
  const auto canonical = [](const fs::path& p) { return fs::canonical(p).string(); };

  struct RevealCase {
    const char* label;
    storage::TransferDirection direction;
    std::string relative;
    storage::TransferState state = storage::TransferState::completed;
    bool text = false;
    std::optional<std::string> locator;
    std::optional<std::string> expected;  // none: refused
  };
  // The refused cases are a receive that was cancelled, a file no longer on disk, a text, a sent
  // file without a locator and one whose locator is not absolute.
  const std::vector<RevealCase> cases = {
      {"received folder", storage::TransferDirection::receive, "photos/2024/a.jpg", storage::TransferState::completed,
       false, std::nullopt, canonical(root / "photos")},
      {"received file", storage::TransferDirection::receive, "b.txt", storage::TransferState::completed, false,
       std::nullopt, canonical(root / "b.txt")},
      {"cancelled receive", storage::TransferDirection::receive, "b.txt", storage::TransferState::cancelled},
      {"moved out", storage::TransferDirection::receive, "gone/x.txt"},
      {"received text", storage::TransferDirection::receive, "b.txt", storage::TransferState::completed, true},
      {"sent folder", storage::TransferDirection::send, "trip/day1/c.jpg", storage::TransferState::completed, false,
       (source / "day1" / "c.jpg").string(), canonical(source)},
      {"sent without locator", storage::TransferDirection::send, "trip/day1/c.jpg"},
      {"relative locator", storage::TransferDirection::send, "c.jpg", storage::TransferState::completed, false,
       std::string("day1/c.jpg")},
  };
  std::uint8_t seed = 40;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.label);
    // Raised before use, so the first case is stored as task-41.
    ++seed;
    SeedTransfer seeded;
    // Just a receive has a destination root; a send has to rely on its locator.
    seeded.transfer = new_transfer(seed, item.direction,
                                   item.direction == storage::TransferDirection::receive
                                       ? std::optional<std::string>(root.string())
                                       : std::nullopt);
    seeded.transfer.is_text = item.text;
    seeded.transfer.total_bytes = 1;
    auto file = file_record(seed, item.relative, 1);
    if (item.locator) file.source_locator = runtime::testing::bytes_of(*item.locator);
    seeded.files = {{file, {}}};
    seeded.state = item.state;
    const std::string task = "task-" + std::to_string(seed);
    store(seeded, task);
    auto shown = transfer_reveal_path(context_, task);
    if (!item.expected) {
      ASSERT_FALSE(shown);
      // Every refused case gives the same code, whatever the cause.
      EXPECT_EQ(shown.error().code(), "record.reveal_unavailable");
      continue;
    }
    ASSERT_TRUE(shown) << shown.error().step();
    EXPECT_EQ(*shown, *item.expected);
  }
  EXPECT_FALSE(transfer_reveal_path(context_, "task-unknown"));
  // task-41 is the received folder that was revealed above, so the missing context alone causes
  // this refusal.
  EXPECT_FALSE(transfer_reveal_path(nullptr, "task-41"));
}

// Works from the records passed in and not from the disk, so the made-up root /r is enough.
TEST_F(TransferRecordsTest, LeftoversOfAnEndedReceiveAreItsPartFiles) {
  SeedTransfer seeded;
  auto transfer = storage::TransferRecord{};
  transfer.direction = storage::TransferDirection::receive;
  transfer.destination_root = "/r";
  transfer.state = storage::TransferState::failed;
  auto file = file_record(1, "d/a.txt", 1);
  // The recorded temporary path comes first in the result, followed by two names derived from
  // a.txt in the same folder, one with a leading dot and one without.
  file.temp_path = "/r/d/tmp-1";
  const auto leftovers = ended_receive_leftovers(transfer, {file});
  // Each pair is the destination root and a candidate below it. The vectors are compared element
  // by element, so the order counts.
  const std::vector<std::pair<fs::path, fs::path>> expected = {
      {"/r", "/r/d/tmp-1"}, {"/r", "/r/d/.a.txt.part"}, {"/r", "/r/d/a.txt.part"}};
  EXPECT_EQ(leftovers, expected);
  // A completed receive yields no leftovers, even with a temporary path still in its record.
  transfer.state = storage::TransferState::completed;
  EXPECT_TRUE(ended_receive_leftovers(transfer, {file}).empty());
  transfer.state = storage::TransferState::cancelled;
  // A cancelled file transfer would be eligible as an ended receive; being a text is what empties
  // the list here.
  transfer.is_text = true;
  EXPECT_TRUE(ended_receive_leftovers(transfer, {file}).empty());
}

}  // namespace
}  // namespace tarnuvo::commands
