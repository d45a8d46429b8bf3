#pragma once
// The overlays of one capture, one window per captured monitor: opened
// together, the one under the pointer activated, a press on one resetting
// the others, one outcome leaving the group, closed by its owner. This is
// the real `OverlayGroup` of overlay_group.hpp.
// Windows come from an `OverlayWindowFactory`, so the group's rules run
// with real windows in the program and with stand-ins in tests.
#include <QPoint>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/host_strings.hpp"
#include "tarnuvo/screenshot/annotation_styles.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/overlay_group.hpp"
#include "tarnuvo/screenshot/screenshot_error.hpp"
#include "tarnuvo/screenshot/screenshot_overlay.hpp"

namespace tarnuvo::screenshot {

class OverlayWindowFactory {
 public:
  virtual ~OverlayWindowFactory() = default;
  // Painting and fonts can work (`overlay_init_failed` otherwise).
  virtual Result<void, ScreenshotError> CheckGraphics() = 0;
  // The shown window of `overlay` at its monitor, its first frame painted
  // (`overlay_window_failed` otherwise).
  virtual Result<std::unique_ptr<OverlaySurface>, ScreenshotError> CreateWindow(ScreenshotOverlay& overlay) = 0;
  // The pointer in virtual-screen pixels, when it can be read.
  virtual std::optional<QPoint> PointerPosition() = 0;
};

// The callback runs on the UI thread inside an input handler or inside
// `CreateOverlayWindows`; it must not close the group (the overlay that
// delivers is still on the stack): it queues, and the owner closes later.
class OverlayWindowGroup final : public OverlayGroup {
 public:
  explicit OverlayWindowGroup(OverlayOutcomeCallback onOutcome);
  ~OverlayWindowGroup() override;

  void close() override { Close(); }

  // The first outcome hides every window and goes to the callback; later
  // ones are dropped.
  void Deliver(OverlayOutcome outcome);
  void Cancel();
  // `overlay` takes the keyboard; every other overlay starts over.
  void Activate(ScreenshotOverlay& overlay);
  // Destroys the windows and overlays; delivers nothing.
  void Close();

  bool Delivered() const { return delivered_; }
  bool AnyValidSelection() const;
  // The pointer hovers `overlay` while no overlay has a selection: the
  // hint and the keyboard move to it.
  void FollowPointer(ScreenshotOverlay& overlay);

  std::size_t Size() const { return entries_.size(); }
  ScreenshotOverlay& Overlay(std::size_t index) { return *entries_[index].overlay; }
  OverlaySurface* Window(std::size_t index) { return entries_[index].window.get(); }

 private:
  friend std::unique_ptr<OverlayWindowGroup> CreateOverlayWindows(std::vector<MonitorCapture>, OverlayOutcomeCallback,
                                                            OverlayWindowFactory&, AnnotationStyleStore&,
                                                            const host::HostStrings&);
  struct Entry {
    std::unique_ptr<ScreenshotOverlay> overlay;
    std::unique_ptr<OverlaySurface> window;
  };
  std::vector<Entry> entries_;
  OverlayOutcomeCallback onOutcome_;
  bool delivered_ = false;
};

// Opens one window per capture, in order, and activates the one under the
// pointer (else the first). A failure delivers its failed outcome before
// this returns; the group is returned in every case and its owner closes it.
std::unique_ptr<OverlayWindowGroup> CreateOverlayWindows(std::vector<MonitorCapture> captures,
                                                   OverlayOutcomeCallback onOutcome, OverlayWindowFactory& factory,
                                                   AnnotationStyleStore& styles, const host::HostStrings& strings);

}  // namespace tarnuvo::screenshot
