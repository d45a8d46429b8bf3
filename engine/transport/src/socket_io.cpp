// Plain TCP operations under a step limit.
#include "socket_io.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace tarnuvo::transport::detail {

IoError io_error_of(const std::error_code& ec) {
  // Tested first because Asio keeps `eof` in a category of its own, so it would otherwise fall
  // through to Other.
  if (ec == asio::error::eof) return unexpected_eof();
  // Only in these categories is the value treated as an errno number.
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category()) {
    return IoError::from_errno({}, ec.value());
  }
  return IoError::of_kind({}, IoErrorKind::Other);
}

namespace {

using Token = Deadline::Token;

template <class Completion>
RawOutcome outcome_of(const std::optional<Completion>& completion) {
  // An empty completion means that the limit ran out. The byte count is then 0 even if part of the
  // data had moved, so callers can't resume from it.
  if (!completion) return RawOutcome{true, std::nullopt, 0};
  const std::error_code& ec = std::get<0>(*completion);
  std::size_t bytes = 0;
  // Connects and waits complete with an error code alone; their byte count stays 0.
  if constexpr (std::tuple_size_v<Completion> > 1) bytes = std::get<1>(*completion);
  if (ec) return RawOutcome{false, io_error_of(ec), bytes};
  return RawOutcome{false, std::nullopt, bytes};
}

}  // namespace

// `size` must be above zero, since an empty read would also give 0 bytes and look like the end of
// the stream.
asio::awaitable<RawOutcome> raw_read_some(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                          std::size_t size, Deadline& deadline, bool peek) {
  const auto flags = peek ? asio::socket_base::message_peek : asio::socket_base::message_flags(0);
  auto receive = [&socket, data, size, flags](Token token) {
    return socket.async_receive(asio::buffer(data, size), flags, std::move(token));
  };
  auto completion = co_await deadline.run(std::move(receive));
  // The end of the stream is a read of nothing.
  if (completion && std::get<0>(*completion) == asio::error::eof) co_return RawOutcome{};
  co_return outcome_of(completion);
}

asio::awaitable<RawOutcome> raw_read_exact(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                           std::size_t size, Deadline& deadline) {
  auto read = [&socket, data, size](Token token) {
    // Repeats reads until the buffer is full. If the peer closes after 3 of 4 bytes, the `eof`
    // goes through `outcome_of` and becomes UnexpectedEof, unlike in `raw_read_some`.
    return asio::async_read(socket, asio::buffer(data, size), std::move(token));
  };
  auto completion = co_await deadline.run(std::move(read));
  co_return outcome_of(completion);
}

asio::awaitable<RawOutcome> raw_write_all(asio::ip::tcp::socket& socket, const std::uint8_t* data,
                                          std::size_t size, Deadline& deadline) {
  auto write = [&socket, data, size](Token token) {
    // Carries on after partial writes, so success means that all `size` bytes were taken by the
    // socket.
    return asio::async_write(socket, asio::buffer(data, size), std::move(token));
  };
  auto completion = co_await deadline.run(std::move(write));
  co_return outcome_of(completion);
}

asio::awaitable<RawOutcome> raw_connect(asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::endpoint& address,
                                        Deadline& deadline) {
  // The address is captured by reference and must outlive the operation; the caller's await keeps
  // it alive.
  auto connect = [&socket, &address](Token token) {
    return socket.async_connect(address, std::move(token));
  };
  auto completion = co_await deadline.run(std::move(connect));
  co_return outcome_of(completion);
}

asio::awaitable<RawOutcome> wait_ready(asio::ip::tcp::socket& socket,
                                       asio::socket_base::wait_type type, Deadline& deadline) {
  // Moves no data, so a successful outcome has 0 bytes, which here doesn't mean the end of the
  // stream.
  auto wait = [&socket, type](Token token) { return socket.async_wait(type, std::move(token)); };
  auto completion = co_await deadline.run(std::move(wait));
  co_return outcome_of(completion);
}

}  // namespace tarnuvo::transport::detail
