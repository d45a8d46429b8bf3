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
  target_ = clamped;
  emit targetChanged();
  if (building_ || !started_) {
    started_ = !building_;
    tick_.reset();
    show(clamped);
    return;
  }
  from_ = shown_;
  fromMs_ = UiClock::current().steadyMs();
  step();
}

void ProgressGlide::step() {
  const std::int64_t elapsed = UiClock::current().steadyMs() - fromMs_;
  if (elapsed >= kProgressGlideMs || from_ == target_) {
    tick_.reset();
    show(target_);
    return;
  }
  const double share = static_cast<double>(std::max<std::int64_t>(elapsed, 0)) / kProgressGlideMs;
  show(from_ + (target_ - from_) * share);
  const std::int64_t next = std::min(kGlideTickMs, kProgressGlideMs - elapsed);
  tick_ = UiClock::current().singleShot(next, [this] { step(); });
}

void ProgressGlide::show(double value) {
  if (value == shown_) return;
  shown_ = value;
  emit shownChanged();
}

}  // namespace tarnuvo::ui
