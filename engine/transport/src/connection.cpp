// TCP and TLS connections: connectors, listeners, the accepting side and the
// handshakes.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connection_access.hpp"
#include "tarnuvo/transport/breaker.hpp"

namespace tarnuvo::transport {

using async::Deadline;
using detail::outcome_error;
using detail::SslOutcome;
using detail::SslStatus;
using detail::step_failure;
using detail::TlsSession;

TlsConnection::TlsConnection(std::shared_ptr<detail::TlsSession> session, Duration io_timeout,
                             SocketAddress peer)
    : session_(std::move(session)), io_timeout_(io_timeout), peer_(peer) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;
TlsReadHalf::~TlsReadHalf() = default;
TlsWriteHalf::~TlsWriteHalf() = default;

// Encodes in two passes: i2d_X509 with a null target gives the DER length, then the same call
// fills a buffer of that size. Without a session, an SSL object or a peer certificate the result
// is an empty vector, so callers must treat empty as no certificate.
std::vector<std::uint8_t> TlsConnection::peer_certificate() const {
  std::vector<std::uint8_t> out;
  if (!session_ || !session_->ssl) return out;
  // The certificate from the get0 call is borrowed, not owned: it is not freed here and is used
  // while the lock keeps other session steps off the SSL object.
  std::lock_guard lock(session_->step);
  X509* cert = SSL_get0_peer_certificate(session_->ssl);
  if (!cert) return out;
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return out;
  out.resize(static_cast<std::size_t>(len));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy of the
  // buffer's start.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::string TlsConnection::protocol_version() const {
  if (!session_ || !session_->ssl) return {};
  std::lock_guard lock(session_->step);
  return SSL_get_version(session_->ssl);
}

std::string TlsConnection::cipher_name() const {
  if (!session_ || !session_->ssl) return {};
  std::lock_guard lock(session_->step);
  const char* name = SSL_get_cipher_name(session_->ssl);
  return name ? name : "";
}

namespace {

// Also switches the stream to non-blocking mode, after which a synchronous Asio call reports
// would_block where it would otherwise wait. The second step is skipped when the first failed, so
// the returned error is that of the step that failed.
std::optional<IoError> set_nodelay(TcpStream& stream) {
  std::error_code ec;
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) stream.non_blocking(true, ec);
  if (ec) return detail::io_error_of(ec);
  return std::nullopt;
}

// Turns a connected TCP stream into a TlsConnection for either side; the server side passes a null
// server name. config and server_name are borrowed across suspensions, so the caller's frame must
// hold them until this finishes, as connect_tls_client and accept_tls_server do by taking their
// settings by value.
asio::awaitable<TransportResult<TlsConnection>> run_handshake(TcpStream stream, SocketAddress peer,
                                                              const TlsConfigPtr& config,
                                                              const std::string* server_name,
                                                              Duration limit, Duration io_timeout,
                                                              async::Timers timers,
                                                              const char* stage) {
  if (auto e = set_nodelay(stream)) co_return fail(step_failure("tcp_set_nodelay", *e));
  auto session = std::make_shared<TlsSession>(std::move(stream), std::move(timers));
  // A null config is caught before it is dereferenced and ends like a failed start: a TLS error of
  // kind Other under the caller's stage.
  if (!config || !session->start(*config, server_name)) {
    co_return fail(TransportError::tls(
        stage, IoError::of_kind({}, IoErrorKind::Other)));
  }
  // The clock starts after the socket options and the session setup, so the limit covers the
  // handshake alone.
  Deadline deadline(co_await asio::this_coro::executor, session->timers, limit.to_chrono());
  auto r = co_await session->handshake(deadline);
  // A timeout keeps its own error kind; an end of stream and other failures become TLS errors. For
  // an end of stream the cause is made here and r.error is left unread.
  if (r.status == SslStatus::timed_out) co_return fail(TransportError::timed_out(stage, limit));
  if (r.status != SslStatus::ok) {
    auto error = r.status == SslStatus::eof ? detail::unexpected_eof() : r.error;
    co_return fail(TransportError::tls(stage, error));
  }
  co_return ConnectionAccess::make(std::move(session), io_timeout, peer);
}

}  // namespace

// Refuses zero durations up front. With both at zero the error names connect_timeout, which is
// tested first.
TransportResult<TransportConnector> new_tls_connector(TlsConfigPtr config, std::string server_name,
                                                      Duration connect_timeout, Duration io_timeout,
                                                      async::Timers timers) {
  if (connect_timeout.is_zero()) return fail(TransportError::invalid_timeout_named("connect_timeout"));
  if (io_timeout.is_zero()) return fail(TransportError::invalid_timeout_named("io_timeout"));
  return TransportConnector{std::move(config), std::move(server_name), connect_timeout, io_timeout,
                            std::move(timers)};
}

TransportResult<TransportAcceptor> new_tls_acceptor(TlsConfigPtr config, Duration handshake_timeout,
                                                    Duration io_timeout, async::Timers timers) {
  if (handshake_timeout.is_zero()) return fail(TransportError::invalid_timeout_named("handshake_timeout"));
  if (io_timeout.is_zero()) return fail(TransportError::invalid_timeout_named("io_timeout"));
  return TransportAcceptor{std::move(config), handshake_timeout, io_timeout, std::move(timers)};
}

