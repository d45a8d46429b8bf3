#pragma once
// A plain thread's bounded wait for a one-shot answer (the session thread's
// report, a listener port reply, discovery's shutdown acknowledgement), with
// the limit on the given timers rather than on the real clock, so a test that
// gave the engine manual timers decides when the limit passes.
#include <chrono>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/timer.hpp"

namespace tarnuvo::runtime::detail {

// The answer, "runtime.closed" when its sender went away without one,
// "runtime.timed_out" once `limit` passed on `timers`' clock (empty: the
// system timers). Refused ("runtime.on_runtime_thread") on runtime worker
// threads, like every blocking wait of the toolkit. The wait runs on a
// private I/O context driven by the calling thread, so it needs no runtime.
template <class T>
Result<T, async::RuntimeError> wait_for_answer(async::OneshotReceiver<T> receiver, async::Timers timers,
                                               std::chrono::nanoseconds limit) {
  using Answer = Result<T, async::RuntimeError>;
  if (async::detail::on_worker_thread()) {
    return fail(async::RuntimeError{async::RuntimeErrorKind::on_runtime_thread, {}});
  }
  std::optional<Answer> out;
  auto wait = [](async::OneshotReceiver<T> receiver, async::Timers timers, std::chrono::nanoseconds limit,
                 std::optional<Answer>* out) -> asio::awaitable<void> {
    auto receiving = receiver.receive();
    auto bounded = async::timeout(std::move(timers), limit, std::move(receiving));
    auto answer = co_await std::move(bounded);
    if (answer) {
      out->emplace(std::move(*answer));
    } else {
      out->emplace(fail(std::move(answer.error())));
    }
  };
  asio::io_context io;
  asio::co_spawn(io, wait(std::move(receiver), std::move(timers), limit, &out), asio::detached);
  io.run();
  if (!out) return fail(async::RuntimeError{async::RuntimeErrorKind::stopped, {}});
  return std::move(*out);
}

}  // namespace tarnuvo::runtime::detail
