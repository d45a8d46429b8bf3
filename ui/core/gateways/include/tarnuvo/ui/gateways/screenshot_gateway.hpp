#pragma once
// The UI side of the `tarnuvo/screenshot` channel: starting a capture and
// reading its outcome, registering and removing the global shortcut, the
// permission settings, and the host's events.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/ui/channel/method_channel.hpp"
#include "tarnuvo/ui/gateways/broadcast.hpp"
#include "tarnuvo/ui/gateways/hotkey_binding.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"

namespace tarnuvo::ui {

enum class ScreenshotCaptureStatus {
  captured,
  saved,
  cancelled,
  permissionDenied,
  busy,
  unsupported,
  tooLarge,
  error,
};

struct ScreenshotCaptureResult {
  ScreenshotCaptureStatus status = ScreenshotCaptureStatus::error;
  std::optional<std::string> path;
  std::optional<std::string> displayName;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> code;
  bool operator==(const ScreenshotCaptureResult&) const = default;
};

enum class HotkeyRegistrationStatus { registered, conflict, invalid, unsupported, failed };

enum class ScreenshotEventType { permissionDenied };
struct ScreenshotEvent {
  ScreenshotEventType type = ScreenshotEventType::permissionDenied;
  bool operator==(const ScreenshotEvent&) const = default;
};

// A host code made safe and short: lower-cased (full Unicode), every UTF-16
// code unit outside a-z, 0-9, "_", "." and "-" turned into "_", at most 40
// units. The fallback when the value is missing, not a text, or empty.
std::string sanitizeCode(const Value* value, std::string_view fallback);

ScreenshotCaptureResult parseScreenshotCaptureResult(const Value& reply);
HotkeyRegistrationStatus parseHotkeyRegistrationStatus(const Value& reply);
std::optional<ScreenshotEvent> parseScreenshotEvent(const Value& arguments);

// The send item of a staged capture, or nothing.
std::optional<SelectedFileMetadata> screenshotResultToSelection(const ScreenshotCaptureResult& result);

class ScreenshotGateway {
 public:
  virtual ~ScreenshotGateway() = default;
  // Completes when the host answers (after the user is done with the
  // overlay); channel failures become a result.
  virtual void startCapture(bool hideMainWindow, bool stageForSend, std::string stagingDir,
                            std::function<void(ScreenshotCaptureResult)> done) = 0;
  virtual void registerHotkey(const HotkeyBinding& binding,
                              std::function<void(HotkeyRegistrationStatus)> done) = 0;
  virtual void unregisterHotkey(std::function<void()> done) = 0;
  virtual void openPermissionSettings(std::function<void()> done) = 0;
  virtual Broadcast<ScreenshotEvent>& events() = 0;
};

class NativeScreenshotGateway final : public ScreenshotGateway {
 public:
  static NativeScreenshotGateway& instance();
  explicit NativeScreenshotGateway(BinaryMessenger& messenger);
  ~NativeScreenshotGateway() override;
  NativeScreenshotGateway(const NativeScreenshotGateway&) = delete;
  NativeScreenshotGateway& operator=(const NativeScreenshotGateway&) = delete;

  void startCapture(bool hideMainWindow, bool stageForSend, std::string stagingDir,
                    std::function<void(ScreenshotCaptureResult)> done) override;
  void registerHotkey(const HotkeyBinding& binding, std::function<void(HotkeyRegistrationStatus)> done) override;
  void unregisterHotkey(std::function<void()> done) override;
  void openPermissionSettings(std::function<void()> done) override;
  Broadcast<ScreenshotEvent>& events() override { return events_; }

 private:
  void _handleMethodCall(MethodCall call, MethodResponder responder);

  MethodChannel channel_;
  Broadcast<ScreenshotEvent> events_;
};

}  // namespace tarnuvo::ui
