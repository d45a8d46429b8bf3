// The checks on outside image data: the size limits, the PNG signature and
// the DIB validation with its BMP file header.
#include <gtest/gtest.h>

#include "dib_builder.hpp"
#include "tarnuvo/host/images/image_limits.hpp"

namespace tarnuvo::host {
namespace {

using testing::DibSpec;
using testing::make_dib;
using testing::pixel_bytes;

// Reads a little-endian field back. The top byte is widened first, as shifting it by 24 as an int
// could reach the sign bit.
std::uint32_t u32(const ImageBytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Tries both sides of each limit: 16384 against 16385 for a side, and 8000 x 8000, exactly
// 64,000,000 pixels, against one row more.
TEST(ImageLimits, SidesAndPixelCount) {
  struct Case {
    std::uint32_t w, h;
    bool allowed;
  } cases[] = {{1, 1, true},         {16384, 1, true},    {16385, 1, false},   {1, 16385, false},
               {0, 5, false},        {5, 0, false},       {16384, 3906, true}, {16384, 3907, false},
               {8000, 8000, true},   {8000, 8001, false}, {20000, 100, false}};
  // The sizes are printed on failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(is_image_size_allowed(c.w, c.h), c.allowed) << c.w << "x" << c.h;
}

TEST(ImageLimits, PngSignatureNeedsAllEightBytes) {
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(has_png_signature(png));
  // Seven correct bytes are a prefix, not a signature; the length must be tested before the
  // comparison reads the eighth.
  EXPECT_FALSE(has_png_signature(std::span(png).first(7)));
  auto other = png;
  // Changing the last byte shows that the comparison runs to the end.
  other[7] = 0;
  EXPECT_FALSE(has_png_signature(other));
}

// Each row: a DIB and what the check answers (nullopt: accepted).
struct DibCase {
  const char* name;
  DibSpec spec;
  // Compared with the kind alone, so a row also fails when the DIB is refused for the wrong
  // reason.
  std::optional<ImageErrorKind> refused;
};

// Rows start from the DibSpec defaults, a 1 x 1 32-bit DIB of 44 bytes that passes, and change the
// fields under test. The oversized rows carry far too few pixel bytes and still expect
// dimensions_exceeded, which fixes the order: dimensions are tested before the data length.
TEST(DibCheck, Table) {
  // One 32-bit pixel a row is 4 bytes, so 1080 rows need 4320 and the whole DIB 4360.
  const std::size_t rows1080 = 40 + pixel_bytes(1, 1080, 32);
  const auto bad = ImageErrorKind::invalid_image;
  const auto large = ImageErrorKind::dimensions_exceeded;
  const DibCase cases[] = {
      {"40 bytes at 1x1x32 leave no room for the row", {.total = 40}, bad},
      {"44 bytes at 1x1x32 pass", {.total = 44}, std::nullopt},
      {"height -1080 reads as 1080 top-down rows", {.height = -1080, .total = rows1080}, std::nullopt},
      {"one byte short of 1080 rows", {.height = -1080, .total = rows1080 - 1}, bad},
      {"header under 40", {.header_size = 39}, bad},
      {"header beyond the data", {.header_size = 45}, bad},
      {"width 0", {.width = 0}, bad},
      {"negative width", {.width = -1}, bad},
      {"height 0", {.height = 0}, bad},
      {"height INT32_MIN", {.height = INT32_MIN}, bad},
      {"16385 x 1", {.width = 16385}, large},
      {"1 x -16385", {.height = -16385}, large},
      {"16384 x 3907", {.width = 16384, .height = 3907}, large},
      {"8000 x 8001", {.width = 8000, .height = 8001}, large},
      {"planes 2", {.planes = 2}, bad},
      {"bit count 2", {.bit_count = 2}, bad},
      {"bit fields at 24 bits", {.bit_count = 24, .compression = 3}, bad},
      {"run-length compression", {.bit_count = 8, .compression = 1}, bad},
      {"PNG compression", {.compression = 5}, bad},
      {"bit fields take their pixels 12 bytes later", {.compression = 3, .total = 55}, bad},
      {"bit fields with room for masks and row", {.compression = 3, .total = 56}, std::nullopt},
      {"8-bit with 300 colours", {.bit_count = 8, .colours_used = 300, .total = 4000}, bad},
      {"8-bit with 0 colours needs the full 256-entry table", {.bit_count = 8, .total = 40 + 1024 + 3}, bad},
      {"8-bit with 0 colours and its table", {.bit_count = 8, .total = 40 + 1024 + 4}, std::nullopt},
      {"8-bit with 2 colours", {.bit_count = 8, .colours_used = 2, .total = 40 + 8 + 4}, std::nullopt},
      {"32-bit with 257 colours", {.colours_used = 257, .total = 40 + 4 * 257 + 4}, bad},
      {"32-bit with 256 colours and their table", {.colours_used = 256, .total = 40 + 1024 + 4}, std::nullopt},
      {"32-bit with 256 colours, table cut", {.colours_used = 256, .total = 40 + 1024 + 3}, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The DIB is a temporary that is gone after this line; the result can be used later because it
    // holds its own copy.
    auto wrapped = wrap_dib_as_bitmap_file(make_dib(c.spec));
    if (c.refused) {
      ASSERT_FALSE(wrapped.has_value());
      EXPECT_EQ(wrapped.error().kind, *c.refused);
    } else {
      EXPECT_TRUE(wrapped.has_value());
    }
  }
}

// The pixel offset is the sum of the file header, the info header, the masks and the colour table.
// With bit fields that is 14 + 40 + 12 = 66; a 124-byte header gets no extra 12 bytes, even though
// its other fields are zero here.
TEST(DibCheck, FileHeaderCountsTheMasksAndTheTable) {
  struct Case {
    DibSpec spec;
    std::uint32_t pixel_offset;
  } cases[] = {
      {{.total = 44}, 14 + 40},
      {{.compression = 3, .total = 56}, 14 + 52},
      {{.bit_count = 8, .total = 40 + 1024 + 4}, 14 + 40 + 1024},
      {{.header_size = 124, .total = 128}, 14 + 124},
  };
  for (const auto& c : cases) {
    const auto dib = make_dib(c.spec);
    auto file = wrap_dib_as_bitmap_file(dib);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ((*file)[0], 'B');
    EXPECT_EQ((*file)[1], 'M');
    EXPECT_EQ(u32(*file, 2), dib.size() + 14);
    // Bytes 6 to 9 are reserved in a BMP file header and stay zero.
    EXPECT_EQ(u32(*file, 6), 0u);
    EXPECT_EQ(u32(*file, 10), c.pixel_offset);
    // The DIB follows unchanged, so nothing in its own header was rewritten.
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), file->begin() + 14));
  }
}

TEST(DibCheck, LargestAllowedImagesPass) {
  // One bit a pixel keeps these a few MiB.
  for (auto [w, h] : {std::pair{16384, 3906}, std::pair{8000, 8000}}) {
    // The 8 bytes after the header are the two palette entries of a 1-bit image. 8000 pixels take
    // 1000 bytes a row, so the second DIB has 8,000,000 pixel bytes.
    const auto dib = make_dib({.width = w, .height = h, .bit_count = 1,
                               .total = 40 + 8 + pixel_bytes(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 1)});
    EXPECT_TRUE(wrap_dib_as_bitmap_file(dib).has_value()) << w << "x" << h;
  }
}

// Takes a wrapped DIB apart again: 58 bytes less the 14 of the file header leave the 44 that went
// in.
TEST(DibCheck, BitmapFileHeaderIsCheckedAndRemoved) {
  auto file = *wrap_dib_as_bitmap_file(make_dib({}));
  auto dib = dib_of_bitmap_file(file);
  ASSERT_TRUE(dib.has_value());
  EXPECT_EQ(dib->size(), 44u);

  // The change is made in a copy, as dib is a view into file.
  auto ba = file;
  ba[1] = 'A';
  EXPECT_FALSE(dib_of_bitmap_file(ba).has_value());
  // One byte less than a file header and a 40-byte info header together.
  EXPECT_FALSE(dib_of_bitmap_file(std::span(file).first(14 + 39)).has_value());
  EXPECT_FALSE(dib_of_bitmap_file({}).has_value());
}

}  // namespace
}  // namespace tarnuvo::host
