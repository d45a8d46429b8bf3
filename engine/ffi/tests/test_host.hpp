#pragma once
// A host for the bridge inside the test process: records every frame with
// its port in arrival order, refuses posts to ports marked closed, records
// callback invocations and releases, and can refuse invocations.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tarnuvo/ffi/bridge.hpp"

namespace tarnuvo::ffi::testing {

struct Frame {
  std::int64_t port = 0;
  std::vector<std::uint8_t> bytes;
};

struct Invocation {
  std::uint64_t handle = 0;
  std::int32_t call_id = 0;
  std::vector<std::uint8_t> arguments;
};

class TestHost {
 public:
  TestHost() {
    host_.ctx = this;
    host_.post_frame = [](void* ctx, std::int64_t port, std::uint8_t* frame, std::int32_t len) -> std::int32_t {
      return static_cast<TestHost*>(ctx)->on_post(port, frame, len);
    };
    host_.invoke_callback = [](void* ctx, std::uint64_t handle, std::int32_t call_id, const std::uint8_t* args,
                               std::int32_t len) -> std::int32_t {
      return static_cast<TestHost*>(ctx)->on_invoke(handle, call_id, args, len);
    };
    host_.release_callback = [](void* ctx, std::uint64_t handle) {
      auto* self = static_cast<TestHost*>(ctx);
      std::lock_guard guard(self->lock_);
      self->released_.push_back(handle);
    };
    host_.log_warning = [](void* ctx, const char* text) {
      auto* self = static_cast<TestHost*>(ctx);
      std::lock_guard guard(self->lock_);
      self->warnings_.emplace_back(text);
    };
    install_host(&host_);
  }

  // Installs the same functions again, as a restarted interface does.
  void reinstall() { install_host(&host_); }

  void close_port(std::int64_t port) {
    std::lock_guard guard(lock_);
    closed_.insert(port);
  }
  void refuse_invocations(bool refuse) {
    std::lock_guard guard(lock_);
    refuse_invocations_ = refuse;
  }

  // The frames of `port` once there are at least `count` (or what arrived in 10 s).
  std::vector<std::vector<std::uint8_t>> frames(std::int64_t port, std::size_t count = 1) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return count_for(port) >= count; });
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& frame : frames_) {
      if (frame.port == port) out.push_back(frame.bytes);
    }
    return out;
  }
  std::vector<Frame> all_frames() {
    std::lock_guard guard(lock_);
    return frames_;
  }
  std::vector<Invocation> invocations(std::size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return invocations_.size() >= count; });
    return invocations_;
  }
  std::vector<std::uint64_t> released() {
    std::lock_guard guard(lock_);
    return released_;
  }

 private:
  std::size_t count_for(std::int64_t port) const {
    std::size_t n = 0;
    for (const auto& frame : frames_) n += frame.port == port ? 1 : 0;
    return n;
  }
  std::int32_t on_post(std::int64_t port, std::uint8_t* frame, std::int32_t len) {
    std::lock_guard guard(lock_);
    if (closed_.contains(port)) return 0;
    frames_.push_back(Frame{port, std::vector<std::uint8_t>(frame, frame + len)});
    std::free(frame);
    changed_.notify_all();
    return 1;
  }
  std::int32_t on_invoke(std::uint64_t handle, std::int32_t call_id, const std::uint8_t* args, std::int32_t len) {
    std::lock_guard guard(lock_);
    if (refuse_invocations_) return 0;
    invocations_.push_back(Invocation{handle, call_id, std::vector<std::uint8_t>(args, args + len)});
    changed_.notify_all();
    return 1;
  }

  tarnuvo_host_v1 host_{};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::set<std::int64_t> closed_;
  std::vector<Invocation> invocations_;
  std::vector<std::uint64_t> released_;
  std::vector<std::string> warnings_;
  bool refuse_invocations_ = false;
};

// One host for the whole test program (late posts of a worker must find it
// alive); tests keep apart by using ports of their own.
inline TestHost& test_host() {
  static auto* host = new TestHost;
  return *host;
}

inline std::int64_t fresh_port() {
  static std::atomic<std::int64_t> next{1000};
  return next.fetch_add(1);
}

}  // namespace tarnuvo::ffi::testing
