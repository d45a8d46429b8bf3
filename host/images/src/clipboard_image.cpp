/*
 * Builds the two clipboard forms of one image: a copy of the given PNG and a 24-bit BMP file made
 * from the raw pixels. Sizes, stride and buffer length are checked before the output is allocated.
 * The BMP headers are then filled in place, and the rows are written in reverse order while alpha
 * is blended away. The PNG is not decoded or compared with the pixels.
 */
#include "tarnuvo/host/images/clipboard_image.hpp"

namespace tarnuvo::host {
namespace {

void put_u16(ImageBytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(ImageBytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Blends one channel over white; adding 127 before the division rounds to the nearest value.
// Colour 0 at alpha 128 gives (0 + 32385 + 127) / 255 = 127.
std::uint8_t over_white(std::uint32_t colour, std::uint32_t alpha) {
  return static_cast<std::uint8_t>((alpha * colour + 255 * (255 - alpha) + 127) / 255);
}

}  // namespace

Result<ClipboardImage, ImageError> build_clipboard_image(std::span<const std::uint8_t> png, std::uint32_t width,
                                                         std::uint32_t height, std::span<const std::uint8_t> pixels,
                                                         std::size_t stride) {
  const auto invalid = ImageError::plain(ImageErrorKind::invalid_image);
  if (png.empty() || png.size() > kMaxPngBytes || !is_image_size_allowed(width, height)) return fail(invalid);
  // The size check has ruled out height 0, so height - 1 below cannot wrap.
  const std::size_t line = static_cast<std::size_t>(width) * 4;
  // The last row needs only its own pixels, not a whole stride.
  if (stride < line || pixels.empty() || pixels.size() < stride * (height - 1) + line) return fail(invalid);

  // BMP rows end on a 4-byte boundary: width 1 takes 3 bytes padded to 4, width 2 takes 6 padded
  // to 8.
  const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  const std::size_t image_bytes = row * height;
  constexpr std::size_t kInfoHeader = 40;
  ClipboardImage out;
  out.png.assign(png.begin(), png.end());
  // The zero fill also supplies the row padding and the header fields not set below, such as
  // compression 0.
  out.bmp.assign(kBitmapFileHeaderBytes + kInfoHeader + image_bytes, 0);
  ImageBytes& b = out.bmp;
  b[0] = 'B';
  b[1] = 'M';
  put_u32(b, 2, static_cast<std::uint32_t>(b.size()));
  put_u32(b, 10, static_cast<std::uint32_t>(kBitmapFileHeaderBytes + kInfoHeader));
  const std::size_t h = kBitmapFileHeaderBytes;
  put_u32(b, h + 0, kInfoHeader);
  put_u32(b, h + 4, width);
  put_u32(b, h + 8, height);  // positive: rows from the bottom up
  put_u16(b, h + 12, 1);
  put_u16(b, h + 14, 24);
  put_u32(b, h + 20, static_cast<std::uint32_t>(image_bytes));

  std::uint8_t* area = b.data() + h + kInfoHeader;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = area + static_cast<std::size_t>(height - 1 - y) * row;
    for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
      const std::uint32_t alpha = src[3];
      dst[0] = over_white(src[0], alpha);
      dst[1] = over_white(src[1], alpha);
      dst[2] = over_white(src[2], alpha);
    }
  }
  return out;
}

}  // namespace tarnuvo::host
