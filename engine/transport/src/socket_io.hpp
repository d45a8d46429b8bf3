#pragma once
// Raw TCP reads, writes and connects under a running time limit, and the
// mapping of socket errors to I/O failures.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <system_error>

#include "deadline.hpp"
#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::transport::detail {

// An I/O error from a failed system call.
inline IoError io_error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoError::from_errno({}, ec.value());
  }
  return IoError::of_kind({}, IoErrorKind::Other);
}

inline IoError unexpected_eof() { return IoError::of_kind({}, IoErrorKind::UnexpectedEof); }

// Raw non-blocking TCP reads and writes with readiness waits. A `false`
// timed_out plus an empty error means success.
struct RawOutcome {
  bool timed_out = false;
  std::optional<IoError> error;
  std::size_t bytes = 0;
  bool ok() const { return !timed_out && !error; }
};

// Reads up to `size` bytes once (0 = the peer ended its sending direction).
asio::awaitable<RawOutcome> raw_read_some(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                          std::size_t size, Deadline& deadline, bool peek = false);
// Reads exactly `size` bytes; an early end is UnexpectedEof.
asio::awaitable<RawOutcome> raw_read_exact(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                           std::size_t size, Deadline& deadline);
// Writes every byte; a write that takes nothing is WriteZero.
asio::awaitable<RawOutcome> raw_write_all(asio::ip::tcp::socket& socket, const std::uint8_t* data,
                                          std::size_t size, Deadline& deadline);
// Connects to exactly `address`.
asio::awaitable<RawOutcome> raw_connect(asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::endpoint& address,
                                        Deadline& deadline);

}  // namespace tarnuvo::transport::detail
