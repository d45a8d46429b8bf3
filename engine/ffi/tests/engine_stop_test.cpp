// The engine library's stop, as the interface asks for it when the program
// quits: the real engine, started through the bridge, leaves no thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/testing/support.hpp"
#include "test_host.hpp"

namespace tarnuvo::ffi {
namespace {

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// The one answer frame of function `id` called with `arguments`.
std::vector<std::uint8_t> answer_of(std::int32_t id, const std::vector<std::uint8_t>& arguments) {
  const std::int64_t port = testing::fresh_port();
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(arguments.empty() ? 1 : arguments.size()));
  if (!arguments.empty()) std::memcpy(buffer, arguments.data(), arguments.size());
  dispatch(id, port, buffer, static_cast<std::int32_t>(arguments.size()), static_cast<std::int32_t>(arguments.size()));
  auto frames = testing::test_host().frames(port);
  return frames.empty() ? std::vector<std::uint8_t>{} : frames.front();
}

TEST(EngineStop, TheRealEngineStartsAndStopsAgainAndAgainWithNoThreadLeft) {
  (void)testing::test_host();
  const std::size_t before = threads_of_this_process();
  for (int round = 0; round < 3; ++round) {
    tarnuvo::testing::TempDir support;
    tarnuvo::testing::TempDir receive;
    state::WireWriter config;
    encode(config, state::DashboardEngineConfig{support.path().string(), receive.path().string(), "Stopping", false,
                                                false});
    const auto started = answer_of(15, config.take());
    ASSERT_FALSE(started.empty()) << round;
    ASSERT_EQ(started[0], kFrameSuccess) << round;
    ASSERT_NE(state::installed_engine_context(), nullptr);
    // The workers, the session thread with its runtime, discovery and the
    // diagnostics writer at least.
    EXPECT_GE(threads_of_this_process(), before + worker_count() + 4) << round;

    EXPECT_TRUE(stop_engine()) << round;
    EXPECT_EQ(threads_of_this_process(), before) << round;
    EXPECT_EQ(state::installed_engine_context(), nullptr) << round;
  }
  // With no engine there is nothing to stop, as often as it is asked.
  EXPECT_TRUE(stop_engine());
  EXPECT_EQ(threads_of_this_process(), before);
}

}  // namespace
}  // namespace tarnuvo::ffi
