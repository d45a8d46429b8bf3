// A stand-in for the engine library with the same C entry points: it
// records every call, answers from a script the test writes, posts frames
// the test asks for (from any thread) and counts what it allocated, posted
// and freed, so a test sees exactly what the interface did with it.
//
// Built three times: as is, with another content hash
// (FAKE_ENGINE_WRONG_HASH) and without engine_dispatch_sync
// (FAKE_ENGINE_INCOMPLETE).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tarnuvo/ffi/tarnuvo_ffi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Call {
  std::int32_t function;
  std::int64_t port;
  std::vector<std::uint8_t> arguments;
};

struct Fake {
  std::mutex lock;
  tarnuvo_host_v1 host{};
  bool hostInstalled = false;
  std::vector<Call> calls;
  // Per function id: the answers of its next calls, oldest first; a call
  // without a scripted answer is answered with the frame {0}.
  std::map<std::int32_t, std::deque<std::vector<std::uint8_t>>> script;
  // Function ids whose calls are recorded and left unanswered.
  std::map<std::int32_t, bool> silent;
  std::atomic<int> framesPosted{0};     // accepted by the host
  std::atomic<int> framesRefused{0};    // refused by the host, freed here
  std::atomic<int> framesFreed{0};      // freed through engine_frame_free
  std::atomic<int> buffersFreed{0};     // argument buffers the engine took
  std::atomic<int> buffersAllocated{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> installs{0};
};

Fake& fake() {
  // Destroyed when a refused variant is unloaded again.
  static Fake instance;
  return instance;
}

std::int32_t post(std::int64_t port, const std::uint8_t* bytes, std::int32_t length) {
  tarnuvo_host_v1 host;
  {
    std::lock_guard guard(fake().lock);
    if (!fake().hostInstalled) return 0;
    host = fake().host;
  }
  auto* frame = static_cast<std::uint8_t*>(std::malloc(length > 0 ? static_cast<std::size_t>(length) : 1));
  if (length > 0) std::memcpy(frame, bytes, static_cast<std::size_t>(length));
  if (host.post_frame(host.ctx, port, frame, length) == 1) {
    ++fake().framesPosted;
    return 1;
  }
  std::free(frame);
  ++fake().framesRefused;
  return 0;
}

}  // namespace

FAKE_EXPORT bool tarnuvo_windows_graceful_shutdown() {
  ++fake().shutdowns;
  return true;
}

FAKE_EXPORT void engine_bridge_install_host(const tarnuvo_host_v1* host) {
  std::lock_guard guard(fake().lock);
  fake().hostInstalled = host != nullptr;
  if (host != nullptr) {
    fake().host = *host;
    ++fake().installs;
  }
}

FAKE_EXPORT int32_t engine_api_content_hash(void) {
#ifdef FAKE_ENGINE_WRONG_HASH
  return TARNUVO_API_CONTENT_HASH + 1;
#else
  return TARNUVO_API_CONTENT_HASH;
#endif
}

FAKE_EXPORT void engine_dispatch(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t buffer_size,
                                 int32_t data_length) {
  std::vector<std::uint8_t> answer{0};
  bool answered = true;
  {
    std::lock_guard guard(fake().lock);
    Call call{function_id, reply_port, {}};
    if (buffer != nullptr && data_length > 0 && data_length <= buffer_size) call.arguments.assign(buffer, buffer + data_length);
    fake().calls.push_back(std::move(call));
    if (fake().silent[function_id]) {
      answered = false;
    } else if (auto& queued = fake().script[function_id]; !queued.empty()) {
      answer = std::move(queued.front());
      queued.pop_front();
    }
  }
  std::free(buffer);
  ++fake().buffersFreed;
  if (answered) post(reply_port, answer.data(), static_cast<std::int32_t>(answer.size()));
}

FAKE_EXPORT void engine_deliver_callback_output(int32_t, uint8_t* buffer, int32_t, int32_t) { std::free(buffer); }

#ifndef FAKE_ENGINE_INCOMPLETE
FAKE_EXPORT void engine_dispatch_sync(void) {}
#endif

FAKE_EXPORT uint8_t* engine_buffer_alloc(int32_t size) {
  if (size < 0) return nullptr;
  ++fake().buffersAllocated;
  return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size)));
}

FAKE_EXPORT uint8_t* engine_buffer_grow(uint8_t* buffer, int32_t new_size) {
  if (new_size < 0) return nullptr;
  return static_cast<uint8_t*>(std::realloc(buffer, new_size == 0 ? 1 : static_cast<std::size_t>(new_size)));
}

FAKE_EXPORT void engine_buffer_free(uint8_t* buffer) { std::free(buffer); }

FAKE_EXPORT void engine_frame_free(uint8_t* frame) {
  std::free(frame);
  ++fake().framesFreed;
}

// The test's controls.

FAKE_EXPORT void fake_engine_reset(void) {
  std::lock_guard guard(fake().lock);
  fake().calls.clear();
  fake().script.clear();
  fake().silent.clear();
  fake().framesPosted = 0;
  fake().framesRefused = 0;
  fake().framesFreed = 0;
  fake().buffersFreed = 0;
  fake().buffersAllocated = 0;
  fake().shutdowns = 0;
  fake().installs = 0;
}

FAKE_EXPORT void fake_engine_script(int32_t function_id, const uint8_t* frame, int32_t length) {
  std::lock_guard guard(fake().lock);
  fake().script[function_id].emplace_back(frame, frame + length);
}

FAKE_EXPORT void fake_engine_silence(int32_t function_id, int32_t silent) {
  std::lock_guard guard(fake().lock);
  fake().silent[function_id] = silent != 0;
}

FAKE_EXPORT int32_t fake_engine_post(int64_t port, const uint8_t* frame, int32_t length) {
  return post(port, frame, length);
}

FAKE_EXPORT int32_t fake_engine_call_count(int32_t function_id) {
  std::lock_guard guard(fake().lock);
  int32_t count = 0;
  for (const Call& call : fake().calls) {
    if (function_id < 0 || call.function == function_id) ++count;
  }
  return count;
}

// The n-th call in order (any function): its id, port and arguments (copied
// into `out` up to `capacity`); the argument length, or -1 when there is no
// such call.
FAKE_EXPORT int32_t fake_engine_call(int32_t index, int32_t* function_id, int64_t* port, uint8_t* out,
                                     int32_t capacity) {
  std::lock_guard guard(fake().lock);
  if (index < 0 || static_cast<std::size_t>(index) >= fake().calls.size()) return -1;
  const Call& call = fake().calls[static_cast<std::size_t>(index)];
  *function_id = call.function;
  *port = call.port;
  const auto length = static_cast<int32_t>(call.arguments.size());
  if (out != nullptr) std::memcpy(out, call.arguments.data(), static_cast<std::size_t>(length < capacity ? length : capacity));
  return length;
}

// 0 posted, 1 refused, 2 frames freed, 3 argument buffers freed,
// 4 argument buffers allocated, 5 shut-downs, 6 host installations.
FAKE_EXPORT int32_t fake_engine_counter(int32_t which) {
  switch (which) {
    case 0: return fake().framesPosted;
    case 1: return fake().framesRefused;
    case 2: return fake().framesFreed;
    case 3: return fake().buffersFreed;
    case 4: return fake().buffersAllocated;
    case 5: return fake().shutdowns;
    case 6: return fake().installs;
    default: return -1;
  }
}
