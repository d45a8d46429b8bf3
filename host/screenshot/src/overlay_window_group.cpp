/*
 * Runs one overlay window per captured monitor as a unit that reports at most one outcome.
 * CreateOverlayWindows builds an overlay and window pair for each capture, keeps the pairs in
 * entries_ and activates one overlay; later calls act across all pairs. Deliver hides the windows
 * and hands the outcome to the callback, while Close destroys the pairs and drops the callback
 * without calling it.
 */
#include "tarnuvo/screenshot/overlay_window_group.hpp"

#include <utility>

namespace tarnuvo::screenshot {

OverlayWindowGroup::OverlayWindowGroup(OverlayOutcomeCallback onOutcome) : onOutcome_(std::move(onOutcome)) {}

OverlayWindowGroup::~OverlayWindowGroup() { Close(); }

// The first outcome wins: delivered_ is set before any other work, so a second call, even one made
// from inside the callback, returns at once.
void OverlayWindowGroup::Deliver(OverlayOutcome outcome) {
  if (delivered_) return;
  delivered_ = true;
  OverlayOutcomeCallback callback = std::move(onOutcome_);
  onOutcome_ = nullptr;
  for (Entry& entry : entries_) {
    entry.overlay->CancelTextEditor();
    if (entry.window) {
      if (entry.window->HoldsMouse()) entry.window->ReleaseMouse();
      entry.window->HideWindow();
    }
  }
  // Runs last, with the mouse released and the windows hidden; no member is read after it, and the
  // local copy survives a Close that clears onOutcome_.
  if (callback) callback(std::move(outcome));
}

void OverlayWindowGroup::Cancel() { Deliver(OverlayOutcome::Cancelled()); }

void OverlayWindowGroup::Activate(ScreenshotOverlay& overlay) {
  for (Entry& entry : entries_) {
    if (entry.overlay.get() == &overlay) {
      if (entry.window && !entry.window->HasFocus()) entry.window->FocusWindow();
    } else {
      entry.overlay->ResetForOtherPress();
    }
  }
}

void OverlayWindowGroup::Close() {
  // Each window goes before its overlay: a window detaches from the overlay
  // it shows when it is destroyed.
  for (Entry& entry : entries_) {
    entry.overlay->CancelTextEditor();
    entry.overlay->AttachSurface(nullptr);
    entry.window.reset();
  }
  entries_.clear();
  onOutcome_ = nullptr;
}

bool OverlayWindowGroup::AnyValidSelection() const {
  for (const Entry& entry : entries_) {
    if (entry.overlay->HasValidSelection()) return true;
  }
  return false;
}

void OverlayWindowGroup::FollowPointer(ScreenshotOverlay& overlay) {
  for (Entry& entry : entries_) {
    if (entry.overlay.get() == &overlay) {
      entry.overlay->TakeHint();
    } else {
      entry.overlay->LoseHover();
    }
  }
}

std::unique_ptr<OverlayWindowGroup> CreateOverlayWindows(std::vector<MonitorCapture> captures,
                                                   OverlayOutcomeCallback onOutcome, OverlayWindowFactory& factory,
                                                   AnnotationStyleStore& styles, const host::HostStrings& strings) {
  auto group = std::make_unique<OverlayWindowGroup>(std::move(onOutcome));
  // A failure reaches the callback before this function returns. The caller still gets a non-null
  // group, with any windows built so far hidden.
  auto failed = [&group](const ScreenshotError& error) {
    group->Deliver(OverlayOutcome::Failed(error.kind == ScreenshotErrorKind::overlay_init_failed
                                              ? kOverlayInitFailed
                                              : kOverlayWindowFailed));
  };
  if (auto ready = factory.CheckGraphics(); !ready) {
    failed(ready.error());
    return group;
  }
  const std::optional<QPoint> pointer = factory.PointerPosition();
  std::optional<std::size_t> target;
  for (MonitorCapture& capture : captures) {
    const MonitorRect m = capture.monitor;
    // Right and bottom edges are exclusive: with monitors at 0 to 1920 and 1920 to 3840, x = 1920
    // belongs to the second only.
    const bool underPointer = pointer && pointer->x() >= m.left && pointer->x() < m.right && pointer->y() >= m.top &&
                              pointer->y() < m.bottom;
    auto overlay = std::make_unique<ScreenshotOverlay>(*group, std::move(capture), styles, strings, underPointer);
    auto window = factory.CreateWindow(*overlay);
    if (!window) {
      failed(window.error());
      return group;
    }
    overlay->AttachSurface(window->get());
    group->entries_.push_back({std::move(overlay), std::move(*window)});
    if (underPointer) target = group->entries_.size() - 1;
  }
  if (group->entries_.empty()) return group;
  // Without a monitor under the pointer, the first one is activated and gets no position.
  ScreenshotOverlay& chosen = *group->entries_[target.value_or(0)].overlay;
  std::optional<DipPoint> at;
  if (target) {
    const MonitorCapture& capture = chosen.Capture();
    // Desktop coordinates become monitor-relative: x = 2000 on a monitor whose left is 1920 gives
    // 80.
    at = ClampToMonitor(pointer->x() - capture.monitor.left, pointer->y() - capture.monitor.top, capture);
  }
  chosen.ActivateAt(at);
  return group;
}

}  // namespace tarnuvo::screenshot
