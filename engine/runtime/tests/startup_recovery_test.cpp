/*
 * Follows recovered transfers from their stored record to a running resume. The first tests turn
 * records into task cards and into registry entries: a control state, a session's task id and, for
 * sends, a pending entry. The RecoveryResumePass tests then run the resume pass on a real async
 * runtime, where it takes runnable sends out of the pending list and puts failed ones back as
 * dormant. A probe shared between the test thread and the resume tasks holds each resume until the
 * test releases it, so the state in between can be checked. The last test computes which byte
 * ranges a receiver still lacks.
 */
#include "tarnuvo/runtime/startup_recovery.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "runtime_fixture.hpp"
#include "services_env.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/runtime/resume_gaps.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace testing;
using storage::TransferDirection;
using storage::TransferState;

// One number fills the transfer, session and peer id, so a test can find an entry under whichever
// key a registry uses. The code goes into both the disposition and the record, the same pairing
// that reconciliation leaves behind.
state::RecoveredTransfer recovered(std::uint8_t id, TransferDirection direction, RecoveryDisposition disposition,
                            std::optional<std::string> code = std::nullopt) {
  state::RecoveredTransfer r;
  r.transfer.transfer_id = id16(id);
  r.transfer.session_id = id16(id);
  r.transfer.direction = direction;
  r.transfer.peer_device_id = id32(id);
  r.transfer.peer_device_name = "peer";
  r.disposition = disposition;
  r.disposition_code = code;
  r.transfer.error_code = code;
  return r;
}

TEST(RecoveredLabel, IsRecoveredAndTheSessionIdInHex) {
  state::SessionId id{};
  // Starts as all zeros, so the bytes between the first and the last must appear as zeros and not
  // be dropped.
  id[0] = 0xab;
  id[15] = 0x01;
  EXPECT_EQ(recovered_label(id), "recovered-ab000000000000000000000000000001");
  // 10 characters of prefix and 32 hex digits for 16 bytes.
  EXPECT_EQ(recovered_label(id).size(), 42u);
}

TEST(RecoveredTask, FieldsFromTheRecord) {
  state::RecoveredTransfer r = recovered(1, TransferDirection::receive, RecoveryDisposition::Failed, "recovery.part_missing");
  r.transfer.total_bytes = 100;
  r.transfer.verified_bytes = 40;
  r.transfer.elapsed_millis = 3;
  r.files = {file_record(2, "b.txt", 1), file_record(3, "c.txt", 1)};
  const state::TransferTask task = recovered_transfer_task(r);
  EXPECT_EQ(task.transfer_id, recovered_label(id16(1)));
  EXPECT_EQ(task.peer_device_id, to_hex(id32(1)));
  // With no stored title, the card takes the path of the first file.
  EXPECT_EQ(task.local_path, "b.txt");
  EXPECT_EQ(task.file_count, 2u);
  EXPECT_EQ(task.direction, TransferDirection::receive == storage::TransferDirection::receive
                                ? state::TransferDirection::receive
                                : state::TransferDirection::send);
  EXPECT_EQ(task.status, state::TransferTaskStatus::failed);
  EXPECT_EQ(task.transferred_bytes, 40u);
  // 40 verified bytes in 3 ms are 40 * 1000 / 3 = 13333.3 bytes per second, rounded down. The
  // total of 100 plays no part.
  EXPECT_EQ(task.average_rate, 13333u);
  EXPECT_EQ(task.error_code, "recovery.part_missing");
  EXPECT_EQ(task.error_message, "startup_reconciliation");
  EXPECT_EQ(task.failure_report, "Startup recovery stopped safely. Stable engine code: recovery.part_missing.");
}

// A record stored with what its card showed reads the same after a start:
// a sent folder keeps its folder's name and one item, not its first file
// and every file; the rate over the wire bytes stays.
TEST(RecoveredTask, TheShownTitleCountAndRateWin) {
  state::RecoveredTransfer r = recovered(1, TransferDirection::send, RecoveryDisposition::Completed);
  r.transfer.total_bytes = 50;
  r.transfer.verified_bytes = 50;
  r.transfer.elapsed_millis = 3000;
  r.files = {file_record(2, "Projekt-Daten/file-00.bin", 25), file_record(3, "Projekt-Daten/file-01.bin", 25)};
  r.transfer.shown_title = "Projekt-Daten";
  r.transfer.shown_file_count = 1;
  // Computed from the record, 50 bytes in 3000 ms would give 16, so this value can come from the
  // stored rate alone.
  r.transfer.average_rate = 2'400'000;
  const state::TransferTask task = recovered_transfer_task(r);
  EXPECT_EQ(task.local_path, "Projekt-Daten");
  EXPECT_EQ(task.file_count, 1u);
  EXPECT_EQ(task.elapsed_millis, 3000u);
  EXPECT_EQ(task.average_rate, 2'400'000u);
}

