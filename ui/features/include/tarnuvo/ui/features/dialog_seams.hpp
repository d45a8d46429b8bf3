#pragma once
// What the shell's dialogs ask of the shell controller, one narrow seam per
// dialog, held by one `ShellDialogSeams` object that the shell fills from
// its controller and hands to every dialog it opens (tests fill it with
// fakes). Answers come through callbacks on the UI thread, at once or
// later; a dialog that is gone by then drops them.
#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {

// The latest snapshot; the holder calls `ShellDialogSeams::snapshotChanged`
// after each replacement.
struct SnapshotSeam {
  std::function<SnapshotPtr()> latest;  // nullptr before the first snapshot
};

// The controller's current message code (none when it holds none).
using MessageCodeRead = std::function<std::optional<std::string>()>;

struct DeviceConnectionSeam {
  // The details, or none (the controller has then set its message code).
  std::function<void(std::function<void(std::optional<FallbackConnectionDetails>)> done)> fallbackConnectionDetails;
  // Runs the add-connection command with the text as typed (the controller
  // trims it); answers whether it succeeded, the failure in `messageCode`.
  std::function<void(std::string input, std::function<void(bool succeeded)> done)> addFallbackConnection;
  MessageCodeRead messageCode;
  std::function<void()> clearMessage;
};

struct DeviceNameSeam {
  // Runs the rename command with the name as typed; answers whether it
  // succeeded, the failure in `messageCode` (none when another command ran).
  std::function<void(std::string name, std::function<void(bool succeeded)> done)> updateLocalDeviceName;
  MessageCodeRead messageCode;
};

class ShellDialogSeams : public QObject {
  Q_OBJECT

 public:
  explicit ShellDialogSeams(QObject* parent = nullptr) : QObject(parent) {}

  SnapshotSeam snapshot;
  DeviceConnectionSeam deviceConnection;
  DeviceNameSeam deviceName;

  SnapshotPtr latestSnapshot() const { return snapshot.latest ? snapshot.latest() : nullptr; }

 signals:
  // The held snapshot was replaced.
  void snapshotChanged();
};

}  // namespace tarnuvo::ui
