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
  target_ = clamped;
  emit targetChanged();
  if (building_ || !started_) {
    started_ = !building_;
    tick_.reset();
    path_.clear();
    show(clamped);
    return;
  }
  // Where the path stands now, not where its last tick left it: values can
  // come faster than ticks (a fast transfer publishes many times between two
  // frames).
  const double current = path_.empty() ? shown_ : positionAt(now);
  prune(now);
  // A value past every waypoint joins the path, so the values before it
  // still arrive on time: begun again from where it stands at each value, a
  // glide fed small steps after a large one would keep the large one
  // waiting. A value that goes back starts a new path.
  if (path_.empty() || clamped < path_.back().value || path_.back().value < current) {
    path_.clear();
    path_.push_back({current, now});
  }
  path_.push_back({clamped, now + kProgressGlideMs});
  step();
}

void ProgressGlide::prune(std::int64_t nowMs) {
  while (path_.size() >= 2 && path_[1].atMs <= nowMs) path_.pop_front();
}

double ProgressGlide::positionAt(std::int64_t nowMs) const {
  if (path_.empty()) return target_;
  if (nowMs <= path_.front().atMs) return path_.front().value;
  for (std::size_t i = 1; i < path_.size(); ++i) {
    const Waypoint& from = path_[i - 1];
    const Waypoint& to = path_[i];
    if (nowMs >= to.atMs) continue;
    const double share = static_cast<double>(nowMs - from.atMs) / static_cast<double>(to.atMs - from.atMs);
    return from.value + (to.value - from.value) * share;
  }
  return path_.back().value;
}

void ProgressGlide::step() {
  const std::int64_t now = UiClock::current().steadyMs();
  prune(now);
  if (path_.size() < 2) {
    tick_.reset();
    path_.clear();
    show(target_);
    return;
  }
  show(positionAt(now));
  // A frame later, or on the next waypoint's moment if that comes first, so
  // each value is shown when it is due.
  const std::int64_t next = std::max<std::int64_t>(1, std::min(kGlideTickMs, path_[1].atMs - now));
  tick_ = UiClock::current().singleShot(next, [this] { step(); });
}

void ProgressGlide::show(double value) {
  if (value == shown_) return;
  shown_ = value;
  emit shownChanged();
}

}  // namespace tarnuvo::ui
