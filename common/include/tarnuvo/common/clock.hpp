#pragma once
// An injectable clock. Production code asks a `Clock` for the time instead of
// calling std::chrono directly, so tests of long bounds (120, 300, 900 s) run
// in milliseconds on a `ManualClock`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tarnuvo {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks the calling thread until `deadline` on this clock.
  virtual void sleep_until(SteadyTime deadline) const = 0;
  // The same, ending early when `stop` is requested; true when the deadline
  // was reached, false when the stop came first. A clock that cannot be
  // woken (the default) sleeps to its deadline and then reports the stop.
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop) const;

  // Waits on this clock made elsewhere (the async toolkit's timers) report
  // when they start and end, once their deadline is fixed, so that a test
  // clock can tell when something waits on it.
  virtual void waiter_started() const {}
  virtual void waiter_ended() const {}

  // The process's real clock.
  static std::shared_ptr<const Clock> system();
};

// A clock that moves only when told to. Sleepers wake when `advance` passes
// their deadline.
//
// A test that advances the clock past a deadline first waits until the code
// under test waits on it (`wait_for_waiters`): the deadline is then fixed, so
// the advance cannot come before it is read.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void sleep_until(SteadyTime deadline) const override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) const override;
  void waiter_started() const override;
  void waiter_ended() const override;

  void advance(std::chrono::nanoseconds step);
  void set_wall(WallTime wall);

  // How many sleepers and timers wait on this clock now.
  std::size_t waiters() const;
  // Blocks until at least `count` sleepers or timers wait on this clock;
  // false when `limit` of real time passes first (a test failure, never a
  // way to pace a test).
  bool wait_for_waiters(std::size_t count, std::chrono::nanoseconds limit = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable moved_;
  mutable std::condition_variable waiters_changed_;
  mutable std::size_t waiters_ = 0;
  SteadyTime steady_;
  WallTime wall_;
};

}  // namespace tarnuvo
