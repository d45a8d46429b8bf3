// The engine's stop, repeated, and the engine library's stop as the program
// asks for it when it quits: no thread is left behind. The test needs a
// process of its own (CTest runs each test in one): it counts the threads
// from before the library's workers start, and the library stays closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/ffi/engine_services.hpp"
#include "tarnuvo/runtime/engine_startup.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/testing/support.hpp"
#include "test_host.hpp"

namespace tarnuvo::ffi {
namespace {

using tarnuvo::testing::threads_of_this_process;

// The one answer frame of function `id` called with `arguments`.
std::vector<std::uint8_t> answer_of(std::int32_t id, const std::vector<std::uint8_t>& arguments) {
  const std::int64_t port = testing::fresh_port();
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(arguments.empty() ? 1 : arguments.size()));
  if (!arguments.empty()) std::memcpy(buffer, arguments.data(), arguments.size());
  dispatch(id, port, buffer, static_cast<std::int32_t>(arguments.size()), static_cast<std::int32_t>(arguments.size()));
  auto frames = testing::test_host().frames(port);
  return frames.empty() ? std::vector<std::uint8_t>{} : frames.front();
}

std::vector<std::uint8_t> config_bytes(const tarnuvo::testing::TempDir& support,
                                       const tarnuvo::testing::TempDir& receive) {
  state::WireWriter config;
  encode(config, state::DashboardEngineConfig{support.path().string(), receive.path().string(), "Stopping", false,
                                              false});
  return config.take();
}

TEST(EngineStop, TheRealEngineStartsAndStopsAgainAndTheLibraryLeavesNoThreadBehind) {
  (void)testing::test_host();
  const std::size_t before = threads_of_this_process();
  // The engine with every subsystem, its discovery on multicast DNS among
  // them, started and stopped again and again.
  for (int round = 0; round < 3; ++round) {
    tarnuvo::testing::TempDir support;
    tarnuvo::testing::TempDir receive;
    ASSERT_TRUE(runtime::initialize_dashboard_engine(
        {support.path().string(), receive.path().string(), "Stopping", false, false}, program_engine_env()))
        << round;
    // The session thread with its runtime, discovery and the diagnostics
    // writer at least.
    EXPECT_GE(threads_of_this_process(), before + 4) << round;
    EXPECT_TRUE(runtime::stop_dashboard_engine()) << round;
    EXPECT_EQ(threads_of_this_process(), before) << round;
    EXPECT_EQ(state::installed_engine_context(), nullptr) << round;
  }

  // The library's stop as the program quits, after a start through the
  // bridge that set the workers going.
  tarnuvo::testing::TempDir support;
  tarnuvo::testing::TempDir receive;
  const auto started = answer_of(15, config_bytes(support, receive));
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(started[0], kFrameSuccess);
  EXPECT_GE(threads_of_this_process(), before + worker_count() + 4);
  EXPECT_TRUE(stop_engine());
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_EQ(state::installed_engine_context(), nullptr);
  // Closed for good: a later call is refused and starts nothing.
  const auto refused = answer_of(15, config_bytes(support, receive));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0], kFrameFailure);
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_TRUE(stop_engine());
}

}  // namespace
}  // namespace tarnuvo::ffi
