#pragma once
// Private helpers of the connection and relay code: the running time limit of
// one step, and readiness waits that the limit can abandon without touching
// other waits on the same socket.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detail/throw_error.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "tarnuvo/common/duration.hpp"
#include <optional>

#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::transport::detail {

enum class WaitStatus { ready, timed_out, failed };

struct WaitOutcome {
  WaitStatus status = WaitStatus::ready;
  std::error_code error;
};

// A time limit that starts when it is made. The timer and the waits run on
// the same executor (the connection's strand), so they never race.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, Duration limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  Duration limit() const { return limit_; }
  bool expired() const { return state_->expired; }

  // Waits until the socket is ready for `type`, or the limit runs out.
  asio::awaitable<WaitOutcome> wait(asio::ip::tcp::socket& socket,
                                    asio::socket_base::wait_type type);
  // Starts the limit again from now (no allocation).
  void rearm();

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool expired = false;
    bool finished = false;
    std::uint64_t generation = 0;
  };
  void arm();
  Duration limit_;
  std::shared_ptr<State> state_;
};

// An I/O error from a failed system call.
inline IoFailure io_error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoFailure::from_errno(ec.value());
  }
  return IoFailure::of_kind(IoErrorKind::Other);
}

inline IoFailure unexpected_eof() { return IoFailure::of_kind(IoErrorKind::UnexpectedEof); }

// Raw non-blocking TCP reads and writes with readiness waits. A `false`
// timed_out plus an empty error means success.
struct RawOutcome {
  bool timed_out = false;
  std::optional<IoFailure> error;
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
