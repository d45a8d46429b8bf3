// The clock and timer seam: a manual clock fires due timers in order with
// the time set to each due time, dropped timers never fire, and the system
// clock's timers run on the event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>

#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

TEST(UiClockTest, ManualClockFiresDueTimersInOrderAtTheirTimes) {
  ManualUiClock clock(1'000);
  std::string fired;
  auto late = clock.singleShot(300, [&] { fired += "c@" + std::to_string(clock.steadyMs()) + " "; });
  auto early = clock.singleShot(100, [&] { fired += "a@" + std::to_string(clock.steadyMs()) + " "; });
  auto tie = clock.singleShot(100, [&] { fired += "b@" + std::to_string(clock.wallMs()) + " "; });
  std::unique_ptr<UiTimer> chained;
  auto arming = clock.singleShot(150, [&] {
    chained = clock.singleShot(50, [&] { fired += "d@" + std::to_string(clock.steadyMs()) + " "; });
  });
  clock.advance(99);
  EXPECT_EQ(fired, "");
  clock.advance(400);
  EXPECT_EQ(fired, "a@100 b@1100 d@200 c@300 ");
  EXPECT_EQ(clock.steadyMs(), 499);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(UiClockTest, DroppedTimerNeverFiresAndCurrentFollowsTheInstalledClock) {
  ManualUiClock clock;
  int fired = 0;
  auto timer = clock.singleShot(10, [&] { ++fired; });
  timer.reset();
  clock.advance(100);
  EXPECT_EQ(fired, 0);

  UiClock::setCurrent(&clock);
  EXPECT_EQ(&UiClock::current(), &clock);
  UiClock::setCurrent(nullptr);
  EXPECT_NE(&UiClock::current(), &clock);
  {
    ManualUiClock scoped;
    UiClock::setCurrent(&scoped);
  }  // a destroyed clock uninstalls itself
  EXPECT_NE(dynamic_cast<SystemUiClock*>(&UiClock::current()), nullptr);
}

TEST(UiClockTest, SystemClockTimersRunOnTheEventLoop) {
  SystemUiClock clock;
  bool fired = false, dropped = false;
  auto timer = clock.singleShot(5, [&] { fired = true; });
  auto cancelled = clock.singleShot(5, [&] { dropped = true; });
  cancelled.reset();
  QElapsedTimer waited;
  waited.start();
  while (!fired && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(dropped);
  EXPECT_GT(clock.wallMs(), 1'600'000'000'000);
}

}  // namespace
}  // namespace tarnuvo::ui
