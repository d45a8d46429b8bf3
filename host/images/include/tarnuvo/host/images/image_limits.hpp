#pragma once
// The limits every image of the clipboard and the screenshots keeps, and the
// checks on image data from outside: the PNG signature and the device-
// independent bitmap (DIB) that the clipboard carries as a BMP file.
//
// No Qt here: these checks run on untrusted bytes before any decoder sees
// them, and the fuzz target links them alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/images/image_error.hpp"

namespace tarnuvo::host {

using ImageBytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 64'000'000;
inline constexpr std::size_t kMaxPngBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMinDibBytes = 40;
inline constexpr std::size_t kMaxDibBytes = 256 * 1024 * 1024 + 4096;
inline constexpr std::size_t kBitmapFileHeaderBytes = 14;

// Each side 1..16384 and at most 64,000,000 pixels.
bool is_image_size_allowed(std::uint32_t width, std::uint32_t height);

// At least 8 bytes beginning with 89 50 4E 47 0D 0A 1A 0A.
bool has_png_signature(std::span<const std::uint8_t> bytes);

// Checks a DIB (info header, colour table or masks, pixels) and returns it as
// a complete BMP file: a 14-byte file header, then the DIB unchanged. Fails
// with dimensions_exceeded for an image over the limits and with
// invalid_image for anything else that does not hold together.
Result<ImageBytes, ImageError> wrap_dib_as_bitmap_file(std::span<const std::uint8_t> dib);

// The DIB inside a BMP file: the 14-byte file header ("BM") checked and
// removed. invalid_image when it is not one.
Result<std::span<const std::uint8_t>, ImageError> dib_of_bitmap_file(std::span<const std::uint8_t> file);

}  // namespace tarnuvo::host
