// TCP and TLS connections, and the data-frame operations on them. The only
// translation unit besides the relay's that includes Asio.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "tarnuvo/transport/timeouts.hpp"
#include "tls_session.hpp"

namespace tarnuvo::transport {

namespace detail {

// ---------------------------------------------------------------------------
// Deadline

Deadline::Deadline(const asio::any_io_executor& executor, Duration limit)
    : limit_(limit), state_(std::make_shared<State>(executor)) {
  arm();
}

Deadline::~Deadline() {
  state_->finished = true;
  state_->timer.cancel();
}

void Deadline::arm() {
  const auto now = std::chrono::steady_clock::now();
  const auto span = limit_.to_chrono();
  // A limit too far away to represent never runs out.
  if (span >= std::chrono::steady_clock::time_point::max() - now) return;
  state_->timer.expires_at(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span));
  state_->timer.async_wait([s = state_, generation = state_->generation](std::error_code ec) {
    if (ec || s->finished || generation != s->generation) return;
    s->expired = true;
    s->signal.emit(asio::cancellation_type::all);
  });
}

void Deadline::rearm() {
  ++state_->generation;
  state_->expired = false;
  state_->timer.cancel();
  arm();
}

asio::awaitable<WaitOutcome> Deadline::wait(asio::ip::tcp::socket& socket,
                                            asio::socket_base::wait_type type) {
  if (state_->expired) co_return WaitOutcome{WaitStatus::timed_out, {}};
  // The wait listens to our limit and to the task's own cancellation (a
  // select that another branch won, an engine shutting down).
  // A cancelled task ends here with operation_aborted, like every wait of
  // the runtime, so a select reports the branch that really won.
  auto parent = co_await asio::this_coro::cancellation_state;
  if (parent.cancelled() != asio::cancellation_type::none) {
    asio::detail::throw_error(asio::error::operation_aborted, "transport wait");
  }
  auto parent_slot = parent.slot();
  if (parent_slot.is_connected()) {
    parent_slot.assign([state = state_.get()](asio::cancellation_type type) { state->signal.emit(type); });
  }
  auto [ec] = co_await socket.async_wait(
      type, asio::bind_cancellation_slot(state_->signal.slot(),
                                         asio::experimental::as_tuple(asio::use_awaitable)));
  if (parent_slot.is_connected()) parent_slot.clear();
  state_->signal.slot().clear();
  if (ec == asio::error::operation_aborted && !state_->expired &&
      parent.cancelled() != asio::cancellation_type::none) {
    asio::detail::throw_error(ec, "transport wait");
  }
  if (state_->expired) co_return WaitOutcome{WaitStatus::timed_out, {}};
  if (ec) co_return WaitOutcome{WaitStatus::failed, ec};
  co_return WaitOutcome{};
}

// ---------------------------------------------------------------------------
// Raw TCP

namespace {

RawOutcome raw_from_wait(const WaitOutcome& w) {
  RawOutcome out;
  if (w.status == WaitStatus::timed_out) out.timed_out = true;
  else out.error = io_error_of(w.error);
  return out;
}

}  // namespace

asio::awaitable<RawOutcome> raw_read_some(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                          std::size_t size, Deadline& deadline, bool peek) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), data, size, peek ? MSG_PEEK : 0);
    if (n >= 0) co_return RawOutcome{false, std::nullopt, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return RawOutcome{false, IoFailure::from_errno(errno), 0};
    }
    auto w = co_await deadline.wait(socket, asio::socket_base::wait_read);
    if (w.status != WaitStatus::ready) co_return raw_from_wait(w);
  }
}

asio::awaitable<RawOutcome> raw_read_exact(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                           std::size_t size, Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto r = co_await raw_read_some(socket, data + done, size - done, deadline);
    if (!r.ok()) {
      r.bytes = done;
      co_return r;
    }
    if (r.bytes == 0) co_return RawOutcome{false, unexpected_eof(), done};
    done += r.bytes;
  }
  co_return RawOutcome{false, std::nullopt, done};
}

