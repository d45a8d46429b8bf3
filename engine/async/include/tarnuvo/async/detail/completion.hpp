#pragma once
// The end result of a task or blocking job, handed from the runtime to whoever
// waits for it (a task or a blocking thread). Not part of the API.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "tarnuvo/async/detail/wait_queue.hpp"
#include "tarnuvo/async/error.hpp"
#include "tarnuvo/common/result.hpp"

namespace tarnuvo::async::detail {

// True on the worker threads of any runtime: blocking waits are refused there.
bool on_worker_thread();
// An exception's message ("unknown exception" when it is not a std::exception).
std::string describe_exception(std::exception_ptr error);
// True for the operation_aborted error that cancellation raises.
bool is_operation_aborted(std::exception_ptr error);
[[noreturn]] void throw_operation_aborted();

template <class T>
class Completion {
 public:
  using Value = Result<T, RuntimeError>;

  // Stores the result once; later calls are ignored.
  void set(Value value) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    value_.emplace(std::move(value));
    waiters_.wake_all();
    changed_.notify_all();
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Waits from a coroutine; the first waiter takes the value, later ones get
  // "runtime.closed".
  asio::awaitable<Value> wait() {
    std::optional<Value> out;
    co_await park_until(mutex_, waiters_, [&] {
      if (!done_) return false;
      out.emplace(take_locked());
      return true;
    });
    co_return std::move(*out);
  }

  // Blocks the calling thread until the result is there or `deadline` (real
  // steady time) passes; nullopt on time-out.
  std::optional<Value> wait_blocking(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
      if (!changed_.wait_until(lock, *deadline, [&] { return done_; })) return std::nullopt;
    } else {
      changed_.wait(lock, [&] { return done_; });
    }
    return take_locked();
  }

 private:
  Value take_locked() {
    if (!value_) return fail(RuntimeError{RuntimeErrorKind::closed, "result already taken"});
    Value out = std::move(*value_);
    value_.reset();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  WaitQueue waiters_;
  bool done_ = false;
  std::optional<Value> value_;
};

// The producing end of a Completion. Dropped without a value (a task destroyed
// at shutdown, a job never run) it stores "runtime.stopped".
template <class T>
class CompletionSetter {
 public:
  explicit CompletionSetter(std::shared_ptr<Completion<T>> target) : target_(std::move(target)) {}
  CompletionSetter(CompletionSetter&&) noexcept = default;
  CompletionSetter& operator=(CompletionSetter&& other) noexcept {
    if (this != &other) {
      abandon();
      target_ = std::move(other.target_);
    }
    return *this;
  }
  ~CompletionSetter() { abandon(); }

  void set(typename Completion<T>::Value value) {
    if (auto target = std::move(target_)) target->set(std::move(value));
  }

 private:
  void abandon() {
    if (auto target = std::move(target_)) target->set(fail(RuntimeError{RuntimeErrorKind::stopped, {}}));
  }
  std::shared_ptr<Completion<T>> target_;
};

}  // namespace tarnuvo::async::detail
