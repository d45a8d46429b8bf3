#pragma once
// TCP and TLS connections: the connector (dialing side), the listener and the
// acceptor, and the TLS connection with its read and write halves.
//
// Every waiting operation is a coroutine on the caller's executor (run it on
// the connection's strand) and runs under exactly one time limit, a step
// limit on the timers the connector or acceptor was given (the system's when
// none); a zero limit is refused before any I/O. Cancelling the calling task abandons the
// operation with asio's operation_aborted, as every wait of the runtime does
// (a `select` then reports the branch that won); the connection is then as
// after a timeout.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/transport/errors.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::transport {

using TcpStream = asio::ip::tcp::socket;
using SocketAddress = asio::ip::tcp::endpoint;

template <class T>
using TransportResult = Result<T, TransportError>;
template <class T>
using TransportTask = asio::awaitable<TransportResult<T>>;

namespace detail {
struct TlsSession;
}

// One TLS session over one TCP connection.
class TlsConnection {
 public:
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection();

  const SocketAddress& peer_address() const { return peer_; }
  Duration io_timeout() const { return io_timeout_; }
  bool closed() const { return closed_; }

  // DER bytes of the peer's end-entity certificate; empty if it sent none.
  std::vector<std::uint8_t> peer_certificate() const;
  // The negotiated protocol ("TLSv1.3") and cipher suite, for diagnostics.
  std::string protocol_version() const;
  std::string cipher_name() const;

 private:
  friend struct detail::TlsSession;
  friend struct ConnectionAccess;
  TlsConnection(std::shared_ptr<detail::TlsSession> session, Duration io_timeout,
                SocketAddress peer);

  std::shared_ptr<detail::TlsSession> session_;
  Duration io_timeout_;
  SocketAddress peer_;
  bool closed_ = false;
};

// The read side of a split connection. It has no closed flag of its own.
class TlsReadHalf {
 public:
  TlsReadHalf(TlsReadHalf&&) noexcept = default;
  TlsReadHalf& operator=(TlsReadHalf&&) noexcept = default;
  ~TlsReadHalf();

 private:
  friend struct ConnectionAccess;
  explicit TlsReadHalf(std::shared_ptr<detail::TlsSession> session) : session_(std::move(session)) {}
  std::shared_ptr<detail::TlsSession> session_;
};

// The write side of a split connection with its own closed flag.
class TlsWriteHalf {
 public:
  TlsWriteHalf(TlsWriteHalf&&) noexcept = default;
  TlsWriteHalf& operator=(TlsWriteHalf&&) noexcept = default;
  ~TlsWriteHalf();

  Duration io_timeout() const { return io_timeout_; }
  bool closed() const { return closed_; }

 private:
  friend struct ConnectionAccess;
  TlsWriteHalf(std::shared_ptr<detail::TlsSession> session, Duration io_timeout, bool closed)
      : session_(std::move(session)), io_timeout_(io_timeout), closed_(closed) {}
  std::shared_ptr<detail::TlsSession> session_;
  Duration io_timeout_;
  bool closed_ = false;
};

// The dialing side's settings; copies share the configuration.
struct TransportConnector {
  TlsConfigPtr config;
  std::string server_name;
  Duration connect_timeout;
  Duration io_timeout;
  async::Timers timers;  // of every limit; empty: the system's
};

// The TLS server handshake settings.
struct TransportAcceptor {
  TlsConfigPtr config;
  Duration handshake_timeout;
  Duration io_timeout;
  async::Timers timers;  // of every limit; empty: the system's
};

// A bound, listening TCP socket and the acceptor settings of its connections.
struct TransportListener {
  asio::ip::tcp::acceptor socket;
  TransportAcceptor acceptor;
};

TransportResult<TransportConnector> new_tls_connector(TlsConfigPtr config, std::string server_name,
                                                      Duration connect_timeout,
                                                      Duration io_timeout, async::Timers timers = {});
TransportResult<TransportAcceptor> new_tls_acceptor(TlsConfigPtr config, Duration handshake_timeout,
                                                    Duration io_timeout, async::Timers timers = {});

// Binds and listens on exactly `address` (with address reuse, so a recorded
// port binds again while old connections linger).
TransportResult<TransportListener> bind_tls_listener(const asio::any_io_executor& executor,
                                                     const SocketAddress& address,
                                                     TlsConfigPtr config,
                                                     Duration handshake_timeout,
                                                     Duration io_timeout, async::Timers timers = {});
// Adopts a socket that is already bound and listening; it is closed on failure.
TransportResult<TransportListener> new_tls_listener(const asio::any_io_executor& executor,
                                                    int native_socket, TlsConfigPtr config,
                                                    Duration handshake_timeout,
                                                    Duration io_timeout, async::Timers timers = {});
TransportResult<SocketAddress> listener_local_addr(const TransportListener& listener);

// Takes one connection (no-delay set). Abandoning the wait loses nothing.
TransportTask<std::pair<TcpStream, SocketAddress>> accept_tcp_connection(
    TransportListener& listener);

// TCP connect under `connect_timeout`, then the client handshake under a
// fresh `connect_timeout`.
TransportTask<TlsConnection> connect_tls(TransportConnector connector, SocketAddress address);
TransportTask<TlsConnection> connect_tls_client(TcpStream stream, SocketAddress peer,
                                                TransportConnector connector);
TransportTask<TlsConnection> accept_tls_server(TcpStream stream, SocketAddress peer,
                                               TransportAcceptor acceptor);

std::pair<TlsReadHalf, TlsWriteHalf> split_tls_stream(TlsConnection connection);

}  // namespace tarnuvo::transport
