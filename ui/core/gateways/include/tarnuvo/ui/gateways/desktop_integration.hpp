#pragma once
// The UI side of the `tarnuvo/desktop` channel: calls to the main program's
// window, shell and notification services, its events, and the turning of
// dropped or handed-over paths into send items.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"
#include "tarnuvo/ui/gateways/broadcast.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"

namespace tarnuvo::ui {

enum class DesktopEventType {
  filesDropped,
  openPathsReady,
  networkChanged,
  resumed,
  firewallAllowed,
  firewallStatusChanged,
};

struct DesktopEvent {
  DesktopEventType type = DesktopEventType::resumed;
  std::vector<std::string> paths;  // filesDropped only
  std::optional<bool> restricted;  // firewallStatusChanged only
  bool operator==(const DesktopEvent&) const = default;
};

// The event a host "event" call's arguments describe, or nothing for a
// malformed or unknown one.
std::optional<DesktopEvent> parseDesktopEvent(const Value& arguments);

// Completion of a call whose answer is not used; an error only for a local
// failure (the call could not be encoded or the reply not decoded).
using DesktopDone = std::function<void(Result<void, ChannelError>)>;
using OpenPathsDone = std::function<void(Result<std::vector<std::string>, ChannelError>)>;

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;
  virtual void setWindowTitle(std::string title, DesktopDone done) = 0;
  virtual void configure(std::string receiveFolder, std::int64_t listenerPort, DesktopDone done) = 0;
  virtual void openReceiveDirectory(std::string path, DesktopDone done) = 0;
  virtual void revealPath(std::string path, DesktopDone done) = 0;
  virtual void openNetworkHelp(DesktopDone done) = 0;
  // The paths the main program queued (from the command line and later
  // instances), in order; empty when the host has none or cannot answer.
  virtual void consumeOpenPaths(OpenPathsDone done) = 0;
  virtual Broadcast<DesktopEvent>& events() = 0;
};

class NativeDesktopIntegration final : public DesktopIntegration {
 public:
  // The process's gateway on the process's messenger, created on first use.
  static NativeDesktopIntegration& instance();

  // A gateway on its own messenger (tests, and hosts that bring their own).
  explicit NativeDesktopIntegration(BinaryMessenger& messenger);
  ~NativeDesktopIntegration() override;
  NativeDesktopIntegration(const NativeDesktopIntegration&) = delete;
  NativeDesktopIntegration& operator=(const NativeDesktopIntegration&) = delete;

  void setWindowTitle(std::string title, DesktopDone done) override;
  void configure(std::string receiveFolder, std::int64_t listenerPort, DesktopDone done) override;
  void openReceiveDirectory(std::string path, DesktopDone done) override;
  void revealPath(std::string path, DesktopDone done) override;
  void openNetworkHelp(DesktopDone done) override;
  void consumeOpenPaths(OpenPathsDone done) override;
  Broadcast<DesktopEvent>& events() override { return events_; }

  // The channel itself, for the methods other parts of the UI call directly
  // ("applicationVersion", "applyUpdate", "configure" with a folder only).
  const MethodChannel& channel() const { return channel_; }

 private:
  void _invoke(std::string method, Value arguments, DesktopDone done);
  void _handleMethodCall(MethodCall call, MethodResponder responder);

  MethodChannel channel_;
  Broadcast<DesktopEvent> events_;
};

// Turns dropped or handed-over paths into send items, in order, each path
// made absolute against the current folder and taken once. Fails with
// "selection_limit" for no path or more than 1000, with "unsupported_file"
// when an entry is not a regular file or folder (symbolic links are not
// followed) or names no item, and with an I/O error when a file's length
// cannot be read.
inline constexpr std::size_t kMaxDropPaths = 1000;
Result<std::vector<SelectedFileMetadata>, ChannelError> loadDesktopDropMetadata(
    const std::vector<std::string>& paths);

}  // namespace tarnuvo::ui
