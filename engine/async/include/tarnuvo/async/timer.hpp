#pragma once
// Timers on an injectable clock, the time limit of one step, time limits on
// any awaitable, and a select over several awaitables.
//
//   Timers timers = TimerSource::system();          // production
//   Timers timers = TimerSource::polling(manual);   // tests: moves with a ManualClock
//   auto manual = std::make_shared<ManualTimers>(); // tests: fires exactly on advance()
//
//   auto r = co_await timeout(timers, 120s, stream_read(...));   // Result<T, RuntimeError>
//   auto s = co_await select(requests.receive(), permits->acquire());
//   if (s.has<0>()) ...    // every branch that completed keeps its value
//
//   Deadline limit(executor, timers, 120s);         // one limit over several operations
//   auto read = co_await limit.run([&](auto token) { return socket.async_read_some(buffer, token); });
//   if (!read) ...         // the limit ran out (the read was cancelled)
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// Timers on a ManualClock that fire exactly when `advance` moves the clock to
// or past them, without polling, so a test of a 120 s limit checks the
// moment before and the moment of expiry. Move the time through `advance`,
// not through the clock, or waiting timers do not notice.
class ManualTimers final : public TimerSource {
 public:
  explicit ManualTimers(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualTimers() override;

  const Clock& clock() const override { return *clock_; }
  const std::shared_ptr<ManualClock>& manual_clock() const { return clock_; }
  asio::awaitable<void> wait_until(Clock::SteadyTime deadline) const override;

  // Moves the clock and wakes every wait whose deadline it reached (on the
  // wait's own executor).
  void advance(std::chrono::nanoseconds step) const;
  // Waits that have begun and not yet been woken or cancelled; those for
  // exactly `at`.
  std::size_t waiting() const;
  std::size_t waiting_until(Clock::SteadyTime at) const;
  // Waits begun so far, ended or not: tells a later wait from an earlier one
  // for the same moment.
  std::size_t begun() const;

 private:
  struct Waiter;
  struct Registry;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Registry> registry_;
};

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

namespace detail {
// The state a deadline shares with its watch and with the cancellation
// handlers of the operations under it. Used on the deadline's executor only.
struct DeadlineState {
  DeadlineState(asio::any_io_executor executor_in, Timers timers_in)
      : executor(std::move(executor_in)), timers(std::move(timers_in)) {}
  asio::any_io_executor executor;
  Timers timers;
  Clock::SteadyTime at;
  asio::cancellation_signal signal;  // cancels the operation under the limit
  asio::cancellation_signal watch_signal;  // ends the watch
  bool expired = false;
  bool watching = false;
  bool finished = false;
};
// Starts the task that waits for `state->at` and then cancels the operation.
void start_deadline_watch(const std::shared_ptr<DeadlineState>& state);

inline bool is_aborted(const std::error_code& error) { return error == asio::error::operation_aborted; }
inline bool is_aborted(const std::exception_ptr& error) { return is_operation_aborted(error); }
}  // namespace detail

// The time limit of one step of work (a handshake, a whole data frame, a
// relay direction's idle time) on the timers' clock. It starts when made and
// bounds every operation run under it; an operation that the limit ends is
// cancelled and reports nothing, and the limit stays expired. Its timer is
// set by the first operation run under it, so a step that never has to wait
// costs no timer. Make, use and drop it on one executor (the calling task's
// strand).
class Deadline {
 public:
  using Token = decltype(asio::bind_cancellation_slot(
      std::declval<asio::cancellation_slot>(), asio::experimental::as_tuple(asio::use_awaitable)));

  Deadline(asio::any_io_executor executor, Timers timers, std::chrono::nanoseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::chrono::nanoseconds limit() const { return limit_; }
  bool expired() const { return state_->expired; }
  const Timers& timers() const { return state_->timers; }
  // Starts the limit again from now (also after it expired).
  void rearm();

  // Runs one asynchronous operation under the limit and under the calling
  // task's cancellation: `start(token)` starts it with the completion token
  // given. The operation's completion values (as a tuple, its error first),
  // or nothing when the limit ran out first (or before it began). A value
  // that is ready when the limit passes wins. Cancelling the calling task
  // cancels the operation and throws operation_aborted, as every wait of the
  // runtime does.
  template <class Start>
  auto run(Start start)
      -> asio::awaitable<std::optional<typename std::invoke_result_t<Start&, Token>::value_type>>;

  // Runs `work` as a child coroutine under the limit: its value, or nothing
  // when the limit ran out first. Its own exceptions pass through.
  template <class T>
  asio::awaitable<std::optional<detail::value_t<T>>> within(asio::awaitable<T> work);

 private:
  // Starts the watch of the limit unless one runs.
  void watch();
  Token token() {
    return asio::bind_cancellation_slot(state_->signal.slot(),
                                        asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::chrono::nanoseconds limit_;
  std::shared_ptr<detail::DeadlineState> state_;
};

template <class Start>
auto Deadline::run(Start start)
    -> asio::awaitable<std::optional<typename std::invoke_result_t<Start&, Token>::value_type>> {
  if (state_->expired) co_return std::nullopt;
  watch();
  auto parent = co_await asio::this_coro::cancellation_state;
  if (parent.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();
  // The task's own cancellation (a select that another branch won, an engine
  // shutting down) reaches the operation through our signal.
  auto parent_slot = parent.slot();
  if (parent_slot.is_connected()) {
    parent_slot.assign([state = state_](asio::cancellation_type type) { state->signal.emit(type); });
  }
  auto operation = start(token());
  auto result = co_await std::move(operation);
  if (parent_slot.is_connected()) parent_slot.clear();
  state_->signal.slot().clear();
  if (detail::is_aborted(std::get<0>(result))) {
    if (state_->expired) co_return std::nullopt;
    if (parent.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();
  }
  co_return std::optional(std::move(result));
}

template <class T>
asio::awaitable<std::optional<detail::value_t<T>>> Deadline::within(asio::awaitable<T> work) {
  auto executor = state_->executor;
  auto spawn = [&work, &executor](Token token) {
    return asio::co_spawn(executor, detail::run_branch<T>(std::move(work)), std::move(token));
  };
  auto outcome = co_await run(std::move(spawn));
  if (!outcome) co_return std::nullopt;
  auto& [spawn_error, branch] = *outcome;
  if (spawn_error) std::rethrow_exception(spawn_error);
  if (branch.value) co_return std::move(branch.value);
  if (detail::is_operation_aborted(branch.error) && state_->expired) co_return std::nullopt;
  std::rethrow_exception(branch.error);
}

// `work`, bounded by `limit` on the timers' clock: its value, or
// "runtime.timed_out" (the work is cancelled then). A result that is ready when
// the limit passes wins over the time-out.
template <class T>
asio::awaitable<Result<T, RuntimeError>> timeout(Timers timers, std::chrono::nanoseconds limit,
                                                 asio::awaitable<T> work) {
  Deadline deadline(co_await asio::this_coro::executor, std::move(timers), limit);
  auto bounded = deadline.within(std::move(work));
  auto value = co_await std::move(bounded);
  if (!value) co_return fail(RuntimeError{RuntimeErrorKind::timed_out, {}});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, RuntimeError>{};
  } else {
    co_return std::move(*value);
  }
}

}  // namespace tarnuvo::async
