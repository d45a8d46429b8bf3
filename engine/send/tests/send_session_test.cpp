// Sends between two engines on loopback: the sending task against the
// receiving session of a second engine, each with its own database.
#include "send_session_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/detached.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/identity/auth_proof.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::send::testing {
namespace {

// Used for file sizes right at this boundary and one byte past it.
constexpr std::uint64_t kFourMiB = 4ull * 1024 * 1024;

class SendSession : public SendFixture {};

ManifestRecord sized(std::uint64_t size, bool directory = false) {
  ManifestRecord record;
  record.relative_path = "item";
  record.size = size;
  record.is_directory = directory;
  return record;
}

// Each row expects either the summed size, written as a decimal string, or an error code, so one
// column serves both outcomes.
TEST(SendSizes, LimitsPerFileInAllAndForAClipboardImage) {
  // 2^44 is 17592186044416 bytes, and it bounds a single file as well as the sum. Both bounds are
  // inclusive: the limit itself passes and one byte more fails. With sizes of `limit` and 1, each
  // file is within its own bound but the sum is not, which separates the two error codes.
  constexpr std::uint64_t limit = 1ull << 44;
  // 33554432 bytes, again inclusive. A clipboard image has to be exactly one file that is not
  // empty, so zero bytes, two files and a folder share one error code. With the text flag also
  // set, that rule does not apply and two one-byte records simply give 2.
  constexpr std::uint64_t clip = 32ull * 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<ManifestRecord> records;
    bool text;
    bool clipboard;
    std::string expected;  // the total, or the code
  };
  const Case cases[] = {
      {"file at the limit", {sized(limit)}, false, false, std::to_string(limit)},
      {"file above the limit", {sized(limit + 1)}, false, false, "selection.file_too_large"},
      {"files above the limit together", {sized(limit), sized(1)}, false, false, "selection.total_too_large"},
      {"folders count nothing", {sized(limit, true), sized(limit)}, false, false, std::to_string(limit)},
      {"clipboard at its limit", {sized(clip)}, false, true, std::to_string(clip)},
      {"clipboard above its limit", {sized(clip + 1)}, false, true, "clipboard.invalid_source"},
      {"empty clipboard", {sized(0)}, false, true, "clipboard.invalid_source"},
      {"clipboard of two files", {sized(1), sized(1)}, false, true, "clipboard.invalid_source"},
      {"clipboard of a folder", {sized(0, true)}, false, true, "clipboard.invalid_source"},
      {"clipboard text is a text", {sized(1), sized(1)}, true, true, "2"},
  };
  for (const auto& c : cases) {
    const auto checked = check_send_sizes(c.records, c.text, c.clipboard);
    EXPECT_EQ(checked ? std::to_string(*checked) : checked.error().code(), c.expected) << c.name;
  }
}

TEST_F(SendSession, FolderTreeArrivesWholeInTwoReaderBatches) {
  // The sizes cover an empty file, one of exactly 4 MiB and one a single byte longer, next to
  // small files at two depths and a folder without content.
  const fs::path tree = dir_ / "outbox" / "tree";
  write_bytes(tree / "empty.bin", 0, 1);
  write_bytes(tree / "exact.bin", kFourMiB, 2);
  write_bytes(tree / "over.bin", kFourMiB + 1, 3);
  write_bytes(tree / "docs" / "a.txt", 1000, 4);
  write_bytes(tree / "docs" / "deeper" / "b.txt", 70000, 5);
  fs::create_directories(tree / "hollow");

  auto task = start("send-tree", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);

  const auto done = task_of("send-tree");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  // 4194304 + 4194305 + 1000 + 70000 = 8459609 bytes; the empty file and the folders add nothing.
  EXPECT_EQ(done->total_bytes, 2 * kFourMiB + 1 + 1000 + 70000);
  EXPECT_EQ(b3sum_tree(received_ / "tree"), b3sum_tree(tree));
  // Checked on its own, because the checksum listing names files and would look the same if the
  // empty folder were missing.
  EXPECT_TRUE(fs::is_directory(received_ / "tree" / "hollow"));
  EXPECT_EQ(sender_sql("SELECT state, direction, error_code IS NULL FROM transfers"), "completed|send|1\n");
  // Polled, because the receiver may store its final state a little after the sender's task has
  // ended.
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
  // One row per file: the five files are counted and the folders are not.
  EXPECT_EQ(sender_sql("SELECT count(*) FROM transfer_files"), "5\n");
  // The session is registered under its task, and its row is keyed by it.
  const auto sessions = context_->session_task_ids.with([](const auto& ids) { return ids; });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.begin()->second, "send-tree");
  EXPECT_EQ(count_lines("SEND timing transfer_id=send-tree"), 1u);
  // A superseded session would mean that the send needed a second attempt.
  EXPECT_EQ(count_lines("SEND superseded_sessions"), 0u);
}

// The manifest goes out in batches of entries: a tree of a little more
// than two batches arrives whole, every entry stored on both ends.
TEST_F(SendSession, ManifestOfSeveralWritesArrivesWhole) {
  const fs::path tree = dir_ / "outbox" / "many";
  // The 520 files are spread over d0 to d6. Every fifth one is empty, which makes 104 without
  // content; the others hold 100 + i bytes, so f519 has 619. Files without data and files with
  // data thus mix within each batch.
  for (std::size_t i = 0; i < 520; ++i) {
    write_bytes(tree / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".bin"), i % 5 == 0 ? 0 : 100 + i,
                static_cast<std::uint8_t>(i));
  }
  auto task = start("send-many", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);

  const auto done = task_of("send-many");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(received_ / "many"), b3sum_tree(tree));
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
  EXPECT_EQ(sender_sql("SELECT count(*) FROM transfer_files"), "520\n");
  EXPECT_EQ(receiver_sql("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "520\n");
}

// Holds every open of one source file for reading until released (at most
// 20 s), once armed.
class HoldOneSource : public files::FileSystem {
 public:
  // `held` has to be the full path as the sender opens it, since it is compared with the whole
  // name passed to `openat`.
  explicit HoldOneSource(std::string held) : held_(std::move(held)) {}
  // Set by the test thread and read by engine threads, hence atomic. While it is false, the opens
  // for hashing pass through untouched.
  std::atomic<bool> armed{false};
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    if (armed && name == held_ && (flags & O_CREAT) == 0) {
      std::unique_lock lock(mutex_);
      // The predicate copes with spurious wakeups and with a release that came before the wait, as
      // `released_` stays true afterwards. When the 20 s run out the file is opened anyway, so a
      // failing test can't hang here.
      released_cv_.wait_for(lock, 20s, [&] { return released_; });
    }
    return files::FileSystem::openat(dirfd, name, flags, mode);
  }
  void release() {
    {
      // The flag changes under the mutex, so a reader that has just tested it and is about to
      // sleep can't miss the wakeup.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::string held_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Ten thousand small files in folders of a thousand, read many to a reader
// job and only the first ones through handles kept from their hashing:
// every file arrives whole and is stored completed on both ends.
TEST_F(SendSession, TenThousandSmallFilesArriveWhole) {
  const fs::path tree = dir_ / "outbox" / "ten-thousand";
  constexpr std::size_t kFiles = 10000;
  // Dividing by 1000 gives the folders d0 to d9. Every thirteenth file is empty, 770 in all, and
  // the others hold 1 to 4000 bytes: f3999 has 4000 and f4000 has 1.
  for (std::size_t i = 0; i < kFiles; ++i) {
    write_bytes(tree / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".bin"), i % 13 == 0 ? 0 : 1 + i % 4000,
                static_cast<std::uint8_t>(i));
  }
  auto task = start("send-ten-thousand", folder_command(tree, target()));
  // The offer follows the hashing of all ten thousand files, which a loaded
  // machine stretches well past the half minute other offers get.
  ASSERT_TRUE(accept_next(state::DashboardConflictPolicy::rename, 300s));
  // Waits here rather than in `finish`, whose limit of 60 s is too short for this many files.
  auto done_waiting = task.wait(600s);
  ASSERT_TRUE(done_waiting) << done_waiting.error().describe();
  const auto done = task_of("send-ten-thousand");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(received_ / "ten-thousand"), b3sum_tree(tree));
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }))
      << receiver_sql("SELECT state, error_code FROM transfers");
  EXPECT_EQ(sender_sql("SELECT count(*) FROM transfer_files"), "10000\n");
  EXPECT_EQ(receiver_sql("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "10000\n");
}

// A file whose reading stalls holds up no later file: the others are read
// and arrive while it waits.
TEST_F(SendSession, ASlowSourceHoldsUpNoLaterFile) {
  const fs::path tree = dir_ / "outbox" / "stall";
  // The held file sorts ahead of f101 to f112, so if files were handled strictly one after
  // another, all twelve would have to wait for it.
  write_bytes(tree / "a-slow.bin", 3000, 1);
  for (int i = 1; i <= 12; ++i) write_bytes(tree / ("f" + std::to_string(100 + i) + ".bin"), 2000 + i, 2);
  auto held = std::make_shared<HoldOneSource>((tree / "a-slow.bin").string());
  // Replaced before the send starts, so the hashing and the payload both go through it. The
  // receiving engine shares `env_`, but it never opens the held source path.
  env_->file_system = held;
  // No handle kept from the hashing: the payload opens every file again.
  SendTaskOptions options = quick();
  options.kept_sources = 0;
  auto task = start("send-stall", folder_command(tree, target()), options);
  // The offer is made once every file is hashed: from here on the held
  // file's opens are the payload's.
  const auto offer = shown_offer();
  ASSERT_TRUE(offer);
  // Armed after the offer is shown and before it is accepted. Earlier, the hold would stall the
  // hashing and no offer would come; later, the payload could have opened the file already.
  held->armed = true;
  ASSERT_TRUE(decide(*offer, true, state::DashboardConflictPolicy::rename));
  // The 15 s limit is shorter than the 20 s for which an open is held, so f112 can't pass the
  // check merely because the hold ran out.
  const bool later_arrived = eventually([&] { return fs::exists(received_ / "stall" / "f112.bin"); }, 15s);
  // Released whatever the check found, so that the send can end before the result is judged.
  held->release();
  finish(task);
  EXPECT_TRUE(later_arrived) << "the last file waited for the held one";
  const auto done = task_of("send-stall");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(received_ / "stall"), b3sum_tree(tree));
}

