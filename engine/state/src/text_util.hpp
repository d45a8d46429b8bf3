#pragma once
// Small text helpers shared by the diagnostics and failure-report code.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnuvo::state::detail {

// The next scalar value at `pos`, or U+FFFD for one invalid byte.
char32_t next_scalar_lossy(std::string_view text, std::size_t& pos);

// The text as valid UTF-8, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

bool is_control(char32_t c);

// Keeps at most `max` characters; a longer text keeps `max - 1` and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

// Keeps at most `max` characters, without a mark.
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace tarnuvo::state::detail
