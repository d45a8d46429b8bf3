#pragma once
// Unicode text helpers over ICU for UTF-8 texts.
#include <string>
#include <string_view>

namespace tarnuvo::ui {

// Full Unicode upper- and lower-casing (root locale); the input must be UTF-8.
std::string toUpperUnicode(std::string_view text);
std::u16string toLowerUtf16(std::string_view text);
// Strips Unicode white space (and U+FEFF) from both ends.
std::string trimUnicode(std::string_view text);
std::string fromUtf16(std::u16string_view text);

}  // namespace tarnuvo::ui
