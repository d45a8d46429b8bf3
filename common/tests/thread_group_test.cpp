/*
 * Checks that sleeps on a Clock end by stop or by deadline, and how a ThreadGroup stops and joins
 * its threads. Bodies run on real threads, while a ManualClock moves only when a test advances it,
 * so hour-long limits cost no real time. Tests on that clock first wait until it reports the
 * sleeper as a waiter, then advance or stop.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/thread_group.hpp"

namespace tarnuvo {
namespace {

using namespace std::chrono_literals;

// Linux lists one directory per thread here; skipping names with a leading dot leaves out "." and
// "..". The result is 0 if the directory can't be opened.
std::size_t task_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

TEST(ClockStop, AStopEndsASleepOnEitherClock) {
  auto manual = std::make_shared<ManualClock>();
  for (std::shared_ptr<const Clock> clock : {Clock::system(), std::shared_ptr<const Clock>(manual)}) {
    std::stop_source stop;
    auto slept = std::async(std::launch::async, [&] { return clock->sleep_until(clock->steady_now() + 1h, stop.get_token()); });
    EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(slept.get());
    // Already stopped: no wait at all.
    EXPECT_FALSE(clock->sleep_until(clock->steady_now() + 1h, stop.get_token()));
  }
}

TEST(ClockStop, TheDeadlineStillEndsAStoppableSleep) {
  ManualClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_until(clock.steady_now() + 5s, stop.get_token()); });
  // The deadline is computed on the other thread. Advancing before it has parked could place the
  // deadline 5s after the advanced time, and nothing would then reach it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_TRUE(Clock::system()->sleep_until(Clock::system()->steady_now() + 1ms, stop.get_token()));
}

TEST(ThreadGroup, StopWakesEverySleeperAndJoinsThemAll) {
  const std::size_t before = task_count();
  auto clock = std::make_shared<ManualClock>();
  ThreadGroup group(clock);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.start([&, token = group.stop_token()] {
      // True means the second was reached, so the loop sleeps again; false means stopped, which
      // ends the body.
      while (clock->sleep_until(clock->steady_now() + 1s, token)) {
      }
      ++ended;
    }));
  }
  ASSERT_TRUE(clock->wait_for_waiters(4));
  EXPECT_EQ(group.live(), 4u);
  EXPECT_EQ(task_count(), before + 4);
  // The sleepers end on the stop alone: the clock never moves.
  EXPECT_TRUE(group.stop_and_join(1h));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(group.live(), 0u);
  EXPECT_EQ(task_count(), before);
  // Stopped for good: a later body never runs.
  bool ran = false;
  EXPECT_FALSE(group.start([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(group.stop_and_join(0s));
}

TEST(ThreadGroup, AJoinGivesUpAtItsBoundAndAThreadThatEndsLaterIsJoinedNextTime) {
  auto clock = std::make_shared<ManualClock>();
  ThreadGroup group(clock);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group.start([released] { released.wait(); }));
  // The 2s bound runs on the manual clock, so the join needs its own thread while this one
  // advances the time. The body ignores the stop, hence the false result and one live thread.
  auto joined = std::async(std::launch::async, [&] { return group.stop_and_join(2s); });
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(2s);
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(joined.get());
  EXPECT_EQ(group.live(), 1u);
  release.set_value();
  // The clock is not advanced again, so this join returns because the body ended, not by its 1h
  // bound.
  auto again = std::async(std::launch::async, [&] { return group.stop_and_join(1h); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  EXPECT_EQ(group.live(), 0u);
}

TEST(ThreadGroup, ThreadsThatEndedAreJoinedByTheNextStart) {
  const std::size_t before = task_count();
  ThreadGroup group;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    auto ended = done.get_future();
    ASSERT_TRUE(group.start([&done] { done.set_value(); }));
    ended.wait();
  }
  // The ones that ended are gone; on a loaded machine the last few may
  // still be on their way out for a moment, so this waits (bounded) for
  // them rather than counting at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One extra thread is allowed: no later start follows the 20th, so it may stay unjoined until
  // stop_and_join().
  while (task_count() > before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(task_count(), before + 1);
  EXPECT_TRUE(group.stop_and_join(10s));
  EXPECT_EQ(task_count(), before);
}

TEST(ThreadGroup, AThreadThatDropsTheLastReferenceToItsOwnGroupEndsCleanly) {
  std::promise<void> gone;
  auto group_gone = gone.get_future();
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  // The group's destructor runs on the group's own thread.
  auto group = std::make_shared<ThreadGroup>();
  // The lambda takes over the only shared_ptr, so start() is called through the raw pointer.
  // Waiting on going keeps the group alive until start() has returned.
  auto* raw = group.get();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(raw->start([group = std::move(group), going, &ran, &gone]() mutable {
    going.wait();
    ran = true;
    group.reset();
    gone.set_value();
  }));
  go.set_value();
  // Set after the reset, so it is ready only once reset() has returned.
  ASSERT_EQ(group_gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace tarnuvo
