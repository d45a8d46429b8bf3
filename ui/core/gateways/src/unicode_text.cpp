/*
 * Cases and trims UTF-8 text by converting it to ICU's UTF-16 strings and working there. Casing
 * uses the root locale, so the result does not depend on the user's language: "i" becomes "I" even
 * on a Turkish system.
 */
#include "unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tarnuvo::ui {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// U+FEFF, the byte order mark, lacks the Unicode White_Space property, so it is tested separately.
bool isTrimmed(UChar32 c) { return u_isUWhiteSpace(c) || c == 0xFEFF; }

}  // namespace

std::string toUpperUnicode(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  s.toUpper(icu::Locale::getRoot());
  return toUtf8(s);
}

std::u16string toLowerUtf16(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  s.toLower(icu::Locale::getRoot());
  // The buffer belongs to s, so its units are copied out, with an explicit length, before s is
  // destroyed.
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<std::size_t>(s.length()));
}

std::string trimUnicode(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  int32_t start = 0;
  int32_t end = s.length();
  while (start < end && isTrimmed(s.char32At(start))) start = s.moveIndex32(start, 1);
  while (end > start) {
    // Indexes count UTF-16 units; moveIndex32 steps over a whole code point, so a surrogate pair
    // is not split.
    int32_t before = s.moveIndex32(end, -1);
    if (!isTrimmed(s.char32At(before))) break;
    end = before;
  }
  return toUtf8(s.tempSubStringBetween(start, end));
}

std::string fromUtf16(std::u16string_view text) {
  icu::UnicodeString s(reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
  return toUtf8(s);
}

}  // namespace tarnuvo::ui
