#include "tarnuvo/common/clock.hpp"

#include <thread>

namespace tarnuvo {
namespace {
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(SteadyTime deadline) const override { std::this_thread::sleep_until(deadline); }
};
}  // namespace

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
  moved_.wait(lock, [&] { return steady_ >= deadline; });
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
  wall_ = wall;
}

}  // namespace tarnuvo
