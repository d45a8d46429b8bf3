#pragma once
// The session thread "tarnuvo-session" and the engine runtime it owns.
//
// `start_engine_thread` hands the bound listening socket to a new session
// thread, waits at most 5 s for its report (on the context's session timers,
// `session_timers_of`), and stores the runtime handle and
// the listener request sender in the context. Other threads reach the
// runtime through `engine_runtime`; a blocking wait on a runtime that is not
// running answers "session.not_running" at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/error.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::runtime {

inline constexpr std::string_view kSessionThreadName = "tarnuvo-session";
inline constexpr std::chrono::seconds kSessionStartLimit{5};
inline constexpr std::chrono::seconds kListenerRequestLimit{3};
inline constexpr std::chrono::seconds kListenerHandshakeTimeout{10};
inline constexpr std::chrono::seconds kListenerIoTimeout{120};
inline constexpr std::chrono::seconds kMaintenanceInterval{1};

// The answer to a listener port request.
struct ListenerPortReply {
  bool ok = false;
  std::uint16_t port = 0;
  bool conflict = false;
  std::string error;  // failure text, when not ok
};

struct ListenerPortRequest {
  std::optional<std::uint16_t> requested_port;
  async::OneshotSender<ListenerPortReply> reply;
};

// A discovery shutdown request carries the sender of its acknowledgement.
using DiscoveryShutdownRequest = async::OneshotSender<bool>;

}  // namespace tarnuvo::runtime

// The engine context's ends of the session thread's channels.
namespace tarnuvo::state {

struct ListenerPortRequestSender {
  async::Sender<runtime::ListenerPortRequest> sender;
};

struct DiscoveryShutdownSender {
  async::Sender<runtime::DiscoveryShutdownRequest> sender;
};

}  // namespace tarnuvo::state

namespace tarnuvo::runtime {

// What the session thread reports once: the runtime handle, or its failure
// ("session.runtime_start", or the transport's failure to adopt the socket).
using EngineBootstrap = Result<async::RuntimeHandle, EngineError>;

// Everything moved into the session thread.
struct SessionThreadStart {
  async::OneshotSender<EngineBootstrap> bootstrap;
  files::UniqueFd socket;  // listening, non-blocking
  transport::TlsConfigPtr tls_config;
  std::shared_ptr<state::EngineContext> context;
  async::Receiver<ListenerPortRequest> requests;
};

// What the session thread hands to the listener supervisor
// (`EngineServices::run_listener`), which owns all of it from then on.
struct ListenerSupervisorStart {
  async::RuntimeHandle runtime;  // the engine runtime, for the connection tasks
  transport::TransportListener listener;
  transport::TlsConfigPtr tls_config;
  std::shared_ptr<state::EngineContext> context;
  async::Receiver<ListenerPortRequest> requests;
};

// The session thread's body. The default builds the runtime, adopts the
// socket as the TLS listener (handshake limit 10 s, input/output limit
// 120 s), reports, and then waits on the listener supervisor
// (`EngineServices::run_listener`) until it completes. Without a supervisor
// it keeps the listener while it serves the request channel until that
// closes, answering nothing: connections wait in the backlog. A failed
// adoption reports the transport's code; socket and runtime are released
// before the thread ends.
using SessionThreadBody = std::function<void(SessionThreadStart)>;
void install_session_thread_body(SessionThreadBody body);
void default_session_thread(SessionThreadStart start);

// Starts the session thread and waits for its report. Codes:
// "session.thread_start", "session.runtime_timeout", or the thread's own.
Result<void, EngineError> start_engine_thread(std::shared_ptr<state::EngineContext> context, files::UniqueFd socket,
                                              transport::TlsConfigPtr tls_config);

// A copy of the runtime handle; none before the session thread started.
std::optional<async::RuntimeHandle> engine_runtime(state::EngineContext& context);

// Runs `work` on the engine runtime and waits for it; "session.not_running"
// at once without a running runtime, "session.runtime_timeout" after `limit`.
template <class T>
Result<T, EngineError> block_on_engine_runtime(state::EngineContext& context, asio::awaitable<T> work,
                                                std::optional<std::chrono::nanoseconds> limit = {}) {
  auto runtime = engine_runtime(context);
  if (!runtime || !runtime->running()) return fail(EngineError::of(EngineErrorKind::session_not_running));
  auto result = runtime->block_on(std::move(work), limit);
  if (result) return std::move(*result);
  if (result.error().kind == async::RuntimeErrorKind::timed_out) {
    return fail(EngineError::of(EngineErrorKind::session_runtime_timeout));
  }
  return fail(EngineError::of(EngineErrorKind::session_not_running));
}

// Asks the listener to move to `requested_port`; the bound port and whether
// the requested one was in conflict, or none (no listener, a full or closed
// channel, a failure reply, or no answer within 3 s on the session timers).
std::optional<std::pair<std::uint16_t, bool>> request_listener_port(state::EngineContext& context,
                                                                    std::uint16_t requested_port);

// The maintenance loop: lease expiry and the resume of pending recovered
// sends, at once and then after every wake or second.
asio::awaitable<void> discovery_lease_timer(std::shared_ptr<state::EngineContext> context);

}  // namespace tarnuvo::runtime
