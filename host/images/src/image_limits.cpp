/*
 * Checks image data before it is decoded, and converts between a bare DIB and a BMP file.
 * wrap_dib_as_bitmap_file reads the DIB's header fields, works out where the pixels start and how
 * many bytes they need, then puts a file header in front. dib_of_bitmap_file goes the other way
 * and leaves the DIB's own fields unchecked. Multi-byte fields are handled byte by byte as
 * little-endian, whatever the host's order.
 */
#include "tarnuvo/host/images/image_limits.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnuvo::host {
namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kCompressionNone = 0;
constexpr std::uint32_t kCompressionBitFields = 3;

ImageError invalid() { return ImageError::plain(ImageErrorKind::invalid_image); }

}  // namespace

bool is_image_size_allowed(std::uint32_t width, std::uint32_t height) {
  // The pixel count alone would let 16385 x 1 through, so the sides have their own limit. 16384 x
  // 3906 is 63,995,904 pixels and fits; one more row does not.
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
  return static_cast<std::uint64_t>(width) * height <= kMaxImagePixels;
}

bool has_png_signature(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return bytes.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

Result<ImageBytes, ImageError> wrap_dib_as_bitmap_file(std::span<const std::uint8_t> dib) {
  if (dib.size() < kMinDibBytes || dib.size() > kMaxDibBytes) return fail(invalid());
  const std::uint32_t header_size = u32_at(dib, 0);
  // Once this passes, at least 40 bytes are present, so the fixed offsets read below stay in
  // range.
  if (header_size < 40 || header_size > dib.size()) return fail(invalid());
  const auto width = static_cast<std::int32_t>(u32_at(dib, 4));
  const auto height = static_cast<std::int32_t>(u32_at(dib, 8));
  // Without its own test, INT32_MIN would come out as 2^31 rows and be reported as
  // dimensions_exceeded.
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail(invalid());
  // A negative height stores the rows from the top down.
  const std::uint64_t rows = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                        : static_cast<std::uint64_t>(height);
  const auto columns = static_cast<std::uint64_t>(width);
  if (columns > kMaxImageSide || rows > kMaxImageSide || columns * rows > kMaxImagePixels) {
    return fail(ImageError::plain(ImageErrorKind::dimensions_exceeded));
  }
  if (u16_at(dib, 12) != 1) return fail(invalid());  // planes
  const std::uint16_t bit_count = u16_at(dib, 14);
  const std::uint32_t compression = u32_at(dib, 16);
  if (compression == kCompressionNone) {
    if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32)
      return fail(invalid());
  } else if (compression == kCompressionBitFields) {
    if (bit_count != 16 && bit_count != 32) return fail(invalid());
  } else {
    return fail(invalid());
  }
  // A plain 40-byte header is followed by three 32-bit masks for bit fields.
  std::uint64_t offset = (header_size == 40 && compression == kCompressionBitFields) ? 52 : header_size;
  const std::uint32_t colours_used = u32_at(dib, 32);
  if (bit_count <= 8) {
    // A count of 0 means the full table: 8 bits give 256 entries of 4 bytes, so after a 40-byte
    // header the pixels start at 1064.
    const std::uint32_t palette_max = 1u << bit_count;
    if (colours_used > palette_max) return fail(invalid());
    offset += 4ull * (colours_used == 0 ? palette_max : colours_used);
  } else {
    if (colours_used > 256) return fail(invalid());
    offset += 4ull * colours_used;
  }
  if (offset > dib.size()) return fail(invalid());
  // Rows are padded to 4 bytes: one 8-bit pixel takes (8 + 31) / 32 * 4 = 4.
  const std::uint64_t row_bytes = (columns * bit_count + 31) / 32 * 4;
  // The offset is known to be within the data, so this subtraction cannot wrap.
  if (dib.size() - offset < row_bytes * rows) return fail(invalid());

  ImageBytes file(kBitmapFileHeaderBytes + dib.size());
  file[0] = 'B';
  file[1] = 'M';
  put_u32(&file[2], static_cast<std::uint32_t>(file.size()));
  // This offset counts from the start of the file, hence the added file header.
  put_u32(&file[10], static_cast<std::uint32_t>(offset + kBitmapFileHeaderBytes));
  std::memcpy(file.data() + kBitmapFileHeaderBytes, dib.data(), dib.size());
  return file;
}

// The result is a view into the given bytes, not a copy, and is valid only as long as they are.
Result<std::span<const std::uint8_t>, ImageError> dib_of_bitmap_file(std::span<const std::uint8_t> file) {
  if (file.size() < kBitmapFileHeaderBytes + kMinDibBytes || file[0] != 'B' || file[1] != 'M') {
    return fail(invalid());
  }
  return file.subspan(kBitmapFileHeaderBytes);
}

}  // namespace tarnuvo::host
