#pragma once
// Plain TCP reads, writes, connects and readiness waits through Asio's own
// socket operations, each under a running step limit, and socket errors as
// I/O errors.
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <system_error>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::transport::detail {

using async::Deadline;

// The I/O error of a failed socket operation (the end of the stream is
// UnexpectedEof); its operation is named by the step that wraps it.
IoError io_error_of(const std::error_code& ec);

inline IoError unexpected_eof() { return IoError::of_kind({}, IoErrorKind::UnexpectedEof); }

// The end of one operation: success (with the bytes moved), the limit ran
// out, or an I/O error.
struct RawOutcome {
  bool timed_out = false;
  std::optional<IoError> error;
  std::size_t bytes = 0;
  bool ok() const { return !timed_out && !error; }
};

// Reads up to `size` bytes once (0 = the peer ended its sending direction);
// `peek` leaves them in the socket.
asio::awaitable<RawOutcome> raw_read_some(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                          std::size_t size, Deadline& deadline, bool peek = false);
// Reads exactly `size` bytes; an early end is UnexpectedEof.
asio::awaitable<RawOutcome> raw_read_exact(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                           std::size_t size, Deadline& deadline);
// Writes every byte.
asio::awaitable<RawOutcome> raw_write_all(asio::ip::tcp::socket& socket, const std::uint8_t* data,
                                          std::size_t size, Deadline& deadline);
// Connects to exactly `address` (opening the socket).
asio::awaitable<RawOutcome> raw_connect(asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::endpoint& address,
                                        Deadline& deadline);
// Waits until the socket is ready for `type`.
asio::awaitable<RawOutcome> wait_ready(asio::ip::tcp::socket& socket,
                                       asio::socket_base::wait_type type, Deadline& deadline);

}  // namespace tarnuvo::transport::detail
