#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The next scalar value at `pos`, or U+FFFD for one invalid byte.
char32_t next_scalar_lossy(std::string_view text, std::size_t& pos);

// The text as valid UTF-8, each invalid byte replaced by U+FFFD.
std::string lossy(std::string_view text);

// Keeps at most `max` characters (as valid UTF-8), without a mark.
std::string truncate_chars(std::string_view text, std::size_t max);

// Keeps at most `max` characters (as valid UTF-8); a longer text keeps
// `max - 1` and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

}  // namespace tarnuvo::utf8
