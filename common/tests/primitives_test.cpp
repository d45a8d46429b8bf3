/*
 * Tests the small building blocks: hex, UTF-8, splitting, I/O errors, durations and the manual
 * clock. Most tests are tables of inputs with expected results, with the edge cases beside the
 * plain ones. The clock tests use real threads, and wait for a sleeper to be registered before
 * they advance the time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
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
  // Index 31 is the last of the 32 bytes that 64 digits make. The lengths 62 and 66 below are even
  // and otherwise valid hex, so only the length can cause the refusal.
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
  // One, two and four bytes make three scalars. A truncated sequence gives no count at all, not a
  // partial one.
  EXPECT_EQ(utf8::count_scalars("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_FALSE(utf8::count_scalars("\xc3"));
  std::string out;
  // One code point for each encoded length, from one byte to four.
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) utf8::append(out, cp);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

// Lossy reading and cutting by characters: invalid bytes become U+FFFD one
// byte at a time, a cut never splits a character, and the ellipsis counts
// as one of the kept characters.
TEST(Utf8, LossyTextAndCutsByCharacters) {
  EXPECT_EQ(utf8::lossy("ok"), "ok");
  EXPECT_EQ(utf8::lossy("a\xc3(\xff"), "a\uFFFD(\uFFFD");
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string chars, ellipsis;
  };
  // Text that just fits stays whole, so "abc" at 3 gets no ellipsis, while "abcd" at 3 keeps two
  // characters and the ellipsis. At 1 the ellipsis takes the only place, and at 0 the result is
  // empty. An invalid byte counts as one character, so the last text has three.
  const Case cases[] = {
      {"", 3, "", ""},
      {"abc", 3, "abc", "abc"},
      {"abcd", 3, "abc", "ab\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9", "\u00e9\u2026"},
      {"\U0001F600x", 1, "\U0001F600", "\u2026"},
      {"ab", 0, "", ""},
      {"a\xff" "b", 2, "a\uFFFD", "a\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " max " + std::to_string(c.max));
    EXPECT_EQ(utf8::truncate_chars(c.text, c.max), c.chars);
    EXPECT_EQ(utf8::truncate_with_ellipsis(c.text, c.max), c.ellipsis);
  }
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // Empty text gives one empty piece, not none. In general there is one piece more than there are
  // separators: "/a//" has three and gives four.
  EXPECT_EQ(split("", '/'), V{""});
  EXPECT_EQ(split("a/b", '/'), (V{"a", "b"}));
  EXPECT_EQ(split("/a//", '/'), (V{"", "a", "", ""}));
}

// The category and the stable code both come from the one errno table; a
// failure without a number keeps the category it was given.
TEST(IoError, CategoryAndCodeFollowTheErrnoTable) {
  // Kind and code are separate views: ENOSPC and EDQUOT differ in kind yet share "io.no_space".
  // EIO reads as Uncategorized, but number 0 as Other. An error built directly from an operation
  // and a number reports the same kind as one from from_errno.
  const struct {
    IoError error;
    IoErrorKind kind;
    const char* code;
  } cases[] = {
      {IoError::from_errno("write_part_chunk", ENOSPC), IoErrorKind::StorageFull, "io.no_space"},
      {IoError::from_errno("write_part_chunk", EDQUOT), IoErrorKind::QuotaExceeded, "io.no_space"},
      {IoError::from_errno("open", EPERM), IoErrorKind::PermissionDenied, "io.permission_denied"},
      {IoError::from_errno("open", ENOENT), IoErrorKind::NotFound, "io.not_found"},
      {IoError::from_errno("create", EEXIST), IoErrorKind::AlreadyExists, "io.already_exists"},
      {IoError::from_errno("open", ELOOP), IoErrorKind::FilesystemLoop, "io.link_refused"},
      {IoError::from_errno("read", EIO), IoErrorKind::Uncategorized, "io.failed"},
      {IoError::from_errno("read", 0), IoErrorKind::Other, "io.failed"},
      {IoError{"open", ENOENT}, IoErrorKind::NotFound, "io.not_found"},
      {IoError::of_kind("read_control", IoErrorKind::UnexpectedEof), IoErrorKind::UnexpectedEof, "io.failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.operation + " " + std::to_string(c.error.os_error));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), c.code);
  }
  // Renaming the operation keeps the rest: the kind here, and the error number in the check below.
  const auto renamed = IoError::of_kind("recv", IoErrorKind::UnexpectedEof).during("read_data");
  EXPECT_EQ(renamed, IoError::of_kind("read_data", IoErrorKind::UnexpectedEof));
  EXPECT_EQ(IoError::from_errno("send", EPIPE).during("write_data").os_error, EPIPE);
}

// The diagnostics fields name the kind the value reports, also for a failure
// that has a category but no error number.
TEST(IoError, LogFieldsNameOperationKindAndErrno) {
  const struct {
    IoError error;
    const char* fields;
  } cases[] = {
      {IoError::from_errno("create_directories", EACCES), "operation=create_directories kind=PermissionDenied errno=13"},
      {IoError::of_kind("read_control", IoErrorKind::UnexpectedEof), "operation=read_control kind=UnexpectedEof errno=0"},
      {IoError::from_errno("read", EIO), "operation=read kind=Uncategorized errno=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.log_fields(), c.fields);
}

TEST(Duration, ConvertsAndSaturates) {
  using namespace std::chrono_literals;
  // 1500 ms splits into 1 second and 500'000'000 nanoseconds. Values that do not fit are clamped:
  // a negative time becomes zero, and a number of seconds too large for chrono's nanoseconds
  // becomes their maximum instead of overflowing.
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
  // Without this wait the thread might not be asleep yet, and the waiter count checked after the
  // first advance could still be 0.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(899s);
  // Still one sleeper after an advance short of its deadline.
  EXPECT_EQ(clock.waiters(), 1u);
  EXPECT_FALSE(woke);
  // 899 + 1 = 900 seconds lands exactly on the deadline, which is enough to wake the sleeper.
  clock.advance(1s);
  // Joining first makes sure the thread has stored its flag before the flag is read.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(clock.steady_now() - start, 900s);
}

// Timers outside the clock report their waits; a sleep whose deadline has
// passed already is no waiter.
TEST(ManualClock, CountsReportedWaitersAndSleepers) {
  using namespace std::chrono_literals;
  ManualClock clock;
  // The deadline equals the current time, so this must return at once; nothing else here could
  // advance the clock and end the sleep.
  clock.sleep_until(clock.steady_now());
  EXPECT_EQ(clock.waiters(), 0u);
  clock.waiter_started();
  clock.waiter_started();
  EXPECT_TRUE(clock.wait_for_waiters(2));
  std::thread sleeper([&] { clock.sleep_until(clock.steady_now() + 1s); });
  // The sleeper reads the clock inside its own thread. If the advance came first, its deadline
  // would be 2 seconds instead of 1, and the join would never return.
  ASSERT_TRUE(clock.wait_for_waiters(3));
  clock.advance(1s);
  sleeper.join();
  // The advance released only the sleeper. The two reported waits remain until each is ended by
  // its own call, so the count goes 2, 1, 0.
  clock.waiter_ended();
  EXPECT_EQ(clock.waiters(), 1u);
  clock.waiter_ended();
  EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace
}  // namespace tarnuvo
