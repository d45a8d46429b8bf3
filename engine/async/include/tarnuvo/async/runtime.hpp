#pragma once
// The asynchronous runtime: a fixed set of worker threads that run tasks
// (C++20 coroutines on Asio), and a bounded pool of threads for blocking work.
//
//   auto runtime = Runtime::start({.worker_threads = 2, .max_blocking_threads = 8});
//   RuntimeHandle rt = (*runtime)->handle();          // copy freely, any thread
//   Task<int> t = rt.spawn(compute(), "compute");     // drop `t` to let it run on its own
//   Result<int, RuntimeError> r = rt.block_on(compute(), 3s);   // from non-runtime threads
//
//   asio::awaitable<void> serve(TaskScope scope) {    // a body may take its scope
//     auto child = scope.spawn(dial(addr), "dial");   // aborted with its parent
//     auto digest = co_await scope.runtime().run_blocking([] { return hash_file(); });
//   }
//
// Every task runs on a strand of its own. Aborting a task cancels the
// operation it waits on (it unwinds with operation_aborted, closing its
// sockets and returning its permits) and aborts every task spawned through
// its TaskScope, also those spawned after the abort. An exception that escapes
// a task is reported to the runtime's failure sink; nothing is swallowed.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnuvo/async/detail/asio_fwd.hpp"
#include "tarnuvo/async/detail/completion.hpp"
#include "tarnuvo/async/error.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/result.hpp"

namespace tarnuvo::async {

// A task or job that ended with an escaped exception.
struct TaskFailure {
  std::string task;  // the name given when it was spawned
  std::string what;  // the exception's message
};
using FailureSink = std::function<void(const TaskFailure&)>;
// Writes "tarnuvo: task <name> failed: <what>" to standard error.
FailureSink stderr_failure_sink();

struct RuntimeOptions {
  std::size_t worker_threads = 2;        // at least 1
  std::size_t max_blocking_threads = 8;  // at least 1; created on demand
  // The second blocking pool, for reader jobs that may block on a full
  // channel, so that they never hold every thread of the first one.
  std::size_t max_reader_threads = 8;    // at least 1; created on demand
  std::string thread_name = "tarnuvo";   // workers "<name>-w<i>", blocking threads "<name>-b<i>", readers "<name>-r<i>"
  Timers timers;                         // empty: TimerSource::system()
  FailureSink failure_sink;              // empty: stderr_failure_sink()
};

class RuntimeHandle;
class TaskScope;
template <class T>
class Task;

namespace detail {
struct Core;

// The cancellation scope of one task. Thread-safe.
class Scope : public std::enable_shared_from_this<Scope> {
 public:
  Scope(std::weak_ptr<Core> core, std::string name);
  void attach(asio::any_io_executor strand);
  // Forgets the strand (the task ended, or its runtime is going away).
  void detach();
  // The strand, while attached.
  asio::any_io_executor strand() const;
  // Emits the cancellation on the strand; called on the strand.
  void emit() { signal_.emit(asio::cancellation_type::terminal); }
  // Registers a child; false when this scope is already cancelled.
  bool add_child(const std::shared_ptr<Scope>& child);
  void cancel();
  bool cancelled() const;
  void finish();
  bool finished() const;
  const std::string& name() const { return name_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  void report(std::string what) const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Core> core_;
  std::string name_;
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;  // emitted on the strand only
  bool cancelled_ = false;
  bool finished_ = false;
  std::vector<std::weak_ptr<Scope>> children_;
  std::size_t prune_at_ = 16;
};

// Attaches `scope` to a new strand and runs `launch` with it while the
// runtime runs; false after stop.
bool launch_on_strand(const std::shared_ptr<Core>& core, const std::shared_ptr<Scope>& scope,
                      const std::function<void(const asio::any_io_executor&)>& launch);
enum class BlockingPoolKind { general, reader };
// Queues `job` on one of the blocking pools; false when the runtime is stopped.
bool submit_blocking(const std::shared_ptr<Core>& core, std::function<void()> job,
                     BlockingPoolKind pool = BlockingPoolKind::general);
void report_failure(const std::shared_ptr<Core>& core, TaskFailure failure);
Timers timers_of(const std::shared_ptr<Core>& core);

template <class T>
struct TaskEnd {
  CompletionSetter<T> setter;
  std::shared_ptr<Scope> scope;

