/*
 * Gives each test a running runtime and a place where its task failures gather. The runtime
 * reports through a sink that appends under a mutex, and tests read a copy taken under the same
 * mutex. Coroutines are driven from the test thread with a time limit, and other conditions are
 * polled.
 */
#pragma once
// A runtime for one test, with its failures collected instead of printed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnuvo/async/async.hpp"

namespace tarnuvo::async::testing {

using namespace std::chrono_literals;

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  void start(RuntimeOptions options) {
    if (runtime_) runtime_->shutdown();
    // Replaces any sink the caller put in the options. Failures from before a restart stay in the
    // list.
    options.failure_sink = [this](const TaskFailure& failure) {
      std::lock_guard lock(mutex_);
      failures_.push_back(failure);
    };
    auto started = Runtime::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    runtime_ = std::move(*started);
    rt = runtime_->handle();
  }

  std::vector<TaskFailure> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  // Runs a coroutine on the runtime from the test thread, bounded.
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::nanoseconds limit = 10s) {
    auto result = rt.block_on(std::move(work), limit);
    if (!result) ADD_FAILURE() << "block_on failed: " << result.error().describe();
    if constexpr (!std::is_void_v<T>) {
      // A non-void run has no value to return here, so it throws; a void run records the failure
      // and returns.
      if (!result) throw std::runtime_error("block_on failed");
      return std::move(*result);
    }
  }

  std::unique_ptr<Runtime> runtime_;
  RuntimeHandle rt;
  std::mutex mutex_;
  std::vector<TaskFailure> failures_;
};

// Polls `condition` every millisecond for at most `limit`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::nanoseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, so a condition met during the final sleep still counts and a zero limit still
  // tests once.
  return condition();
}

}  // namespace tarnuvo::async::testing
