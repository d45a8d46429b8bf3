/*
 * Runs the shell controller against an engine and a file gateway whose answers a test sets
 * beforehand. Snapshots from the builders reach the controller through Shell in three ways: as the
 * engine's first one, as the result of a command, or as a streamed push. Each of these steps runs
 * the event loop before it returns, so a test can look at the controller, the event log and the
 * change count straight after the call. start() is the step that initializes the controller.
 */
#pragma once
// The shell controller over the fake engine and a scripted file-selection
// gateway, with builders for snapshots.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_engine_api.hpp"
#include "tarnuvo/ui/app/app_shell_controller.hpp"

namespace tarnuvo::ui::testing {

class FakeFiles final : public FileSelectionGateway {
 public:
  Result<std::vector<SelectedFileMetadata>, ChannelError> filesAnswer = std::vector<SelectedFileMetadata>{};
  // The default is a success that holds no list at all, which is not the same as a success with an
  // empty list.
  Result<std::optional<std::vector<SelectedFileMetadata>>, ChannelError> folderAnswer =
      std::optional<std::vector<SelectedFileMetadata>>{};
  std::vector<SelectedFileMetadata> media;
  int prepares = 0;

  void selectFiles(SelectionDone done) override {
    // The answer is copied at the time of the call, so changing filesAnswer afterwards does not
    // affect a selection already under way.
    postToUiThread([done, answer = filesAnswer] { done(answer); });
  }
  void selectDirectory(FolderSelectionDone done) override {
    postToUiThread([done, answer = folderAnswer] { done(answer); });
  }
  std::vector<SelectedFileMetadata> selectMedia() override { return media; }
  // Hands the items back untouched; the count is how a test sees that the controller asked for
  // preparation.
  std::vector<SelectedFileMetadata> prepareForSend(std::vector<SelectedFileMetadata> items) override {
    ++prepares;
    return items;
  }
};

inline TransferTask task(std::string id, TransferDirection direction, TransferTaskStatus status) {
  TransferTask made;
  made.id = std::move(id);
  made.direction = direction;
  made.status = status;
  // Built from made.id because the parameter has been moved from by now: id "a" gives "Peer of a"
  // and "peer-a".
  made.peerName = "Peer of " + made.id;
  made.peerId = "peer-" + made.id;
  made.itemCount = 2;
  return made;
}
inline TransferTask sendTask(std::string id, TransferTaskStatus status) {
  return task(std::move(id), TransferDirection::send, status);
}
inline TransferTask receiveTask(std::string id, TransferTaskStatus status) {
  return task(std::move(id), TransferDirection::receive, status);
}

inline IncomingOffer offer(std::string id) {
  IncomingOffer made;
  made.id = std::move(id);
  made.peerName = "Peer of " + made.id;
  made.peerId = "peer-" + made.id;
  made.itemCount = 3;
  return made;
}

inline DashboardSnapshot snapshot(std::int64_t revision, std::vector<TransferTask> transfers = {},
                                  std::vector<IncomingOffer> offers = {}, std::vector<IncomingOffer> missed = {}) {
  DashboardSnapshot made;
  made.revision = revision;
  made.transfers = std::move(transfers);
  made.incomingOffers = std::move(offers);
  made.missedOffers = std::move(missed);
  return made;
}

// The order of the members matters: the controller takes references to engine and files, so they
// are built before it and destroyed after it, and the log needs a finished controller. The lambdas
// hold this, so a Shell must stay where it was built.
struct Shell {
  FakeEngineApi engine;
  FakeFiles files;
  std::int64_t systemCacheFreed = 0;
  AppShellController controller;
  EventLog log{controller};
  int changes = 0;
  QMetaObject::Connection counting;

  // The cache service calls back at once and reads systemCacheFreed at that moment, so a test may
  // set the number after construction.
  explicit Shell(ActionRecorder recorder = {})
      : controller(engine, files,
                   AppShellController::Services{
                       std::move(recorder),
                       [this](std::function<void(std::int64_t)> done) { done(systemCacheFreed); }, nullptr}) {
    counting = QObject::connect(&controller, &AppShellController::changed, [this] { ++changes; });
  }

  // Starts with `first` as the engine's first snapshot; true when the
  // attempt ended.
  bool start(DashboardSnapshot first = snapshot(1)) {
    engine.firstSnapshot = share(std::move(first));
    bool done = false;
    controller.initialize([&] { done = true; });
    // Kept before settling: it tells whether the callback came, not whether the attempt succeeded.
    const bool ended = spinUntil([&] { return done; });
    settle();
    return ended;
  }

  // Runs `command` with the engine answering `answer`; the runner's answer.
  template <class Command>
  std::optional<bool> answered(CommandAnswer answer, Command command) {
    engine.commandAnswer = std::move(answer);
    std::optional<bool> result;
    command([&](bool ran) { result = ran; });
    spinUntil([&] { return result.has_value(); });
    settle();
    // Stays empty when the command did not call back, which a test can tell apart from false.
    return result;
  }

  // A command answered with `next` and no error.
  void commandSnapshot(DashboardSnapshot next) {
    engine.commandAnswer = DashboardCommandResult{share(std::move(next)), std::nullopt};
    controller.refresh();
    // refresh() gets no callback here, so the end of busy() marks the end of the command.
    spinUntil([&] { return !controller.busy(); });
    settle();
  }

  // Streams `next` and lets everything it causes run.
  void stream(DashboardSnapshot next) {
    engine.push(std::move(next));
    settle();
  }
};

}  // namespace tarnuvo::ui::testing