asio::awaitable<RawOutcome> raw_write_all(asio::ip::tcp::socket& socket, const std::uint8_t* data,
                                          std::size_t size, Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(socket.native_handle(), data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      co_return RawOutcome{false, IoFailure::of_kind(IoErrorKind::WriteZero),
                           done};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return RawOutcome{false, IoFailure::from_errno(errno), done};
    }
    auto w = co_await deadline.wait(socket, asio::socket_base::wait_write);
    if (w.status != WaitStatus::ready) {
      auto out = raw_from_wait(w);
      out.bytes = done;
      co_return out;
    }
  }
  co_return RawOutcome{false, std::nullopt, done};
}

asio::awaitable<RawOutcome> raw_connect(asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::endpoint& address,
                                        Deadline& deadline) {
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return RawOutcome{false, io_error_of(ec), 0};
  int rc;
  do {
    rc = ::connect(socket.native_handle(), address.data(), static_cast<socklen_t>(address.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) co_return RawOutcome{};
  if (errno != EINPROGRESS) co_return RawOutcome{false, IoFailure::from_errno(errno), 0};
  auto w = co_await deadline.wait(socket, asio::socket_base::wait_write);
  if (w.status != WaitStatus::ready) co_return raw_from_wait(w);
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) co_return RawOutcome{false, IoFailure::from_errno(error), 0};
  co_return RawOutcome{};
}

// ---------------------------------------------------------------------------
// The OpenSSL session over the socket, through a small BIO of our own so that
// writes never raise SIGPIPE and the socket's own error numbers are kept.

namespace {

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(s->socket.native_handle(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    else s->last_errno = errno;
    return 0;
  }
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(s->socket.native_handle(), data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      s->saw_eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    else s->last_errno = errno;
    return 0;
  }
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return s && s->saw_eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnuvo socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

struct StepResult {
  int ret = 0;
  int error = SSL_ERROR_NONE;
  std::size_t bytes = 0;
  unsigned long reason = 0;
  int os_errno = 0;
  bool eof = false;
  std::string message;
};

template <class Fn>
StepResult run_step(TlsSession& s, Fn&& call) {
  std::lock_guard lock(s.step);
  ERR_clear_error();
  s.last_errno = 0;
  StepResult r;
  r.ret = call(s.ssl, &r.bytes);
  if (r.ret <= 0) {
    r.error = SSL_get_error(s.ssl, r.ret);
    if (r.error == SSL_ERROR_SSL || r.error == SSL_ERROR_SYSCALL) {
      r.reason = ERR_peek_last_error();
      r.os_errno = s.last_errno;
      r.eof = s.saw_eof;
      char text[256];
      ERR_error_string_n(r.reason, text, sizeof(text));
      r.message = r.reason ? text : "tls stream failed";
    }
  }
  ERR_clear_error();
  return r;
}

SslOutcome failed(IoFailure error) { return SslOutcome{SslStatus::failed, std::move(error), 0}; }

// Drives one OpenSSL call until it completes, waiting for whatever readiness
// it asks for.
template <class Fn>
asio::awaitable<SslOutcome> drive(TlsSession& s, Deadline& deadline, Fn call) {
  for (;;) {
    if (deadline.expired()) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    StepResult r = run_step(s, call);
    asio::socket_base::wait_type wait_for;
    switch (r.error) {
      case SSL_ERROR_NONE:
        co_return SslOutcome{SslStatus::ok, {}, r.bytes};
      case SSL_ERROR_ZERO_RETURN:
        co_return SslOutcome{SslStatus::eof, {}, 0};
      case SSL_ERROR_WANT_READ:
        wait_for = asio::socket_base::wait_read;
        break;
      case SSL_ERROR_WANT_WRITE:
        wait_for = asio::socket_base::wait_write;
        break;
      case SSL_ERROR_SYSCALL:
        if (r.os_errno != 0) co_return failed(IoFailure::from_errno(r.os_errno));
        co_return failed(unexpected_eof());
      case SSL_ERROR_SSL:
        if (r.os_errno != 0) co_return failed(IoFailure::from_errno(r.os_errno));
        if (ERR_GET_REASON(r.reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          co_return failed(unexpected_eof());
        }
        co_return failed(IoFailure::of_kind(IoErrorKind::InvalidData));
      default:
        co_return failed(IoFailure::of_kind(IoErrorKind::Other));
    }
    auto w = co_await deadline.wait(s.socket, wait_for);
    if (w.status == WaitStatus::timed_out) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    if (w.status == WaitStatus::failed) co_return failed(io_error_of(w.error));
  }
}

}  // namespace

TlsSession::~TlsSession() {
  if (ssl) SSL_free(ssl);
}

bool TlsSession::start(const TlsConfig& config, const std::string* server_name) {
  ssl = SSL_new(config.native());
  if (!ssl) return false;
  BIO* bio = BIO_new(socket_bio_method());
  if (!bio) return false;
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  if (config.side() == TlsSide::client) {
    SSL_set_connect_state(ssl);
    if (server_name && !server_name->empty()) {
      std::error_code ec;
      asio::ip::make_address(*server_name, ec);
      // An address literal is never sent as a server name.
      if (ec && SSL_set_tlsext_host_name(ssl, server_name->c_str()) != 1) return false;
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  return true;
}

asio::awaitable<SslOutcome> TlsSession::handshake(Deadline& deadline) {
  co_return co_await drive(*this, deadline, [](SSL* ssl, std::size_t*) { return SSL_do_handshake(ssl); });
}

asio::awaitable<SslOutcome> TlsSession::read_some(std::uint8_t* data, std::size_t size,
                                                  Deadline& deadline) {
  co_return co_await drive(*this, deadline, [data, size](SSL* ssl, std::size_t* n) {
    return SSL_read_ex(ssl, data, size, n);
  });
}

asio::awaitable<SslOutcome> TlsSession::read_exact(std::uint8_t* data, std::size_t size,
                                                   Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto r = co_await read_some(data + done, size - done, deadline);
    if (r.status == SslStatus::eof) co_return failed(unexpected_eof());
    if (r.status != SslStatus::ok) co_return r;
    done += r.bytes;
  }
  co_return SslOutcome{SslStatus::ok, {}, done};
}

asio::awaitable<SslOutcome> TlsSession::write_all(const std::uint8_t* data, std::size_t size,
                                                  Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto r = co_await drive(*this, deadline, [data, size, done](SSL* ssl, std::size_t* n) {
      return SSL_write_ex(ssl, data + done, size - done, n);
    });
    if (r.status == SslStatus::eof) {
      co_return failed(IoFailure::of_kind(IoErrorKind::BrokenPipe));
    }
    if (r.status != SslStatus::ok) co_return r;
    done += r.bytes;
  }
  co_return SslOutcome{SslStatus::ok, {}, done};
}

asio::awaitable<SslOutcome> TlsSession::shutdown_send(Deadline& deadline) {
  for (;;) {
    if (deadline.expired()) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    StepResult r = run_step(*this, [this](SSL* s, std::size_t*) {
      if (close_notify_sent) return SSL_shutdown(s) < 0 ? -1 : 1;  // flush only
      int rc = SSL_shutdown(s);
      close_notify_sent = true;
      return rc < 0 ? rc : 1;
    });
    if (r.error == SSL_ERROR_NONE) break;
    if (r.error == SSL_ERROR_WANT_WRITE || r.error == SSL_ERROR_WANT_READ) {
      auto w = co_await deadline.wait(socket, r.error == SSL_ERROR_WANT_WRITE
                                                  ? asio::socket_base::wait_write
                                                  : asio::socket_base::wait_read);
      if (w.status == WaitStatus::timed_out) co_return SslOutcome{SslStatus::timed_out, {}, 0};
      if (w.status == WaitStatus::failed) co_return failed(io_error_of(w.error));
      continue;
    }
    if (r.os_errno != 0) co_return failed(IoFailure::from_errno(r.os_errno));
    co_return failed(IoFailure::of_kind(IoErrorKind::Other));
  }
  if (::shutdown(socket.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN) {
    co_return failed(IoFailure::from_errno(errno));
  }
  co_return SslOutcome{};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Connections

using detail::Deadline;
using detail::SslOutcome;
using detail::SslStatus;
using detail::TlsSession;

struct ConnectionAccess {
  static TlsConnection make(std::shared_ptr<TlsSession> s, Duration io, SocketAddress peer) {
    return TlsConnection(std::move(s), io, peer);
  }
  static TlsSession& session(TlsConnection& c) { return *c.session_; }
  static bool& closed(TlsConnection& c) { return c.closed_; }
  static std::pair<TlsReadHalf, TlsWriteHalf> split(TlsConnection c) {
    auto session = std::move(c.session_);
    return {TlsReadHalf(session), TlsWriteHalf(session, c.io_timeout_, c.closed_)};
  }
  static TlsSession& session(TlsReadHalf& h) { return *h.session_; }
  static TlsSession& session(TlsWriteHalf& h) { return *h.session_; }
  static bool& closed(TlsWriteHalf& h) { return h.closed_; }
};

TlsConnection::TlsConnection(std::shared_ptr<detail::TlsSession> session, Duration io_timeout,
                             SocketAddress peer)
    : session_(std::move(session)), io_timeout_(io_timeout), peer_(peer) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;
TlsReadHalf::~TlsReadHalf() = default;
TlsWriteHalf::~TlsWriteHalf() = default;

std::vector<std::uint8_t> TlsConnection::peer_certificate() const {
  std::vector<std::uint8_t> out;
  if (!session_ || !session_->ssl) return out;
  std::lock_guard lock(session_->step);
  X509* cert = SSL_get0_peer_certificate(session_->ssl);
  if (!cert) return out;
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return out;
  out.resize(static_cast<std::size_t>(len));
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

bool is_zero(Duration d) { return d.seconds == 0 && d.nanos == 0; }

TransportError step_failure(const char* stage, const IoFailure& error) {
  return TransportError::io_failure(stage, error);
}

TransportError outcome_error(const char* stage, const SslOutcome& r, Duration limit) {
  if (r.status == SslStatus::timed_out) return TransportError::timed_out(stage, limit);
  if (r.status == SslStatus::eof) return TransportError::io_failure(stage, detail::unexpected_eof());
  return TransportError::io_failure(stage, r.error);
}

std::optional<IoFailure> set_nodelay(TcpStream& stream) {
  std::error_code ec;
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) stream.non_blocking(true, ec);
  if (ec) return detail::io_error_of(ec);
  return std::nullopt;
}

asio::awaitable<TransportResult<TlsConnection>> run_handshake(TcpStream stream, SocketAddress peer,
                                                              const TlsConfigPtr& config,
                                                              const std::string* server_name,
                                                              Duration limit, Duration io_timeout,
                                                              const char* stage) {
  if (auto e = set_nodelay(stream)) co_return fail(step_failure("tcp_set_nodelay", *e));
  auto session = std::make_shared<TlsSession>(std::move(stream));
  if (!config || !session->start(*config, server_name)) {
    co_return fail(TransportError::tls(
        stage, IoFailure::of_kind(IoErrorKind::Other)));
  }
  Deadline deadline(co_await asio::this_coro::executor, limit);
  auto r = co_await session->handshake(deadline);
  if (r.status == SslStatus::timed_out) co_return fail(TransportError::timed_out(stage, limit));
  if (r.status != SslStatus::ok) {
    auto error = r.status == SslStatus::eof ? detail::unexpected_eof() : r.error;
    co_return fail(TransportError::tls(stage, error));
  }
  co_return ConnectionAccess::make(std::move(session), io_timeout, peer);
}

}  // namespace

TransportResult<TransportConnector> new_tls_connector(TlsConfigPtr config, std::string server_name,
                                                      Duration connect_timeout,
                                                      Duration io_timeout) {
  if (is_zero(connect_timeout)) return fail(TransportError::invalid_timeout_named("connect_timeout"));
  if (is_zero(io_timeout)) return fail(TransportError::invalid_timeout_named("io_timeout"));
  return TransportConnector{std::move(config), std::move(server_name), connect_timeout, io_timeout};
}

TransportResult<TransportAcceptor> new_tls_acceptor(TlsConfigPtr config, Duration handshake_timeout,
                                                    Duration io_timeout) {
  if (is_zero(handshake_timeout)) return fail(TransportError::invalid_timeout_named("handshake_timeout"));
  if (is_zero(io_timeout)) return fail(TransportError::invalid_timeout_named("io_timeout"));
  return TransportAcceptor{std::move(config), handshake_timeout, io_timeout};
}

TransportResult<TransportListener> bind_tls_listener(const asio::any_io_executor& executor,
                                                     const SocketAddress& address,
                                                     TlsConfigPtr config,
                                                     Duration handshake_timeout,
                                                     Duration io_timeout) {
  auto acceptor = new_tls_acceptor(std::move(config), handshake_timeout, io_timeout);
  if (!acceptor) return fail(acceptor.error());
  asio::ip::tcp::acceptor socket(executor);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(address, ec);
  if (!ec) socket.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(step_failure("tcp_bind", detail::io_error_of(ec)));
  return TransportListener{std::move(socket), std::move(*acceptor)};
}

TransportResult<TransportListener> new_tls_listener(const asio::any_io_executor& executor,
                                                    int native_socket, TlsConfigPtr config,
                                                    Duration handshake_timeout,
                                                    Duration io_timeout) {
  auto acceptor = new_tls_acceptor(std::move(config), handshake_timeout, io_timeout);
  if (!acceptor) {
    ::close(native_socket);
    return fail(acceptor.error());
  }
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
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

TransportResult<SocketAddress> listener_local_addr(const TransportListener& listener) {
  std::error_code ec;
  auto address = listener.socket.local_endpoint(ec);
  if (ec) return fail(step_failure("local_addr", detail::io_error_of(ec)));
  return address;
}

TransportTask<std::pair<TcpStream, SocketAddress>> accept_tcp_connection(
    TransportListener& listener) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    SocketAddress peer;
    std::error_code ec;
    TcpStream stream(executor);
    listener.socket.accept(stream, peer, ec);
    if (!ec) {
      if (auto e = set_nodelay(stream)) co_return fail(step_failure("tcp_set_nodelay", *e));
      co_return std::pair<TcpStream, SocketAddress>(std::move(stream), peer);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::connection_aborted && ec != asio::error::interrupted) {
      co_return fail(step_failure("tcp_accept", detail::io_error_of(ec)));
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) continue;
    auto [wait_ec] = co_await listener.socket.async_wait(
        asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return fail(step_failure("tcp_accept", detail::io_error_of(wait_ec)));
  }
}

TransportTask<TlsConnection> connect_tls(TransportConnector connector, SocketAddress address) {
  TcpStream stream(co_await asio::this_coro::executor);
  {
    Deadline deadline(stream.get_executor(), connector.connect_timeout);
    auto r = co_await detail::raw_connect(stream, address, deadline);
    if (r.timed_out) co_return fail(TransportError::timed_out("tcp_connect", connector.connect_timeout));
    if (r.error) co_return fail(step_failure("tcp_connect", *r.error));
  }
  co_return co_await connect_tls_client(std::move(stream), address, connector);
}

TransportTask<TlsConnection> connect_tls_client(TcpStream stream, SocketAddress peer,
                                                TransportConnector connector) {
  co_return co_await run_handshake(std::move(stream), peer, connector.config, &connector.server_name,
                                   connector.connect_timeout, connector.io_timeout,
                                   "tls_client_handshake");
}

TransportTask<TlsConnection> accept_tls_server(TcpStream stream, SocketAddress peer,
                                               TransportAcceptor acceptor) {
  co_return co_await run_handshake(std::move(stream), peer, acceptor.config, nullptr,
                                   acceptor.handshake_timeout, acceptor.io_timeout,
                                   "tls_server_handshake");
}

std::pair<TlsReadHalf, TlsWriteHalf> split_tls_stream(TlsConnection connection) {
  return ConnectionAccess::split(std::move(connection));
}

// ---------------------------------------------------------------------------
// Data frames

namespace {

TransportError data_length_error(std::uint64_t length) {
  return TransportError::data_too_long(length, kMaxDataFrame);
}

asio::awaitable<TransportResult<void>> close_session(TlsSession& session, bool& closed,
                                                     Duration io_timeout) {
  if (closed) co_return TransportResult<void>{};
  closed = true;
  Deadline deadline(co_await asio::this_coro::executor, io_timeout);
  auto r = co_await session.shutdown_send(deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("close", r, io_timeout));
  co_return TransportResult<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Control frames

namespace {

// Reads one whole frame (prefix and body in one buffer) inside a running
// limit and decodes it.
asio::awaitable<TransportResult<protocol::Envelope>> read_control_frame(TlsSession& session,
                                                                        Deadline& deadline) {
  std::array<std::uint8_t, protocol::kFramePrefixLength> prefix{};
  auto r = co_await session.read_exact(prefix.data(), prefix.size(), deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("read_control_prefix", r, deadline.limit()));
  const std::uint32_t length = protocol::frame_body_length(prefix);
  if (length > protocol::kMaxFrameBodyLength) {
    co_return fail(TransportError::protocol_error(
        protocol::ProtocolError::frame_too_large(length, protocol::kMaxFrameBodyLength)));
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(length) + prefix.size());
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  if (length > 0) {
    r = co_await session.read_exact(frame.data() + prefix.size(), length, deadline);
    if (r.status != SslStatus::ok) co_return fail(outcome_error("read_control_body", r, deadline.limit()));
  }
  auto envelope = protocol::decode_control_frame(frame);
  if (!envelope) co_return fail(TransportError::protocol_error(std::move(envelope.error())));
  co_return std::move(*envelope);
}

asio::awaitable<TransportResult<protocol::Envelope>> read_control_on(TlsSession& session,
                                                                     Duration limit) {
  if (is_zero(limit)) co_return fail(TransportError::invalid_timeout_named("control_read_timeout"));
  Deadline deadline(co_await asio::this_coro::executor, limit);
  auto result = co_await read_control_frame(session, deadline);
  // Running out of time anywhere in the frame is the one stage of the read.
  if (!result && result.error().kind == TransportErrorKind::timeout) {
    co_return fail(TransportError::timed_out("read_control", limit));
  }
  co_return result;
}

asio::awaitable<TransportResult<void>> write_control_on(TlsSession& session, bool closed,
                                                        Duration io_timeout,
                                                        const protocol::Envelope& envelope) {
  if (closed) co_return fail(TransportError::of(TransportErrorKind::closed));
  auto frame = protocol::encode_control_frame(envelope);
  if (!frame) co_return fail(TransportError::protocol_error(std::move(frame.error())));
  Deadline deadline(co_await asio::this_coro::executor, io_timeout);
  auto r = co_await session.write_all(frame->data(), frame->size(), deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("write_control", r, io_timeout));
  co_return TransportResult<void>{};
}

}  // namespace

TransportTask<protocol::Envelope> read_control(TlsConnection& connection,
                                               Duration control_read_timeout) {
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  co_return co_await read_control_on(ConnectionAccess::session(connection), control_read_timeout);
}

TransportTask<protocol::Envelope> read_control(TlsReadHalf& half, Duration control_read_timeout) {
  co_return co_await read_control_on(ConnectionAccess::session(half), control_read_timeout);
}

TransportTask<void> write_control(TlsConnection& connection, const protocol::Envelope& envelope) {
  co_return co_await write_control_on(ConnectionAccess::session(connection), connection.closed(),
                                      connection.io_timeout(), envelope);
}

TransportTask<void> write_control(TlsWriteHalf& half, const protocol::Envelope& envelope) {
  co_return co_await write_control_on(ConnectionAccess::session(half), half.closed(),
                                      half.io_timeout(), envelope);
}

TransportTask<void> write_data(TlsConnection& connection, std::span<const std::uint8_t> bytes,
                               SendProgressSink& sink, FileId file_id) {
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  if (bytes.empty() || bytes.size() > kMaxDataFrame) co_return fail(data_length_error(bytes.size()));
  auto& session = ConnectionAccess::session(connection);
  const Duration limit = connection.io_timeout();
  Deadline deadline(co_await asio::this_coro::executor, limit);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kDataPiece) {
    const std::size_t piece = std::min(kDataPiece, bytes.size() - offset);
    auto r = co_await session.write_all(bytes.data() + offset, piece, deadline);
    if (r.status != SslStatus::ok) co_return fail(outcome_error("write_data", r, limit));
    sink.on_send_progress(SendProgressEvent{kBytesSent, piece, file_id});
  }
  co_return TransportResult<void>{};
}

TransportTask<void> read_data(TlsConnection& connection, std::uint64_t length,
                              std::vector<std::uint8_t>& buffer,
                              ReceiveProgressContext& progress) {
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  if (length == 0 || length > kMaxDataFrame) co_return fail(data_length_error(length));
  buffer.resize(static_cast<std::size_t>(length));
  auto& session = ConnectionAccess::session(connection);
  const Duration limit = connection.io_timeout();
  Deadline deadline(co_await asio::this_coro::executor, limit);
  for (std::size_t offset = 0; offset < buffer.size(); offset += kDataPiece) {
    const std::size_t piece = std::min(kDataPiece, buffer.size() - offset);
    auto r = co_await session.read_exact(buffer.data() + offset, piece, deadline);
    if (r.status != SslStatus::ok) co_return fail(outcome_error("read_data", r, limit));
    record_received_piece(progress, piece);
  }
  co_return TransportResult<void>{};
}

TransportTask<std::uint64_t> discard_inbound(TlsConnection& connection, Duration discard_timeout,
                                             std::uint64_t cap) {
  if (is_zero(discard_timeout)) co_return fail(TransportError::invalid_timeout_named("discard_timeout"));
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  auto& session = ConnectionAccess::session(connection);
  std::vector<std::uint8_t> buffer(kDataPiece);
  Deadline deadline(co_await asio::this_coro::executor, discard_timeout);
  std::uint64_t discarded = 0;
  while (discarded < cap) {
    auto r = co_await session.read_some(buffer.data(), buffer.size(), deadline);
    if (r.status == SslStatus::eof) break;
    if (r.status != SslStatus::ok) co_return fail(outcome_error("discard_inbound", r, discard_timeout));
    if (r.bytes == 0) break;
    discarded += r.bytes;
  }
  co_return discarded;
}

TransportTask<void> close(TlsConnection& connection) {
  co_return co_await close_session(ConnectionAccess::session(connection),
                                   ConnectionAccess::closed(connection), connection.io_timeout());
}

TransportTask<void> close(TlsWriteHalf& half) {
  co_return co_await close_session(ConnectionAccess::session(half), ConnectionAccess::closed(half),
                                   half.io_timeout());
}

}  // namespace tarnuvo::transport
