/*
 * Lets a test drive the bridge from the caller's end and watch its effects in plain members. A
 * request leaves through the gateway or the raw channel, crosses the messenger to the bridge, and
 * its answer arrives while SpinUntil processes events. env() connects the bridge to the fixture's
 * own members, which count the calls and let a test choose the answers. A test calls start()
 * before its first request, because the bridge does not exist until then, and can close the gate
 * to hold a job back.
 */
#pragma once
// The bridge on the in-process messenger with the UI's own gateway as the
// caller, a manual clock, the scripted overlay, and stand-ins for the
// window, the clipboard, the shortcut's grab and the save dialog.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "scripted_overlay.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/screenshot/screenshot_bridge.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

namespace tarnuvo::screenshot::testing {

// Events are processed while waiting, since a blocking wait would keep queued replies from being
// delivered. The condition is asked again at the end, so it must be repeatable, and one that turns
// true in the last round still counts.
template <class F>
bool SpinUntil(F done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Runs for the whole time whatever happens, which suits checks that something does not occur.
inline void Spin(int ms = 50) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Hiding and restoring change shown alone; a window the test has minimised stays so, and is still
// not shown normally after Restore.
struct FakeWindow final : MainWindowControl {
  bool shown = true;
  bool minimised = false;
  int hides = 0;
  int restores = 0;
  bool IsShownNormally() const override { return shown && !minimised; }
  void HideForCapture() override {
    shown = false;
    ++hides;
  }
  void Restore() override {
    shown = true;
    ++restores;
  }
};

struct FakeClipboard final : host::SystemClipboard {
  bool refuse = false;
  int writes = 0;
  host::ClipboardBytes png;
  host::ClipboardBytes bmp;
  host::ClipboardSnapshot read() override { return {}; }
  bool write_text(const host::ClipboardBytes&) override { return false; }
  bool write_image(const host::ClipboardBytes& p, const host::ClipboardBytes& b) override {
    // A refused write leaves the count and the earlier image untouched.
    if (refuse) return false;
    ++writes;
    png = p;
    bmp = b;
    return true;
  }
};

struct FakeGrabber final : HotkeyGrabber {
  HotkeyAnswer answer = HotkeyAnswer::ok;
  std::optional<HotkeyChord> chord;
  std::function<void()> onPress;
  int grabs = 0;
  int ungrabs = 0;
  HotkeyAnswer Grab(const HotkeyChord& c, std::function<void()> press) override {
    ++grabs;
    // The old chord goes first, so a refused Grab leaves none held. Each Grab therefore adds to
    // ungrabs as well.
    Ungrab();
    if (answer != HotkeyAnswer::ok) return answer;
    chord = c;
    // Kept so that a test can press the shortcut by calling it.
    onPress = std::move(press);
    return answer;
  }
  void Ungrab() override {
    ++ungrabs;
    chord.reset();
    onPress = nullptr;
  }
};

// Holds the worker before each job until released.
struct Gate {
  // Guards open and waiting, which the worker and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  // Open at first, so tests that never touch the gate run straight through.
  bool open = true;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    // Waiting on the condition, not just the signal, lets an open gate pass at once and ignores
    // spurious wake-ups.
    changed.wait(lock, [this] { return open; });
    --waiting;
  }
  // Stops jobs that arrive from now on; one already through is not called back.
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // With the gate open, pass() never gives up the lock, so a job passing straight through is not
  // seen here.
  bool workerWaiting() {
    std::lock_guard lock(mutex);
    return waiting > 0;
  }
};

// One monitor of w x h pixels whose bytes count up.
inline MonitorCapture CountingCapture(std::uint32_t w, std::uint32_t h) {
  MonitorCapture c;
  c.monitor = {0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
  c.width = w;
  c.height = h;
  c.stride = w * 4;
  c.pixels.resize(std::size_t{w} * h * 4);
  // Every fourth byte is alpha; the others are seven times their index modulo 256. The first two
  // pixels are 0, 7, 14, 255 and 28, 35, 42, 255, so a shifted or swapped copy shows.
  for (std::size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i * 7);
  return c;
}

// An image outcome over a capture's pixels.
inline OverlayOutcome ImageOutcome(OverlayOutcomeKind kind, std::uint32_t width, std::uint32_t height,
                                   std::vector<std::uint8_t> pixels) {
  OverlayOutcome outcome;
  outcome.kind = kind;
  outcome.width = width;
  outcome.height = height;
  // Rows are tightly packed, so pixels must hold width * 4 * height bytes.
  outcome.stride = static_cast<std::int32_t>(width * 4);
  outcome.pixels = std::move(pixels);
  return outcome;
}
inline OverlayOutcome ImageOutcome(OverlayOutcomeKind kind, const MonitorCapture& capture) {
  // The capture's stride is not passed on, so its rows must have no padding, as those of
  // CountingCapture have none.
  return ImageOutcome(kind, capture.width, capture.height, capture.pixels);
}

// The PNG decoded back into BGRA rows with alpha 255.
inline std::vector<std::uint8_t> DecodeToBgra(const std::vector<std::uint8_t>& png) {
  QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
  // Undecodable data gives an empty vector, which then fails the comparison.
  if (image.isNull()) return {};
  image = image.convertToFormat(QImage::Format_RGB888);
  std::vector<std::uint8_t> out;
  for (int y = 0; y < image.height(); ++y) {
    // Rows are fetched one by one because this format pads them to 4 bytes: 6 pixels take 18 bytes
    // but occupy 20.
    const std::uint8_t* row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      out.insert(out.end(), {row[x * 3 + 2], row[x * 3 + 1], row[x * 3 + 0], 255});
    }
  }
  return out;
}

class BridgeFixture : public ::testing::Test {
 public:
  // The raw channel shares the gateway's messenger and channel name, so it can send calls that the
  // gateway would not form.
  BridgeFixture() : channels(messenger), gateway(messenger), raw(messenger, ui::Side::ui, ui::kScreenshotChannel) {}

