#pragma once
// Timers on an injectable clock, time limits on any awaitable, and a select
// over several awaitables.
//
//   Timers timers = TimerSource::system();          // production
//   Timers timers = TimerSource::polling(manual);   // tests: moves with a ManualClock
//
//   auto r = co_await timeout(timers, 120s, stream_read(...));   // Result<T, RuntimeError>
//   auto s = co_await select(requests.receive(), permits->acquire());
//   if (s.has<0>()) ...    // every branch that completed keeps its value
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarnuvo/async/detail/asio_fwd.hpp"
#include "tarnuvo/async/detail/completion.hpp"
#include "tarnuvo/async/error.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"

namespace tarnuvo::async {

// Where timers get their time. A wait is an awaitable that ends at a deadline
// on `clock()`, or throws operation_aborted when its task is cancelled.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual const Clock& clock() const = 0;
  virtual asio::awaitable<void> wait_until(Clock::SteadyTime deadline) const = 0;

  // Asio steady timers on the process's real clock.
  static std::shared_ptr<const TimerSource> system();
  // Timers on any clock (a ManualClock, a fast test clock): a waiting timer
  // reads the clock again after every `poll` of real time, so a test that
  // advances a ManualClock by 300 s sees the timer fire within about `poll`.
  // Each wait is reported to the clock while it lasts (Clock::waiter_started),
  // so a test can wait for ManualClock::wait_for_waiters before it advances.
  static std::shared_ptr<const TimerSource> polling(std::shared_ptr<const Clock> clock,
                                                    std::chrono::nanoseconds poll = std::chrono::milliseconds(1));
};

// Shared timer source; an empty value means TimerSource::system().
using Timers = std::shared_ptr<const TimerSource>;

// The value of a timer branch in `select`.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

asio::awaitable<Elapsed> elapsed_at(Timers timers, Clock::SteadyTime deadline);
asio::awaitable<Elapsed> elapsed_after(Timers timers, std::chrono::nanoseconds delay);
asio::awaitable<void> sleep_for(Timers timers, std::chrono::nanoseconds delay);
// The deadline `delay` from now on the timers' clock (saturating).
Clock::SteadyTime deadline_after(const Timers& timers, std::chrono::nanoseconds delay);

namespace detail {
template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class V>
struct BranchOutcome {
  std::optional<V> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<BranchOutcome<value_t<T>>> run_branch(asio::awaitable<T> work) {
  BranchOutcome<value_t<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(work));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

bool cancellation_requested(const asio::cancellation_state& state);
}  // namespace detail

// The outcome of `select`. Every branch that completed before the others were
// cancelled keeps its value (so a received message or a taken permit is never
// lost); `index` names the preferred one: the first completed branch in
// argument order that is not a timer, or a timer when nothing else completed.
template <class... Ts>
struct Selected {
  std::size_t index = 0;
  std::tuple<std::optional<detail::value_t<Ts>>...> values;

  template <std::size_t I>
  bool has() const { return std::get<I>(values).has_value(); }
  template <std::size_t I>
  auto& get() { return *std::get<I>(values); }
};

namespace detail {
template <class... Ts, class Tuple, std::size_t... I>
Selected<Ts...> pick(Tuple&& group, std::index_sequence<I...>) {
  Selected<Ts...> out;
  // Results come as (order, e0, r0, e1, r1, ...).
  std::exception_ptr failure;
  constexpr std::size_t none = sizeof...(Ts);
  std::size_t preferred = none;
  std::size_t timer = none;
  auto visit = [&](auto& outcome, std::size_t index, bool is_timer) {
    if (outcome.value) {
      if (is_timer) {
        if (timer == none) timer = index;
      } else if (preferred == none) {
        preferred = index;
      }
    } else if (outcome.error && !is_operation_aborted(outcome.error) && !failure) {
      failure = outcome.error;
    }
  };
  (visit(std::get<2 + 2 * I>(group), I, std::is_same_v<Ts, Elapsed>), ...);
  if (preferred == none && failure) std::rethrow_exception(failure);
  if (preferred == none) preferred = timer;
  if (preferred == none) throw_operation_aborted();
  out.index = preferred;
  ((std::get<I>(out.values) = std::move(std::get<2 + 2 * I>(group).value)), ...);
  return out;
}
}  // namespace detail

// Runs every branch at once on the calling task's executor and completes when
// the first one completes; the others are cancelled and awaited before this
// returns. A branch that failed with an error other than cancellation is
// rethrown unless a non-timer branch completed. Cancelling the caller cancels
// every branch.
template <class... Ts>
asio::awaitable<Selected<Ts...>> select(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1);
  auto executor = co_await asio::this_coro::executor;
  auto group = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(executor, detail::run_branch<Ts>(std::move(branches)),
                                  asio::experimental::deferred)...)
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (detail::cancellation_requested(co_await asio::this_coro::cancellation_state)) {
    detail::throw_operation_aborted();
  }
  co_return detail::pick<Ts...>(std::move(group), std::index_sequence_for<Ts...>{});
}

// `work`, bounded by `limit` on the timers' clock: its value, or
// "runtime.timed_out" (the work is cancelled then). A result that is ready when
// the limit passes wins over the time-out.
template <class T>
asio::awaitable<Result<T, RuntimeError>> timeout(Timers timers, std::chrono::nanoseconds limit,
                                                 asio::awaitable<T> work) {
  auto deadline = deadline_after(timers, limit);
  auto selected = co_await select(std::move(work), elapsed_at(std::move(timers), deadline));
  if (selected.index == 0) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, RuntimeError>{};
    } else {
      co_return std::move(selected.template get<0>());
    }
  }
  co_return fail(RuntimeError{RuntimeErrorKind::timed_out, {}});
}

}  // namespace tarnuvo::async
