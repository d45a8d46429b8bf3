#pragma once
// The running time limit of one step, and readiness waits that the limit can
// abandon without touching other waits on the same socket.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <system_error>

#include "tarnuvo/common/duration.hpp"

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

}  // namespace tarnuvo::transport::detail