TEST(RecoveredTask, SendTypeRatesAndEmptyTransfers) {
  // `stored` is the send type in the record, absent when none was saved. The two flags are what
  // the type is derived from in that case.
  struct Case {
    std::optional<std::uint8_t> stored;
    bool text, clipboard;
    std::uint8_t expected;
  };
  // Without a stored type, plain gives 1, text 3 and clipboard 4. A stored 2 wins over the text
  // flag, while a stored 5 is not taken over and ends as 1.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, false, 1}, {std::nullopt, true, false, 3},
                                         {std::nullopt, false, true, 4}, {2, true, false, 2}, {5, false, false, 1}}) {
    state::RecoveredTransfer r = recovered(1, TransferDirection::send, RecoveryDisposition::WaitingForPeer);
    r.transfer.send_type = c.stored;
    r.transfer.is_text = c.text;
    r.transfer.is_clipboard = c.clipboard;
    EXPECT_EQ(recovered_transfer_task(r).send_type, c.expected);
  }
  // A record without files or progress must still give a card: empty title, zero count, and a rate
  // of 0 instead of a division by zero.
  state::RecoveredTransfer r = recovered(1, TransferDirection::send, RecoveryDisposition::WaitingForPeer);
  state::TransferTask task = recovered_transfer_task(r);
  EXPECT_EQ(task.local_path, "");
  EXPECT_EQ(task.file_count, 0u);
  EXPECT_EQ(task.average_rate, 0u);
  // Waiting for the peer is shown as retrying, and without a code there is no error text or
  // report.
  EXPECT_EQ(task.status, state::TransferTaskStatus::retrying);
  EXPECT_FALSE(task.error_code || task.error_message || task.failure_report);
  // Scaling this to bytes per second would overflow 64 bits, so the rate must stop at the largest
  // value and not wrap round to a small one.
  r.transfer.verified_bytes = std::numeric_limits<std::uint64_t>::max();
  r.transfer.elapsed_millis = 1;
  EXPECT_EQ(recovered_transfer_task(r).average_rate, std::numeric_limits<std::uint64_t>::max());
}

