#pragma once
// The owner of a set of threads. Every thread it starts runs its body to the
// end; `request_stop` asks all of them to end (a body reads the group's stop
// token, sleeps on it with `Clock::sleep_until`, or registers a
// std::stop_callback that wakes a blocking call), and `stop_and_join` waits a
// bounded time on the group's clock for them and joins them.
//
//   ThreadGroup threads(clock);
//   threads.start([token = threads.stop_token(), clock] {
//     while (clock->sleep_until(clock->steady_now() + 1s, token)) work();
//   });
//   bool none_left = threads.stop_and_join(2s);
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "tarnuvo/common/clock.hpp"

namespace tarnuvo {

class ThreadGroup {
 public:
  // The bounded joins wait on `clock`; null: the system clock.
  explicit ThreadGroup(std::shared_ptr<const Clock> clock = nullptr);
  // Requests the stop and joins every thread. A thread of the group that
  // drops the last reference to it (its body held the owner) is let go: it
  // is ending already.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread. False, and `body` dropped without running,
  // once the stop was requested or when the system refuses the thread.
  // Threads that ended since the last call are joined here; a thread that
  // ends joins those that ended before it, so at most one finished thread
  // waits for its join while the group lives.
  bool start(std::function<void()> body);

  std::stop_token stop_token() const;
  void request_stop();
  bool stop_requested() const;

  // Requests the stop and waits at most `limit` on the clock until every
  // thread has ended, joining each that did. True when no thread is left;
  // the ones still running stay with the group.
  bool stop_and_join(std::chrono::nanoseconds limit);

  // Threads started whose body has not returned yet.
  std::size_t live() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnuvo
