#include "tarnuvo/ui/features/progress_glide.hpp"

#include <algorithm>
#include <cmath>

namespace tarnuvo::ui {
namespace {
// About one frame: how often the shown value moves while it glides.
constexpr std::int64_t kGlideTickMs = 16;
}  // namespace

void ProgressGlide::setTarget(double value) {
  const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  if (started_ && clamped == target_) return;
  const std::int64_t now = UiClock::current().steadyMs();
  // Where the running glide stands now, not where its last tick left it:
  // values can come faster than ticks (a fast transfer publishes many times
  // between two frames), and a glide begun again from the value last shown
  // at each of them would never move while the percent runs ahead.
  const double current = tick_ ? positionAt(now) : shown_;
  target_ = clamped;
  emit targetChanged();
  if (building_ || !started_) {
    started_ = !building_;
    tick_.reset();
    show(clamped);
    return;
  }
  from_ = current;
  fromMs_ = now;
  step();
}

double ProgressGlide::positionAt(std::int64_t nowMs) const {
  const std::int64_t elapsed = nowMs - fromMs_;
  if (elapsed >= kProgressGlideMs || from_ == target_) return target_;
  const double share = static_cast<double>(std::max<std::int64_t>(elapsed, 0)) / kProgressGlideMs;
  return from_ + (target_ - from_) * share;
}

void ProgressGlide::step() {
  const std::int64_t now = UiClock::current().steadyMs();
  const std::int64_t elapsed = now - fromMs_;
  if (elapsed >= kProgressGlideMs || from_ == target_) {
    tick_.reset();
    show(target_);
    return;
  }
  show(positionAt(now));
  const std::int64_t next = std::min(kGlideTickMs, kProgressGlideMs - std::max<std::int64_t>(elapsed, 0));
  tick_ = UiClock::current().singleShot(next, [this] { step(); });
}

void ProgressGlide::show(double value) {
  if (value == shown_) return;
  shown_ = value;
  emit shownChanged();
}

}  // namespace tarnuvo::ui
