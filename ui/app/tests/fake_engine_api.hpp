/*
 * Stands in for the engine by copying a scripted answer at the moment of each call and posting the
 * callback to the UI thread, so a test sees nothing until it runs the event loop with spinUntil or
 * settle. Dashboard commands share one path, which records the call and then either posts the
 * scripted answer or queues the callback until answerHeld. Stream watches hand their producer end
 * to the test, which feeds it by hand. On the other side of the controller, EventLog listens to
 * its broadcasts and gives back what arrived, in order, after settling. Scripts have to be set
 * before the call they are meant for.
 */
#pragma once
// A scripted `EngineApi` for the shell controller's tests: start-up answers
// set beforehand, commands recorded and answered with the script's result
// (later, on the UI thread) or held until the test answers them, and the
// dashboard stream fed by the test.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/app/app_shell_controller.hpp"
#include "tarnuvo/ui/engine/engine_api.hpp"

namespace tarnuvo::ui::testing {

// Runs the event loop until the condition holds or the time is up. The condition is asked at least
// twice, the last time for the result, so it must have no side effects; one that came true in the
// final batch of events still counts.
template <class F>
bool spinUntil(F done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

// Runs every queued call (the events, the answers, the records).
inline void settle() {
  // Several turns, because a queued call may queue another. It does not wait for time to pass: for
  // a timer or another thread use spinUntil.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

using CommandAnswer = Result<DashboardCommandResult, EngineCallError>;

// Moves the snapshot into a shared const object, the form in which the engine API hands snapshots
// out, so that receivers can share it but not alter it.
inline SnapshotPtr share(DashboardSnapshot snapshot) {
  return std::make_shared<const DashboardSnapshot>(std::move(snapshot));
}

// Without any script, start-up succeeds with version 1.2.3 and an empty snapshot, while dashboard
// commands stay unanswered. Answers are read when a call comes in, so changing a field affects
// later calls and not an answer already posted.
class FakeEngineApi final : public EngineApi {
 public:
  // Start-up.
  Result<Done, EngineCallError> initializeAnswer = Done{};
  Result<std::string, EngineCallError> versionAnswer = std::string("1.2.3");
  Result<SnapshotPtr, EngineCallError> firstSnapshot = share(DashboardSnapshot{});
  int initializeCalls = 0;

  // Commands: each call is named in `calls` ("startSend peer-1 4 items kind 1").
  std::vector<std::string> calls;
  // The answer of the next commands; none: the command is held in `held`.
  std::optional<CommandAnswer> commandAnswer;
  // Unanswered callbacks, oldest first. Setting `commandAnswer` afterwards does not release them;
  // only answerHeld does.
  std::deque<ApiDone<DashboardCommandResult>> held;
  // One entry for each startSend, in the order of the calls, since the recorded name leaves the
  // items out.
  std::vector<std::vector<SelectedFileMetadata>> sentItems;

  Result<FallbackConnectionDetails, EngineCallError> detailsAnswer = FallbackConnectionDetails{};
  Result<std::int64_t, EngineCallError> cacheAnswer = std::int64_t{0};
  Result<Done, EngineCallError> noticeAnswer = Done{};
  // The files of transfers by id: a text transfer's (else "/texts/<id>")
  // and the item to reveal or open (else an engine error).
  std::map<std::string, std::string> textPaths;
  std::map<std::string, std::string> revealPaths;
  // The path `transferRevealPath` answers for an id not in `revealPaths`;
  // none: it fails.
  std::optional<std::string> revealPathAnswer;
  // Entry i is the producer end of the i-th watchTransferDetails call, so a test can feed several
  // open detail views separately.
  std::vector<EngineStream<TransferDetailPtr>::Controller> detailStreams;
  int detailCancels = 0;

  // The dashboard stream of the last `watchDashboard`.
  EngineStream<SnapshotPtr>::Controller dashboard;
  int watches = 0;

  // Reaches only the stream of the latest watchDashboard, so the controller must have begun
  // watching first.
  void push(DashboardSnapshot snapshot) { dashboard.add(share(std::move(snapshot))); }
  // Answers the oldest held command; one must be held, since front() of an empty deque is
  // undefined. The callback leaves the queue before it runs, so it may issue a new command that is
  // held in turn. It runs at once, inside this call, unlike a scripted answer.
  void answerHeld(CommandAnswer answer) {
    auto done = std::move(held.front());
    held.pop_front();
    done(std::move(answer));
  }

  void initialize(ApiDone<Done> done) override {
    ++initializeCalls;
    later([done, answer = initializeAnswer] { done(answer); });
  }
  void engineVersion(ApiDone<std::string> done) override {
    later([done, answer = versionAnswer] { done(answer); });
  }
  void dashboardSnapshot(ApiDone<SnapshotPtr> done) override {
    later([done, answer = firstSnapshot] { done(answer); });
  }
  EngineStream<SnapshotPtr> watchDashboard() override {
    ++watches;
    EngineStream<SnapshotPtr> stream;
    // A new watch replaces the producer end, and later pushes go to the new stream alone.
    dashboard = stream.controller();
    return stream;
  }
  void refreshDashboard(ApiDone<DashboardCommandResult> done) override { command("refresh", std::move(done)); }
  void startSend(std::string peerId, std::vector<SelectedFileMetadata> items, std::uint8_t contentKind,
                 ApiDone<DashboardCommandResult> done) override {
    // The entry for peer-1 with content kind 1 reads "startSend peer-1 kind 1".
    command("startSend " + peerId + " kind " + std::to_string(contentKind), std::move(done));
    sentItems.push_back(std::move(items));
  }
  // Parameters without a name here and in the commands below are not recorded. The action appears
  // as its number, so value 0 for offer o1 gives "decideIncoming 0 o1".
  void decideIncoming(IncomingAction action, ConflictPolicy, std::string offerId,
                      ApiDone<DashboardCommandResult> done) override {
    command("decideIncoming " + std::to_string(static_cast<int>(action)) + " " + offerId, std::move(done));
  }
  void decideConflict(ConflictDecision, std::string conflictId, ApiDone<DashboardCommandResult> done) override {
    command("decideConflict " + conflictId, std::move(done));
  }
  void controlTransfer(TransferControlAction, std::string transferId, ApiDone<DashboardCommandResult> done) override {
    command("controlTransfer " + transferId, std::move(done));
  }
  void retryTransfer(std::string transferId, ApiDone<DashboardCommandResult> done) override {
    command("retryTransfer " + transferId, std::move(done));
  }
  void retryTransferWithLinkPolicy(bool, std::string transferId, ApiDone<DashboardCommandResult> done) override {
    command("retryTransferWithLinkPolicy " + transferId, std::move(done));
  }
  void deleteTransferRecord(std::string transferId, ApiDone<DashboardCommandResult> done) override {
    command("deleteTransferRecord " + transferId, std::move(done));
  }
  void clearTransferRecords(TransferDirection, ApiDone<DashboardCommandResult> done) override {
    command("clearTransferRecords", std::move(done));
  }
  void setAutoReceiveRule(std::string deviceId, bool, ApiDone<DashboardCommandResult> done) override {
    command("setAutoReceiveRule " + deviceId, std::move(done));
  }
  void unblockDevice(std::string deviceId, ApiDone<DashboardCommandResult> done) override {
    command("unblockDevice " + deviceId, std::move(done));
  }
  void updateLocalDeviceDisplayName(std::string name, ApiDone<DashboardCommandResult> done) override {
    command("updateLocalDeviceDisplayName " + name, std::move(done));
  }
  void addFallbackConnection(std::string connectionText, ApiDone<DashboardCommandResult> done) override {
    command("addFallbackConnection " + connectionText, std::move(done));
  }
  // Has an answer of its own and does not go through `command`, so it is answered even while
  // dashboard commands are being held.
  void fallbackConnectionDetails(ApiDone<FallbackConnectionDetails> done) override {
    calls.push_back("fallbackConnectionDetails");
    later([done, answer = detailsAnswer] { done(answer); });
  }
  void clearPrivateCache(ApiDone<std::int64_t> done) override {
    calls.push_back("clearPrivateCache");
    later([done, answer = cacheAnswer] { done(answer); });
  }
  // Not recorded in `calls`, and it always succeeds: id t1 without an entry gives "/texts/t1".
  void textTransferPath(std::string transferId, ApiDone<std::string> done) override {
    const auto found = textPaths.find(transferId);
    std::string path = found != textPaths.end() ? found->second : "/texts/" + transferId;
    later([done, path] { done(path); });
  }
  // Tries the path set for this id, then the common `revealPathAnswer`, and fails only when
  // neither is there. A test can thus let one transfer succeed and all others fail.
  void transferRevealPath(std::string transferId, ApiDone<std::string> done) override {
    const auto found = revealPaths.find(transferId);
    if (found != revealPaths.end()) {
      later([done, path = found->second] { done(path); });
      return;
    }
    if (revealPathAnswer) {
      later([done, path = *revealPathAnswer] { done(path); });
      return;
    }
    later([done, transferId] { done(fail(EngineCallError::engineText("no path for " + transferId))); });
  }
  // Each watch's producer end, in order; `detailCancels` counts the
  // listeners that cancelled before the end.
  EngineStream<TransferDetailPtr> watchTransferDetails(std::string transferId) override {
    calls.push_back("watchTransferDetails " + transferId);
    EngineStream<TransferDetailPtr> stream;
    const auto producer = stream.controller();
    // The handler keeps `this`, so the fake has to outlive the streams it handed out.
    producer.onCancel([this] { ++detailCancels; });
    detailStreams.push_back(producer);
    return stream;
  }
  void notifyNetworkChanged(ApiDone<Done> done) override {
    calls.push_back("notifyNetworkChanged");
    later([done, answer = noticeAnswer] { done(answer); });
  }
  void notifyDiscoveryStatus(DiscoveryStatus status, ApiDone<Done> done) override {
    // Indexed by the number of the status, so the names must stand in the order of the
    // enumerators, and a new enumerator needs a name here or the lookup runs past the end.
    static constexpr const char* kNames[] = {"loading", "ready", "denied", "wirelessDataDenied"};
    calls.push_back(std::string("notifyDiscoveryStatus ") + kNames[static_cast<int>(status)]);
    later([done, answer = noticeAnswer] { done(answer); });
  }

 private:
  static void later(std::function<void()> task) { postToUiThread(std::move(task)); }
  // Records first, so a held command shows up in `calls` too. The scripted answer is copied and
  // not used up: it serves every further command until the test changes or resets it.
  void command(std::string name, ApiDone<DashboardCommandResult> done) {
    calls.push_back(std::move(name));
    if (!commandAnswer) {
      held.push_back(std::move(done));
      return;
    }
    later([done = std::move(done), answer = *commandAnswer] { done(answer); });
  }
};

// Collects what the controller's five streams deliver, in one list in the
// order of delivery ("offer o1", "completed t1", ...).
struct EventLog {
  std::vector<std::string> seen;
  std::vector<IncomingNotificationEvent> incoming;
  std::vector<TransferTask> tasks;
  Broadcast<IncomingNotificationEvent>::Subscription a;
  Broadcast<TransferTask>::Subscription b, c, d, e;

  // The listeners capture `this`, so the log must stay at its address while it is subscribed.
  explicit EventLog(AppShellController& controller) {
    a = controller.incomingNotifications().listen([this](const IncomingNotificationEvent& event) {
      // Indexed by the event's kind, so the order must match the enumerators.
      static const char* kinds[] = {"offer", "autoReceive", "cancel"};
      seen.push_back(std::string(kinds[static_cast<int>(event.kind)]) + " " + event.id);
      incoming.push_back(event);
    });
    b = controller.failedTransfers().listen([this](const TransferTask& task) { add("failed", task); });
    c = controller.completedTransfers().listen([this](const TransferTask& task) { add("completed", task); });
    d = controller.clipboardCompletions().listen([this](const TransferTask& task) { add("clipboard", task); });
    e = controller.skippedCompletions().listen([this](const TransferTask& task) { add("skipped", task); });
  }
  void add(const char* what, const TransferTask& task) {
    seen.push_back(std::string(what) + " " + task.id);
    tasks.push_back(task);
  }
  // Delivers what is still queued, then returns the entries since the last take and leaves `seen`
  // empty. `incoming` and `tasks` are not emptied and keep growing.
  std::vector<std::string> take() {
    settle();
    return std::exchange(seen, {});
  }
};

}  // namespace tarnuvo::ui::testing
