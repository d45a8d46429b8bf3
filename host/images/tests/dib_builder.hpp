#pragma once
// Builds DIBs field by field for the tests: a 40-byte (or larger) info
// header, then zeros up to the requested size.
#include <cstdint>
#include <vector>

namespace tarnuvo::host::testing {

struct DibSpec {
  std::uint32_t header_size = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  std::size_t total = 44;
};

inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> make_dib(const DibSpec& s) {
  std::vector<std::uint8_t> b(s.total, 0);
  if (b.size() < 40) return b;
  put32(b, 0, s.header_size);
  put32(b, 4, static_cast<std::uint32_t>(s.width));
  put32(b, 8, static_cast<std::uint32_t>(s.height));
  b[12] = static_cast<std::uint8_t>(s.planes);
  b[13] = static_cast<std::uint8_t>(s.planes >> 8);
  b[14] = static_cast<std::uint8_t>(s.bit_count);
  b[15] = static_cast<std::uint8_t>(s.bit_count >> 8);
  put32(b, 16, s.compression);
  put32(b, 32, s.colours_used);
  return b;
}

// Bytes a DIB of `width` × `rows` at `bits` needs after its pixel offset.
inline std::size_t pixel_bytes(std::uint64_t width, std::uint64_t rows, unsigned bits) {
  return static_cast<std::size_t>((width * bits + 31) / 32 * 4 * rows);
}

}  // namespace tarnuvo::host::testing