// Refuses to open a file of one name for reading, as the system does for a
// file this user may not read (the tests may run as root, who reads all).
class RefuseReading : public files::FileSystem {
 public:
  explicit RefuseReading(std::string name) : name_(std::move(name)) {}
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    // Opens of folders and opens that create a file pass through, so the walk over the tree still
    // works. Comparing the last path component matches the file whether it is opened by its full
    // path or relative to a folder.
    if ((flags & (O_DIRECTORY | O_CREAT)) == 0 && fs::path(name).filename() == name_) {
      // Follows the convention of the system call, -1 with `errno` set, so the caller takes its
      // normal error path.
      errno = EACCES;
      return -1;
    }
    return files::FileSystem::openat(dirfd, name, flags, mode);
  }

 private:
  std::string name_;
};

// A source the sender may not read and a FIFO in a sent folder: each send
// fails while its sources are read, and the failure's detail names the
// entry from the selected item's name on, never by its full path, and no
// diagnostics line names it.
TEST_F(SendSession, AnEntryTheSelectionRefusesIsNamedRelativeToIt) {
  const fs::path album = dir_ / "outbox" / "Album";
  write_bytes(album / "open.txt", 10, 1);
  write_bytes(album / "inner" / "sealed.txt", 20, 2);
  const fs::path piped = dir_ / "outbox" / "Piped";
  write_bytes(piped / "open.txt", 10, 3);
  fs::create_directories(piped / "inner");
  ASSERT_EQ(::mkfifo((piped / "inner" / "pipe").c_str(), 0600), 0);
  // The same unreadable file selected directly instead of through its folder. The reported entry
  // is then just "sealed.txt", without the "Album/inner/" in front.
  state::StartSendCommand one_file;
  one_file.peer_id = target();
  one_file.content_kind = 1;
  one_file.items.push_back(
      files::SelectedFileMetadata{(album / "inner" / "sealed.txt").string(), "sealed.txt", 20, false, false, false});

  struct Case {
    const char* id;
    state::StartSendCommand command;
    bool refuse_reading;
    const char* code;
    std::string entry;
  };
  const Case cases[] = {
      {"send-sealed-in-folder", folder_command(album, target()), true, "file.permission_denied", "Album/inner/sealed.txt"},
      {"send-sealed-file", one_file, true, "file.permission_denied", "sealed.txt"},
      {"send-fifo-in-folder", folder_command(piped, target()), false, "manifest.special_source", "Piped/inner/pipe"},
  };
  const auto real = env_->file_system;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The FIFO case keeps the real file system, since its refusal comes from the kind of entry and
    // not from an open that fails.
    if (c.refuse_reading) env_->file_system = std::make_shared<RefuseReading>("sealed.txt");
    auto task = start(c.id, c.command);
    finish(task);
    // Restored before the assertions, so the next case starts from the real file system.
    env_->file_system = real;
    const auto failed = task_of(c.id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, state::TransferTaskStatus::failed);
    EXPECT_EQ(failed->error_code, c.code);
    // The dashboard task's message holds the name of the stage that failed. No offer is answered
    // in this test, because the send ends while its sources are still being read.
    EXPECT_EQ(failed->error_message, "source_validation");
    const std::string report = failed->failure_report.value_or("");
    // The match runs from the label to the line end, so neither a longer path in front nor extra
    // text behind the entry would pass.
    EXPECT_NE(report.find(" Entry: " + c.entry + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find(dir_.path().string()), std::string::npos) << report;
    for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
      EXPECT_EQ(line.find(c.entry), std::string::npos) << line;
    }
  }
}

TEST_F(SendSession, RejectedOfferFailsTheTaskAndTheStoredSession) {
  const fs::path tree = dir_ / "outbox" / "one";
  write_bytes(tree / "a.bin", 10, 1);
  auto task = start("send-rejected", folder_command(tree, target()));
  auto offer = shown_offer();
  ASSERT_TRUE(offer);
  // The refusal carries the code that `decide` sends, and the same code has to appear on the
  // dashboard task and in the stored row.
  ASSERT_TRUE(decide(*offer, false));
  finish(task);

  const auto done = task_of("send-rejected");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
  EXPECT_EQ(done->error_code, "transfer.offer_rejected");
  EXPECT_EQ(sender_sql("SELECT state, error_code FROM transfers"), "failed|transfer.offer_rejected\n");
  // Exactly one response: a refusal by the user is final, unlike an unavailable receiver, which is
  // asked again.
  EXPECT_EQ(count_lines("SEND offer_response transfer_id=send-rejected status=Rejected"), 1u);
}