  void operator()(std::exception_ptr error) requires std::is_void_v<T> {
    scope->finish();
    if (!error) return setter.set(Result<void, RuntimeError>{});
    failed(error);
  }
  template <class U>
  void operator()(std::exception_ptr error, U&& value) requires(!std::is_void_v<T>) {
    scope->finish();
    if (!error) return setter.set(std::forward<U>(value));
    failed(error);
  }
  void failed(std::exception_ptr error) {
    if (scope->cancelled() && is_operation_aborted(error)) {
      return setter.set(fail(RuntimeError{RuntimeErrorKind::cancelled, {}}));
    }
    auto what = describe_exception(error);
    scope->report(what);
    setter.set(fail(RuntimeError{RuntimeErrorKind::task_failed, std::move(what)}));
  }
};

template <class Body>
struct BodyTraits;
template <class T>
struct BodyTraits<asio::awaitable<T>> {
  using value = T;
};
template <class Body>
  requires std::is_invocable_v<Body&, TaskScope>
struct BodyTraits<Body> {
  using value = typename std::invoke_result_t<Body&, TaskScope>::value_type;
};
template <class Body>
  requires(std::is_invocable_v<Body&> && !std::is_invocable_v<Body&, TaskScope>)
struct BodyTraits<Body> {
  using value = typename std::invoke_result_t<Body&>::value_type;
};

template <class T, class Body>
Task<T> spawn_task(std::weak_ptr<Core> weak_core, const std::shared_ptr<Scope>& parent,
                   std::string name, Body body);
}  // namespace detail

// Aborts a task from anywhere; copyable. Aborting a finished task still
// reaches the tasks it spawned.
class AbortHandle {
 public:
  AbortHandle() = default;
  void abort() const {
    if (scope_) scope_->cancel();
  }
  bool finished() const { return !scope_ || scope_->finished(); }

 private:
  template <class>
  friend class Task;
  friend class TaskScope;
  explicit AbortHandle(std::shared_ptr<detail::Scope> scope) : scope_(std::move(scope)) {}
  std::shared_ptr<detail::Scope> scope_;
};

// The owner's handle of a spawned task. Dropping it does not cancel the task.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Cancels the task and every task it spawned.
  void abort() const { abort_handle().abort(); }
  AbortHandle abort_handle() const { return AbortHandle(scope_); }
  // True once the task has ended (or was never started).
  bool finished() const { return !completion_ || completion_->done(); }

  // The task's value, "runtime.cancelled", "runtime.task_failed" (with the
  // exception's message) or "runtime.stopped" (dropped by a stopped runtime).
  asio::awaitable<Result<T, RuntimeError>> join() {
    if (!completion_) co_return fail(RuntimeError{RuntimeErrorKind::stopped, {}});
    auto completion = completion_;
    co_return co_await completion->wait();
  }

  // Blocks the calling thread for the result, at most `limit` (real time) when
  // given: "runtime.timed_out" then, and the task keeps running. Refused with
  // "runtime.on_runtime_thread" on a runtime worker thread.
  Result<T, RuntimeError> wait(std::optional<std::chrono::nanoseconds> limit = {}) {
    if (!completion_) return fail(RuntimeError{RuntimeErrorKind::stopped, {}});
    if (detail::on_worker_thread() && !completion_->done()) {
      return fail(RuntimeError{RuntimeErrorKind::on_runtime_thread, {}});
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit) deadline = std::chrono::steady_clock::now() + *limit;
    auto value = completion_->wait_blocking(deadline);
    if (!value) return fail(RuntimeError{RuntimeErrorKind::timed_out, {}});
    return std::move(*value);
  }

 private:
  template <class U, class Body>
  friend Task<U> detail::spawn_task(std::weak_ptr<detail::Core>, const std::shared_ptr<detail::Scope>&,
                                    std::string, Body);
  Task(std::shared_ptr<detail::Scope> scope, std::shared_ptr<detail::Completion<T>> completion)
      : scope_(std::move(scope)), completion_(std::move(completion)) {}
  std::shared_ptr<detail::Scope> scope_;
  std::shared_ptr<detail::Completion<T>> completion_;
};

template <class Body>
using task_value_t = typename detail::BodyTraits<std::decay_t<Body>>::value;

// A shareable reference to a runtime; copies are cheap and may live on any
// thread. It does not keep the runtime running: after shutdown every spawn is
// dropped (its Task answers "runtime.stopped") and every blocking wait answers
// "runtime.stopped" at once. A default-constructed handle acts like a stopped
// runtime.
class RuntimeHandle {
 public:
  RuntimeHandle() = default;

