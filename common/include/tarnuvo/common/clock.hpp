#pragma once
// An injectable clock. Production code asks a `Clock` for the time instead of
// calling std::chrono directly, so tests of long bounds (120, 300, 900 s) run
// in milliseconds on a `ManualClock`.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

  // The process's real clock.
  static std::shared_ptr<const Clock> system();
};

// A clock that moves only when told to. Sleepers wake when `advance` passes
// their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void sleep_until(SteadyTime deadline) const override;

  void advance(std::chrono::nanoseconds step);
  void set_wall(WallTime wall);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable moved_;
  SteadyTime steady_;
  WallTime wall_;
};

}  // namespace tarnuvo
