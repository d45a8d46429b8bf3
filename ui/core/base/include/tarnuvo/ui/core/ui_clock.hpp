#pragma once
// The UI's one clock and timer seam. Every UI timer (the copied state, the
// store-review delay, the update period, the connection code's expiry) asks
// `UiClock::current()`; tests install a `ManualUiClock` and move it.
// Everything runs on the UI thread.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace tarnuvo::ui {

// A pending single-shot timer; dropping it cancels the timer.
class UiTimer {
 public:
  virtual ~UiTimer() = default;
};

class UiClock {
 public:
  virtual ~UiClock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual std::int64_t wallMs() const = 0;
  // A monotonic count of milliseconds.
  virtual std::int64_t steadyMs() const = 0;
  // Calls `fire` once, `delayMs` (at least 0) from now, unless the returned
  // timer is dropped first.
  [[nodiscard]] virtual std::unique_ptr<UiTimer> singleShot(std::int64_t delayMs, std::function<void()> fire) = 0;

  // The clock in force: the system clock unless a test installed another.
  static UiClock& current();
  // Installs `clock` (nullptr restores the system clock); it must outlive its use.
  static void setCurrent(UiClock* clock);
};

// Real time, timers on Qt's event loop.
class SystemUiClock final : public UiClock {
 public:
  std::int64_t wallMs() const override;
  std::int64_t steadyMs() const override;
  std::unique_ptr<UiTimer> singleShot(std::int64_t delayMs, std::function<void()> fire) override;
};

// Time that moves only by `advance`, which fires every timer that falls due,
// in order of due time (then of arming), with the clock set to each timer's
// due time while it fires.
class ManualUiClock final : public UiClock {
 public:
  explicit ManualUiClock(std::int64_t wallStartMs = 1'700'000'000'000);
  ~ManualUiClock() override;

  std::int64_t wallMs() const override { return wallStart_ + elapsed_; }
  std::int64_t steadyMs() const override { return elapsed_; }
  std::unique_ptr<UiTimer> singleShot(std::int64_t delayMs, std::function<void()> fire) override;

  void advance(std::int64_t ms);
  // Timers armed and not yet fired or dropped.
  std::size_t pendingTimers() const { return pending_.size(); }

 private:
  struct Pending {
    std::int64_t due;
    std::uint64_t sequence;
    std::function<void()> fire;
  };
  class Timer;
  void cancel(std::uint64_t sequence);

  std::int64_t wallStart_;
  std::int64_t elapsed_ = 0;
  std::uint64_t nextSequence_ = 0;
  std::list<Pending> pending_;
  std::shared_ptr<ManualUiClock*> self_;  // timers outliving the clock see nullptr
};

}  // namespace tarnuvo::ui