  bool running() const;
  // The runtime's timer source (the system timers when it is gone).
  Timers timers() const { return detail::timers_of(core_.lock()); }

  // Starts `body` as a task on its own strand. `body` is an
  // asio::awaitable<T>, or a callable taking a TaskScope (or nothing) that
  // returns one; the callable is kept alive until the task ends, so a
  // coroutine lambda may capture by value.
  template <class Body>
  Task<task_value_t<Body>> spawn(Body body, std::string name = "task") const {
    return detail::spawn_task<task_value_t<Body>>(core_, nullptr, std::move(name), std::move(body));
  }

  // Runs `work` as a task and blocks the calling thread until it ends, at most
  // `limit` when given (then the task is aborted and the answer is
  // "runtime.timed_out"). Refused with "runtime.on_runtime_thread" on a worker
  // thread of any runtime; "runtime.stopped" at once when the runtime is not
  // running, or when it stops before the work ends.
  template <class T>
  Result<T, RuntimeError> block_on(asio::awaitable<T> work,
                                   std::optional<std::chrono::nanoseconds> limit = {}) const {
    if (detail::on_worker_thread()) return fail(RuntimeError{RuntimeErrorKind::on_runtime_thread, {}});
    auto task = spawn(std::move(work), "block_on");
    auto result = task.wait(limit);
    if (!result && result.error().kind == RuntimeErrorKind::timed_out) task.abort();
    return result;
  }

  // Runs `job` on the blocking pool and awaits its result. An exception from
  // the job becomes "runtime.job_failed" with its message (and is reported to
  // the failure sink); "runtime.stopped" when the runtime is not running or
  // stops before the job ran. When the awaiting task is cancelled, a job that
  // has started runs to its end and its result is dropped.
  template <class Job>
  asio::awaitable<Result<std::invoke_result_t<Job&>, RuntimeError>> run_blocking(Job job,
                                                                                std::string name = "job") const {
    return run_on_pool(std::move(job), std::move(name), detail::BlockingPoolKind::general);
  }

  // The same on the reader pool: for jobs that wait on a bounded channel
  // (send readers), which must not starve the jobs of `run_blocking`.
  template <class Job>
  asio::awaitable<Result<std::invoke_result_t<Job&>, RuntimeError>> run_reader(Job job,
                                                                              std::string name = "reader") const {
    return run_on_pool(std::move(job), std::move(name), detail::BlockingPoolKind::reader);
  }

  // Runs `job` on the blocking pool without waiting for it; an exception is
  // reported to the failure sink. False when the runtime is not running.
  template <class Job>
  bool spawn_blocking(Job job, std::string name = "job") const {
    auto core = core_.lock();
    return core && detail::submit_blocking(core, make_job<void>(
                                                     [job = std::move(job)]() mutable { (void)job(); },
                                                     std::move(name), std::nullopt));
  }

  // Hands a failure to the runtime's sink (stderr when the runtime is gone).
  void report_failure(TaskFailure failure) const { detail::report_failure(core_.lock(), std::move(failure)); }

 private:
  friend class Runtime;
  friend class TaskScope;
  template <class U, class Body>
  friend Task<U> detail::spawn_task(std::weak_ptr<detail::Core>, const std::shared_ptr<detail::Scope>&,
                                    std::string, Body);
  explicit RuntimeHandle(std::weak_ptr<detail::Core> core) : core_(std::move(core)) {}

  template <class Job>
  asio::awaitable<Result<std::invoke_result_t<Job&>, RuntimeError>> run_on_pool(Job job, std::string name,
                                                                               detail::BlockingPoolKind pool) const {
    using R = std::invoke_result_t<Job&>;
    auto completion = std::make_shared<detail::Completion<R>>();
    auto core = core_.lock();
    bool queued = core && detail::submit_blocking(core,
                                                  make_job<R>(std::move(job), std::move(name),
                                                              detail::CompletionSetter<R>(completion)),
                                                  pool);
    core.reset();
    if (!queued) co_return fail(RuntimeError{RuntimeErrorKind::stopped, {}});
    co_return co_await completion->wait();
  }

