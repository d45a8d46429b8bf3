#pragma once
// Parking of coroutines for the toolkit's primitives. Not part of the API.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tarnuvo/async/detail/asio_fwd.hpp"

namespace tarnuvo::async::detail {

// One parked coroutine: a timer that never expires on its own; waking it
// cancels the timer on the coroutine's own executor.
struct Parker {
  explicit Parker(const asio::any_io_executor& executor);
  asio::steady_timer timer;
  bool woken = false;  // guarded by the owning primitive's mutex
};

// The parked coroutines of one primitive, oldest first. Every member is
// called with the primitive's mutex held.
class WaitQueue {
 public:
  void add(const std::shared_ptr<Parker>& parker);
  void remove(const Parker* parker);
  // Wakes the oldest waiter; false when nobody waits.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  static void wake(const std::shared_ptr<Parker>& parker);
  std::deque<std::shared_ptr<Parker>> waiters_;
};

// Suspends the calling coroutine until `ready()` returns true. `ready` runs
// with `mutex` held, first before parking and again after every wake-up, so
// a waiter is registered before the condition is checked and no wake-up is
// lost. When the coroutine is cancelled while parked, a wake-up it had
// already received is passed on and operation_aborted is thrown.
// The coroutine must run on a strand (every task of the runtime does).
asio::awaitable<void> park_until(std::mutex& mutex, WaitQueue& queue,
                                 std::function<bool()> ready);

}  // namespace tarnuvo::async::detail
