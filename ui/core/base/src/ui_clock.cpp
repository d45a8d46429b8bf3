/*
 * Supplies a real clock on Qt timers and a manual clock that keeps its timers in a list, with one
 * process-wide pointer choosing the clock in force. A manual timer's handle holds a sequence
 * number and a shared cell pointing to its clock; dropping the handle removes the matching entry.
 * Nothing here is locked, so all use must stay on one thread.
 */
#include "tarnuvo/ui/core/ui_clock.hpp"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace tarnuvo::ui {
namespace {

UiClock* installed = nullptr;

class QtTimer final : public UiTimer {
 public:
  QtTimer(std::int64_t delayMs, std::function<void()> fire) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    // The callback lives in the connection, which ends with `timer_`; destroying this object is
    // therefore what cancels it.
    QObject::connect(&timer_, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
    // QTimer is given an int here, so the delay is clamped before the cast: -5 becomes 0.
    timer_.start(static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, INT32_MAX)));
  }

 private:
  QTimer timer_;
};

}  // namespace

UiClock& UiClock::current() {
  static SystemUiClock system;
  return installed ? *installed : system;
}

void UiClock::setCurrent(UiClock* clock) { installed = clock; }

std::int64_t SystemUiClock::wallMs() const { return QDateTime::currentMSecsSinceEpoch(); }

std::int64_t SystemUiClock::steadyMs() const {
  // Counting starts at the first call, so only differences between readings mean anything.
  static QElapsedTimer started = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return started.elapsed();
}

std::unique_ptr<UiTimer> SystemUiClock::singleShot(std::int64_t delayMs, std::function<void()> fire) {
  return std::make_unique<QtTimer>(delayMs, std::move(fire));
}

class ManualUiClock::Timer final : public UiTimer {
 public:
  Timer(std::shared_ptr<ManualUiClock*> clock, std::uint64_t sequence)
      : clock_(std::move(clock)), sequence_(sequence) {}
  // After the timer has fired, cancel finds no entry and does nothing; after the clock is gone,
  // the cell holds nullptr.
  ~Timer() override {
    if (*clock_) (*clock_)->cancel(sequence_);
  }

 private:
  std::shared_ptr<ManualUiClock*> clock_;
  std::uint64_t sequence_;
};

ManualUiClock::ManualUiClock(std::int64_t wallStartMs)
    : wallStart_(wallStartMs), self_(std::make_shared<ManualUiClock*>(this)) {}

ManualUiClock::~ManualUiClock() {
  *self_ = nullptr;
  // Otherwise current() would return a reference to a destroyed clock.
  if (installed == this) installed = nullptr;
}

std::unique_ptr<UiTimer> ManualUiClock::singleShot(std::int64_t delayMs, std::function<void()> fire) {
  std::uint64_t sequence = nextSequence_++;
  pending_.push_back({elapsed_ + std::max<std::int64_t>(delayMs, 0), sequence, std::move(fire)});
  return std::make_unique<Timer>(self_, sequence);
}

void ManualUiClock::cancel(std::uint64_t sequence) {
  pending_.remove_if([&](const Pending& p) { return p.sequence == sequence; });
}

// The search restarts after each callback, so a timer armed by one can still fire in the same
// call. From 0, advance(400) with a timer due at 150 that arms another for 50 fires them at 150
// and 200, then ends at 400.
void ManualUiClock::advance(std::int64_t ms) {
  const std::int64_t target = elapsed_ + std::max<std::int64_t>(ms, 0);
  while (true) {
    auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    if (next == pending_.end() || next->due > target) break;
    elapsed_ = std::max(elapsed_, next->due);
    // The entry is moved out and erased before the call because the callback may change
    // `pending_`, even by dropping its own handle.
    auto fire = std::move(next->fire);
    pending_.erase(next);
    fire();  // may arm or drop other timers
  }
  elapsed_ = target;
}

}  // namespace tarnuvo::ui
