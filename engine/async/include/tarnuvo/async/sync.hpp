#pragma once
// Coordination between tasks: a closable counting semaphore, an async mutex
// and a wake-up signal. Every awaiting member throws operation_aborted when
// its task is cancelled (nothing is taken then) and must be awaited from a
// runtime task (or another coroutine on a strand or a one-thread
// io_context); every other member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tarnuvo/async/detail/wait_queue.hpp"
#include "tarnuvo/async/error.hpp"
#include "tarnuvo/common/result.hpp"

namespace tarnuvo::async {

class Semaphore;

// One permit of a Semaphore. Returned when released or destroyed, on any
// thread; it keeps its semaphore alive, so a pool outlives its owner for as
// long as permits are out.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; nothing happens for an empty permit.
  void release();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Semaphore> owner_;
};

// A counting semaphore for tasks. Closing it wakes every waiter with
// "runtime.closed" and refuses later acquires; permits already out still
// return normally. Waiters are served oldest first, but an acquire that finds
// a free permit takes it at once.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
  struct Private {};

 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);
  Semaphore(Private, std::size_t permits) : available_(permits) {}

  // A permit, or "runtime.closed".
  asio::awaitable<Result<Permit, RuntimeError>> acquire();
  // A permit, "runtime.empty" when none is free, or "runtime.closed".
  Result<Permit, RuntimeError> try_acquire();
  void close();
  bool is_closed() const;
  std::size_t available() const;
  // Whether an acquire is parked, waiting for a permit.
  bool has_waiters() const;

 private:
  friend class Permit;
  void give_back();
  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  detail::WaitQueue waiters_;
};

// Mutual exclusion between tasks; the guard unlocks when it goes away (on
// any thread). Never held across a wait it does not need.
class AsyncMutex {
 public:
  using Guard = Permit;
  AsyncMutex() : permits_(Semaphore::create(1)) {}

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<Semaphore> permits_;
};

// A wake-up signal shared by copies: `notify_all` wakes every task waiting at
// that moment. A waiter takes a ticket *before* it checks its condition and
// waits on the ticket afterwards, so a notify between the check and the wait
// is not lost:
//
//   for (;;) {
//     auto ticket = signal.listen();
//     if (work_ready()) break;
//     co_await timeout(timers, 1s, ticket.wait());
//   }
class WakeSignal {
  struct State;

 public:
  class Ticket {
   public:
    // Completes once the signal was raised after the ticket was taken (at
    // once if it already was).
    asio::awaitable<void> wait() const;
    // The same for plain threads: true once raised, false when `limit` (real
    // time) passed first. Refused (false at once) on runtime worker threads.
    bool wait_blocking(std::chrono::nanoseconds limit) const;
    bool raised() const;

   private:
    friend class WakeSignal;
    Ticket(std::shared_ptr<State> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}
    std::shared_ptr<State> state_;
    std::uint64_t generation_;
  };

  WakeSignal();
  Ticket listen() const;
  void notify_all() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnuvo::async
