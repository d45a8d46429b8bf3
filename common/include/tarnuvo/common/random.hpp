#pragma once
// Bytes from the kernel's secure random source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnuvo {

// Fills `out` from getrandom(2); aborts only if the kernel cannot supply
// randomness at all, which no caller could recover from.
void secure_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> secure_random_array() {
  std::array<std::uint8_t, N> out{};
  secure_random(out);
  return out;
}

}  // namespace tarnuvo