// The receiver turns the sender away while it may not receive; the task
// waits, tries again, and the retry supersedes the refused session.
TEST_F(SendSession, UnavailableReceiverIsRetriedAndTheRetrySupersedesTheRefusedSession) {
  const fs::path tree = dir_ / "outbox" / "later";
  write_bytes(tree / "a.bin", 5000, 1);
  // Makes the receiver answer offers with `lifecycle.receive_unavailable` until the flag is
  // cleared, without any offer being shown to its user.
  server_->context->background_blocked.store(true);
  auto task = start("send-later", folder_command(tree, target()));
  // At least one rather than exactly one, since with a pause of 50 ms several refusals can be
  // logged before the poll looks.
  ASSERT_TRUE(eventually([] {
    return count_lines("SEND peer_foreground_wait transfer_id=send-later stage=offer_response "
                       "code=lifecycle.receive_unavailable") >= 1;
  }, 30s));
  // The two views differ on purpose: the dashboard task counts as retrying with the waiting code,
  // while the stored session of the refused attempt is failed with the receiver's code. Both are
  // polled, as every new attempt changes them for a moment.
  EXPECT_TRUE(eventually([] {
    const auto task = task_of("send-later");
    return task && task->status == state::TransferTaskStatus::retrying &&
           task->error_code == state::kWaitingForReceiverCode;
  }));
  EXPECT_TRUE(eventually([&] {
    return sender_sql("SELECT DISTINCT state, error_code FROM transfers") == "failed|lifecycle.receive_unavailable\n";
  }));

  server_->context->background_blocked.store(false);
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-later");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed);
  EXPECT_EQ(b3sum_tree(received_ / "later"), b3sum_tree(tree));
  // Only the last session is left, in the registry and in storage.
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "completed\n");
  // The registry maps session ids to task ids. Its one remaining key has to be the id of the one
  // stored row, which shows that the retry removed the refused session from both places.
  const auto sessions = context_->session_task_ids.with([](const auto& ids) { return ids; });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sender_sql("SELECT lower(hex(transfer_id)) FROM transfers"), to_hex(sessions.begin()->first) + "\n");
  // Each retry replaces just the session before it, so every such line counts one; how many lines
  // there are depends on the number of retries.
  EXPECT_GE(count_lines("SEND superseded_sessions transfer_id=send-later count=1 records_removed=1"), 1u);
}

// The same wait on the sender's own clock: the next attempt after 3 s, the
// last one once 300 s have passed since the first.
class SendOnManualTime : public SendFixture {
 protected:
  void SetUp() override {
    // The timers have to exist before `set_up`, which hands them to the sender's runtime when that
    // starts. The receiver keeps its own runtime and isn't driven by them.
    client_timers_ = std::make_shared<async::ManualTimers>();
    set_up(nullptr);
  }
};

TEST_F(SendOnManualTime, UnavailableReceiverIsTriedEveryThreeSecondsForFiveMinutes) {
  const fs::path tree = dir_ / "outbox" / "patient";
  write_bytes(tree / "a.bin", 10, 1);
  server_->context->background_blocked.store(true);
  // Default options on purpose, unlike the shortened ones from `quick`: the 3 s pause and the 300
  // s limit are what is under test.
  SendTaskOptions options;
  const auto started_at = client_timers_->clock().steady_now();
  auto task = start("send-patient", folder_command(tree, target()), options);
  const auto waits = [] { return count_lines("SEND peer_foreground_wait transfer_id=send-patient"); };
  // Waits in real time until exactly one of the sender's timers is due at the given point of
  // manual time. Advancing before the task has set its pause would shift that pause and every
  // later one.
  const auto pause_until = [&](std::chrono::nanoseconds at) {
    return eventually([&] { return client_timers_->waiting_until(started_at + at) == 1; }, 30s);
  };
  ASSERT_TRUE(pause_until(3s));
  EXPECT_EQ(waits(), 1u);
  // One nanosecond short of the pause the timer must still be waiting; the next step of 1 ns
  // releases it and leads to the second refusal.
  client_timers_->advance(3s - 1ns);
  EXPECT_EQ(client_timers_->waiting_until(started_at + 3s), 1u);
  client_timers_->advance(1ns);
  ASSERT_TRUE(eventually([&] { return waits() == 2; }, 30s));
  // The second attempt ran at 3 s, so its pause ends at 6 s.
  ASSERT_TRUE(pause_until(6s));

  // Past the deadline the next refusal is final.
  client_timers_->advance(297s);
  finish(task);
  const auto done = task_of("send-patient");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
  EXPECT_EQ(done->error_code, "lifecycle.receive_unavailable");
  // The three attempts fall at 0 s, 3 s and, after the jump of 297 s, at 300 s. The first two
  // refusals each log a wait; the third comes at the deadline and ends the task instead, which
  // gives two waits but three offers.
  EXPECT_EQ(waits(), 2u);
  EXPECT_EQ(count_lines("SEND offer_sent transfer_id=send-patient"), 3u);
}

TEST_F(SendSession, ReceiverThatStaysUnavailableFailsTheTaskAtTheDeadline) {
  const fs::path tree = dir_ / "outbox" / "never";
  write_bytes(tree / "a.bin", 10, 1);
  server_->context->background_blocked.store(true);
  SendTaskOptions options = quick();
  // Long enough that the first refusal lands before the deadline even on a
  // loaded machine, so at least one wait is logged.
  options.receiver_wait_limit = 3s;
  auto task = start("send-never", folder_command(tree, target()), options);
  finish(task);
  const auto done = task_of("send-never");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
  EXPECT_EQ(done->error_code, "lifecycle.receive_unavailable");
  EXPECT_GE(count_lines("SEND peer_foreground_wait transfer_id=send-never"), 1u);
  // A single line of output, although several attempts may have been made: the rows of the earlier
  // attempts were replaced along the way.
  EXPECT_EQ(sender_sql("SELECT state, error_code FROM transfers"), "failed|lifecycle.receive_unavailable\n");
}

