/*
 * Turns a selection in device-independent units into a pixel rectangle of the capture, then builds
 * the cropped image with the annotations drawn in. CropRectangle clips the selection to the
 * capture, and ComposeAnnotations refuses a rectangle that leaves it, so the first one's result
 * suits the second. The crop is copied at full resolution and painted in place, without a second
 * image buffer.
 */
#include "tarnuvo/screenshot/crop_export.hpp"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarnuvo/screenshot/overlay_paint.hpp"

namespace tarnuvo::screenshot {
namespace {

ScreenshotError CropFailed(std::string what) {
  return {ScreenshotErrorKind::crop_failed, ScreenshotFault{std::move(what)}};
}

}  // namespace

std::optional<PixelRect> CropRectangle(const DipRect& selection, const MonitorCapture& capture) {
  // Selections under two units on either side yield no crop.
  if (selection.Width() < 2 || selection.Height() < 2) return std::nullopt;
  const float s = capture.EffectiveScale();
  const float fullW = static_cast<float>(capture.width);
  const float fullH = static_cast<float>(capture.height);
  const float dipW = fullW / s;
  const float dipH = fullH / s;
  if (!(dipW > 0) || !(dipH > 0)) return std::nullopt;
  const float fx = fullW / dipW;
  const float fy = fullH / dipH;
  // Bounded before converting, so a selection far outside never overflows.
  auto toInt = [](float v, float high) { return static_cast<std::int32_t>(std::clamp(v, -1.0f, high)); };
  PixelRect out;
  // Left and top round down while right and bottom round up, so partly covered pixels are kept. At
  // scale 1.5 a selection from 10.5 to 20.5 spans 15.75 to 30.75 and becomes pixels 15 to 31.
  out.left = std::max(0, toInt(std::floor(selection.left * fx), fullW));
  out.top = std::max(0, toInt(std::floor(selection.top * fy), fullH));
  out.right = std::min(static_cast<std::int32_t>(capture.width), toInt(std::ceil(selection.right * fx), fullW));
  out.bottom = std::min(static_cast<std::int32_t>(capture.height), toInt(std::ceil(selection.bottom * fy), fullH));
  // A selection wholly outside ends up here: past the right edge both sides clamp to the width,
  // leaving zero.
  if (out.Width() <= 0 || out.Height() <= 0) return std::nullopt;
  return out;
}

Result<ComposedImage, ScreenshotError> ComposeAnnotations(const MonitorCapture& capture, const PixelRect& rect,
                                                          std::span<const Annotation> annotations,
                                                          MosaicCache& mosaics) {
  if (!capture.HasPixels()) return fail(CropFailed("the capture has no pixels"));
  if (rect.Width() <= 0 || rect.Height() <= 0 || rect.left < 0 || rect.top < 0 ||
      rect.right > static_cast<std::int64_t>(capture.width) || rect.bottom > static_cast<std::int64_t>(capture.height)) {
    return fail(CropFailed("the rectangle leaves the capture"));
  }
  ComposedImage out;
  out.width = static_cast<std::uint32_t>(rect.Width());
  out.height = static_cast<std::uint32_t>(rect.Height());
  const std::size_t stride = std::size_t{out.width} * 4;
  out.pixels.resize(stride * out.height);
  // Copied row by row because the capture's stride may be longer than its visible pixels, while
  // the output rows are packed.
  for (std::uint32_t row = 0; row < out.height; ++row) {
    const std::uint8_t* from = capture.pixels.data() + std::size_t{capture.stride} * (rect.top + row) +
                               std::size_t(rect.left) * 4;
    std::memcpy(out.pixels.data() + stride * row, from, stride);
  }
  if (annotations.empty()) return out;

  // The buffer itself is the painter's device: premultiplied BGRA, which
  // equals the capture's opaque pixels byte for byte.
  QImage image(out.pixels.data(), static_cast<int>(out.width), static_cast<int>(out.height),
               static_cast<qsizetype>(stride), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return fail(CropFailed("no image of the rectangle"));
  const float s = capture.EffectiveScale();
  // From here the painter works in device-independent units, the same ones the annotations use.
  image.setDevicePixelRatio(s);
  {
    QPainter painter;
    if (!painter.begin(&image)) return fail(CropFailed("no painter on the image"));
    // Device-independent units land on the cropped pixels at full resolution.
    painter.translate(-static_cast<double>(rect.left) / s, -static_cast<double>(rect.top) / s);
    const DipRect full = capture.Bounds();
    for (const Annotation& annotation : annotations) PaintAnnotation(painter, annotation, full, mosaics, false);
    if (!painter.end()) return fail(CropFailed("the drawing did not end"));
  }
  // QImage copies its data when it has to detach; the drawing would then be missing from
  // out.pixels, so that case is reported as a failure.
  if (image.constBits() != out.pixels.data()) return fail(CropFailed("the image left its buffer"));
  // Every fourth byte from index 3 is alpha; painting may have altered it, and the result must be
  // opaque.
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

}  // namespace tarnuvo::screenshot
