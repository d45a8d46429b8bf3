#pragma once
// The test's hold on the fake engine library (tests/fake_engine): its
// folders and the controls it exports beside the engine's entry points.
#include <dlfcn.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnuvo::ui::testing {

inline std::filesystem::path fakeEngineFolder(const char* variant) {
  return std::filesystem::path(TARNUVO_FAKE_ENGINE_DIR) / variant;
}

// Runs the event loop until `done` holds or 10 s have passed.
template <class F>
bool spinUntil(F done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

inline void spinALittle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

struct FakeCall {
  std::int32_t function = 0;
  std::int64_t port = 0;
  std::vector<std::uint8_t> arguments;
};

// The controls of one variant's library (loaded by the test itself as well,
// so they stay reachable whoever else opened it).
class FakeEngine {
 public:
  explicit FakeEngine(const char* variant = "good") {
    const auto path = fakeEngineFolder(variant) / "libtarnuvo_ffi.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_engine_reset"));
    script_ = reinterpret_cast<void (*)(std::int32_t, const std::uint8_t*, std::int32_t)>(
        dlsym(handle_, "fake_engine_script"));
    silence_ = reinterpret_cast<void (*)(std::int32_t, std::int32_t)>(dlsym(handle_, "fake_engine_silence"));
    post_ = reinterpret_cast<std::int32_t (*)(std::int64_t, const std::uint8_t*, std::int32_t)>(
        dlsym(handle_, "fake_engine_post"));
    callCount_ = reinterpret_cast<std::int32_t (*)(std::int32_t)>(dlsym(handle_, "fake_engine_call_count"));
    call_ = reinterpret_cast<std::int32_t (*)(std::int32_t, std::int32_t*, std::int64_t*, std::uint8_t*, std::int32_t)>(
        dlsym(handle_, "fake_engine_call"));
    counter_ = reinterpret_cast<std::int32_t (*)(std::int32_t)>(dlsym(handle_, "fake_engine_counter"));
    reset_();
  }
  ~FakeEngine() { dlclose(handle_); }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // Forgets the calls, the script and the counts.
  void reset() { reset_(); }
  // The next call of `function` answers `frame`.
  void script(std::int32_t function, std::vector<std::uint8_t> frame) {
    script_(function, frame.data(), static_cast<std::int32_t>(frame.size()));
  }
  // Calls of `function` are recorded and left unanswered.
  void silence(std::int32_t function, bool silent = true) { silence_(function, silent ? 1 : 0); }
  // Posts like an engine thread: 1 accepted, 0 refused.
  std::int32_t post(std::int64_t port, std::vector<std::uint8_t> frame) {
    return post_(port, frame.data(), static_cast<std::int32_t>(frame.size()));
  }
  // Calls of `function` so far (-1: of every function).
  int calls(std::int32_t function = -1) const { return callCount_(function); }
  std::vector<FakeCall> callLog() const {
    std::vector<FakeCall> log;
    for (std::int32_t i = 0;; ++i) {
      FakeCall call;
      const std::int32_t length = call_(i, &call.function, &call.port, nullptr, 0);
      if (length < 0) break;
      call.arguments.resize(static_cast<std::size_t>(length));
      call_(i, &call.function, &call.port, call.arguments.data(), length);
      log.push_back(std::move(call));
    }
    return log;
  }
  // The last call of `function`.
  FakeCall lastCall(std::int32_t function) const {
    FakeCall last;
    for (auto& call : callLog()) {
      if (call.function == function) last = call;
    }
    return last;
  }
  int framesPosted() const { return counter_(0); }
  int framesRefused() const { return counter_(1); }
  int framesFreed() const { return counter_(2); }
  int buffersFreed() const { return counter_(3); }
  int buffersAllocated() const { return counter_(4); }
  int shutdowns() const { return counter_(5); }
  int hostInstalls() const { return counter_(6); }

 private:
  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*script_)(std::int32_t, const std::uint8_t*, std::int32_t) = nullptr;
  void (*silence_)(std::int32_t, std::int32_t) = nullptr;
  std::int32_t (*post_)(std::int64_t, const std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*callCount_)(std::int32_t) = nullptr;
  std::int32_t (*call_)(std::int32_t, std::int32_t*, std::int64_t*, std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*counter_)(std::int32_t) = nullptr;
};

}  // namespace tarnuvo::ui::testing