// A paused transfer holds before its offer; resumed it goes on, cancelled it
// stores the state cancelled and offers nothing.
TEST_F(SendSession, PausedTransferWaitsAtTheGateBeforeItsOffer) {
  struct Case {
    const char* id;
    state::TransferControlState then;
    state::TransferTaskStatus status;
    const char* stored;
  };
  const Case cases[] = {
      {"send-resumed", state::TransferControlState::running, state::TransferTaskStatus::completed, "completed\n"},
      {"send-dropped", state::TransferControlState::cancelled, state::TransferTaskStatus::preparing, "cancelled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path tree = dir_ / "outbox" / c.id;
    write_bytes(tree / "a.bin", 3000, 2);
    // Set before the task starts, so the first look at the control finds the pause and the offer
    // can't slip out.
    set_control(c.id, state::TransferControlState::paused);
    auto task = start(c.id, folder_command(tree, target()));
    ASSERT_TRUE(eventually([&] {
      return count_lines(std::string("CONTROL waiting transfer_id=") + c.id + " state=Paused") == 1;
    }, 30s));
    EXPECT_EQ(count_lines(std::string("SEND offer_sent transfer_id=") + c.id), 0u);
    set_control(c.id, c.then);
    // The cancelled case makes no offer, so waiting for one would just run into the time limit.
    if (c.then == state::TransferControlState::running) {
      ASSERT_TRUE(accept_next());
    }
    finish(task);
    const auto done = task_of(c.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, c.status);
    const auto sessions = context_->session_task_ids.with([](const auto& ids) { return ids; });
    std::string stored;
    // The second round finds the rows of both cases in the database. The registry gives the
    // session id that belongs to this case, and the query then picks that row by its hex form.
    for (const auto& [session, id] : sessions) {
      if (id == c.id) stored = sender_sql("SELECT state FROM transfers WHERE lower(hex(transfer_id))='" + to_hex(session) + "'");
    }
    EXPECT_EQ(stored, c.stored);
  }
  EXPECT_EQ(count_lines("SEND offer_sent transfer_id=send-dropped"), 0u);
  EXPECT_EQ(count_lines("SEND session_cancelled transfer_id=send-dropped stage=control"), 1u);
}

// A file the receiver already has, under each policy the receiving user can
// choose: the plan tells the sender what it skips.
TEST_F(SendSession, ExistingFileUnderEachConflictPolicy) {
  struct Case {
    const char* name;
    state::DashboardConflictPolicy policy;
    std::optional<state::DashboardConflictDecision> answer;
    bool replaced;
    bool skipped;
    std::size_t files;
  };
  using P = state::DashboardConflictPolicy;
  using D = state::DashboardConflictDecision;
  // `replaced` means the received tree equals the sent one, `skipped` that the plan leaves the
  // file out, and `files` how many files lie in the folder afterwards. Rename ends with two, the
  // old file and the new one; the other policies end with one.
  const Case cases[] = {
      {"overwrite", P::overwrite, std::nullopt, true, false, 1},
      {"skip", P::skip, std::nullopt, false, true, 1},
      {"rename", P::rename, std::nullopt, false, false, 2},
      {"ask", P::ask, D::overwrite, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("send-") + c.name;
    const fs::path tree = dir_ / "outbox" / c.name;
    write_bytes(tree / "same.bin", 6000, 9);
    const fs::path existing = received_ / c.name / "same.bin";
    // The receiver's file has the same name but other content and only 100 bytes against the 6000
    // that are sent, so the digests tell which of them survived.
    write_bytes(existing, 100, 1);
    const std::string before = b3sum_tree(received_ / c.name);
    auto task = start(id, folder_command(tree, target()));
    ASSERT_TRUE(accept_next(c.policy));
    // Only the ask policy raises a conflict request; the other policies settle the clash without
    // the user.
    if (c.answer) {
      ASSERT_TRUE(answer_conflict(*c.answer));
    }
    finish(task);
    const auto done = task_of(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
    if (c.replaced) {
      EXPECT_EQ(b3sum_tree(received_ / c.name), b3sum_tree(tree));
    } else {
      // A BLAKE3 digest prints as 64 hex digits at the start of the line, and the folder held one
      // file, so this is the digest of the old content. Looking for the digest alone finds the old
      // file under whichever name it now has.
      EXPECT_NE(b3sum_tree(received_ / c.name).find(before.substr(0, 64)), std::string::npos);
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(received_ / c.name)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.files);
    // The skipped bytes are the size of the file the sender leaves out, 6000, and not the 100
    // bytes of the one already there.
    EXPECT_EQ(count_lines("SEND receive_plan transfer_id=" + id + " skipped_files=1 skipped_bytes=6000"),
              c.skipped ? 1u : 0u);
  }
}

// A receiver that answers a commit with the result of another file.
asio::awaitable<Result<void, StageError>> answer_for_another_file(connections::IncomingSession s) {
  transport::TlsConnection& connection = s.connection;
  protocol::SessionState& state = s.session.session.state;
  connections::MessageSequence& sequence = s.session.session.sequence;
  auto send = [&](protocol::Payload payload) {
    // Read before the payload is moved: as two arguments of one call, the order of the move and
    // the read would not be fixed.
    const auto type = protocol::payload_type(payload);
    return connections::send_envelope(connection, state, connections::build_envelope(sequence, std::move(payload), type));
  };
  protocol::TransferDecision decision;
  decision.status = protocol::DecisionStatus::accepted;
  decision.conflict_policy = protocol::ConflictPolicy::rename;
  auto deciding = send(protocol::Payload(decision));
  if (!co_await std::move(deciding)) co_return Result<void, StageError>{};
  protocol::ReceivePlan plan;
  for (;;) {
    auto reading = connections::receive_envelope(connection, state, Duration{30, 0});
    auto read = co_await std::move(reading);
    if (!read) co_return Result<void, StageError>{};
    // The entries before the end marker are read and dropped. The plan repeats the marker's digest
    // and entry count, so it refers to the very manifest the sender sent.
    if (const auto* end = std::get_if<protocol::ManifestEnd>(&read->payload)) {
      plan.manifest_digest = end->manifest_digest;
      plan.entry_count = end->entry_count;
      // One bit per entry, rounded up to whole bytes, and all clear so that nothing is skipped: 2
      // entries need (2 + 7) / 8 = 1 byte and 9 entries need 2.
      plan.skipped_entries.assign((end->entry_count + 7) / 8, 0);
      break;
    }
  }
  auto planning = send(protocol::Payload(plan));
  if (!co_await std::move(planning)) co_return Result<void, StageError>{};
  // Runs until a read fails, either because the sender closed or after 30 s. The bytes that follow
  // a chunk header are not consumed here, so this receiver works with files that have no content.
  for (;;) {
    auto reading = connections::receive_envelope(connection, state, Duration{30, 0});
    auto read = co_await std::move(reading);
    if (!read) co_return Result<void, StageError>{};
    if (const auto* commit = std::get_if<protocol::FileCommit>(&read->payload)) {
      protocol::FileResult result;
      result.file_id = commit->file_id;
      // Flipping one bit keeps the length of the id but makes it differ from the id that was
      // committed.
      result.file_id.back() ^= 0x01;
      result.status = protocol::FileResultStatus::committed;
      auto answering = send(protocol::Payload(result));
      (void)co_await std::move(answering);
    }
  }
}

TEST_F(SendSession, ResultForAnotherFileFailsTheSession) {
  // Takes the place of the normal receiving session, so no offer reaches the dashboard and the
  // test accepts none.
  server_->listener_services().handle_incoming_session = answer_for_another_file;
  const fs::path tree = dir_ / "outbox" / "wrong";
  // An empty file is committed without any chunk, so the wrong answer is the first thing the
  // sender gets for it.
  write_bytes(tree / "empty.bin", 0, 1);
  auto task = start("send-wrong", folder_command(tree, target()));
  finish(task);
  const auto done = task_of("send-wrong");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
  EXPECT_EQ(done->error_code, "session.unexpected_peer_response");
  EXPECT_EQ(done->error_message, "payload_send");
  EXPECT_EQ(sender_sql("SELECT state, error_code FROM transfers"), "failed|session.unexpected_peer_response\n");
  EXPECT_EQ(sender_sql("SELECT count(*) FROM transfer_files WHERE state = 'completed'"), "0\n");
}

// A receiver by hand that reads every chunk and acknowledges it at once,
// and answers commits as its script says: at once (one file at a time, as a
// peer that reads the next file only after its answer), or holding back the
// results of the last `held` commits (all at the end), in commit order or
// the newest first. Chunk acknowledgements go at once, or `acks_held` at a
// time, the newest first (and every held one before any result).
struct ScriptedAnswers {
  // With 3, the first three commits stay unanswered and the fourth releases one result.
  std::size_t held = 0;
  bool newest_first = false;
  // With 5, the sixth chunk releases six acknowledgements, from the sixth back to the first.
  std::size_t acks_held = 0;
  // What it saw.
  std::size_t commits = 0;
  // Counted right after a result is added and before any is released, so its peak is `held` + 1.
  std::size_t most_held = 0;
  std::size_t chunk_bytes = 0;
};

asio::awaitable<Result<void, StageError>> answer_as_scripted(connections::IncomingSession s,
                                                             std::shared_ptr<ScriptedAnswers> script) {
  transport::TlsConnection& connection = s.connection;
  protocol::SessionState& state = s.session.session.state;
  connections::MessageSequence& sequence = s.session.session.sequence;
  auto send = [&](protocol::Payload payload) {
    const auto type = protocol::payload_type(payload);
    return connections::send_envelope(connection, state, connections::build_envelope(sequence, std::move(payload), type));
  };
  protocol::TransferDecision decision;
  decision.status = protocol::DecisionStatus::accepted;
  decision.conflict_policy = protocol::ConflictPolicy::rename;
  auto deciding = send(protocol::Payload(decision));
  if (!co_await std::move(deciding)) co_return Result<void, StageError>{};
  protocol::ReceivePlan plan;
  // The number of files in the manifest tells which commit is the last one; after it, nothing
  // further would arrive to push the held results out.
  std::size_t file_count = 0;
  for (;;) {
    auto reading = connections::receive_envelope(connection, state, Duration{30, 0});
    auto read = co_await std::move(reading);
    if (!read) co_return Result<void, StageError>{};
    if (const auto* entry = std::get_if<protocol::ManifestEntry>(&read->payload)) {
      file_count += entry->entry && entry->entry->type == protocol::FileEntryType::file ? 1 : 0;
    } else if (const auto* end = std::get_if<protocol::ManifestEnd>(&read->payload)) {
      plan.manifest_digest = end->manifest_digest;
      plan.entry_count = end->entry_count;
      plan.skipped_entries.assign((end->entry_count + 7) / 8, 0);
      break;
    }
  }
  auto planning = send(protocol::Payload(plan));
  if (!co_await std::move(planning)) co_return Result<void, StageError>{};
  std::deque<protocol::FileResult> held;
  std::vector<protocol::ChunkAck> acks;
  std::vector<std::uint8_t> buffer;
  transport::ReceiveProgressContext progress;
  while (script->commits < file_count) {
    auto reading = connections::receive_envelope(connection, state, Duration{30, 0});
    auto read = co_await std::move(reading);
    if (!read) co_return Result<void, StageError>{};
    if (const auto* header = std::get_if<protocol::ChunkHeader>(&read->payload)) {
      // The chunk's bytes follow its header directly on the connection, so they have to be
      // consumed before the next envelope can be read.
      auto data = transport::read_data(connection, header->length, buffer, progress);
      if (!co_await std::move(data)) co_return Result<void, StageError>{};
      script->chunk_bytes += header->length;
      protocol::ChunkAck ack;
      ack.file_id = header->file_id;
      ack.offset = header->offset;
      ack.length = header->length;
      // Counts the chunks of a file from 1: offset 0 gives 1, and an offset of one chunk size
      // gives 2.
      ack.checkpoint_generation = header->offset / files::kChunkSize + 1;
      acks.push_back(std::move(ack));
      // Keeps collecting until more than `acks_held` are waiting. With 0, each acknowledgement
      // goes out straight away.
      if (acks.size() <= script->acks_held) continue;
      while (!acks.empty()) {
        auto acking = send(protocol::Payload(acks.back()));
        acks.pop_back();
        if (!co_await std::move(acking)) co_return Result<void, StageError>{};
      }
    } else if (const auto* commit = std::get_if<protocol::FileCommit>(&read->payload)) {
      ++script->commits;
      // Whatever is still held goes out now, so no file gets its result while an acknowledgement
      // for one of its chunks is outstanding.
      while (!acks.empty()) {
        auto acking = send(protocol::Payload(acks.back()));
        acks.pop_back();
        if (!co_await std::move(acking)) co_return Result<void, StageError>{};
      }
      protocol::FileResult result;
      result.file_id = commit->file_id;
      result.status = protocol::FileResultStatus::committed;
      held.push_back(result);
      script->most_held = std::max(script->most_held, held.size());
      // Releases results while too many are held, and all of them at the last commit. With `held`
      // 2 and the newest first, the third commit makes the third file's result go out before the
      // first one's, which is the order the sender has to refuse.
      while (held.size() > script->held || (script->commits == file_count && !held.empty())) {
        protocol::FileResult next = script->newest_first ? held.back() : held.front();
        if (script->newest_first) {
          held.pop_back();
        } else {
          held.pop_front();
        }
        auto answering = send(protocol::Payload(std::move(next)));
        if (!co_await std::move(answering)) co_return Result<void, StageError>{};
      }
    }
  }
  // The sender closes once it has every answer.
  auto closing = transport::read_control(connection, Duration{30, 0});
  (void)co_await std::move(closing);
  co_return Result<void, StageError>{};
}

// The sender sends the next files while earlier commits await their
// results, and matches results in commit order: a receiver that answers
// one file at a time, one that holds back three results (which a sender
// waiting for each answer before the next file would never get), and one
// that answers the newest held commit first; and one that acknowledges
// chunks several at a time, out of order.
TEST_F(SendSession, FilesInFlightAgainstScriptedReceivers) {
  struct Case {
    const char* name;
    std::size_t held;
    bool newest_first;
    bool completes;
    std::size_t acks_held = 0;
  };
  // Only the newest-first row is meant to fail. Late chunk acknowledgements in any order are
  // accepted, whereas results have to follow the order of the commits.
  const Case cases[] = {
      {"stop-and-wait", 0, false, true},
      {"holding-three", 3, false, true},
      {"newest-first", 2, true, false},
      {"acks-out-of-order", 2, false, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the handler, which runs on the receiver's side; the test reads the counters from
    // it after the send has ended.
    auto script = std::make_shared<ScriptedAnswers>();
    script->held = c.held;
    script->newest_first = c.newest_first;
    script->acks_held = c.acks_held;
    server_->listener_services().handle_incoming_session = [script](connections::IncomingSession s) {
      return answer_as_scripted(std::move(s), script);
    };
    const std::string id = std::string("send-") + c.name;
    const fs::path tree = dir_ / "outbox" / c.name;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < 12; ++i) {
      // Most sizes grow by 997 bytes, from 1000 for f0 to 11967 for f11. f5 is 5 MiB and f7 is
      // empty, so large, small and empty files are in flight together.
      const std::size_t size = i == 5 ? 5 * 1024 * 1024 : (i == 7 ? 0 : 1000 + 997 * i);
      write_bytes(tree / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin"), size,
                  static_cast<std::uint8_t>(i));
      bytes += size;
    }
    auto task = start(id, folder_command(tree, target()));
    finish(task);
    const auto done = task_of(id);
    ASSERT_TRUE(done);
    if (c.completes) {
      EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
      EXPECT_EQ(script->commits, 12u);
      // Equality also rules out a chunk that was sent twice, since the script adds up every header
      // it receives.
      EXPECT_EQ(script->chunk_bytes, bytes);
      // Gives 1 for stop-and-wait, 4 when three are held and 3 when two are. Reaching 4 shows that
      // the sender committed a fourth file with no result in hand for the first.
      EXPECT_EQ(script->most_held, c.held + 1);
    } else {
      EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
      EXPECT_EQ(done->error_code, "session.unexpected_peer_response");
    }
  }
}

// A receiving device that answers the handshake by hand as the fixture's
// receiver (its identity and certificate) and announces "clipboard-v1" only
// when told to. After the handshake it records what the sender says; an
// offer it answers by closing the connection.
struct HandRolledReceiver {
  bool announce_clipboard = false;
  // Set after both sides have accepted each other, so a test can tell a send that stopped after
  // the handshake from one that never got through it.
  bool authenticated = false;
  std::size_t messages = 0;  // after the handshake
  std::size_t offers = 0;
  // The step at which the exchange stopped, or the error code of the read that ended it; tests
  // print it when an expectation fails.
  std::string ended;
};

// Reads and answers in turn: hello, challenge, decision. Any unexpected message ends the coroutine
// with the name of the step in `ended`. The pointers are borrowed, so engine, listener and log
// have to outlive the thread that runs the coroutine.
asio::awaitable<void> answer_handshake_by_hand(const TestEngine* engine, transport::TransportListener* listener,
                                               HandRolledReceiver* log) {
  auto accepting = connections::testing::accept_one(*listener);
  auto accepted = co_await std::move(accepting);
  if (!accepted) {
    log->ended = "accept";
    co_return;
  }
  transport::TlsConnection connection = std::move(*accepted);
  const Duration limit{10, 0};
  auto reading1 = transport::read_control(connection, limit);
  auto first = co_await std::move(reading1);
  const auto* hello = first ? std::get_if<protocol::Hello>(&first->payload) : nullptr;
  // The copies below take a fixed number of bytes, so the lengths the peer sent are checked first:
  // 32 for the nonce and 16 for the session id.
  if (!hello || hello->nonce.size() != 32 || first->session_id.size() != 16) {
    log->ended = "hello";
    co_return;
  }
  connections::SessionId session_id{};
  std::copy_n(first->session_id.begin(), session_id.size(), session_id.begin());
  identity::Nonce theirs{};
  std::copy_n(hello->nonce.begin(), theirs.size(), theirs.begin());
  const identity::Nonce own = secure_random_array<32>();
  // The session id is the one from the sender's hello; this side chooses its own nonce but not the
  // id.
  connections::MessageSequence sequence{session_id, 1};
  auto envelope_of = [&](protocol::Payload payload) {
    const auto type = protocol::payload_type(payload);
    return connections::build_envelope(sequence, std::move(payload), type);
  };

  protocol::Hello mine;
  const auto& id = engine->identity.device_id();
  mine.device_id.assign(id.begin(), id.end());
  mine.display_name = "Hand-rolled receiver";
  // Starts from the engine's normal capability list and drops just the clipboard entry, so the two
  // variants differ in nothing else.
  for (auto& capability : connections::hello_capabilities(false)) {
    if (capability != connections::kCapabilityClipboard || log->announce_clipboard) mine.capabilities.push_back(capability);
  }
  mine.nonce.assign(own.begin(), own.end());
  mine.minimum_protocol_version = mine.maximum_protocol_version = protocol::kProtocolVersion;
  mine.required_capabilities = {"tls", "blake3", "resume-v1"};
  auto hello_envelope = envelope_of(protocol::Payload(std::move(mine)));
  auto writing2 = transport::write_control(connection, hello_envelope);
  if (!co_await std::move(writing2)) {
    log->ended = "own hello";
    co_return;
  }
  auto reading3 = transport::read_control(connection, limit);
  auto challenge = co_await std::move(reading3);
  if (!challenge || !std::holds_alternative<protocol::AuthChallenge>(challenge->payload)) {
    log->ended = "challenge";
    co_return;
  }
  // The challenge covers the session id, both nonces and the digest of the certificate this
  // connection uses, so it has to come from the same engine whose credential the listener
  // presents.
  auto challenge_envelope = envelope_of(protocol::Payload(identity::build_auth_challenge(
      engine->identity, session_id, own, theirs, transport::certificate_digest(engine->credential))));
  auto writing4 = transport::write_control(connection, challenge_envelope);
  if (!co_await std::move(writing4)) {
    log->ended = "own challenge";
    co_return;
  }
  auto reading5 = transport::read_control(connection, limit);
  auto decision = co_await std::move(reading5);
  const auto* theirs_decided = decision ? std::get_if<protocol::AuthDecision>(&decision->payload) : nullptr;
  if (!theirs_decided || theirs_decided->status != protocol::AuthStatus::accepted) {
    log->ended = "decision";
    co_return;
  }
  protocol::AuthDecision accepted_decision;
  accepted_decision.status = protocol::AuthStatus::accepted;
  auto decision_envelope = envelope_of(protocol::Payload(accepted_decision));
  auto writing6 = transport::write_control(connection, decision_envelope);
  if (!co_await std::move(writing6)) {
    log->ended = "own decision";
    co_return;
  }
  log->authenticated = true;
  // Whatever arrives from here on was sent after the handshake. A sender that stops at the
  // capability check leaves `messages` at 0, and the loop ends with the failed read.
  for (;;) {
    auto reading7 = transport::read_control(connection, limit);
    auto read = co_await std::move(reading7);
    if (!read) {
      log->ended = std::string(read.error().code());
      co_return;
    }
    ++log->messages;
    if (std::holds_alternative<protocol::TransferOffer>(read->payload)) {
      ++log->offers;
      auto closing = transport::close(connection);
      (void)co_await std::move(closing);
      log->ended = "offer";
      co_return;
    }
  }
}

// A clipboard item goes only to a device that announced it takes one;
// otherwise the send ends right after the handshake, before its transfer is
// stored or offered.
TEST_F(SendSession, ClipboardNeedsThePeersCapability) {
  struct Case {
    const char* id;
    bool announce_clipboard;
  };
  // The refused case runs first, because it expects both transfer tables to be empty and the
  // offered case leaves a row behind.
  const Case cases[] = {{"send-clip-refused", false}, {"send-clip-offered", true}};
  const fs::path clip = dir_ / "outbox" / "clip.png";
  write_bytes(clip, 5000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    asio::io_context io;
    // Each case listens on a port of its own with the fixture receiver's identity, next to the
    // fixture's own listener.
    auto listener = connections::testing::listen_loopback(io, server_->engine);
    HandRolledReceiver receiver;
    receiver.announce_clipboard = c.announce_clipboard;
    asio::co_spawn(io, answer_handshake_by_hand(&server_->engine, &listener, &receiver), asio::detached);
    // Returns as soon as the coroutine has ended, and after 40 s at the latest, so the join below
    // can't block for ever.
    std::thread serving([&io] { io.run_for(std::chrono::seconds(40)); });

    state::RouteEntry route;
    route.addresses = {*identity::SocketAddress::parse(
        "127.0.0.1:" + std::to_string(transport::listener_local_addr(listener)->port()))};
    route.identity = state::RouteIdentity::device_id(server_->engine.identity.device_id());
    // Overwrites the route made in `set_up`, so the same target key now leads to the hand-rolled
    // listener.
    context_->paired_devices.with([&](auto& routes) { routes.insert_or_assign(target(), std::move(route)); });

    state::StartSendCommand command;
    command.peer_id = target();
    command.content_kind = 4;
    command.items.push_back(files::SelectedFileMetadata{clip.string(), "clip.png", 5000, false, false, true});
    auto task = start(c.id, command);
    finish(task);
    // The serving thread writes the fields of `receiver`, so it has to be done before they are
    // read.
    serving.join();

    EXPECT_TRUE(receiver.authenticated) << receiver.ended;
    const auto done = task_of(c.id);
    ASSERT_TRUE(done);
    // Both cases end as failed: one at the capability check, the other because the receiver closes
    // the connection once the offer arrives. The error code and the counters tell them apart.
    EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
    const std::string stored = sender_sql("SELECT count(*) FROM transfers WHERE is_clipboard = 1");
    if (c.announce_clipboard) {
      EXPECT_EQ(receiver.offers, 1u);
      EXPECT_NE(done->error_code, "clipboard.peer_unsupported");
      EXPECT_EQ(stored, "1\n");
    } else {
      EXPECT_EQ(done->error_code, "clipboard.peer_unsupported");
      EXPECT_EQ(done->error_message, "capability");
      EXPECT_EQ(receiver.offers, 0u);
      EXPECT_EQ(receiver.messages, 0u) << receiver.ended;
      EXPECT_EQ(stored, "0\n");
      EXPECT_EQ(sender_sql("SELECT count(*) FROM transfers; SELECT count(*) FROM transfer_files"), "0\n0\n");
      EXPECT_EQ(count_lines(std::string("SEND clipboard_unsupported transfer_id=") + c.id), 1u);
      EXPECT_EQ(count_lines(std::string("SEND persist_start transfer_id=") + c.id), 0u);
    }
  }
}

// A source rewritten after its manifest was made (here while the transfer
// waits, paused, before its offer) is refused before its commit: read
// through the handle kept from its hashing, or opened again when no handle
// is kept.
TEST_F(SendSession, SourceChangedAfterPreparationFailsTheSend) {
  struct Case {
    const char* id;
    std::size_t kept_sources;
  };
  const Case cases[] = {{"send-touched", kKeptSourceLimit}, {"send-touched-reopened", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path tree = dir_ / "outbox" / c.id;
    write_bytes(tree / "a.bin", 9000, 1);
    set_control(c.id, state::TransferControlState::paused);
    SendTaskOptions options = quick();
    options.kept_sources = c.kept_sources;
    auto task = start(c.id, folder_command(tree, target()), options);
    // The gate comes after the hashing, so once this line is logged the manifest already describes
    // the old content.
    ASSERT_TRUE(eventually([&] { return count_lines(std::string("CONTROL waiting transfer_id=") + c.id) == 1; }, 30s));
    // Same size, other bytes, so a comparison of sizes would notice nothing. The file is rewritten
    // in place, and a handle kept open from the hashing therefore reads the new content too.
    write_bytes(tree / "a.bin", 9000, 2);
    set_control(c.id, state::TransferControlState::running);
    ASSERT_TRUE(accept_next());
    finish(task);
    const auto done = task_of(c.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, state::TransferTaskStatus::failed);
    EXPECT_EQ(done->error_code, "file.source_changed");
    // The receiver must not show the file under its final name, although the user accepted it and
    // data may have been sent.
    EXPECT_FALSE(fs::exists(received_ / c.id / "a.bin"));
  }
  // One row from each case; the rows are identical, so their order doesn't matter.
  EXPECT_EQ(sender_sql("SELECT state, error_code FROM transfers"),
            "failed|file.source_changed\nfailed|file.source_changed\n");
}

// Paused once the offer is out, the payload loop holds before its first
// item and goes on when resumed.
TEST_F(SendSession, PauseHoldsThePayloadLoopUntilResumed) {
  const fs::path tree = dir_ / "outbox" / "held";
  write_bytes(tree / "a.bin", 5 * 1024 * 1024, 1);
  write_bytes(tree / "b.bin", 100, 2);
  auto task = start("send-held", folder_command(tree, target()));
  const auto offer = shown_offer();
  ASSERT_TRUE(offer);
  // Paused while the offer is still unanswered. After the acceptance the payload could start
  // before the pause took effect.
  set_control("send-held", state::TransferControlState::paused);
  ASSERT_TRUE(decide(*offer, true));
  ASSERT_TRUE(eventually([] { return count_lines("CONTROL waiting transfer_id=send-held state=Paused") == 1; }, 30s));
  const auto held = task_of("send-held");
  ASSERT_TRUE(held);
  // No byte is confirmed while the gate holds, and the timing line that a finished send writes is
  // absent.
  EXPECT_EQ(held->verified_bytes, 0u);
  EXPECT_EQ(count_lines("SEND timing transfer_id=send-held"), 0u);
  set_control("send-held", state::TransferControlState::running);
  finish(task);
  const auto done = task_of("send-held");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed);
  EXPECT_EQ(b3sum_tree(received_ / "held"), b3sum_tree(tree));
}

// Cancelled while the payload loop holds at its gate: the session ends with
// its stored state cancelled.
TEST_F(SendSession, CancelAtThePayloadGateStoresTheSessionCancelled) {
  const fs::path tree = dir_ / "outbox" / "dropped";
  write_bytes(tree / "a.bin", 100, 1);
  auto task = start("send-dropped-late", folder_command(tree, target()));
  const auto offer = shown_offer();
  ASSERT_TRUE(offer);
  set_control("send-dropped-late", state::TransferControlState::paused);
  ASSERT_TRUE(decide(*offer, true));
  ASSERT_TRUE(eventually([] { return count_lines("CONTROL waiting transfer_id=send-dropped-late") == 1; }, 30s));
  set_control("send-dropped-late", state::TransferControlState::cancelled);
  finish(task);
  // The stage sets this apart from a cancel before the offer, which is logged with
  // `stage=control`.
  EXPECT_EQ(count_lines("SEND session_cancelled transfer_id=send-dropped-late stage=payload_send"), 1u);
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "cancelled\n");
  EXPECT_FALSE(fs::exists(received_ / "dropped" / "a.bin"));
  // The receiver answered the notice on the session's connection: no new
  // connection was made for it.
  EXPECT_EQ(count_lines("SEND cancel_notice transfer_id=send-dropped-late path=initial outcome=echoed"), 1u);
  EXPECT_EQ(count_lines("SEND cancel_notice_reconnect"), 0u);
}

// The receiver vanishes while the payload loop holds at its gate; the next
// write finds the connection lost. The transfer is stored as waiting for its
// peer before the resume is asked for, and the resume's answer decides.
class SendCut : public SendFixture {
 protected:
  struct Case {
    std::optional<std::string> resume_code;  // the resume's failure
    state::TransferTaskStatus status;
    const char* stored;
  };

  // What the resume was asked, and the stored state at that moment.
  struct Seen {
    // The resume runs on the sender's runtime while the test thread reads the result, so both take
    // this lock.
    std::mutex lock;
    std::optional<runtime::StartupResume> request;
    std::string stored_state;
  };

  // All parameters are taken by value, as a coroutine may run on after the call that created it
  // has returned.
  static asio::awaitable<Result<void, StageError>> probe_resume(std::shared_ptr<Seen> seen, fs::path sender_dir,
                                                                std::optional<std::string> code,
                                                                runtime::StartupResume request) {
    {
      std::lock_guard guard(seen->lock);
      // Queried inside the resume itself, so it shows what was stored before the handoff and not
      // what was written after it.
      seen->stored_state = sqlite_of(sender_dir, "SELECT state, error_code FROM transfers");
      seen->request = std::move(request);
    }
    // The lock's block ends before this point. With no code given, the resume reports success
    // without sending anything, so the final state of the session follows from its answer alone.
    if (code) co_return fail(stage_error_with_code("payload_resume", *code));
    co_return Result<void, StageError>{};
  }

  void cut_and_resume(const Case& row) {
    auto seen = std::make_shared<Seen>();
    const fs::path sender_dir = client_->dir;
    services().resume_outgoing_transfer = [seen, sender_dir, code = row.resume_code](runtime::StartupResume request) {
      return probe_resume(seen, sender_dir, code, std::move(request));
    };

    // Id and key are taken while the receiver still exists, since both are read through `server_`,
    // which is dropped further down.
    const Bytes32 receiver_id = server_->engine.identity.device_id();
    const std::string receiver_key = target();
    const fs::path tree = dir_ / "outbox" / "cut";
    write_bytes(tree / "a.bin", 6 * 1024 * 1024, 3);
    write_bytes(tree / "sub" / "b.bin", 1000, 4);
    auto task = start("send-cut", folder_command(tree, target()));
    const auto offer = shown_offer();
    ASSERT_TRUE(offer);
    set_control("send-cut", state::TransferControlState::paused);
    ASSERT_TRUE(decide(*offer, true));
    ASSERT_TRUE(eventually([] { return count_lines("CONTROL waiting transfer_id=send-cut state=Paused") == 1; }, 30s));
    // The receiver goes away while the sender is held at its gate, so the loss is met by the first
    // write after resuming and not halfway through a chunk.
    server_.reset();
    set_control("send-cut", state::TransferControlState::running);
    finish(task);

    EXPECT_EQ(count_lines("SEND resume_handoff transfer_id=send-cut"), 1u);
    {
      std::lock_guard guard(seen->lock);
      ASSERT_TRUE(seen->request.has_value());
      EXPECT_TRUE(seen->stored_state.starts_with("waiting_for_peer|")) << seen->stored_state;
      const runtime::StartupResume& request = *seen->request;
      EXPECT_EQ(request.task_id, "send-cut");
      EXPECT_EQ(request.target_id, receiver_key);
      EXPECT_EQ(request.peer_device_id, receiver_id);
      // The request lists files only, with paths that begin at the selected folder's name; the
      // `source` field keeps the full path for reading them again.
      ASSERT_EQ(request.sources.size(), 2u);
      EXPECT_EQ(request.sources[0].relative_path, "cut/a.bin");
      EXPECT_EQ(request.sources[0].size, 6u * 1024 * 1024);
      EXPECT_EQ(request.sources[1].relative_path, "cut/sub/b.bin");
      EXPECT_EQ(request.sources[1].source, (tree / "sub" / "b.bin").string());
      // 6291456 + 1000 = 6292456 bytes, the whole transfer, as nothing had been confirmed before
      // the cut.
      EXPECT_EQ(request.total_bytes, 6u * 1024 * 1024 + 1000);
    }
    const auto ended = task_of("send-cut");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, row.status);
    // An empty expectation matches a task without an error, so one comparison serves both the
    // successful and the failed resume.
    EXPECT_EQ(ended->error_code, row.resume_code);
    EXPECT_EQ(sender_sql("SELECT state FROM transfers"), row.stored);
  }
};

TEST_F(SendCut, ResumedTransferFinishesTheSession) {
  cut_and_resume({std::nullopt, state::TransferTaskStatus::completed, "completed\n"});
}

TEST_F(SendCut, FailedResumeFailsTheSessionWithItsCode) {
  cut_and_resume({"connection.peer_unavailable", state::TransferTaskStatus::failed, "failed\n"});
}

// A text send: its preview travels with the offer and the text arrives.
TEST_F(SendSession, TextSendCarriesItsPreview) {
  const fs::path note = dir_ / "outbox" / "note.txt";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "hello there";
  state::StartSendCommand command;
  command.peer_id = target();
  command.content_kind = 3;
  // The size given is the length of "hello there", 11 bytes, and the second flag marks the item as
  // text.
  command.items.push_back(files::SelectedFileMetadata{note.string(), "note.txt", 11, false, true, false});
  auto task = start("send-text", command);
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-text");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  // The stored send type is the command's content kind, 3, and the short text is its own preview
  // in full.
  EXPECT_EQ(sender_sql("SELECT is_text, text_preview, send_type FROM transfers"), "1|hello there|3\n");
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state, is_text FROM transfers") == "completed|1\n"; }))
      << receiver_sql("SELECT state, is_text, error_code FROM transfers");
}

// Cancelled while the route is still looked for: nothing is stored.
TEST_F(SendSession, CancelDuringTheConnectionEndsItWithoutARow) {
  const fs::path tree = dir_ / "outbox" / "nowhere";
  write_bytes(tree / "a.bin", 10, 1);
  SendTaskOptions options = quick();
  // Long enough that the lookup for the unknown key is still going on when the cancel arrives;
  // with the 200 ms from `quick` it could end on its own first.
  options.route.timings.lookup_limit = 60s;
  auto task = start("send-nowhere", folder_command(tree, "fallback-00000000000000000000000000000000"), options);
  // The sources are ready before the route is looked for, so from this line on the cancel falls
  // into the connection stage.
  ASSERT_TRUE(eventually([] { return count_lines("SEND sources_ready transfer_id=send-nowhere") == 1; }, 30s));
  set_control("send-nowhere", state::TransferControlState::paused);
  set_control("send-nowhere", state::TransferControlState::cancelled);
  finish(task);
  EXPECT_EQ(count_lines("SEND initial_session_cancelled transfer_id=send-nowhere"), 1u);
  EXPECT_EQ(count_lines("SEND session_cancelled transfer_id=send-nowhere stage=connection"), 1u);
  // The row is written after a connection exists, so a cancel at this stage leaves nothing to
  // clean up.
  EXPECT_EQ(sender_sql("SELECT count(*) FROM transfers"), "0\n");
}

TEST_F(SendSession, SpawnedTaskRunsOnTheEngineRuntimeOrFailsWithoutOne) {
  const fs::path tree = dir_ / "outbox" / "spawned";
  write_bytes(tree / "a.bin", 2000, 1);
  add_send_task("send-spawned");
  // Returns no handle to wait on, unlike `start`, so the outcome is polled from the dashboard. The
  // dashboard task has to be added by hand as well.
  spawn_send_task(context_, "send-spawned", folder_command(tree, target()), quick());
  ASSERT_TRUE(accept_next());
  EXPECT_TRUE(eventually([] {
    const auto task = task_of("send-spawned");
    return task && task->status == state::TransferTaskStatus::completed;
  }, 30s));
  EXPECT_EQ(b3sum_tree(received_ / "spawned"), b3sum_tree(tree));

  // The first send is complete by now, so taking the handle away affects just the next spawn.
  context_->runtime_handle.set(nullptr);
  add_send_task("send-stranded");
  spawn_send_task(context_, "send-stranded", folder_command(tree, target()));
  // Read without polling: with no runtime to run on, the failure is recorded before
  // `spawn_send_task` returns.
  const auto stranded = task_of("send-stranded");
  ASSERT_TRUE(stranded);
  EXPECT_EQ(stranded->status, state::TransferTaskStatus::failed);
  EXPECT_EQ(stranded->error_code, "session.not_running");
  EXPECT_EQ(stranded->error_message, "runtime");
}

// The same send over a real link: the sender in one network namespace, the
// receiver in another behind a veth pair.
class SendAcrossNamespaces : public SendFixture {
 protected:
  void SetUp() override {
    net_.emplace();
    // Skipping leaves `SetUp` here, so neither engine is built, and gtest then passes over the
    // test body but still runs `TearDown`.
    if (!net_->ready()) GTEST_SKIP() << "needs root to make network namespaces: " << net_->error();
    set_up(&*net_);
  }
  void TearDown() override {
    // After a skip there is nothing to stop. Otherwise the base class shuts down both engines
    // before `net_` is destroyed.
    if (net_ && net_->ready()) SendFixture::TearDown();
  }
  std::optional<tarnuvo::testing::VethNamespaces> net_;
};

TEST_F(SendAcrossNamespaces, FolderTreeArrivesWhole) {
  const fs::path tree = dir_ / "outbox" / "linked";
  write_bytes(tree / "empty.bin", 0, 1);
  write_bytes(tree / "big.bin", kFourMiB + 1, 2);
  write_bytes(tree / "sub" / "c.txt", 4000, 3);
  auto task = start("send-linked", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-linked");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  EXPECT_EQ(b3sum_tree(received_ / "linked"), b3sum_tree(tree));
  // The logged peer address has to be that of end b, which shows that the connection crossed the
  // link directly and was not made over loopback or a relay.
  const std::string far = tarnuvo::testing::VethNamespaces::addresses(tarnuvo::testing::VethNamespaces::End::b).ipv4;
  EXPECT_EQ(count_lines("SEND tls_authenticated transfer_id=send-linked peer_id=" +
                        connections::encode_id_hex(server_->engine.identity.device_id()) + " actual_peer=" + far +
                        ":" + std::to_string(server_->port()) + " via_relay=false"),
            1u);
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "completed\n");
  EXPECT_TRUE(eventually([&] { return receiver_sql("SELECT state FROM transfers") == "completed\n"; }));
}

}  // namespace
}  // namespace tarnuvo::send::testing

