#pragma once
// The engine side of the bridge to the interface process: the host's posting
// and callback functions, result frames, stream sinks, lent UI functions and
// the dispatch of one call onto the worker pool.
//
// Frames: 0 success and the encoded value, 1 error and an encoded text,
// 2 stream end, 3 failure report and an encoded text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnuvo/ffi/tarnuvo_ffi.h"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::ffi {

inline constexpr std::int32_t kApiContentHash = TARNUVO_API_CONTENT_HASH;
inline constexpr std::string_view kEngineVersion = "0.1.0";
inline constexpr std::int32_t kFunctionCount = 42;

inline constexpr std::uint8_t kFrameSuccess = 0;
inline constexpr std::uint8_t kFrameError = 1;
inline constexpr std::uint8_t kFrameStreamEnd = 2;
inline constexpr std::uint8_t kFrameFailure = 3;

enum class BridgeErrorKind {
  unknown_function,      // "engine.unknown_function": an id outside 1 to 42
  invalid_buffer,        // "engine.invalid_buffer": negative sizes, no buffer, data past the buffer
  decode_failed,         // the argument bytes (the report is the codec's text)
  queue_refused,         // "engine.queue_refused": the worker pool took no job
  function_unavailable,  // "engine.function_unavailable": no engine code installed for the id
  job_failed,            // "engine.job_failed": the engine code failed
};

struct BridgeError {
  BridgeErrorKind kind = BridgeErrorKind::job_failed;
  // The id (unknown_function), the codec's failure (decode_failed), the
  // failure's own text (job_failed).
  std::variant<std::monostate, std::int32_t, state::WireDecodeError, std::string> data;

  std::string_view code() const;
  // The text of the failure report.
  std::string report() const;
};

// Installs (a copy of) the host's functions; null removes them.
void install_host(const tarnuvo_host_v1* host);
bool host_installed();
void warn(std::string_view text);

// Posts one complete frame; false when refused or no host is installed (the
// frame is then dropped with a warning).
bool post_frame(std::int64_t port, std::span<const std::uint8_t> frame);
bool post_failure_report(std::int64_t port, std::string_view text);

// The port of one stream. Items are posted as success frames; when the last
// reference goes the stream-end frame is posted.
class StreamSink final : public state::SnapshotSink {
 public:
  explicit StreamSink(std::int64_t port) : port_(port) {}
  ~StreamSink() override;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  // An item already framed (its first byte 0).
  bool post(std::span<const std::uint8_t> item) override;
  template <class T>
  bool post_item(const T& value) {
    state::WireWriter out;
    out.u8(kFrameSuccess);
    encode(out, value);
    return post(out.bytes());
  }
  std::int64_t port() const { return port_; }

 private:
  std::int64_t port_;
};
using StreamSinkPtr = std::shared_ptr<StreamSink>;

// A signed 64-bit decimal port: an optional sign, then at least one digit.
std::optional<std::int64_t> parse_stream_port(std::string_view text);

// A UI function lent to the engine; the host is told when the last copy goes.
class UiCallback {
 public:
  explicit UiCallback(std::uint64_t handle) : handle_(handle) {}
  ~UiCallback();
  UiCallback(const UiCallback&) = delete;
  UiCallback& operator=(const UiCallback&) = delete;
  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
};
using UiCallbackPtr = std::shared_ptr<UiCallback>;

// Invokes a lent function with encoded arguments. The future holds the
// decoded answer, or `on_failure` when the host refused the invocation, the
// UI function failed (answer 1) or its answer did not decode.
std::future<std::string> invoke_text_callback(UiCallbackPtr callback, std::vector<std::uint8_t> arguments,
                                              std::string on_failure);
std::future<bool> invoke_bool_callback(UiCallbackPtr callback, std::vector<std::uint8_t> arguments, bool on_failure);
// Invocations waiting for their answer.
std::size_t pending_callback_count();

// The entry points behind the exports; they never throw.
void dispatch(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer, std::int32_t buffer_size,
              std::int32_t data_length);
void deliver_callback_output(std::int32_t call_id, std::uint8_t* buffer, std::int32_t buffer_size,
                             std::int32_t data_length);

// Whether `initialize_engine` turned on call stacks in failure reports.
bool stack_capture_enabled();
void enable_stack_capture();

// Number of worker threads (one per processor, at least 4).
std::size_t worker_count();

// Closes the worker pool for good: the queued jobs still run, every later
// call is refused ("engine.queue_refused"); the workers are joined within
// `limit`. True when no worker is left.
bool stop_workers(std::chrono::nanoseconds limit);

// The engine library's stop as the program quits: the worker pool closes
// (queued calls run first), then the running engine stops (graceful
// shutdown, its threads and runtime, the diagnostics writer) and the
// selection lease releases end, each waited for a bounded time. True when
// no thread of the engine library is left. Not to be called on a worker.
bool stop_engine();

}  // namespace tarnuvo::ffi
