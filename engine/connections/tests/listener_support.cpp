/*
 * Builds a real TLS listener with its supervisor on a runtime driven by manual timers, and dials
 * it from a chosen loopback address. Construction runs in one direction: runtime, bound socket,
 * context, request channel, then the supervisor task, which takes over the listener and the
 * channel's receiver. Port requests travel through that channel and come back on a oneshot. The
 * client side connects, handshakes and optionally sends one envelope, reporting failures as codes
 * in the returned value.
 */
#include "listener_support.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections::testing {

ListeningEngine::ListeningEngine(const std::filesystem::path& dir, std::optional<std::uint16_t> published_port,
                                 std::shared_ptr<relay::RelayState> relay, std::shared_ptr<state::EngineEnv> given)
    : engine(TestEngine::open(dir)), env(given ? std::move(given) : runtime::testing::services_env(shared_test_clock())) {
  async::RuntimeOptions options;
  options.timers = timers;
  options.thread_name = "listen-test";
  auto started = async::Runtime::start(std::move(options));
  if (!started) throw std::runtime_error("runtime");
  runtime = std::move(*started);
  rt = runtime->handle();

  // Runs as a coroutine so that the listener gets the runtime's own executor. Port 0 lets the
  // system pick a free port, which is read back below.
  auto bind = [](transport::TlsConfigPtr config, Duration limit,
                 async::Timers limits) -> asio::awaitable<std::optional<transport::TransportResult<transport::TransportListener>>> {
    const auto executor = co_await asio::this_coro::executor;
    co_return transport::bind_tls_listener(executor, transport::SocketAddress(asio::ip::address_v4::any(), 0),
                                           std::move(config), limit, Duration{120, 0}, std::move(limits));
  };
  auto bound = rt.block_on(bind(engine.server_config, Duration{10, 0}, timers), 10s);
  // Three layers are checked: whether block_on finished, the optional the lambda returns, and the
  // bind result inside it.
  if (!bound || !*bound || !**bound) throw std::runtime_error("bind");
  bound_port = transport::listener_local_addr(***bound)->port();
  // Taken now because `relay` is moved into the context below and would then test as null.
  const bool with_relay = relay != nullptr;
  // The owners' record exists before the supervisor reads it; tests fill
  // it while the listener runs.
  (void)connection_services_in(*env->services);
  // With a published port the context reports that number while the socket listens on
  // `bound_port`, so port() and `bound_port` can differ until a restart.
  context = engine_context_of(engine, published_port.value_or(bound_port), std::move(relay), env);
  if (with_relay) context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(rt));

  auto channel = async::make_channel<runtime::ListenerPortRequest>(1);
  // A copy, made before the original sender moves into the context. Two senders now exist, and the
  // channel closes only when both are gone.
  requests.emplace(channel.sender);
  context->listener_port_requests.set(
      std::make_shared<state::ListenerPortRequestSender>(state::ListenerPortRequestSender{std::move(channel.sender)}));
  context->listener_running.store(true);
  supervisor = rt.spawn(run_listener(runtime::ListenerSupervisorStart{rt, std::move(***bound), engine.server_config,
                                                                      context, std::move(channel.receiver)}),
                        "run_listener");
}

ListeningEngine::~ListeningEngine() {
  stop();
  runtime->shutdown();
}

void ListeningEngine::stop() {
  // Both senders must go, this one and the context's; either one left would keep the supervisor
  // waiting for requests.
  requests.reset();
  if (context) context->listener_port_requests.set(nullptr);
}

std::optional<runtime::ListenerPortReply> ListeningEngine::restart(std::optional<std::uint16_t> port) {
  auto reply = async::make_oneshot<runtime::ListenerPortReply>();
  // Empty means no answer: stop() already ran, the channel refused the request, or 10 s passed. A
  // restart that failed still returns a reply, with `ok` false.
  if (!requests || !requests->try_send(runtime::ListenerPortRequest{port, std::move(reply.sender)})) return std::nullopt;
  auto answer = reply.receiver.receive_blocking(10s);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

transport::TransportTask<transport::TlsConnection> tls_from(std::string source, std::uint16_t port,
                                                            transport::TransportConnector connector) {
  transport::TcpStream stream(co_await asio::this_coro::executor);
  std::error_code ec;
  stream.open(asio::ip::tcp::v4(), ec);
  // Binding before connecting fixes the source address the listener sees; port 0 leaves the source
  // port to the system. A failed open skips the bind and is reported under the same "tcp_bind"
  // step.
  if (!ec) stream.bind(transport::SocketAddress(asio::ip::make_address_v4(source), 0), ec);
  if (ec) co_return fail(transport::TransportError::io_errno("tcp_bind", ec.value()));
  const transport::SocketAddress to(asio::ip::address_v4::loopback(), port);
  // as_tuple hands the error back as a value; plain use_awaitable would throw it.
  auto [connect_error] = co_await stream.async_connect(to, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_error) co_return fail(transport::TransportError::io_errno("tcp_connect", connect_error.value()));
  auto handshake = transport::connect_tls_client(std::move(stream), to, std::move(connector));
  co_return co_await std::move(handshake);
}

// The client is held by shared_ptr in the coroutine frame, so it outlives every suspension.
asio::awaitable<DialedClient> dial_and_greet(std::shared_ptr<TestEngine> client, std::string source,
                                             std::uint16_t port, std::optional<protocol::Payload> first) {
  DialedClient out;
  auto dial = tls_from(std::move(source), port, client->connector());
  auto connection = co_await std::move(dial);
  if (!connection) {
    out.failure = std::string(connection.error().code());
    co_return out;
  }
  const HandshakeContext context = client->context();
  auto handshake = client_handshake(context, *connection, ExpectedPeer::none(), std::nullopt, false);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    out.failure = std::string(outcome.error().code());
    co_return out;
  }
  if (first) {
    // Read before the call below, which moves the payload out of `first`.
    const auto type = protocol::payload_type(*first);
    auto envelope = build_envelope(outcome->session.sequence, std::move(*first), type);
    auto send = send_envelope(*connection, outcome->session.state, std::move(envelope));
    auto sent = co_await std::move(send);
    // A failed send sets only `failure`; the connection and outcome are still returned, so a set
    // `outcome` proves the handshake, not the delivery.
    if (!sent) out.failure = std::string(sent.error().code());
  }
  out.connection.emplace(std::move(*connection));
  out.outcome.emplace(std::move(*outcome));
  co_return out;
}

}  // namespace tarnuvo::connections::testing
