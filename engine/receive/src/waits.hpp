#pragma once
// The wait for a user's answer: the answer, the time limit, or (when a
// connection is watched) the peer going away, whichever comes first.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::receive::detail {

template <class T>
struct Answer {
  std::optional<T> value;
  std::optional<std::string> peer_gone;  // the code with which the watched connection ended
};

// Reads the watched connection while the user is asked. A sender that waits
// for our answer sends nothing, so whatever ends this read (its close, a
// failure, a message out of turn) means the question can go.
inline asio::awaitable<std::string> watch_for_close(transport::TlsConnection* connection, Duration limit) {
  auto read = transport::read_control(*connection, limit);
  auto r = co_await std::move(read);
  if (!r) co_return std::string(r.error().code());
  co_return std::string(connections::peer_response_error(r->payload));
}

inline asio::awaitable<std::string> never_gone() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return std::string();
}

template <class T>
asio::awaitable<Answer<T>> await_answer(async::OneshotReceiver<T>& receiver, async::Timers timers,
                                        std::chrono::nanoseconds limit, transport::TlsConnection* watched) {
  Answer<T> out;
  const Duration watch_limit = Duration::from_chrono(limit + std::chrono::seconds(60));
  auto watch = watched ? watch_for_close(watched, watch_limit) : never_gone();
  auto waiting = async::select(receiver.receive(), async::elapsed_after(std::move(timers), limit), std::move(watch));
  auto picked = co_await std::move(waiting);
  if (picked.template has<0>() && picked.template get<0>()) {
    out.value = std::move(*picked.template get<0>());
  } else if (picked.index == 2 && picked.template has<2>()) {
    out.peer_gone = std::move(picked.template get<2>());
  }
  co_return out;
}

}  // namespace tarnuvo::receive::detail