namespace tarnuvo::send::testing {

// The notice over a new connection ends by its table: no route is retried
// until the deadline, a receiver that is not the transfer's device ends it
// at once, and a receiver that does not answer the resume query is retried.
TEST_F(SendSession, CancelNoticeReconnectEndsByItsStageTable) {
  struct Case {
    const char* name;
    std::optional<std::string> route_key;
    bool other_device;
    const char* summary;
  };
  // The first two rows fix the number of attempts, because no route and a wrong device each end
  // the notice without another try. The third is retried until the deadline, so its count depends
  // on timing and is left out of the expected text.
  const Case cases[] = {
      {"no route", std::string("nowhere"), false, "delivered=false attempts=0 last_stage=no_route"},
      {"another device answers", std::nullopt, true, "delivered=false attempts=1 last_stage=auth_rejected"},
      {"resume query not answered", std::nullopt, false, "delivered=false"},
  };
  auto settings = connections::session_client_tls_settings(*context_);
  ASSERT_TRUE(settings);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    connections::CancelNoticeRequest request;
    // Bounds the whole notice including its retries. With a pause of 50 ms there is room for
    // several attempts, and the 30 s wait below lies far beyond it.
    request.deadline = 1500ms;
    request.context = context_;
    request.target.label = std::string("notice-") + row.name;
    // An id that no transfer in this test has, so the receiver has nothing to answer the resume
    // query with.
    request.target.transfer_session_id.fill(7);
    request.target.receiver_device_id = server_->engine.identity.device_id();
    if (row.other_device) {
      // The route still leads to the real receiver, whose authenticated id now differs from the
      // expected one in its first byte.
      request.target.receiver_device_id[0] ^= 0xff;
      request.route_key = target();
    } else {
      request.route_key = row.route_key ? *row.route_key : target();
    }
    request.settings = *settings;
    request.reason = "unconfirmed";
    request.pause = 50ms;
    auto task = client_runtime_->handle().spawn(
        [request](async::TaskScope scope) -> asio::awaitable<bool> {
          return connections::cancel_notice_reconnect(scope, request);
        },
        "notice_test");
    auto delivered = task.wait(30s);
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(*delivered);
    EXPECT_EQ(count_lines("SEND cancel_notice_reconnect transfer_id=" + request.target.label +
                          " reason=unconfirmed " + row.summary),
              1u);
  }
}

}  // namespace tarnuvo::send::testing
