// Parking of coroutines and the primitives built on it.
#include <algorithm>
#include <condition_variable>

#include "tarnuvo/async/detail/completion.hpp"
#include "tarnuvo/async/detail/wait_queue.hpp"
#include "tarnuvo/async/sync.hpp"

namespace tarnuvo::async {
namespace detail {

// With the expiry at the clock's maximum, a wait on this timer ends by being cancelled, not by
// time passing.
Parker::Parker(const asio::any_io_executor& executor)
    : timer(executor, asio::steady_timer::time_point::max()) {}

void WaitQueue::add(const std::shared_ptr<Parker>& parker) { waiters_.push_back(parker); }

// A parker that a wake-up has already taken out is not found, and the call then changes nothing.
void WaitQueue::remove(const Parker* parker) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& p) { return p.get() == parker; });
  if (it != waiters_.end()) waiters_.erase(it);
}

// Callers hold the mutex that guards the queue. It protects the flag, and since an unwinding
// waiter must take it too in ParkGuard, the waiter's executor cannot go away while the post is
// being made.
void WaitQueue::wake(const std::shared_ptr<Parker>& parker) {
  parker->woken = true;
  // The timer is touched only on its coroutine's strand. The waiter may be
  // gone by the time this runs (cancelled and unwound): the weak reference
  // then finds nothing.
  asio::post(parker->timer.get_executor(), [weak = std::weak_ptr<Parker>(parker)] {
    if (auto p = weak.lock()) p->timer.cancel();
  });
}

bool WaitQueue::wake_one() {
  if (waiters_.empty()) return false;
  // The longest-parked waiter goes first. It leaves the queue before it is woken, so a second call
  // reaches a different waiter.
  auto parker = std::move(waiters_.front());
  waiters_.pop_front();
  wake(parker);
  return true;
}

void WaitQueue::wake_all() {
  auto all = std::move(waiters_);
  // A moved-from container has no guaranteed content, so it is emptied explicitly.
  waiters_.clear();
  for (auto& parker : all) wake(parker);
}

namespace {
// Takes a parked waiter out of its queue when its coroutine unwinds while
// parked (cancelled before the wait began, or destroyed by a runtime shutting
// down); a wake-up it had already received goes to the next waiter.
struct ParkGuard {
  std::mutex& mutex;
  WaitQueue& queue;
  const Parker* parker = nullptr;
  ~ParkGuard() {
    if (!parker) return;
    std::lock_guard lock(mutex);
    if (parker->woken) {
      queue.wake_one();
    } else {
      queue.remove(parker);
    }
  }
};
}  // namespace

bool cancellation_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Suspends until `ready` returns true. The predicate runs under `mutex` and may have side effects
// such as taking a permit: once it returns true it is not called again. Both `mutex` and `queue`
// must outlive the wait, so callers keep their owner alive in their own frame.
asio::awaitable<void> park_until(std::mutex& mutex, WaitQueue& queue, std::function<bool()> ready) {
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto parker = std::make_shared<Parker>(executor);
  ParkGuard guard{mutex, queue};
  for (;;) {
    {
      // The check and the queueing share one lock, so a notifier that changes the state under this
      // mutex either is seen by `ready` or finds the parker queued. A waiter whose wake-up was
      // overtaken by another taker queues again at the back.
      std::lock_guard lock(mutex);
      if (ready()) co_return;
      parker->woken = false;
      queue.add(parker);
      guard.parker = parker.get();
    }
    // The error comes back as a value, so wake-ups and cancellations both continue below, where
    // the flag and the cancellation state tell them apart.
    co_await parker->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    bool cancelled = cancellation_requested(co_await asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(mutex);
      // Disarms the guard: from here this block does the queue clean-up itself, and a wake-up must
      // not be passed on twice.
      guard.parker = nullptr;
      bool woken = parker->woken;
      if (!woken) queue.remove(parker.get());
      if (cancelled) {
        // A wake-up meant to make progress is not swallowed by a waiter that leaves.
        if (woken) queue.wake_one();
        throw_operation_aborted();
      }
    }
    parker->timer.expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() {
  // Moving the owner out first leaves this permit empty, so releasing it again gives nothing back.
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::make_shared<Semaphore>(Private{}, permits);
}

asio::awaitable<Result<Permit, RuntimeError>> Semaphore::acquire() {
  // Keeps the semaphore, and with it the mutex and queue, alive while the coroutine is suspended.
  auto self = shared_from_this();
  bool closed = false;
  co_await detail::park_until(mutex_, waiters_, [&] {
    // Closing is tested before the count, so a closed semaphore refuses even when permits are
    // left.
    if (closed_) {
      closed = true;
      return true;
    }
    if (available_ == 0) return false;
    --available_;
    return true;
  });
  if (closed) co_return fail(RuntimeError{RuntimeErrorKind::closed, {}});
  co_return Permit(std::move(self));
}

Result<Permit, RuntimeError> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_) return fail(RuntimeError{RuntimeErrorKind::closed, {}});
  if (available_ == 0) return fail(RuntimeError{RuntimeErrorKind::empty, {}});
  --available_;
  return Permit(shared_from_this());
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.wake_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

bool Semaphore::has_waiters() const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
}

void Semaphore::give_back() {
  std::lock_guard lock(mutex_);
  // With 0 available and one waiter parked, the count becomes 1 and the waiter's predicate takes
  // it back to 0 when it resumes. The permit is not reserved: a `try_acquire` in between can take
  // it.
  ++available_;
  waiters_.wake_one();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto permits = permits_;
  auto permit = co_await permits->acquire();
  co_return std::move(*permit);  // the mutex's semaphore is never closed
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = permits_->try_acquire();
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

struct WakeSignal::State {
  std::mutex mutex;
  std::condition_variable raised;
  std::uint64_t generation = 0;
  detail::WaitQueue waiters;
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

// Take the ticket before checking the condition it guards. A ticket taken at generation 4 counts
// as raised once a notification makes it 5, even if nobody was waiting then, and later waits on it
// return at once.
WakeSignal::Ticket WakeSignal::listen() const {
  std::lock_guard lock(state_->mutex);
  return Ticket(state_, state_->generation);
}

void WakeSignal::notify_all() const {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->waiters.wake_all();
  state_->raised.notify_all();
}

asio::awaitable<void> WakeSignal::Ticket::wait() const {
  auto state = state_;
  auto generation = generation_;
  co_await detail::park_until(state->mutex, state->waiters, [&] { return state->generation != generation; });
}

bool WakeSignal::Ticket::wait_blocking(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mutex);
  auto raised = [&] { return state_->generation != generation_; };
  if (raised()) return true;
  // Blocking a worker would stall the tasks it should run, so there an unraised ticket gives false
  // without waiting for the limit.
  if (detail::on_worker_thread()) return false;
  return state_->raised.wait_for(lock, limit, raised);
}

bool WakeSignal::Ticket::raised() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != generation_;
}

}  // namespace tarnuvo::async
