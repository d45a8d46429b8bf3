#pragma once
// The main program's end of the `tarnuvo/screenshot` channel: it starts
// captures (from the UI, the tray or the shortcut), hides and restores the
// main window around them, opens the overlay on the captured monitors, holds
// the global shortcut, and finishes a screenshot (PNG, clipboard, staged
// file, save as) with its slow steps on a worker thread of its own.
//
// Threads: the method handlers, timers, overlay and every completion run on
// the UI thread, which alone touches the call's answer handle, the window,
// the clipboard (Qt keeps the X selection there) and the bridge's fields.
// Worker jobs carry only pixels and bytes; they hand results back through
// the completion queue, drained by one queued call posted when the queue
// turns non-empty.
//
// Every `startCapture` call gets exactly one status map. A call still
// unanswered when the bridge shuts down (timer running, overlay open, job
// queued) answers {"status": "cancelled"}; then the channel's methods are
// removed, queued jobs dropped and the worker joined.
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/clipboard/system_clipboard.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/host/images/staging.hpp"
#include "tarnuvo/screenshot/hotkey_chord.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/overlay_group.hpp"
#include "tarnuvo/screenshot/screenshot_error.hpp"
#include "tarnuvo/ui/channel/value.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::screenshot {

inline constexpr std::int64_t kHideDelayMs = 80;    // main window hidden -> capture
inline constexpr std::int64_t kShellDelayMs = 220;  // tray or shortcut -> capture

// The main window as the bridge hides and restores it (UI thread).
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  // The window exists, is visible and not minimised.
  virtual bool IsShownNormally() const = 0;
  // Hides it and waits until the server has done so (flush, round trip).
  virtual void HideForCapture() = 0;
  // Shows it again, raised and active.
  virtual void Restore() = 0;
};

// The parsed `registerHotkey` arguments: a map whose `key` is a string,
// trimmed of white space and upper-cased (ASCII); one character A-Z or 0-9
// with meta, control or alt, or a function key name with any modifiers.
// Modifiers count only as boolean true. Nothing: "invalid".
std::optional<HotkeyChord> ParseHotkeyChord(const ui::Value& arguments);

// The boolean under `key` when the arguments are a map holding one there.
std::optional<bool> FindBoolArgument(const ui::Value& arguments, std::string_view key);

// "Tarnuvo-Screenshot-YYYYMMDD-HHMMSS.png" for a local time.
std::string DefaultScreenshotName(std::int64_t wallMs);

// PNG of the BGRA rows, alpha dropped (24 bits a pixel), by Qt's writer.
// encode_failed when it cannot be made; too_large when it is over 32 MiB.
Result<std::vector<std::uint8_t>, ScreenshotError> EncodeScreenshotPng(std::uint32_t width, std::uint32_t height,
                                                                       std::int32_t stride,
                                                                       const std::vector<std::uint8_t>& pixels);

// Opens the overlay windows of one capture (UI thread) and returns what
// closes them. The overlay group's contract holds: `onOutcome` runs at most
// once, possibly inside this call; closing delivers nothing and releases
// it; dropping the closer closes too.
using OverlayCloser = std::function<void()>;
using OpenOverlay = std::function<OverlayCloser(std::vector<MonitorCapture> captures,
                                                std::function<void(OverlayOutcome)> onOutcome)>;

struct ScreenshotBridgeEnv {
  ui::UiClock* clock = nullptr;          // null: UiClock::current()
  OpenOverlay openOverlay;               // required
  // Captures every monitor; its error's kind gives the answer's code.
  std::function<Result<std::vector<MonitorCapture>, ScreenshotError>(bool excludeOwnWindows)> capture;
  HotkeyGrabber* hotkey = nullptr;       // null: registerHotkey answers "failed"
  host::SystemClipboard* clipboard = nullptr;  // null: clipboard_write_failed
  MainWindowControl* window = nullptr;   // null: never hidden or restored
  // The save dialog: the chosen path, or nothing when cancelled.
  std::function<std::optional<std::filesystem::path>(const QString& title, const QString& defaultName)> askSavePath;
  QString saveTitle;                      // string 120 in the user's language
  FileSystem* fs = nullptr;              // save-as writes (null: the real one)
  host::StagingEnv staging;
  // Runs on the worker before each job (tests hold the worker with it).
  std::function<void()> beforeJob;
};

