#include <gtest/gtest.h>

#include <thread>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/text.hpp"
#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo {
namespace {

TEST(Hex, RoundTripAndStrictDecoding) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff"), bytes);

  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] : {Case{"", true}, Case{"ab", true}, Case{"AB", false}, Case{"aB", false},
                          Case{"abc", false}, Case{"0g", false}, Case{" a", false}}) {
    EXPECT_EQ(from_hex(text).has_value(), ok) << text;
  }
}

TEST(Hex, Parse32NeedsExactly64LowerCaseDigits) {
  std::string good(64, 'a');
  ASSERT_TRUE(parse_hex32(good));
  EXPECT_EQ((*parse_hex32(good))[31], 0xaa);
  EXPECT_FALSE(parse_hex32(std::string(62, 'a')));
  EXPECT_FALSE(parse_hex32(std::string(66, 'a')));
  EXPECT_FALSE(parse_hex32(std::string(63, 'a') + "A"));
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // emoji
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xc3", false},                     // truncated
      {"\x80", false},                     // lone continuation
      {"\xff", false},
      {std::string("a\0b", 3), true},      // NUL is a scalar value
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Utf8, CountsScalarsAndEncodes) {
  EXPECT_EQ(utf8::count_scalars("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_FALSE(utf8::count_scalars("\xc3"));
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) utf8::append(out, cp);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("", '/'), V{""});
  EXPECT_EQ(split("a/b", '/'), (V{"a", "b"}));
  EXPECT_EQ(split("/a//", '/'), (V{"", "a", "", ""}));
}

TEST(Duration, ConvertsAndSaturates) {
  using namespace std::chrono_literals;
  auto d = Duration::from_chrono(1500ms);
  EXPECT_EQ(d.seconds, 1u);
  EXPECT_EQ(d.nanos, 500'000'000u);
  EXPECT_EQ(d.to_millis(), 1500u);
  EXPECT_EQ(Duration::from_chrono(-5s), Duration{});
  EXPECT_EQ((Duration{UINT64_MAX, 0}).to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_LT(Duration::from_millis(999), Duration::from_millis(1000));
}

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastDeadline) {
  using namespace std::chrono_literals;
  ManualClock clock;
  auto start = clock.steady_now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_until(start + 900s);
    woke = true;
  });
  clock.advance(899s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.steady_now() - start, 900s);
}

}  // namespace
}  // namespace tarnuvo
