#pragma once
// Lower-case hexadecimal text of byte strings and 32-byte values.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnuvo {

using Bytes32 = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal text of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes lower-case hexadecimal text; upper-case digits, odd lengths and any
// other character give nothing.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Decodes exactly 64 lower-case hexadecimal characters into 32 bytes.
std::optional<Bytes32> parse_hex32(std::string_view text);

}  // namespace tarnuvo
