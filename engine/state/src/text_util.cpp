#include "text_util.hpp"

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::state::detail {

char32_t next_scalar_lossy(std::string_view text, std::size_t& pos) {
  if (auto scalar = utf8::decode_next(text, pos)) return *scalar;
  ++pos;
  return U'\uFFFD';
}

std::string lossy_utf8(std::string_view text) {
  if (utf8::is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) utf8::append(out, next_scalar_lossy(text, pos));
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max) {
    next_scalar_lossy(text, pos);
    ++count;
  }
  return lossy_utf8(text.substr(0, pos));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  std::size_t count = 0;
  std::size_t cut = 0;  // byte end of the first max - 1 characters
  while (pos < text.size()) {
    if (count == max) {
      std::string out = max == 0 ? std::string() : lossy_utf8(text.substr(0, cut));
      if (max > 0) out += "\u2026";
      return out;
    }
    next_scalar_lossy(text, pos);
    ++count;
    if (count + 1 == max) cut = pos;
  }
  return lossy_utf8(text);
}

}  // namespace tarnuvo::state::detail
