#pragma once
// A progress value that moves to each new value in 180 ms, measured on the UI
// clock. The ring and the bars of a transfer draw `shown`: however seldom
// frames come (a busy UI thread, a slow rasteriser) and however often values
// come, each value is reached 180 ms after it was given, so what they draw is
// never more than 180 ms behind the value and the percent beside them and
// the arc tell the same story. Values given faster than that queue up as
// waypoints of one path; a value below the path's end starts a new path from
// where the shown value stands. The values given while the QML that makes it is
// still being built (a card that scrolls into view, a page that opens) are
// taken at once, and so is the first value given to one made in C++.
#include <QObject>
#include <QQmlParserStatus>

#include <cstdint>
#include <deque>
#include <memory>

#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {

inline constexpr std::int64_t kProgressGlideMs = 180;

class ProgressGlide : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(double target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(double shown READ shown NOTIFY shownChanged)
 public:
  explicit ProgressGlide(QObject* parent = nullptr) : QObject(parent) {}
  double target() const { return target_; }
  // Clamped to 0..1; not a number counts as 0.
  void setTarget(double value);
  double shown() const { return shown_; }

  void classBegin() override { building_ = true; }
  void componentComplete() override {
    building_ = false;
    started_ = true;
  }

 signals:
  void targetChanged();
  void shownChanged();

 private:
  // A value the path passes through, and when.
  struct Waypoint {
    double value = 0;
    std::int64_t atMs = 0;
  };

  void step();
  // The path's value at `nowMs`.
  double positionAt(std::int64_t nowMs) const;
  // Drops the waypoints the path has passed by `nowMs`, keeping the one it
  // leaves from.
  void prune(std::int64_t nowMs);
  void show(double value);

  bool building_ = false;
  bool started_ = false;
  double target_ = 0;
  double shown_ = 0;
  // The path: the point it leaves from, then each value in the order given,
  // each due 180 ms after it was given. Empty when nothing moves.
  std::deque<Waypoint> path_;
  std::unique_ptr<UiTimer> tick_;
};

}  // namespace tarnuvo::ui
