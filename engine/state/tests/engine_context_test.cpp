/*
 * Tests the process-wide slot for the engine context and the wait that holds a transfer back while
 * it may not run. The slot takes one context and keeps it, even when several threads try at once.
 * The wait looks at the transfer's control state and the background flag, then returns, keeps
 * waiting for a signal or ends with an error. The transfer tests pass their own context to the
 * wait and do not touch the slot.
 */
#include "tarnuvo/state/engine_context.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "state_fixture.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/state/transfer_wait.hpp"

namespace tarnuvo::state {
namespace {

using testing::last_line;

std::shared_ptr<EngineContext> make_context(std::string name) {
  EngineContextSetup setup;
  setup.initial_display_name = std::move(name);
  return std::make_shared<EngineContext>(std::move(setup));
}

TEST(EngineContextSlot, OnceSetUnderRacingThreads) {
  // An installed context cannot be replaced, so this test needs a process in which nothing has
  // installed one yet.
  EXPECT_EQ(installed_engine_context(), nullptr);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<EngineContext>> candidates;
  for (int i = 0; i < kThreads; ++i) candidates.push_back(make_context("candidate " + std::to_string(i)));
  std::atomic<int> ready{0};
  std::atomic<int> winners{0};
  // Each thread writes only its own element, and the main thread reads them after joining, so no
  // lock is needed.
  std::vector<std::shared_ptr<EngineContext>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Threads spin until all eight have arrived, which makes the installs start close together.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      if (install_engine_context(candidates[i])) winners.fetch_add(1);
      for (int n = 0; n < 1000; ++n) {
        auto context = installed_engine_context();
        if (!context) continue;  // a reader may run before the winner
        if (!seen[i]) seen[i] = context;
        // Once a thread has seen a context, it must not see another one or an empty slot.
        ASSERT_EQ(context, seen[i]);
      }
      seen[i] = installed_engine_context();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  const auto installed = installed_engine_context();
  ASSERT_NE(installed, nullptr);
  for (const auto& context : seen) EXPECT_EQ(context, installed);
  EXPECT_FALSE(install_engine_context(make_context("late")));
  EXPECT_EQ(installed_engine_context(), installed);
  EXPECT_FALSE(install_engine_context(nullptr));
}

TEST(TransferControl, DormantOrCancelledEndTheWait) {
  auto runtime = async::Runtime::start({.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  const async::RuntimeHandle rt = (*runtime)->handle();
  auto context = make_context("pc");
  // A transfer without an entry counts as running, so the wait below returns at once.
  EXPECT_EQ(transfer_control_state(*context, "t"), TransferControlState::running);
  auto result = rt.block_on(wait_until_transfer_runnable(context, "t"), std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  for (auto state : {TransferControlState::dormant, TransferControlState::cancelled}) {
    // The state is set before the wait begins, so no notification is needed.
    context->transfer_controls.with([&](auto& controls) { controls["t"] = state; });
    auto stopped = rt.block_on(wait_until_transfer_runnable(context, "t"), std::chrono::seconds(5));
    ASSERT_TRUE(stopped.has_value());
    // The outer result says that the wait ended within five seconds; the inner one says how it
    // ended.
    ASSERT_FALSE(stopped->has_value());
    EXPECT_EQ(stopped->error(), TransferStopped{state});
    EXPECT_EQ(stopped->error().code(), "transfer.cancelled");
  }
  EXPECT_EQ(transfer_control_state_name(TransferControlState::dormant), "Dormant");
  // The waits must leave no task permit taken.
  EXPECT_EQ(context->task_permits->available(), kTaskPermits);
}

TEST(TransferControl, PausedOrBlockedTransferWaitsUntilRunnable) {
  auto runtime = async::Runtime::start({.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  const async::RuntimeHandle rt = (*runtime)->handle();
  struct Case {
    TransferControlState state;
    bool background_blocked;
    std::string line;
  } cases[] = {
      {TransferControlState::paused, false, "CONTROL waiting transfer_id=p1 state=Paused background_blocked=false"},
      {TransferControlState::running, true, "CONTROL waiting transfer_id=p1 state=Running background_blocked=true"},
  };
  for (const Case& c : cases) {
    auto context = make_context("pc");
    context->transfer_controls.with([&](auto& controls) { controls["p1"] = c.state; });
    context->background_blocked = c.background_blocked;
    // block_on holds its thread, so the wait gets one of its own. Its ten second limit also bounds
    // the future's destructor, which blocks until the task is done.
    auto waiter = std::async(std::launch::async, [&] {
      return rt.block_on(wait_until_transfer_runnable(context, "p1"), std::chrono::seconds(10));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The log line shows that the waiter has found itself blocked; a notification sent earlier
    // would prove nothing.
    while (!last_line().ends_with(c.line) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(last_line().ends_with(c.line)) << last_line();
    // A notification without a change keeps it waiting.
    context->transfer_control_signal->notify_all();
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Both conditions are cleared before the signal. In the other order the waiter could wake,
    // find the old values and go back to waiting.
    context->transfer_controls.with([&](auto& controls) { controls["p1"] = TransferControlState::running; });
    context->background_blocked = false;
    context->transfer_control_signal->notify_all();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
  }
}

}  // namespace
}  // namespace tarnuvo::state
