#pragma once
// Bounded multi-producer channels and one-shot values.
//
//   auto [tx, rx] = make_channel<Request>(1);
//   co_await tx.send(request);                      // waits for room
//   tx.try_send(request);                           // "runtime.full" / "runtime.closed" at once
//   tx.try_send_or_keep(request);                   // the same, `request` kept when refused
//   auto next = co_await rx.receive();              // Result<Request, RuntimeError>
//   auto report = rx.receive_blocking(5s);          // from a plain thread
//
// The channel closes for senders when the receiver is dropped or closed, and
// for the receiver once every sender is dropped (or one closes it) and the
// buffered values are taken: "runtime.closed". A wait on a closed channel ends
// at once, so a dropped sender ends a blocking receive without waiting for
// its time limit. Awaiting members throw operation_aborted when their task
// is cancelled; a value is never lost to a cancelled receive.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tarnuvo/async/detail/completion.hpp"
#include "tarnuvo/async/detail/wait_queue.hpp"
#include "tarnuvo/async/error.hpp"
#include "tarnuvo/common/result.hpp"

namespace tarnuvo::async {

template <class T>
struct Channel;
template <class T>
Channel<T> make_channel(std::size_t capacity);
template <class T>
struct Oneshot;
template <class T>
Oneshot<T> make_oneshot();

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}

  void close_locked() {
    closed = true;
    receivers.wake_all();
    senders_waiting.wake_all();
    changed.notify_all();
  }
  // Called with the lock held: takes a value when there is one.
  bool take_locked(std::optional<Result<T, RuntimeError>>& out) {
    if (!items.empty()) {
      out.emplace(std::move(items.front()));
      items.pop_front();
      senders_waiting.wake_one();
      changed.notify_all();
      return true;
    }
    if (closed) {
      out.emplace(fail(RuntimeError{RuntimeErrorKind::closed, {}}));
      return true;
    }
    return false;
  }
  // Called with the lock held: stores `value` when there is room.
  bool put_locked(T& value, std::optional<Result<void, RuntimeError>>& out) {
    if (closed) {
      out.emplace(fail(RuntimeError{RuntimeErrorKind::closed, {}}));
      return true;
    }
    if (items.size() < capacity) {
      items.push_back(std::move(value));
      receivers.wake_one();
      changed.notify_all();
      out.emplace();
      return true;
    }
    return false;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  WaitQueue receivers;
  WaitQueue senders_waiting;
};

