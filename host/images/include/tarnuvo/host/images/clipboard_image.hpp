#pragma once
// An image made ready for the clipboard: the PNG bytes as given, and a
// 24-bit bottom-up DIB of the pixels composited over white, as a BMP file
// (with its 14-byte file header), which is how image/bmp travels on X.
#include <cstdint>
#include <span>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/images/image_error.hpp"
#include "tarnuvo/host/images/image_limits.hpp"

namespace tarnuvo::host {

struct ClipboardImage {
  ImageBytes png;
  ImageBytes bmp;
};

// `pixels`: rows from the top, 4 bytes a pixel in the order blue, green, red,
// alpha (straight alpha), `stride` bytes from one row to the next. Refused
// (invalid_image) when the PNG is empty or over 32 MiB, the size is outside
// the image limits, or the pixels or stride do not cover the image.
Result<ClipboardImage, ImageError> build_clipboard_image(std::span<const std::uint8_t> png, std::uint32_t width,
                                                         std::uint32_t height, std::span<const std::uint8_t> pixels,
                                                         std::size_t stride);

}  // namespace tarnuvo::host
