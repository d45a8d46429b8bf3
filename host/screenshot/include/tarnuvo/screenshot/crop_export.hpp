#pragma once
// The end of an overlay with an image: the selection as a rectangle of the
// capture's pixels, and the annotations burnt into a copy of those pixels.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/mosaic_cache.hpp"
#include "tarnuvo/screenshot/screenshot_error.hpp"

namespace tarnuvo::screenshot {

// Pixels of the capture, origin at the monitor's top-left.
struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const PixelRect&) const = default;
  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
};

// Every pixel the selection touches at the capture's full resolution (left
// and top rounded down, right and bottom up), never leaving the capture.
// None for a selection under 2 by 2 units or one that covers no pixel.
std::optional<PixelRect> CropRectangle(const DipRect& selection, const MonitorCapture& capture);

struct ComposedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // `height` rows of `width` * 4 bytes: blue, green, red, alpha 255.
  std::vector<std::uint8_t> pixels;
};

// The capture's pixels of `rect` with `annotations` drawn over them in list
// order, as the overlay paints them at the capture's scale. Without
// annotations the rows are copied and nothing is drawn. Fails
// (`crop_failed`) for a rectangle outside the capture or a drawing that
// cannot be made.
Result<ComposedImage, ScreenshotError> ComposeAnnotations(const MonitorCapture& capture, const PixelRect& rect,
                                                          std::span<const Annotation> annotations,
                                                          MosaicCache& mosaics);

}  // namespace tarnuvo::screenshot
