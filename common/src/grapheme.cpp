/*
 * Finds where user-perceived characters begin and end in UTF-8 or UTF-16 text, using ICU. Offsets
 * are in the input's own units, bytes or 16-bit units, and the list starts with 0 and ends with
 * the text's length, so the count is one less than its size. An ICU failure aborts the process.
 */
#include "tarnuvo/common/grapheme.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cstdlib>
#include <memory>

namespace tarnuvo::grapheme {
namespace {

// One character break iterator per thread, made from ICU's root rules.
icu::BreakIterator& iterator() {
  // An iterator carries its text and position, so threads cannot share one.
  thread_local std::unique_ptr<icu::BreakIterator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) std::abort();  // ICU's data is part of the library
    return made;
  }();
  return *instance;
}

std::vector<std::size_t> walk(UText* text, std::size_t length) {
  std::vector<std::size_t> out{0};
  // Empty text gives just {0}, and so a count of 0.
  if (length == 0) return out;
  UErrorCode status = U_ZERO_ERROR;
  icu::BreakIterator& it = iterator();
  it.setText(text, status);
  if (U_FAILURE(status)) std::abort();
  it.first();
  for (int32_t at = it.next(); at != icu::BreakIterator::DONE; at = it.next()) {
    // In UTF-8, "e", a combining acute accent (2 bytes) and "x" give {0, 3, 4}: two characters in
    // four bytes.
    out.push_back(static_cast<std::size_t>(at));
  }
  if (out.back() != length) out.push_back(length);
  return out;
}

}  // namespace

std::vector<std::size_t> boundaries(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) std::abort();
  auto out = walk(text, utf8.size());
  // The iterator outlives this call, so it is moved off the caller's text before that is closed.
  iterator().setText(icu::UnicodeString());
  utext_close(text);
  return out;
}

std::vector<std::size_t> boundaries(std::u16string_view utf16) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUChars(nullptr, utf16.data(), static_cast<int64_t>(utf16.size()), &status);
  if (U_FAILURE(status)) std::abort();
  auto out = walk(text, utf16.size());
  iterator().setText(icu::UnicodeString());
  utext_close(text);
  return out;
}

std::size_t count(std::string_view utf8) { return boundaries(utf8).size() - 1; }
std::size_t count(std::u16string_view utf16) { return boundaries(utf16).size() - 1; }

}  // namespace tarnuvo::grapheme
