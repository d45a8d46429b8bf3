/*
 * Tests which received events are logged and when the album adapter counts as available. Events
 * pass a check on length and characters, then a throttle that lets the same line through once a
 * minute and reports how many it held back. Most log tests use their own state, throttle and
 * manual clock. One uses the engine's shared state, to cover the case of a full log. The album
 * test runs a table of cases on a real runtime with a settings file in a temporary folder.
 */
#include "tarnuvo/state/receive_events.hpp"

#include <future>

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::state {
namespace {

using namespace std::chrono_literals;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// Each test logs into an engine state and through a throttle of its own, on
// the manual clock: lines other tests leave in the engine's state (which
// holds at most 1,024) cannot hide its lines.
class ReceiveDiagnostics : public testing::ManualClockTest {
 protected:
  // The base set-up comes first, since its clock goes to both the state and the throttle. One
  // advance_ms then moves line times and throttle windows together.
  void SetUp() override {
    testing::ManualClockTest::SetUp();
    state_.clock = clock_;
    throttle_ = std::make_unique<LogThrottle>(clock_);
  }
  // The result is dropped because the tests judge by the lines kept.
  void record(std::string_view event) { (void)record_receive_diagnostic(state_, *throttle_, event); }

  // The texts of the lines logged since `mark` lines were kept.
  std::vector<std::string> texts_since(std::size_t mark) const {
    std::vector<std::string> texts;
    for (std::size_t i = mark; i < state_.diagnostic_lines.size(); ++i) {
      const std::string& line = state_.diagnostic_lines[i];
      // A line has a time stamp before its text: for "x t=5 RECEIVE y" the search finds " t=",
      // then the next space after it, and returns "RECEIVE y". A line without a stamp is returned
      // whole.
      const auto stamp = line.find(" t=");
      const auto text = stamp == std::string::npos ? std::string::npos : line.find(' ', stamp + 1);
      texts.push_back(text == std::string::npos ? line : line.substr(text + 1));
    }
    return texts;
  }
  std::size_t line_count() const { return state_.diagnostic_lines.size(); }

  EngineState state_;
  std::unique_ptr<LogThrottle> throttle_;
};

// 160 characters is the greatest length accepted. Ten characters repeated 16 times also cover the
// permitted punctuation. A different event has its own minute and is not held back.
TEST_F(ReceiveDiagnostics, AllowedEventIsLoggedAsGivenOncePerMinute) {
  const std::string alphabet = "Az09 -.:=_";
  std::string longest;
  while (longest.size() < 160) longest += alphabet[longest.size() % alphabet.size()];
  const std::size_t mark = line_count();
  record(longest);
  record(longest);
  record("album_publish result=saved");
  EXPECT_EQ(texts_since(mark), (std::vector<std::string>{"RECEIVE " + longest, "RECEIVE album_publish result=saved"}));

  // 59,999 ms is still inside the minute, and one more ends it. The held-back count is 2: the
  // repeat at the start and this one.
  advance_ms(59999);
  record(longest);
  EXPECT_EQ(line_count(), mark + 2);
  advance_ms(1);
  record(longest);
  EXPECT_EQ(texts_since(mark + 2), std::vector<std::string>{"RECEIVE " + longest + " suppressed=2"});
}

TEST_F(ReceiveDiagnostics, RefusedEventsNeverReachTheLogAndShareOneLine) {
  // The explicit length 8 keeps the zero byte and what follows it. Without it the string would end
  // at "nul" and be accepted.
  const std::vector<std::string> refused = {
      "",           std::string(161, 'a'), "path=/home/user", "caf\xc3\xa9",
      "x\nRECEIVE forged", "tab\there",     "quote\"d",        std::string("nul\0byte", 8)};
  const std::size_t mark = line_count();
  for (const auto& event : refused) record(event);
  EXPECT_EQ(texts_since(mark), std::vector<std::string>{"RECEIVE invalid_event"});
  advance_ms(60000);
  // A different bad event still meets the same shared line. Of the eight above one was logged, so
  // seven are reported as suppressed.
  record("also/refused");
  EXPECT_EQ(texts_since(mark + 1),
            std::vector<std::string>{"RECEIVE invalid_event suppressed=" + std::to_string(refused.size() - 1)});
}

// Adding to a full state must drop an old line, not the new one, and leave the size at the cap.
TEST_F(ReceiveDiagnostics, EngineStateAtItsCapStillShowsTheNewestLine) {
  // The bridge's entry logs into the engine's own state, also when that
  // state already holds its 1,024 lines.
  for (std::size_t i = 0; i < kMaxDiagnosticLines; ++i) log_engine_event("FILL line=" + std::to_string(i));
  const std::string event = "cap_check id=" + testing::unique_id("cap");
  record_receive_diagnostic_impl(event);
  auto state = lock_engine_state();
  EXPECT_EQ(state->diagnostic_lines.size(), kMaxDiagnosticLines);
  EXPECT_TRUE(state->diagnostic_lines.back().ends_with(" RECEIVE " + event)) << state->diagnostic_lines.back();
}

TEST(AlbumAvailability, NeedsAnAdapterAndTheSettingAndAFinishedRead) {
  auto runtime = async::Runtime::start({.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  const async::RuntimeHandle rt = (*runtime)->handle();
  TempDir support;
  // Order matters: an installed adapter stays for the rest of the loop, so the cases without one
  // come first. Only the exact text "false" switches the album off. A trailing newline or capitals
  // leave it on, as does no file.
  struct Case {
    bool adapter;
    std::optional<std::string> setting;
    bool stopped_runtime;
    bool available;
  } cases[] = {
      // Without an adapter (none installed yet) the setting does not matter.
      {false, std::nullopt, false, false},
      {false, "true", false, false},
      {true, std::nullopt, false, true},
      {true, "false", false, false},
      {true, "false\n", false, true},
      {true, "FALSE", false, true},
      {true, std::nullopt, true, false},
  };
  bool installed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(no file)") + (c.adapter ? " adapter" : "") + (c.stopped_runtime ? " stopped" : ""));
    if (c.adapter && !installed) {
      // The reply is already set when the future is returned, so nothing can wait on it.
      files::watch_receive_files([](std::string, bool, bool) {
        std::promise<std::string> reply;
        reply.set_value("saved");
        return reply.get_future();
      });
      installed = true;
    }
    // Clears the previous case's setting, so that "no file" really means none.
    std::filesystem::remove(support / "receive-album");
    if (c.setting) write_file(support / "receive-album", *c.setting);
    // An empty handle stands for a runtime that cannot do the read. The answer is then
    // unavailable, although a missing file alone would mean available. rt still drives the call
    // itself.
    const async::RuntimeHandle reader = c.stopped_runtime ? async::RuntimeHandle() : rt;
    auto answer = rt.block_on(album_adapter_available(reader, support.path()), 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.available);
  }
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace tarnuvo::state
