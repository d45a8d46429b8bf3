#pragma once
// The one record that leaves an overlay group: the image of Done or Save
// As, or the end of the capture without one. Moved, never copied.
#include <cstdint>
#include <string>
#include <vector>

namespace tarnuvo::screenshot {

enum class OverlayOutcomeKind : std::uint32_t {
  done = 0,
  save_as = 1,
  cancelled = 2,
  failed = 3,
};

struct OverlayOutcome {
  OverlayOutcomeKind kind = OverlayOutcomeKind::cancelled;
  std::uint32_t width = 0;   // done and save as; 0 otherwise
  std::uint32_t height = 0;  // done and save as; 0 otherwise
  std::int32_t stride = 0;   // width * 4
  // `height` rows top to bottom, each pixel blue, green, red, alpha 255;
  // empty for cancelled and failed.
  std::vector<std::uint8_t> pixels;
  // Failed only: "crop_failed", "overlay_init_failed" or
  // "overlay_window_failed" (the code the channel answers with).
  std::string error;

  OverlayOutcome() = default;
  OverlayOutcome(OverlayOutcome&&) = default;
  OverlayOutcome& operator=(OverlayOutcome&&) = default;
  OverlayOutcome(const OverlayOutcome&) = delete;
  OverlayOutcome& operator=(const OverlayOutcome&) = delete;

  static OverlayOutcome Cancelled() { return {}; }
  static OverlayOutcome Failed(std::string code) {
    OverlayOutcome out;
    out.kind = OverlayOutcomeKind::failed;
    out.error = std::move(code);
    return out;
  }
};

}  // namespace tarnuvo::screenshot