TransportResult<TransportListener> bind_tls_listener(const asio::any_io_executor& executor,
                                                     const SocketAddress& address,
                                                     TlsConfigPtr config,
                                                     Duration handshake_timeout,
                                                     Duration io_timeout, async::Timers timers) {
  auto acceptor = new_tls_acceptor(std::move(config), handshake_timeout, io_timeout, std::move(timers));
  if (!acceptor) return fail(acceptor.error());
  asio::ip::tcp::acceptor socket(executor);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  // Address reuse has to be set before bind; it lets a restarted listener take a port whose old
  // connections still linger. Each step is skipped once ec is set, so tcp_bind reports the first
  // failure.
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(address, ec);
  if (!ec) socket.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(step_failure("tcp_bind", detail::io_error_of(ec)));
  return TransportListener{std::move(socket), std::move(*acceptor)};
}

// Takes over native_socket from the call on, even when it fails: the first two error paths close
// it by hand, and after a successful assign the acceptor object owns and closes it. The socket
// must already be bound and listening, since neither is done here.
TransportResult<TransportListener> new_tls_listener(const asio::any_io_executor& executor,
                                                    int native_socket, TlsConfigPtr config,
                                                    Duration handshake_timeout,
                                                    Duration io_timeout, async::Timers timers) {
  auto acceptor = new_tls_acceptor(std::move(config), handshake_timeout, io_timeout, std::move(timers));
  if (!acceptor) {
    ::close(native_socket);
    return fail(acceptor.error());
  }
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  // Asio wants the address family along with the descriptor; if getsockname fails, IPv4 is
  // assumed.
  const bool v6 = ::getsockname(native_socket, reinterpret_cast<sockaddr*>(&storage), &len) == 0 &&
                  storage.ss_family == AF_INET6;
  asio::ip::tcp::acceptor socket(executor);
  std::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), native_socket, ec);
  if (ec) {
    ::close(native_socket);
    return fail(step_failure("tcp_adopt_listener", detail::io_error_of(ec)));
  }
  socket.non_blocking(true, ec);
  if (ec) return fail(step_failure("tcp_set_nonblocking", detail::io_error_of(ec)));
  return TransportListener{std::move(socket), std::move(*acceptor)};
}

// For a listener bound to port 0 this tells which port the system picked.
TransportResult<SocketAddress> listener_local_addr(const TransportListener& listener) {
  std::error_code ec;
  auto address = listener.socket.local_endpoint(ec);
  if (ec) return fail(step_failure("local_addr", detail::io_error_of(ec)));
  return address;
}

TransportTask<std::pair<TcpStream, SocketAddress>> accept_tcp_connection(
    TransportListener& listener) {
  // Asio's accept retries interrupted calls and connections aborted before
  // they were taken; cancelling it takes nothing from the backlog.
  SocketAddress peer;
  TcpStream stream(co_await asio::this_coro::executor);
  auto [ec] = co_await listener.socket.async_accept(stream, peer,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
  // Cancellation leaves as an exception and not as a tcp_accept error, so a cancelled task is not
  // mistaken for a broken listener.
  if (ec == asio::error::operation_aborted) async::detail::throw_operation_aborted();
  if (ec) co_return fail(step_failure("tcp_accept", detail::io_error_of(ec)));
  if (auto e = set_nodelay(stream)) co_return fail(step_failure("tcp_set_nodelay", *e));
  co_return std::pair<TcpStream, SocketAddress>(std::move(stream), peer);
}

TransportTask<TlsConnection> connect_tls(TransportConnector connector, SocketAddress address) {
  TcpStream stream(co_await asio::this_coro::executor);
  {
    // The inner block ends this deadline before the handshake, which starts its own with the same
    // connect_timeout; at 10 s the whole dial can therefore take close to 20 s.
    Deadline deadline(stream.get_executor(), connector.timers, connector.connect_timeout.to_chrono());
    auto r = co_await detail::raw_connect(stream, address, deadline);
    if (r.timed_out) co_return fail(TransportError::timed_out("tcp_connect", connector.connect_timeout));
    if (r.error) co_return fail(step_failure("tcp_connect", *r.error));
  }
  co_return co_await connect_tls_client(std::move(stream), address, connector);
}

TransportTask<TlsConnection> connect_tls_client(TcpStream stream, SocketAddress peer,
                                                TransportConnector connector) {
  co_return co_await run_handshake(std::move(stream), peer, connector.config, &connector.server_name,
                                   connector.connect_timeout, connector.io_timeout, connector.timers,
                                   "tls_client_handshake");
}

TransportTask<TlsConnection> accept_tls_server(TcpStream stream, SocketAddress peer,
                                               TransportAcceptor acceptor) {
  co_return co_await run_handshake(std::move(stream), peer, acceptor.config, nullptr,
                                   acceptor.handshake_timeout, acceptor.io_timeout, acceptor.timers,
                                   "tls_server_handshake");
}

std::pair<TlsReadHalf, TlsWriteHalf> split_tls_stream(TlsConnection connection) {
  return ConnectionAccess::split(std::move(connection));
}

// The returned function holds the session weakly, so it keeps no connection alive, and it still
// works after a split because the halves share that session. It posts the shutdown to executor
// instead of touching the socket in the caller's thread, so executor should be the one the
// connection runs on.
std::function<void()> connection_breaker(const TlsConnection& connection, asio::any_io_executor executor) {
  std::weak_ptr<TlsSession> weak = ConnectionAccess::watch(connection);
  return [weak = std::move(weak), executor = std::move(executor)] {
    asio::post(executor, [weak] {
      const auto session = weak.lock();
      if (!session || !session->socket.is_open()) return;
      std::error_code ignored;
      // Shutdown ends pending reads and writes yet leaves the descriptor open for its owner; the
      // connection's closed flag stays as it was. Errors are dropped, so a repeated call does no
      // harm.
      session->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    });
  };
}

}  // namespace tarnuvo::transport
