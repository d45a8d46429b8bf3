// Raw non-blocking TCP reads, writes and connects with readiness waits.
#include "socket_io.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tarnuvo::transport::detail {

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
      co_return RawOutcome{false, IoError::from_errno({}, errno), 0};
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
      co_return RawOutcome{false, IoError::of_kind({}, IoErrorKind::WriteZero),
                           done};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return RawOutcome{false, IoError::from_errno({}, errno), done};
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
  if (errno != EINPROGRESS) co_return RawOutcome{false, IoError::from_errno({}, errno), 0};
  auto w = co_await deadline.wait(socket, asio::socket_base::wait_write);
  if (w.status != WaitStatus::ready) co_return raw_from_wait(w);
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) co_return RawOutcome{false, IoError::from_errno({}, error), 0};
  co_return RawOutcome{};
}

}  // namespace tarnuvo::transport::detail
