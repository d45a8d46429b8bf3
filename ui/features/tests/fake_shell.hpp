#pragma once
// A stand-in for the shell controller behind the dialogs' seams: it holds
// a snapshot and a message code, and keeps every request for the test to
// answer when it likes (at once or later, or never).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/features/dialog_seams.hpp"
#include "tarnuvo/ui/testing/look_scope.hpp"  // the dialogs' screenshots

namespace tarnuvo::ui::testing {

struct FakeShell {
  ShellDialogSeams seams;
  SnapshotPtr snapshot;
  std::optional<std::string> messageCode;
  int messageClears = 0;
  std::vector<std::function<void(std::optional<FallbackConnectionDetails>)>> detailRequests;
  struct Command {
    std::string text;
    std::function<void(bool)> done;
  };
  std::vector<Command> adds;
  std::vector<Command> renames;

  FakeShell() {
    seams.snapshot.latest = [this] { return snapshot; };
    seams.deviceConnection.fallbackConnectionDetails = [this](auto done) { detailRequests.push_back(std::move(done)); };
    seams.deviceConnection.addFallbackConnection = [this](std::string text, std::function<void(bool)> done) {
      adds.push_back({std::move(text), std::move(done)});
    };
    seams.deviceConnection.messageCode = [this] { return messageCode; };
    seams.deviceConnection.clearMessage = [this] {
      messageCode.reset();
      ++messageClears;
    };
    seams.deviceName.updateLocalDeviceName = [this](std::string name, std::function<void(bool)> done) {
      renames.push_back({std::move(name), std::move(done)});
    };
    seams.deviceName.messageCode = [this] { return messageCode; };
  }

  // A new snapshot with these diagnostics lines and name, told to the dialogs.
  void publish(std::vector<std::string> diagnostics, std::string name = "Calm Brook") {
    auto next = std::make_shared<DashboardSnapshot>();
    next->revision = snapshot ? snapshot->revision + 1 : 1;
    next->localDeviceName = std::move(name);
    next->diagnostics = std::move(diagnostics);
    snapshot = std::move(next);
    emit seams.snapshotChanged();
  }
};

}  // namespace tarnuvo::ui::testing