TEST(RecoveryRegistration, ControlStatesPendingSendsAndLines) {
  // Covers the five dispositions for sends and two for receives. Entries 5, 6 and 7 carry a code,
  // which decides the diagnostic lines checked at the end.
  const std::vector<state::RecoveredTransfer> list = {
      recovered(1, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
      recovered(2, TransferDirection::send, RecoveryDisposition::Paused),
      recovered(3, TransferDirection::send, RecoveryDisposition::Completed),
      recovered(4, TransferDirection::send, RecoveryDisposition::Cancelled),
      recovered(5, TransferDirection::send, RecoveryDisposition::Failed, "recovery.previously_failed"),
      recovered(6, TransferDirection::receive, RecoveryDisposition::WaitingForPeer, "recovery.unjournaled_tail"),
      recovered(7, TransferDirection::receive, RecoveryDisposition::Failed, "x.y"),
  };
  RecoveryRegistries registries;
  register_recovered_transfers(registries, list);
  // Waiting transfers are registered as running and failed ones as dormant. Completed and
  // cancelled ones both become cancelled, so neither can be started again.
  const std::map<std::uint8_t, state::TransferControlState> controls = {
      {1, state::TransferControlState::running},   {2, state::TransferControlState::paused}, {3, state::TransferControlState::cancelled},
      {4, state::TransferControlState::cancelled}, {5, state::TransferControlState::dormant}, {6, state::TransferControlState::running},
      {7, state::TransferControlState::dormant}};
  for (const auto& [id, state] : controls) {
    EXPECT_EQ(registries.transfer_controls.at(recovered_label(id16(id))), state) << int(id);
    EXPECT_EQ(registries.session_task_ids.at(id16(id)), recovered_label(id16(id)));
  }
  std::vector<std::uint8_t> pending;
  for (const auto& [key, value] : registries.pending_recovered_sends) pending.push_back(key[0]);
  // Sends that wait, are paused or have failed stay pending. Finished sends and receives of
  // whatever disposition do not. The keys are not sorted first, so the check relies on the
  // registry going through them in order.
  EXPECT_EQ(pending, (std::vector<std::uint8_t>{1, 2, 5}));

  const auto lines = state::dashboard_snapshot().diagnostic_lines;
  std::vector<std::string> recovery;
  for (const auto& line : lines) {
    // Cuts off whatever stands before the marker, so the comparison does not depend on a line's
    // prefix.
    const auto at = line.find("RECOVERY ");
    if (at != std::string::npos) recovery.push_back(line.substr(at));
  }
  // One line for each entry with a code, in the order of the list. The waiting receive 6 has a
  // line too, because its code matters and not its disposition.
  EXPECT_EQ(recovery, (std::vector<std::string>{
                          "RECOVERY task=" + recovered_label(id16(5)) + " disposition=Failed code=recovery.previously_failed",
                          "RECOVERY task=" + recovered_label(id16(6)) +
                              " disposition=WaitingForPeer code=recovery.unjournaled_tail",
                          "RECOVERY task=" + recovered_label(id16(7)) + " disposition=Failed code=x.y"}));
}

// Stands in for the sending side: records each resume it is asked for and
// holds it until released, then answers the outcome chosen per session.
struct ResumeProbe {
  // Guards `started` and `failures`, which the resume tasks use on the runtime's threads while the
  // test reads and fills them on its own.
  std::mutex mutex;
  std::vector<std::uint8_t> started;
  std::map<std::uint8_t, std::string> failures;  // by the session id's first byte; absent: success
  async::WakeSignal started_signal;
  async::WakeSignal release;
  async::Timers timers = async::TimerSource::system();

  // Takes the lock itself, so it must not be called with `mutex` already held.
  std::size_t started_count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
};

// The arguments are taken by value because the coroutine outlives the call that made it. The
// ticket is drawn by the caller, before the body runs, so a release raised in between is not
// missed.
asio::awaitable<Result<void, StageError>> held_resume(std::shared_ptr<ResumeProbe> probe,
                                                      async::WakeSignal::Ticket release, StartupResume request) {
  {
    // The block ends the lock before the wait below. Held across it, the lock would keep the other
    // resumes and the test from getting on.
    std::lock_guard lock(probe->mutex);
    probe->started.push_back(request.session_id[0]);
  }
  probe->started_signal.notify_all();
  (void)co_await async::timeout(probe->timers, std::chrono::seconds(20), release.wait());
  // Reached after the release or after 20 seconds, so a test that fails early cannot hang here.
  // The outcome is looked up now, which lets a test choose it while the resume is held.
  std::lock_guard lock(probe->mutex);
  const auto it = probe->failures.find(request.session_id[0]);
  if (it == probe->failures.end()) co_return Result<void, StageError>{};
  // The chosen text becomes the error's code, which decides whether the send returns to the
  // pending list: "transfer.cancelled" does not bring it back, "connection.peer_unavailable" does.
  co_return fail(stage_error_with_code("payload_resume", it->second));
}

// Waits, at most `limit`, until `done` holds; checks again whenever the
// probe's signal is raised and otherwise every few milliseconds.
template <class Done>
bool wait_until(ResumeProbe& probe, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Many conditions, such as the pending count, change without raising the signal, so the loop
  // also polls. A signal raised between the check and the new ticket costs at most the 5 ms wait.
  while (!done()) {
    // The time is looked at after `done` has failed, so a condition that already holds succeeds
    // whatever the limit.
    if (std::chrono::steady_clock::now() > end) return false;
    (void)probe.started_signal.listen().wait_blocking(std::chrono::milliseconds(5));
  }
  return true;
}

class RecoveryResumePass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime comes first because the context is given its handle below, and the resume pass
    // needs that to start tasks.
    auto started = async::Runtime::start();
    ASSERT_TRUE(started);
    runtime = std::move(*started);
    state::EngineContextSetup setup;
    setup.env = env;
    context = std::make_shared<state::EngineContext>(std::move(setup));
    context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime->handle()));
    // Set after the context was built, which works because the context was given the same
    // environment by pointer. Tests replace services in the same way. Peer 3 has no target, so its
    // send cannot be started yet.
    services().find_device_target = [](state::EngineContext&, const Bytes32& id) -> std::optional<std::string> {
      if (id == id32(3)) return std::nullopt;  // not reachable yet
      return "target-" + std::to_string(id[0]);
    };
  }
  void TearDown() override {
    // Must come before the shutdown: resumes still held are let go at once and need not sit out
    // their 20 seconds.
    probe->release.notify_all();
    runtime->shutdown();
  }

  // Until this is called the services have no resume of the test's own, a state that the first
  // test of the pass uses on purpose.
  void install_resume() {
    services().session_client_tls_settings =
        [](state::EngineContext&) -> Result<transport::TransportConnector, StageError> {
      // An empty connector will do, because the held resume opens no connection.
      return transport::TransportConnector{};
    };
    services().resume_outgoing_transfer = [probe = probe](StartupResume request) {
      // The ticket is drawn as soon as the pass asks for the resume, so releasing after `started`
      // has been counted reaches every resume counted.
      return held_resume(probe, probe->release.listen(), std::move(request));
    };
  }

  std::size_t pending() { return context->pending_recovered_sends.get().size(); }

  EngineServices& services() { return *env->services; }

  std::unique_ptr<async::Runtime> runtime;
  std::shared_ptr<state::EngineEnv> env = testing::services_env();
  std::shared_ptr<state::EngineContext> context;
  std::shared_ptr<ResumeProbe> probe = std::make_shared<ResumeProbe>();
};

