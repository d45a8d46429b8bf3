// The running time limit of one step.
#include "deadline.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detail/throw_error.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace tarnuvo::transport::detail {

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

}  // namespace tarnuvo::transport::detail
