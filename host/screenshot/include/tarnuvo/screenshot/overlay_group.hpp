#pragma once
// The overlay of one capture as the screenshot bridge sees it: the bridge
// hands the captured monitors and an outcome callback to an
// `OverlayOpener`, keeps the `OverlayGroup` it returns, and closes it when
// the outcome has arrived, when a new capture replaces it, or at shut-down.
//
// Contract (UI thread only):
// - `open` takes the captures over and always returns a group, also when
//   the overlay could not be shown; then it has already delivered a failed
//   outcome, from inside `open`.
// - A group calls its callback at most once: when the user ends the overlay
//   (done, save as, cancelled) or when it fails. Delivery hides the windows;
//   they stay alive until `close`.
// - `close` destroys the windows and never calls the callback; a group that
//   has not delivered by then releases its callback (and whatever that
//   holds) unanswered. Destroying a group closes it.
// - The callback only queues the outcome: it may run inside `open` or inside
//   any input handler of the overlay, so it must not close or destroy the
//   group itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/screenshot/monitor_capture.hpp"

namespace tarnuvo::screenshot {

enum class OverlayOutcomeKind : std::uint32_t {
  done = 0,       // copy, and stage when asked
  save_as = 1,    // the user picks a file
  cancelled = 2,  // Esc, right click, the toolbar's Cancel
  failed = 3,     // `error` says why
};

// The error texts of a failed outcome.
inline constexpr std::string_view kOverlayCropFailed = "crop_failed";
inline constexpr std::string_view kOverlayInitFailed = "overlay_init_failed";
inline constexpr std::string_view kOverlayWindowFailed = "overlay_window_failed";

// The one record that leaves an overlay group. Moved, never copied.
struct OverlayOutcome {
  OverlayOutcomeKind kind = OverlayOutcomeKind::cancelled;
  std::uint32_t width = 0;   // done and save as; 0 otherwise
  std::uint32_t height = 0;  // done and save as; 0 otherwise
  std::int32_t stride = 0;   // bytes per row: width * 4
  // `height` rows top to bottom, each `stride` bytes of blue, green, red,
  // alpha; alpha is 255 everywhere. Empty for cancelled and failed.
  std::vector<std::uint8_t> pixels;
  // Empty but for failed: one of the texts above.
  std::string error;

  OverlayOutcome() = default;
  OverlayOutcome(OverlayOutcome&&) = default;
  OverlayOutcome& operator=(OverlayOutcome&&) = default;
  OverlayOutcome(const OverlayOutcome&) = delete;
  OverlayOutcome& operator=(const OverlayOutcome&) = delete;

  static OverlayOutcome Cancelled() { return OverlayOutcome{}; }
  static OverlayOutcome Failed(std::string_view error) {
    OverlayOutcome outcome;
    outcome.kind = OverlayOutcomeKind::failed;
    outcome.error = std::string(error);
    return outcome;
  }
  // An image outcome (done or save as) of width x height pixels in the
  // layout above; the stride is width * 4.
  static OverlayOutcome Image(OverlayOutcomeKind kind, std::uint32_t width, std::uint32_t height,
                              std::vector<std::uint8_t> pixels) {
    OverlayOutcome outcome;
    outcome.kind = kind;
    outcome.width = width;
    outcome.height = height;
    outcome.stride = static_cast<std::int32_t>(std::uint64_t{width} * 4);
    outcome.pixels = std::move(pixels);
    return outcome;
  }
};

// Called at most once per group, on the UI thread, with the outcome moved in.
using OverlayOutcomeCallback = std::function<void(OverlayOutcome)>;

// The windows of one capture, one per captured monitor.
class OverlayGroup {
 public:
  virtual ~OverlayGroup() = default;
  // Destroys the windows; delivers nothing. Safe to call more than once.
  virtual void close() = 0;

 protected:
  OverlayGroup() = default;
  OverlayGroup(const OverlayGroup&) = delete;
  OverlayGroup& operator=(const OverlayGroup&) = delete;
};

// Opens the overlay windows of one capture (UI thread). The program keeps
// one opener; tests put a scripted one in its place.
class OverlayOpener {
 public:
  virtual ~OverlayOpener() = default;
  // Shows one window per capture, in capture order, and activates the one
  // under the pointer. Never returns null.
  virtual std::unique_ptr<OverlayGroup> open(std::vector<MonitorCapture> captures,
                                             OverlayOutcomeCallback onOutcome) = 0;
};

}  // namespace tarnuvo::screenshot
