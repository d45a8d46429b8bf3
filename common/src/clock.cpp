/*
 * Offers steady and wall time behind one interface, with a system clock and a manual clock whose
 * time moves only when told to. The manual clock guards its times and its waiter count with one
 * mutex. Sleepers wait on `moved_`, which advance signals, while changes of the count are
 * signalled on `waiters_changed_`, so a controlling thread can wait until sleepers are blocked
 * before it advances the time.
 */
#include "tarnuvo/common/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnuvo {
namespace {
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(SteadyTime deadline) const override { std::this_thread::sleep_until(deadline); }
  bool sleep_until(SteadyTime deadline, std::stop_token stop) const override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    // Nothing notifies this variable: only the stop request or the deadline
    // ends the wait.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so wait_until returns false at the deadline and on a stop
    // alike. The token alone decides the result, and a stop arriving just as the deadline passes
    // gives false.
    return !never.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};
}  // namespace

bool Clock::sleep_until(SteadyTime deadline, std::stop_token stop) const {
  // This fallback sleeps the full time and notices a stop only afterwards.
  sleep_until(deadline);
  return !stop.stop_requested();
}

std::shared_ptr<const Clock> Clock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime wall_start) : steady_(SteadyTime(std::chrono::hours(1))), wall_(wall_start) {}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::sleep_until(SteadyTime deadline) const {
  std::unique_lock lock(mutex_);
  if (steady_ >= deadline) return;
  ++waiters_;
  waiters_changed_.notify_all();
  moved_.wait(lock, [&] { return steady_ >= deadline; });
  --waiters_;
  waiters_changed_.notify_all();
}

bool ManualClock::sleep_until(SteadyTime deadline, std::stop_token stop) const {
  // The stop wakes the sleeper under the clock's lock, so it cannot slip in
  // between the check and the wait. Registered before the lock is taken: a
  // stop requested already runs it here at once.
  std::stop_callback wake(stop, [this] {
    std::lock_guard guard(mutex_);
    moved_.notify_all();
  });
  // Declared after the callback so that it is released first: the callback's destructor waits for
  // a running callback, which itself needs this mutex.
  std::unique_lock lock(mutex_);
  if (steady_ >= deadline) return true;
  if (stop.stop_requested()) return false;
  ++waiters_;
  waiters_changed_.notify_all();
  moved_.wait(lock, [&] { return steady_ >= deadline || stop.stop_requested(); });
  --waiters_;
  waiters_changed_.notify_all();
  // A deadline already reached wins over a stop, unlike in SystemClock.
  return !stop.stop_requested() || steady_ >= deadline;
}

void ManualClock::waiter_started() const {
  std::lock_guard lock(mutex_);
  ++waiters_;
  waiters_changed_.notify_all();
}

void ManualClock::waiter_ended() const {
  std::lock_guard lock(mutex_);
  // The check keeps an unmatched call from wrapping the unsigned count round to its maximum.
  if (waiters_ > 0) --waiters_;
  waiters_changed_.notify_all();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  return waiters_changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    std::lock_guard lock(mutex_);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(step);
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  }
  moved_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  // Sleepers are not woken, since their deadlines are in steady time.
  wall_ = wall;
}

}  // namespace tarnuvo