TEST_F(RecoveryResumePass, WithoutAResumeEveryRecoveredSendStaysRecorded) {
  register_recovered_transfers(*context, {recovered(1, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(2, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(4, TransferDirection::send, RecoveryDisposition::WaitingForPeer)});
  // Run twice to show that a pass which cannot start anything neither drops nor duplicates
  // entries.
  resume_pending_recovered_sends(context);
  resume_pending_recovered_sends(context);
  EXPECT_EQ(pending(), 3u);
}

TEST_F(RecoveryResumePass, StartsEachRunnableSendAsATaskWithoutWaiting) {
  // Sends 1, 2 and 4 can start. Send 5 is paused, 3 has no reachable peer and 6 failed and is
  // dormant, so each of these must be passed over for a different reason.
  register_recovered_transfers(*context, {recovered(1, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(2, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(4, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(5, TransferDirection::send, RecoveryDisposition::Paused),
                                          recovered(3, TransferDirection::send, RecoveryDisposition::WaitingForPeer),
                                          recovered(6, TransferDirection::send, RecoveryDisposition::Failed, "c.d")});
  install_resume();
  {
    std::lock_guard lock(probe->mutex);
    probe->failures[2] = "transfer.cancelled";
    probe->failures[4] = "connection.peer_unavailable";
  }
  // Returns while all three resumes are still held.
  resume_pending_recovered_sends(context);
  // Three starts with nothing released show that the resumes run side by side. One after the
  // other, the count would stay at 1.
  ASSERT_TRUE(wait_until(*probe, [&] { return probe->started_count() == 3; }));
  {
    std::lock_guard lock(probe->mutex);
    std::vector<std::uint8_t> started = probe->started;
    // The tasks may start in any order, so the ids are sorted before they are compared.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::uint8_t>{1, 2, 4}));
  }
  // Left: the paused one, the unreachable one and the dormant failed one.
  EXPECT_EQ(pending(), 3u);

  probe->release.notify_all();
  // A failed resume comes back as Dormant; a success or a cancellation does not.
  ASSERT_TRUE(wait_until(*probe, [&] {
    return context->transfer_controls.with([](const auto& controls) {
      const auto it = controls.find(recovered_label(id16(4)));
      return it != controls.end() && it->second == state::TransferControlState::dormant;
    });
  }));
  // Waited for separately, since the control state and the pending entry need not change at the
  // same moment. The three left over plus the failed 4 make 4.
  ASSERT_TRUE(wait_until(*probe, [&] { return pending() == 4u; }));
  const auto left = context->pending_recovered_sends.get();
  EXPECT_TRUE(left.contains(id16(4)));
  EXPECT_FALSE(left.contains(id16(1)));
  EXPECT_FALSE(left.contains(id16(2)));

  // A command sets the paused one running and the unknown peer appears; the
  // dormant ones stay.
  context->transfer_controls.with([](auto& c) { c[recovered_label(id16(5))] = state::TransferControlState::running; });
  // Now each id has a target, so what still keeps a send back is its control state.
  services().find_device_target = [](state::EngineContext&, const Bytes32& id) -> std::optional<std::string> {
    return "t" + std::to_string(id[0]);
  };
  resume_pending_recovered_sends(context);
  // The three from before plus 5 and 3. These two stay held until TearDown raises the release.
  ASSERT_TRUE(wait_until(*probe, [&] { return probe->started_count() == 5; }));
  EXPECT_EQ(pending(), 2u);  // 4 and 6, both Dormant
}

// Records what start-up recovery does with the detail tracker of a resume.
struct RecoveredDetails final : TransferDetailsSession {
  // Shared by the test and the trackers, so the records outlast the trackers. The pointers in
  // `made` and `handed` serve for comparison only and must not be followed, since a tracker may be
  // gone by then.
  struct Seen {
    std::mutex mutex;
    std::map<std::string, std::vector<DetailSourceFile>> files;
    std::map<std::string, const TransferDetailsSession*> made;
    std::map<std::uint8_t, const TransferDetailsSession*> handed;  // by the session id's first byte
    std::vector<std::string> finals;
  };
  struct NoWatchers final : transport::DetailWatcherCount {
    std::size_t total_detail_watchers() const override { return 0; }
  };
  RecoveredDetails(std::shared_ptr<Seen> seen, std::string id) : seen(std::move(seen)), id(std::move(id)) {}
  void add_detail_file_progress(const transport::FileId&, std::uint64_t, Time) override {}
  void apply_detail_progress_event(const transport::SendProgressEvent&, Time) override {}
  std::optional<Time> last_detail_publication() const override { return std::nullopt; }
  void update_transfer_details_progress(Time) override {}
  void set_peer(std::string_view, const Bytes32&, const identity::SocketAddress&, Time) override {}
  void skip_files(const std::vector<transport::FileId>&, Time) override {}
  state::CompletionHook final_publication(Time) override {
    std::lock_guard lock(seen->mutex);
    seen->finals.push_back(id);
    // No hook is returned; that the call was made, and for which id, is all the test needs.
    return nullptr;
  }
  void complete_file(const transport::FileId&, bool, Time) override {}
  void rename_file(const transport::FileId&, std::string_view) override {}
  void restore_progress(const std::vector<DetailRestoreFile>&) override {}
  const transport::DetailWatcherCount& detail_watchers() const override { return none; }

  std::shared_ptr<Seen> seen;
  std::string id;
  // A member, because detail_watchers returns a reference that must stay valid as long as the
  // tracker does.
  NoWatchers none;
};

TEST_F(RecoveryResumePass, EachResumedSendKeepsAnUnmeasuredTrackerAndPublishesOnlyASuccess) {
  // File ids are 10 and 20 above the transfer's number, so transfer 1 has files 11 and 21 and no
  // id is shared between the two sends.
  auto with_files = [](std::uint8_t id) {
    state::RecoveredTransfer r = recovered(id, TransferDirection::send, RecoveryDisposition::WaitingForPeer);
    r.files = {file_record(10 + id, "dir/a.bin", 5), file_record(20 + id, "b.bin", 7)};
    for (auto& file : r.files) file.source_locator = storage::Bytes{'/', 'x'};
    return r;
  };
  register_recovered_transfers(*context, {with_files(1), with_files(2)});
  auto seen = std::make_shared<RecoveredDetails::Seen>();
  services().make_transfer_details = [seen](const state::EngineContext&, std::string id,
                                                   std::vector<DetailSourceFile> files, bool unmeasured) -> std::unique_ptr<TransferDetailsSession> {
    // A resumed send must ask for its tracker with this flag set.
    EXPECT_TRUE(unmeasured);
    auto made = std::make_unique<RecoveredDetails>(seen, id);
    std::lock_guard lock(seen->mutex);
    seen->files[id] = std::move(files);
    // The address is noted before ownership passes to the caller, so it can be matched with the
    // one the resume receives.
    seen->made[id] = made.get();
    return made;
  };
  install_resume();
  // Replaces the resume just installed but keeps its connector setting, so the order of these two
  // steps matters.
  services().resume_outgoing_transfer = [probe = probe, seen](StartupResume request) {
    {
      std::lock_guard lock(seen->mutex);
      // Noted before the request is moved into the coroutine.
      seen->handed[request.session_id[0]] = request.details;
    }
    return held_resume(probe, probe->release.listen(), std::move(request));
  };
  {
    std::lock_guard lock(probe->mutex);
    probe->failures[2] = "connection.peer_unavailable";
  }
  resume_pending_recovered_sends(context);
  ASSERT_TRUE(wait_until(*probe, [&] { return probe->started_count() == 2; }));
  probe->release.notify_all();
  // Both sends left the list when they started, so a count of 1 means that the failed one has
  // returned.
  ASSERT_TRUE(wait_until(*probe, [&] { return pending() == 1u; }));  // the failed one is back
  // The publication may come later than the pending entry, so it has its own wait.
  ASSERT_TRUE(wait_until(*probe, [&] {
    std::lock_guard lock(seen->mutex);
    return !seen->finals.empty();
  }));

  // Taken after the last wait, because the condition above locks the same mutex and would block if
  // the test already held it.
  std::lock_guard lock(seen->mutex);
  const std::string first = recovered_label(id16(1));
  const std::string second = recovered_label(id16(2));
  ASSERT_EQ(seen->files.size(), 2u);
  ASSERT_EQ(seen->files[first].size(), 2u);
  EXPECT_EQ(seen->files[first][0].relative_path, "dir/a.bin");
  EXPECT_EQ(seen->files[first][0].size, 5u);
  EXPECT_EQ(seen->files[first][0].file_id, id16(11));
  EXPECT_EQ(seen->files[first][1].file_id, id16(21));
  // The tracker starts with nothing done: what the receiver already has is not known when it is
  // made from the stored files.
  for (const auto& file : seen->files[first]) {
    EXPECT_FALSE(file.is_directory);
    EXPECT_FALSE(file.finished);
    EXPECT_EQ(file.done, 0u);
  }
  // Each resume is handed its own tracker; only the success publishes.
  EXPECT_EQ(seen->handed[1], seen->made[first]);
  EXPECT_EQ(seen->handed[2], seen->made[second]);
  // Looking up a missing key gives null on both sides, and two nulls would pass as equal. This
  // rules that out for the first send.
  EXPECT_NE(seen->handed[1], nullptr);
  EXPECT_EQ(seen->finals, (std::vector<std::string>{first}));
}

TEST(ResumeGaps, MissingRangesTable) {
  // Only the id and the size are set, the two values that are matched against the receiver's map.
  auto source = [](std::uint8_t id, std::uint64_t size) {
    ResumeSource s;
    s.file_id = id16(id);
    s.size = size;
    return s;
  };
  ReceiverResumeMap map;
  // Each entry holds the file's size and the ranges already received. A range's end is exclusive,
  // so {0, 4194304} leaves byte 4194304 missing.
  map[id16(1)] = {10000000, {{0, 4194304}, {8388608, 10000000}}};
  map[id16(2)] = {6000000, {{0, 4194304}}};
  map[id16(3)] = {500, {}};
  // An empty file has no bytes to miss, so it must give no range at all and not an empty one.
  map[id16(4)] = {0, {}};
  // A range in the middle leaves a gap on both sides: 0 to 10 and 20 to 100.
  map[id16(5)] = {100, {{10, 20}}};
  auto gaps = missing_ranges_from_resume_map({source(1, 10000000), source(2, 6000000), source(3, 500), source(4, 0),
                                              source(5, 100)},
                                             map);
  ASSERT_TRUE(gaps);
  // The results follow the order of the sources. Here the gap lies between the two received
  // ranges, while the next file's gap reaches to its end.
  EXPECT_EQ((*gaps)[0].missing, (std::vector<ByteSpan>{{4194304, 8388608}}));
  EXPECT_EQ((*gaps)[1].missing, (std::vector<ByteSpan>{{4194304, 6000000}}));
  EXPECT_EQ((*gaps)[2].missing, (std::vector<ByteSpan>{{0, 500}}));
  EXPECT_TRUE((*gaps)[3].missing.empty());
  EXPECT_EQ((*gaps)[4].missing, (std::vector<ByteSpan>{{0, 10}, {20, 100}}));

  // File 9 is not in the map, and this fails the whole call although file 1 could be answered.
  auto unknown = missing_ranges_from_resume_map({source(1, 10000000), source(9, 1)}, map);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "resume.file_mismatch");
  // One byte more than the 6000000 in the map is enough to refuse: ranges for a file of another
  // size cannot be applied to this one.
  EXPECT_EQ(missing_ranges_from_resume_map({source(2, 6000001)}, map).error().code(), "resume.file_mismatch");
  // An empty map is treated as a mismatch, not as a receiver that has nothing yet. That case is an
  // entry without ranges, as for file 3.
  EXPECT_EQ(missing_ranges_from_resume_map({source(2, 1)}, {}).error().code(), "resume.file_mismatch");
}

}  // namespace
}  // namespace tarnuvo::runtime