  template <class R, class Job, class Setter>
  std::function<void()> make_job(Job job, std::string name, Setter setter) const {
    // std::function needs a copyable target; the state lives behind a shared_ptr.
    struct State {
      Job job;
      std::string name;
      Setter setter;
      std::weak_ptr<detail::Core> core;
    };
    auto state = std::make_shared<State>(State{std::move(job), std::move(name), std::move(setter), core_});
    return [state] {
      try {
        if constexpr (std::is_void_v<R>) {
          state->job();
          if constexpr (!std::is_same_v<Setter, std::nullopt_t>) state->setter.set(Result<void, RuntimeError>{});
        } else {
          state->setter.set(state->job());
        }
      } catch (...) {
        auto what = detail::describe_exception(std::current_exception());
        detail::report_failure(state->core.lock(), TaskFailure{state->name, what});
        if constexpr (!std::is_same_v<Setter, std::nullopt_t>) {
          state->setter.set(fail(RuntimeError{RuntimeErrorKind::job_failed, std::move(what)}));
        }
      }
    };
  }

  std::weak_ptr<detail::Core> core_;
};

// What a task body sees of its own task: the runtime, and spawning children
// that are aborted together with it.
class TaskScope {
 public:
  const RuntimeHandle& runtime() const { return runtime_; }
  bool cancelled() const { return scope_ && scope_->cancelled(); }
  AbortHandle abort_handle() const;

  // Like RuntimeHandle::spawn, but the child is aborted when this task is.
  template <class Body>
  Task<task_value_t<Body>> spawn(Body body, std::string name = "task") const {
    return detail::spawn_task<task_value_t<Body>>(runtime_.core_, scope_, std::move(name), std::move(body));
  }

 private:
  template <class U, class Body>
  friend Task<U> detail::spawn_task(std::weak_ptr<detail::Core>, const std::shared_ptr<detail::Scope>&,
                                    std::string, Body);
  TaskScope(std::shared_ptr<detail::Scope> scope, RuntimeHandle runtime)
      : scope_(std::move(scope)), runtime_(std::move(runtime)) {}
  std::shared_ptr<detail::Scope> scope_;
  RuntimeHandle runtime_;
};

// Owns a running runtime. Only its owner stops it.
class Runtime {
 public:
  // "runtime.start_failed" when a worker thread cannot be created.
  static Result<std::unique_ptr<Runtime>, RuntimeError> start(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const { return RuntimeHandle(core_); }

  // Stops the runtime: spawns are dropped from now on, the worker threads
  // finish their current step and are joined, queued blocking jobs are
  // dropped, running ones are waited for, and every task still pending is
  // destroyed, which closes its sockets and returns its permits. Idempotent.
  // Not to be called from the runtime's own threads.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

namespace detail {
template <class T, class Body>
Task<T> spawn_task(std::weak_ptr<Core> weak_core, const std::shared_ptr<Scope>& parent, std::string name,
                   Body body) {
  auto completion = std::make_shared<Completion<T>>();
  auto scope = std::make_shared<Scope>(weak_core, std::move(name));
  Task<T> task(scope, completion);
  auto core = weak_core.lock();
  bool launched = false;
  if (core) {
    launched = launch_on_strand(core, scope, [&](const asio::any_io_executor& strand) {
      TaskScope task_scope(scope, RuntimeHandle(weak_core));
      auto end = asio::bind_cancellation_slot(scope->slot(), TaskEnd<T>{CompletionSetter<T>(completion), scope});
      if constexpr (std::is_same_v<Body, asio::awaitable<T>>) {
        asio::co_spawn(strand, std::move(body), std::move(end));
      } else if constexpr (std::is_invocable_v<Body&, TaskScope>) {
        asio::co_spawn(
            strand, [body = std::move(body), task_scope]() mutable { return body(task_scope); }, std::move(end));
      } else {
        asio::co_spawn(strand, [body = std::move(body)]() mutable { return body(); }, std::move(end));
      }
    });
  }
  if (!launched) {
    scope->finish();
    completion->set(fail(RuntimeError{RuntimeErrorKind::stopped, {}}));
    return task;
  }
  if (parent && !parent->add_child(scope)) scope->cancel();
  return task;
}
}  // namespace detail

inline AbortHandle TaskScope::abort_handle() const { return AbortHandle(scope_); }

}  // namespace tarnuvo::async
