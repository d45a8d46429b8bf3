// The single-line summary of a text offer.
#include <string>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/protocol/validation.hpp"

namespace tarnuvo::protocol {
namespace {

enum class CharClass { line_break, white_space, hidden, visible };

// The order of the tests matters. Line breaks come first because they are white space too, and
// white space comes before the control range, so that a tab becomes a space instead of vanishing.
CharClass classify(char32_t c) {
  switch (c) {
    case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0085: case 0x2028: case 0x2029:
      return CharClass::line_break;
    default:
      break;
  }
  // The rest of the Unicode White_Space property; all count as a space.
  if (utf8::is_white_space(c)) return CharClass::white_space;
  if (c <= 0x001F || (c >= 0x007F && c <= 0x009F) || c == 0x200E || c == 0x200F ||
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
    return CharClass::hidden;
  }
  return CharClass::visible;
}

}  // namespace

// Takes the first line that has visible text, trims it and shrinks inner runs of white space to
// one space: "  a \t b\nc" gives "a b". Text with nothing visible gives nullopt.
std::optional<std::string> text_preview_summary(std::string_view text) {
  std::string summary;
  std::size_t count = 0;
  bool separator_pending = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0xFFFD;
    if (auto scalar = utf8::decode_next(text, pos)) {
      c = *scalar;
    } else {
      ++pos;  // an invalid byte reads as U+FFFD
    }
    switch (classify(c)) {
      case CharClass::line_break:
        if (!summary.empty()) return summary;
        break;
      case CharClass::white_space:
        if (!summary.empty()) separator_pending = true;
        break;
      case CharClass::hidden:
        break;
      case CharClass::visible: {
        // The waiting space and the character are counted together, so a summary cannot end in a
        // space: one short of the limit, a pending space makes the cost 2 and ends the summary
        // there.
        const std::size_t cost = separator_pending ? 2 : 1;
        if (count + cost > kMaxTextPreviewScalars) return summary;
        if (separator_pending) summary.push_back(' ');
        utf8::append(summary, c);
        count += cost;
        separator_pending = false;
        break;
      }
    }
  }
  if (summary.empty()) return std::nullopt;
  return summary;
}

}  // namespace tarnuvo::protocol
