#pragma once
// Shared helpers of the state tests: the engine state is one per process, so
// every test works on tasks and records with ids of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::state::testing {

inline std::string unique_id(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(++counter);
}

// Gives the engine state a manual clock for the test and the system clock
// back after.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    lock_engine_state()->clock = clock_;
  }
  void TearDown() override { lock_engine_state()->clock = Clock::system(); }
  void advance_ms(int ms) { clock_->advance(std::chrono::milliseconds(ms)); }

  std::shared_ptr<ManualClock> clock_;
};

inline void insert_task(TransferTask task) {
  auto state = lock_engine_state();
  state->transfer_tasks.insert(state->transfer_tasks.begin(), std::move(task));
}

inline TransferTask task_copy(std::string_view id) {
  auto state = lock_engine_state();
  const TransferTask* task = state->find_task(id);
  EXPECT_NE(task, nullptr) << id;
  return task ? *task : TransferTask{};
}

inline std::uint64_t revision() { return dashboard_snapshot().revision; }

inline std::string last_line() {
  auto state = lock_engine_state();
  return state->diagnostic_lines.empty() ? std::string() : state->diagnostic_lines.back();
}

}  // namespace tarnuvo::state::testing
