#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnuvo::utf8 {

bool is_valid(std::string_view text);

// Decodes the scalar value that starts at `pos` and advances `pos` past it;
// nothing (and `pos` unchanged) when the bytes there are not strict UTF-8.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// Number of Unicode scalar values in valid UTF-8 text; nothing when invalid.
std::optional<std::size_t> count_scalars(std::string_view text);

// Appends the UTF-8 encoding of a scalar value (must be valid).
void append(std::string& out, char32_t scalar);

}  // namespace tarnuvo::utf8
