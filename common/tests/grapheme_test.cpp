// User-perceived characters against the Unicode Consortium's own cases
// (GraphemeBreakTest.txt from Debian's unicode-data), in UTF-8 and UTF-16.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarnuvo/common/grapheme.hpp"
#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo {
namespace {

constexpr const char* kBreakTest = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";

struct BreakCase {
  int line = 0;
  std::string utf8;
  std::u16string utf16;
  std::vector<std::size_t> utf8_breaks;
  std::vector<std::size_t> utf16_breaks;
};

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// "÷ 0020 × 0308 ÷	# ...": a break before every "÷", none at "×".
std::vector<BreakCase> read_cases() {
  std::vector<BreakCase> cases;
  std::ifstream in(kBreakTest);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    BreakCase c;
    c.line = number;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word == "\xC3\xB7") {  // ÷
        c.utf8_breaks.push_back(c.utf8.size());
        c.utf16_breaks.push_back(c.utf16.size());
      } else if (word != "\xC3\x97") {  // ×
        auto scalar = static_cast<char32_t>(std::stoul(word, nullptr, 16));
        utf8::append(c.utf8, scalar);
        append_utf16(c.utf16, scalar);
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(GraphemeTest, EveryCaseOfTheUnicodeBreakTest) {
  auto cases = read_cases();
  ASSERT_GT(cases.size(), 500u) << "missing " << kBreakTest << " (Debian package unicode-data)";
  for (const auto& c : cases) {
    EXPECT_EQ(grapheme::boundaries(c.utf8), c.utf8_breaks) << "line " << c.line;
    EXPECT_EQ(grapheme::boundaries(c.utf16), c.utf16_breaks) << "line " << c.line;
    EXPECT_EQ(grapheme::count(c.utf8), c.utf8_breaks.size() - 1) << "line " << c.line;
  }
}

TEST(GraphemeTest, EmptyIllFormedAndLoneSurrogates) {
  EXPECT_EQ(grapheme::boundaries(std::string_view()), std::vector<std::size_t>{0});
  EXPECT_EQ(grapheme::count(std::u16string_view()), 0u);
  // Each ill-formed byte reads as U+FFFD, a cluster of its own.
  EXPECT_EQ(grapheme::count(std::string_view("a\xFF\xFE" "b")), 4u);
  // A lone surrogate is its own cluster; a pair is one code point.
  EXPECT_EQ(grapheme::count(std::u16string(u"a\xD800" u"b")), 3u);
  EXPECT_EQ(grapheme::count(std::u16string(u"\U0001F600\U0001F600")), 2u);
  // A family emoji joined by ZWJ and a flag are one character each.
  EXPECT_EQ(grapheme::count(std::string_view("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                                             "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7")),
            2u);
}

// The one White_Space predicate the engine and the updater share, against
// ICU's property over every scalar value.
TEST(WhiteSpace, MatchesTheUnicodePropertyForEveryScalarValue) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(utf8::is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace tarnuvo
