#pragma once
// A value behind a lock of its own: read, copied, taken or replaced only
// while the lock is held, and only through these calls.
#include <mutex>
#include <utility>

namespace tarnuvo {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarnuvo
