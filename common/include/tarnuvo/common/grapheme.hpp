#pragma once
// User-perceived characters: extended grapheme clusters by ICU's rules
// (Unicode 15 with ICU 72). The one helper every count of "characters" in a
// name or a shortened text goes through (library `tarnuvo_grapheme`).
#include <cstddef>
#include <string_view>
#include <vector>

namespace tarnuvo::grapheme {

// Where each cluster starts, then the text's length: byte offsets in UTF-8
// text, code-unit offsets in UTF-16 text. Empty text gives {0}. An ill-formed
// UTF-8 sequence reads as U+FFFD; a lone UTF-16 surrogate is a code point of
// its own.
std::vector<std::size_t> boundaries(std::string_view utf8);
std::vector<std::size_t> boundaries(std::u16string_view utf16);

// Number of clusters.
std::size_t count(std::string_view utf8);
std::size_t count(std::u16string_view utf16);

}  // namespace tarnuvo::grapheme
