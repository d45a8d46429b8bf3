#pragma once
// One captured monitor: what the overlay of that monitor shows as its frozen
// backdrop and exports from. Filled by the screen capture; moved, never
// copied, into the overlay window of its monitor.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnuvo/screenshot/dip_geometry.hpp"

namespace tarnuvo::screenshot {

// The X class of the overlay's windows; captures leave such windows out of
// their snap lists.
inline constexpr const char* kOverlayWindowClass = "TarnuvoScreenshotOverlay";

// Virtual-screen pixels; the origin is the primary monitor's top-left
// corner, so monitors left of or above it have negative edges.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const MonitorRect&) const = default;
};

struct MonitorCapture {
  MonitorRect monitor;       // its left and top are the origin of the overlay and image
  std::uint32_t width = 0;   // right - left
  std::uint32_t height = 0;  // bottom - top
  std::uint32_t dpi = 96;    // 96 when unknown
  float scale = 1;           // dpi / 96; see EffectiveScale
  // `height` rows top to bottom, each `width` pixels of blue, green, red,
  // alpha bytes; alpha is 255 everywhere.
  std::vector<std::uint8_t> pixels;
  std::uint32_t stride = 0;  // bytes per row: width * 4
  // Windows offered for snapping, front to back: whole device-independent
  // units relative to the monitor, each at least 24 by 24, at most 200.
  std::vector<DipRect> windowRects;

  MonitorCapture() = default;
  MonitorCapture(MonitorCapture&&) = default;
  MonitorCapture& operator=(MonitorCapture&&) = default;
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // A scale not greater than 0 counts as 1.
  float EffectiveScale() const { return scale > 0 ? scale : 1.0f; }
  // Width and height and a buffer that holds every row.
  bool HasPixels() const {
    return width > 0 && height > 0 && stride >= std::uint64_t{width} * 4 &&
           pixels.size() >= std::size_t{stride} * height;
  }
  // The overlay's full rectangle: (0, 0, width / scale, height / scale).
  DipRect Bounds() const {
    return {0, 0, static_cast<float>(width) / EffectiveScale(), static_cast<float>(height) / EffectiveScale()};
  }
};

}  // namespace tarnuvo::screenshot