  ScreenshotBridgeEnv env() {
    ScreenshotBridgeEnv e;
    e.clock = &clock;
    e.openOverlay = overlays.opener();
    e.capture = [this](bool exclude) -> Result<std::vector<MonitorCapture>, ScreenshotError> {
      // Counted before the error is considered, so a failing capture also ends the wait in
      // startCapture.
      ++captures;
      lastExclude = exclude;
      if (captureError) return fail(ScreenshotError{*captureError, {}});
      std::vector<MonitorCapture> list;
      list.push_back(CountingCapture(6, 4));
      return list;
    };
    e.hotkey = &grabber;
    e.clipboard = &clipboard;
    e.window = &window;
    e.askSavePath = [this](const QString& title, const QString& name) -> std::optional<std::filesystem::path> {
      ++dialogs;
      dialogTitle = title;
      dialogName = name;
      return savePath;
    };
    e.saveTitle = QStringLiteral("Save Screenshot");
    e.beforeJob = [this] { gate.pass(); };
    return e;
  }
  void start() {
    // Starting again destroys the earlier bridge first. The fakes are passed by pointer, so a test
    // can still change them afterwards.
    bridge.emplace(channels.screenshot(), env());
    bridge->SetTrayTextCallback([this](std::optional<QString> text) {
      ++trayUpdates;
      trayText = text;
    });
  }

  // startCapture through the gateway; the result lands in `result`.
  void startCapture(bool hide, bool stage, std::string dir) {
    // Cleared first, so that an earlier answer is not taken for this one.
    result.reset();
    const int before = captures;
    const int hidesBefore = window.hides;
    gateway.startCapture(hide, stage, std::move(dir), [this](ui::ScreenshotCaptureResult r) { result = r; });
    // Returns at the first sign of a reaction: a capture, a hidden window or an immediate answer.
    // It gives up after 2 seconds without failing the test, so wait for the result itself with
    // answered().
    SpinUntil([&] { return captures > before || window.hides > hidesBefore || result.has_value(); }, 2000);
  }
  // Generous: encoding runs on a loaded machine too.
  bool answered(int ms = 60000) { return SpinUntil([this] { return result.has_value(); }, ms); }

  // A raw call: its one reply.
  std::optional<ui::MethodReply> call(const std::string& method, ui::Value arguments) {
    // Stays empty if the result carries no reply; SpinUntil then uses its full 10 seconds and the
    // caller gets nullopt.
    std::optional<ui::MethodReply> reply;
    raw.invoke(method, std::move(arguments), [&](ui::MethodResult r) {
      if (r) reply = *r;
    });
    SpinUntil([&] { return reply.has_value(); });
    return reply;
  }

  // Declared before the channels and the gateway, whose constructors take it.
  ui::BinaryMessenger messenger;
  host::HostChannels channels;
  ui::NativeScreenshotGateway gateway;
  ui::MethodChannel raw;
  ui::ManualUiClock clock;
  ScriptedOverlayOpener overlays;
  FakeWindow window;
  FakeClipboard clipboard;
  FakeGrabber grabber;
  Gate gate;
  tarnuvo::testing::TempDir folder;
  int captures = 0;
  bool lastExclude = false;
  std::optional<ScreenshotErrorKind> captureError;
  int dialogs = 0;
  QString dialogTitle;
  QString dialogName;
  std::optional<std::filesystem::path> savePath;
  int trayUpdates = 0;
  std::optional<QString> trayText;
  std::optional<ui::ScreenshotCaptureResult> result;
  // Declared last and so destroyed first: it holds pointers to the members above and callbacks
  // that use this fixture.
  std::optional<ScreenshotBridge> bridge;
};

}  // namespace tarnuvo::screenshot::testing
