/*
 * Decodes, checks, encodes and shortens UTF-8 text. The strict functions rest on decode_next(),
 * which rejects malformed input; the lossy ones wrap it and put U+FFFD in place of each byte that
 * cannot be decoded. Both kinds walk the text through a caller-held byte position.
 */
#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::utf8 {

// Moves pos past the scalar only on success; on failure pos stays put, so a caller that wants to
// go on must advance it itself. The end of the text also gives nullopt.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. For example, C0 80
  // decodes to 0, below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_next(text, pos)) return false;
  }
  return true;
}

std::optional<std::size_t> count_scalars(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    if (!decode_next(text, pos)) return std::nullopt;
    ++count;
  }
  return count;
}

// Does not check cp: a surrogate or a value above 0x10ffff would be written as bytes that
// decode_next() refuses.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

char32_t next_scalar_lossy(std::string_view text, std::size_t& pos) {
  if (auto scalar = decode_next(text, pos)) return *scalar;
  // Skips one byte, not the whole broken sequence, so valid text right after it survives: E2 82 41
  // gives two U+FFFD and then "A".
  ++pos;
  return U'\uFFFD';
}

std::string lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) append(out, next_scalar_lossy(text, pos));
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max) {
    next_scalar_lossy(text, pos);
    ++count;
  }
  return lossy(text.substr(0, pos));
}

// The ellipsis counts towards max. With max 3, "abc" comes back whole, while "abcd" has cut at 2
// and becomes "ab" plus the ellipsis. With max 1, cut stays 0 and only the ellipsis is left.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  std::size_t count = 0;
  std::size_t cut = 0;  // byte end of the first max - 1 characters
  while (pos < text.size()) {
    // Reached only while text remains, so a text of exactly max characters is not shortened.
    if (count == max) {
      std::string out = max == 0 ? std::string() : lossy(text.substr(0, cut));
      if (max > 0) out += "\u2026";
      return out;
    }
    next_scalar_lossy(text, pos);
    ++count;
    if (count + 1 == max) cut = pos;
  }
  return lossy(text);
}

}  // namespace tarnuvo::utf8