class ScreenshotBridge : public QObject {
  Q_OBJECT
 public:
  // Fills `table` (the screenshot channel's) and starts the worker; throws
  // std::system_error when the worker cannot start.
  ScreenshotBridge(host::MethodTable& table, ScreenshotBridgeEnv env, QObject* parent = nullptr);
  ~ScreenshotBridge() override;
  ScreenshotBridge(const ScreenshotBridge&) = delete;
  ScreenshotBridge& operator=(const ScreenshotBridge&) = delete;

  // The tray's shortcut text: the display text on "ok", nothing on
  // unregisterHotkey.
  void SetTrayTextCallback(std::function<void(std::optional<QString>)> callback) {
    trayText_ = std::move(callback);
  }

  // The tray's "Take Screenshot" (the shortcut does the same): ignored while
  // shutting down or during a capture; captures after 220 ms.
  void CaptureFromShell();

  // Stops everything; safe to call more than once (see the file comment).
  void Shutdown();

  bool captureActive() const { return captureActive_; }
  bool shuttingDown() const { return shuttingDown_; }

 private:
  struct PendingRequest {
    bool hideMainWindow = true;
    bool windowHidden = false;
    bool stageForSend = false;
    std::string stagingDir;
    std::optional<ui::MethodResponder> responder;  // none for tray and shortcut
  };
  using Job = std::function<void()>;

  void InstallMethods();
  void StartCapture(bool hideMainWindow, bool stageForSend, std::string stagingDir, ui::MethodResponder responder);
  void OnCaptureTimer();
  void BeginCapture();
  void CloseOverlay();
  void QueueOutcome(std::uint64_t capture, OverlayOutcome outcome);
  void HandleOutcome(std::uint64_t capture, OverlayOutcome outcome);
  // Checks the image's size, then encodes its PNG on the worker; a refusal
  // or a failed encoding ends the capture, else `next` runs on the worker.
  void EncodeOnWorker(std::uint64_t capture, std::shared_ptr<OverlayOutcome> image,
                      std::function<void(std::vector<std::uint8_t>)> next);
  void HandleDone(std::uint64_t capture, std::shared_ptr<OverlayOutcome> image);
  void HandleSaveAs(std::uint64_t capture, std::shared_ptr<OverlayOutcome> image);
  void WriteClipboard(std::uint64_t capture, std::shared_ptr<const std::vector<std::uint8_t>> png,
                      std::vector<std::uint8_t> bmp, std::uint32_t width, std::uint32_t height);
  void SaveScreenshotAs(std::uint64_t capture, std::shared_ptr<const std::vector<std::uint8_t>> png,
                        std::uint32_t width, std::uint32_t height);
  // Ends the current capture: active cleared, window restored, answered.
  void EndCapture(std::uint64_t capture, ui::Value answer);
  bool IsCurrent(std::uint64_t capture) const;

  void PostToWorker(Job job);
  void PostCompletion(Job completion);
  Q_INVOKABLE void RunCompletions();
  void WorkerLoop();

  host::MethodTable* table_;
  ScreenshotBridgeEnv env_;
  ui::UiClock* clock_;
  std::function<void(std::optional<QString>)> trayText_;

  // UI thread only.
  bool captureActive_ = false;
  bool shuttingDown_ = false;
  std::uint64_t capture_ = 0;  // the current capture's number; completions of others are dropped
  std::optional<PendingRequest> request_;
  std::unique_ptr<ui::UiTimer> timer_;
  OverlayCloser closeOverlay_;  // the open overlay, if any

  std::mutex jobMutex_;
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  bool stop_ = false;

  std::mutex completionMutex_;
  std::deque<Job> completions_;

  std::thread worker_;
};

}  // namespace tarnuvo::screenshot
