// The clipboard's image form: the PNG kept, the pixels as a bottom-up 24-bit
// DIB composited over white, stride checks.
#include <gtest/gtest.h>

#include "tarnuvo/host/images/clipboard_image.hpp"

namespace tarnuvo::host {
namespace {

const std::vector<std::uint8_t> kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};

std::uint32_t read_u32(const ImageBytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(ClipboardImage, HalfTransparentRedOverWhite) {
  const std::vector<std::uint8_t> pixel{0, 0, 255, 128};  // blue, green, red, alpha
  auto image = build_clipboard_image(kPng, 1, 1, pixel, 4);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->png, kPng);
  const ImageBytes& bmp = image->bmp;
  ASSERT_EQ(bmp.size(), 14u + 40 + 4);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(read_u32(bmp, 2), bmp.size());
  EXPECT_EQ(read_u32(bmp, 10), 54u);
  EXPECT_EQ(read_u32(bmp, 14), 40u);
  EXPECT_EQ(bmp[14 + 14], 24);
  EXPECT_EQ(std::vector<std::uint8_t>(bmp.begin() + 54, bmp.end()), (std::vector<std::uint8_t>{127, 127, 255, 0}));
}

TEST(ClipboardImage, PaddedStrideRowsGoBottomUp) {
  // 2 x 2, stride 12 (4 bytes of padding a row, filled with 0xEE).
  const std::vector<std::uint8_t> pixels{
      255, 0, 0, 255, 0, 255, 0, 255, 0xEE, 0xEE, 0xEE, 0xEE,   // top: blue, green
      0, 0, 255, 255, 9, 9, 9, 0, 0xEE, 0xEE, 0xEE, 0xEE};      // bottom: red, transparent
  auto image = build_clipboard_image(kPng, 2, 2, std::span(pixels).first(12 + 8), 12);
  ASSERT_TRUE(image.has_value());
  const std::vector<std::uint8_t> area(image->bmp.begin() + 54, image->bmp.end());
  // Rows of 6 bytes padded to 8; the bottom row first.
  EXPECT_EQ(area, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 0, 0,  //
                                             255, 0, 0, 0, 255, 0, 0, 0}));
  EXPECT_EQ(read_u32(image->bmp, 14 + 8), 2u);  // positive height
  EXPECT_EQ(read_u32(image->bmp, 14 + 20), 16u);
}

TEST(ClipboardImage, Refusals) {
  const std::vector<std::uint8_t> four(16, 0);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> png;
    std::uint32_t w, h;
    std::span<const std::uint8_t> pixels;
    std::size_t stride;
  } cases[] = {
      {"empty PNG", {}, 1, 1, four, 4},
      {"short stride", kPng, 2, 2, four, 7},
      {"pixels short of the last row", kPng, 2, 2, std::span(four).first(15), 8},
      {"no pixels", kPng, 1, 1, {}, 4},
      {"width 0", kPng, 0, 1, four, 4},
      {"over 64,000,000 pixels", kPng, 8000, 8001, four, 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = build_clipboard_image(c.png, c.w, c.h, c.pixels, c.stride);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, ImageErrorKind::invalid_image);
  }
}

}  // namespace
}  // namespace tarnuvo::host