inline std::optional<std::chrono::steady_clock::time_point> deadline_in(
    std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  if (*limit >= room) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
}
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room; "runtime.closed" when the receiver is gone or the channel
  // was closed (the value is dropped then).
  asio::awaitable<Result<void, RuntimeError>> send(T value) const {
    auto state = state_;
    if (!state) co_return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    std::optional<Result<void, RuntimeError>> out;
    co_await detail::park_until(state->mutex, state->senders_waiting,
                                [&] { return state->put_locked(value, out); });
    co_return std::move(*out);
  }

  // Never waits: "runtime.full" or "runtime.closed" at once.
  Result<void, RuntimeError> try_send(T value) const {
    if (!state_) return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    std::lock_guard lock(state_->mutex);
    std::optional<Result<void, RuntimeError>> out;
    if (!state_->put_locked(value, out)) return fail(RuntimeError{RuntimeErrorKind::full, {}});
    return std::move(*out);
  }

  // Never waits: moves `value` in when there is room; on "runtime.full" or
  // "runtime.closed" it stays with the caller, untouched.
  Result<void, RuntimeError> try_send_or_keep(T& value) const {
    if (!state_) return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    std::lock_guard lock(state_->mutex);
    std::optional<Result<void, RuntimeError>> out;
    if (!state_->put_locked(value, out)) return fail(RuntimeError{RuntimeErrorKind::full, {}});
    return std::move(*out);
  }

  // Blocks the calling thread for room, at most `limit` when given
  // ("runtime.timed_out"). For blocking-pool and other plain threads; refused
  // with "runtime.on_runtime_thread" on a runtime worker thread.
  Result<void, RuntimeError> send_blocking(T value, std::optional<std::chrono::nanoseconds> limit = {}) const {
    if (!state_) return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    if (detail::on_worker_thread()) return fail(RuntimeError{RuntimeErrorKind::on_runtime_thread, {}});
    auto deadline = detail::deadline_in(limit);
    std::unique_lock lock(state_->mutex);
    std::optional<Result<void, RuntimeError>> out;
    auto ready = [&] { return state_->put_locked(value, out); };
    if (deadline) {
      if (!state_->changed.wait_until(lock, *deadline, ready)) {
        return fail(RuntimeError{RuntimeErrorKind::timed_out, {}});
      }
    } else {
      state_->changed.wait(lock, ready);
    }
    return std::move(*out);
  }

  // Closes the channel for every sender; the receiver still gets what is
  // buffered.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend Channel<U> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->close_locked();
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or "runtime.closed" once the channel is closed and empty.
  asio::awaitable<Result<T, RuntimeError>> receive() {
    auto state = state_;
    if (!state) co_return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    std::optional<Result<T, RuntimeError>> out;
    co_await detail::park_until(state->mutex, state->receivers, [&] { return state->take_locked(out); });
    co_return std::move(*out);
  }

  // Never waits: a value, "runtime.empty" or "runtime.closed".
  Result<T, RuntimeError> try_receive() {
    if (!state_) return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    std::lock_guard lock(state_->mutex);
    std::optional<Result<T, RuntimeError>> out;
    if (!state_->take_locked(out)) return fail(RuntimeError{RuntimeErrorKind::empty, {}});
    return std::move(*out);
  }

  // Blocks the calling thread for a value, at most `limit` (real time):
  // "runtime.timed_out" then. A channel whose senders are all gone answers
  // "runtime.closed" at once. Refused on runtime worker threads.
  Result<T, RuntimeError> receive_blocking(std::optional<std::chrono::nanoseconds> limit) {
    if (!state_) return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    if (detail::on_worker_thread()) return fail(RuntimeError{RuntimeErrorKind::on_runtime_thread, {}});
    auto deadline = detail::deadline_in(limit);
    std::unique_lock lock(state_->mutex);
    std::optional<Result<T, RuntimeError>> out;
    auto ready = [&] { return state_->take_locked(out); };
    if (deadline) {
      if (!state_->changed.wait_until(lock, *deadline, ready)) {
        return fail(RuntimeError{RuntimeErrorKind::timed_out, {}});
      }
    } else {
      state_->changed.wait(lock, ready);
    }
    return std::move(*out);
  }

  // Refuses further sends and drops what is buffered.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->close_locked();
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend Channel<U> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

// The sending end of a one-shot value: sends at most once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers the value; "runtime.closed" when the receiver is gone or a value
  // was sent already. Never waits.
  Result<void, RuntimeError> send(T value) {
    auto result = sender_.try_send(std::move(value));
    sender_ = Sender<T>();
    if (!result && result.error().kind == RuntimeErrorKind::full) {
      return fail(RuntimeError{RuntimeErrorKind::closed, {}});
    }
    return result;
  }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  template <class U>
  friend Oneshot<U> make_oneshot();
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  Sender<T> sender_;
};

// The receiving end of a one-shot value: "runtime.closed" when the sender
// went away without sending.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  asio::awaitable<Result<T, RuntimeError>> receive() { return receiver_.receive(); }
  Result<T, RuntimeError> try_receive() { return receiver_.try_receive(); }
  Result<T, RuntimeError> receive_blocking(std::optional<std::chrono::nanoseconds> limit) {
    return receiver_.receive_blocking(limit);
  }

 private:
  template <class U>
  friend Oneshot<U> make_oneshot();
  explicit OneshotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}
  Receiver<T> receiver_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> make_oneshot() {
  auto channel = make_channel<T>(1);
  return Oneshot<T>{OneshotSender<T>(std::move(channel.sender)), OneshotReceiver<T>(std::move(channel.receiver))};
}

}  // namespace tarnuvo::async
