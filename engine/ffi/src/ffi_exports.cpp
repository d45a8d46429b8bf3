// Entry points of the engine library. Only functions defined in this
// library's own sources and marked TARNUVO_EXPORT are visible to the loader;
// the engine is linked in whole behind them.
#define TARNUVO_EXPORT extern "C" __attribute__((visibility("default")))

#include <cstdlib>

#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/ffi/tarnuvo_ffi.h"

// Called once by the host before the process ends: discovery withdraws the
// advertisement (at most 2 s), then the engine and every thread the library
// started stop and are joined (each at most 2 s). True when no thread of the
// library is left, so the host may end its process normally.
TARNUVO_EXPORT bool tarnuvo_windows_graceful_shutdown() { return tarnuvo::ffi::stop_engine(); }

TARNUVO_EXPORT void engine_bridge_install_host(const tarnuvo_host_v1* host) { tarnuvo::ffi::install_host(host); }

TARNUVO_EXPORT int32_t engine_api_content_hash(void) { return tarnuvo::ffi::kApiContentHash; }

TARNUVO_EXPORT void engine_dispatch(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t buffer_size,
                                    int32_t data_length) {
  tarnuvo::ffi::dispatch(function_id, reply_port, buffer, buffer_size, data_length);
}

TARNUVO_EXPORT void engine_deliver_callback_output(int32_t call_id, uint8_t* buffer, int32_t buffer_size,
                                                   int32_t data_length) {
  tarnuvo::ffi::deliver_callback_output(call_id, buffer, buffer_size, data_length);
}

// No engine function is synchronous: this runs nothing.
TARNUVO_EXPORT void engine_dispatch_sync(void) {}

TARNUVO_EXPORT uint8_t* engine_buffer_alloc(int32_t size) {
  if (size < 0) return nullptr;
  return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size)));
}

TARNUVO_EXPORT uint8_t* engine_buffer_grow(uint8_t* buffer, int32_t new_size) {
  if (new_size < 0) return nullptr;
  return static_cast<uint8_t*>(std::realloc(buffer, new_size == 0 ? 1 : static_cast<std::size_t>(new_size)));
}

TARNUVO_EXPORT void engine_buffer_free(uint8_t* buffer) { std::free(buffer); }

TARNUVO_EXPORT void engine_frame_free(uint8_t* frame) { std::free(frame); }
