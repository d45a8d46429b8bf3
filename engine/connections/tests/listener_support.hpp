#pragma once
// A listening engine for the listener tests: an engine context over a test
// engine's identity, trust file and database, a runtime whose timers move
// only when the test advances them, the supervisor over a listener on
// 0.0.0.0, and plain and TLS clients that connect from a chosen loopback
// source address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../runtime/tests/services_env.hpp"
#include "handshake_support.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_env.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::connections::testing {

using namespace std::chrono_literals;

// Polls `condition` every millisecond for at most `limit` of real time. The
// default leaves room for handshakes on a loaded two-core machine; it only
// bounds how long a failing test takes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// Counts and holds one server side whose TLS handshake completed, until the
// runtime stops.
inline asio::awaitable<void> hold_server_side(std::atomic<int>* handshakes,
                                              asio::awaitable<transport::TransportResult<transport::TlsConnection>> run) {
  auto connection = co_await std::move(run);
  if (!connection) co_return;
  ++*handshakes;
  const async::Timers real = async::TimerSource::system();
  for (;;) {
    auto wait = async::sleep_for(real, std::chrono::hours(1));
    co_await std::move(wait);
  }
}

// The diagnostics lines that contain `text`.
inline std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// One clock for the whole test program: the engine state's (line stamps,
// transfer rates, the log throttle) and that of every context these
// fixtures build. Each test moves it past the log throttle's minute so
// throttled lines show again.
inline std::shared_ptr<ManualClock> shared_test_clock() {
  static auto clock = [] {
    auto made = std::make_shared<ManualClock>();
    state::lock_engine_state()->clock = made;
    return made;
  }();
  return clock;
}

// An environment on that clock; the rest of it is left to the defaults.
inline std::shared_ptr<const state::EngineEnv> shared_clock_env() {
  auto env = std::make_shared<state::EngineEnv>();
  env->clock = shared_test_clock();
  return env;
}

// Forgets the diagnostics lines of earlier tests.
inline void clear_diagnostic_lines() { state::lock_engine_state()->diagnostic_lines.clear(); }

// A plain TCP connection from `source` (a loopback address) to 127.0.0.1,
// blocking; empty when the connect failed.
inline UniqueFd plain_connect(const char* source, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return UniqueFd();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return UniqueFd();
  return fd;
}

// True when the peer closed `fd` within `limit` (what it sent before, an
// alert say, is read and dropped).
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit = 10s) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The context of a listening engine made from a test engine, over `env`
// (null: the default services on the shared test clock).
inline std::shared_ptr<state::EngineContext> engine_context_of(const TestEngine& engine, std::uint16_t port,
                                                               std::shared_ptr<relay::RelayState> relay = nullptr,
                                                               std::shared_ptr<const state::EngineEnv> env = nullptr) {
  state::EngineContextSetup setup;
  setup.env = env ? std::move(env) : shared_clock_env();
  setup.relay = std::move(relay);
  setup.local_device_id = encode_id_hex(engine.identity.device_id());
  setup.initial_display_name = engine.display_name;
  setup.initial_listener_port = port;
  setup.support_directory = engine.dir;
  setup.identity = std::make_shared<const identity::DeviceIdentity>(engine.identity);
  setup.tls_certificate = std::make_shared<const transport::TlsCredential>(engine.credential);
  setup.database = engine.database;
  setup.trust_store = engine.trust;
  return std::make_shared<state::EngineContext>(std::move(setup));
}

// The supervisor on a runtime with manual timers, over a listener on
// 0.0.0.0 and a free port.
class ListeningEngine {
 public:
  // `published_port`: the port the context shows at first, when it is not
  // the one actually bound (a recorded port another program took).
  // `relay`: the relay state of a relay test; with it the context also
  // carries the runtime. `env`: the environment the context runs over;
  // null: one of its own, with fresh services.
  explicit ListeningEngine(const std::filesystem::path& dir,
                           std::optional<std::uint16_t> published_port = std::nullopt,
                           std::shared_ptr<relay::RelayState> relay = nullptr,
                           std::shared_ptr<state::EngineEnv> env = nullptr);
  ~ListeningEngine();

  // Sends one port request and waits (real time, bounded) for its reply.
  std::optional<runtime::ListenerPortReply> restart(std::optional<std::uint16_t> port);
  // Ends the supervisor by closing the request channel.
  void stop();

  std::uint16_t port() const { return context->listener_port.load(); }
  // The services of the context's environment, and the owners of the
  // connections the listener dispatches among them.
  runtime::EngineServices& services() { return *env->services; }
  ConnectionServices& listener_services() { return connection_services_in(services()); }
  std::uint16_t bound_port = 0;  // of the first listener

  TestEngine engine;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> runtime;
  async::RuntimeHandle rt;
  std::shared_ptr<state::EngineEnv> env;
  std::shared_ptr<state::EngineContext> context;
  std::optional<async::Sender<runtime::ListenerPortRequest>> requests;
  async::Task<void> supervisor;
};

// A client engine that dials the listener from `source`, runs the client
// handshake and sends `first` (when given); the connection stays with it.
struct DialedClient {
  std::optional<transport::TlsConnection> connection;
  std::optional<HandshakeOutcome> outcome;
  std::string failure;  // the failed step's code
};
transport::TransportTask<transport::TlsConnection> tls_from(std::string source, std::uint16_t port,
                                                            transport::TransportConnector connector);
asio::awaitable<DialedClient> dial_and_greet(std::shared_ptr<TestEngine> client, std::string source,
                                             std::uint16_t port, std::optional<protocol::Payload> first);

}  // namespace tarnuvo::connections::testing
