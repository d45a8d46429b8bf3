#pragma once
// The TLS session shared by a connection or its two halves: an OpenSSL
// session on a non-blocking TCP socket, driven by readiness waits under the
// step's limit.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "socket_io.hpp"
#include "tarnuvo/transport/connection.hpp"

struct ssl_st;

namespace tarnuvo::transport::detail {

enum class SslStatus { ok, eof, timed_out, failed };

struct SslOutcome {
  SslStatus status = SslStatus::ok;
  IoError error;
  std::size_t bytes = 0;
};

struct TlsSession {
  TlsSession(TcpStream stream, async::Timers timers_in)
      : socket(std::move(stream)), timers(std::move(timers_in)) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Creates the OpenSSL session over the socket; false when the
  // configuration cannot make one.
  bool start(const TlsConfig& config, const std::string* server_name);

  asio::awaitable<SslOutcome> handshake(Deadline& deadline);
  // Reads up to `size` bytes; status eof when the peer closed its side.
  asio::awaitable<SslOutcome> read_some(std::uint8_t* data, std::size_t size, Deadline& deadline);
  // Reads exactly `size` bytes; an early end fails with UnexpectedEof.
  asio::awaitable<SslOutcome> read_exact(std::uint8_t* data, std::size_t size, Deadline& deadline);
  asio::awaitable<SslOutcome> write_all(const std::uint8_t* data, std::size_t size,
                                        Deadline& deadline);
  // Sends the records a write gathered; the socket's own waits under the
  // deadline.
  asio::awaitable<SslOutcome> send_gathered(Deadline& deadline);
  // Close notification (once), pending records, then the TCP half-close.
  asio::awaitable<SslOutcome> shutdown_send(Deadline& deadline);

  TcpStream socket;
  async::Timers timers;  // every limit of this connection runs on them
  ssl_st* ssl = nullptr;
  std::mutex step;  // one OpenSSL call at a time across the two halves
  int last_errno = 0;
  bool saw_eof = false;
  bool close_notify_sent = false;
  // Records a write has made but not yet sent; under `step`.
  bool gathering = false;
  std::vector<std::uint8_t> gathered;
};

}  // namespace tarnuvo::transport::detail
