// The runtime: worker threads over one io_context, the blocking pool, task
// scopes and the timer sources.
#include "tarnuvo/async/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include "tarnuvo/async/thread_name.hpp"

namespace tarnuvo::async {

FailureSink stderr_failure_sink() {
  return [](const TaskFailure& failure) {
    std::string line = "tarnuvo: task " + failure.task + " failed: " + failure.what + "\n";
    std::fputs(line.c_str(), stderr);
  };
}

namespace detail {
namespace {
thread_local const void* t_worker_of = nullptr;

// Threads for blocking work, created on demand up to a bound and kept until
// shutdown. Jobs wait in order when every thread is busy.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::string name) : max_threads_(max_threads), name_(std::move(name)) {}
  // `name` is the thread name's prefix, "<runtime>-b" or "<runtime>-r".
  ~BlockingPool() { shutdown(); }

  bool submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
      // Woken after the lock is let go, the thread finds it free.
      lock.unlock();
      ready_.notify_one();
      return true;
    }
    try {
      std::size_t index = threads_.size();
      threads_.emplace_back([this, index] { run(index); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        auto dropped = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        return false;
      }
      ready_.notify_one();  // an existing thread takes it later
    }
    return true;
  }

  // Drops queued jobs, lets running ones finish, joins every thread.
  void shutdown() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(jobs_);
      threads.swap(threads_);
    }
    ready_.notify_all();
    dropped.clear();
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

  void detach_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& thread : threads_) thread.detach();
    threads_.clear();
    ready_.notify_all();
  }

 private:
  void run(std::size_t index) {
    set_current_thread_name(name_ + std::to_string(index));
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  std::string name_;
  bool stopping_ = false;
};
}  // namespace

struct Core {
  RuntimeOptions options;
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> pool;
  std::unique_ptr<BlockingPool> reader_pool;
  std::mutex state_mutex;
  // Signalled when the last launch in flight ends (see launch_on_strand).
  std::condition_variable launches_done;
  std::size_t launches_in_flight = 0;
  bool stopped = false;
  bool shut_down = false;
  // Every task's scope, so that shutdown can make them forget their strands
  // before the io_context goes.
  std::vector<std::weak_ptr<Scope>> scopes;
  std::size_t prune_scopes_at = 64;

  // Posts the cancellation of `scope` to its strand unless the runtime has
  // stopped. The strand is copied and released under the state lock, so the
  // io_context cannot go away meanwhile.
  void post_cancel(const std::shared_ptr<Scope>& scope) {
    std::lock_guard lock(state_mutex);
    if (stopped) return;
    auto strand = scope->strand();
    if (strand) asio::post(strand, [scope] { scope->emit(); });
  }

  void worker_main(std::size_t index) {
    set_current_thread_name(options.thread_name + "-w" + std::to_string(index));
    t_worker_of = this;
    for (;;) {
      try {
        io->run();
        break;
      } catch (...) {
        TaskFailure failure{"runtime", describe_exception(std::current_exception())};
        try {
          options.failure_sink(failure);
        } catch (...) {
          stderr_failure_sink()(failure);
        }
      }
    }
    t_worker_of = nullptr;
  }
};

bool on_worker_thread() { return t_worker_of != nullptr; }

std::string describe_exception(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_operation_aborted(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void throw_operation_aborted() {
  throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted), "cancelled");
}

Scope::Scope(std::weak_ptr<Core> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

void Scope::attach(asio::any_io_executor strand) {
  std::lock_guard lock(mutex_);
  strand_ = std::move(strand);
}

void Scope::detach() {
  asio::any_io_executor released;
  std::lock_guard lock(mutex_);
  released.swap(strand_);
}

asio::any_io_executor Scope::strand() const {
  std::lock_guard lock(mutex_);
  return strand_;
}

bool Scope::add_child(const std::shared_ptr<Scope>& child) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  if (children_.size() >= prune_at_) {
    std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
    prune_at_ = children_.size() * 2 + 16;
  }
  children_.push_back(child);
  return true;
}

void Scope::cancel() {
  std::vector<std::weak_ptr<Scope>> children;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    children.swap(children_);
  }
  // The signal belongs to the task's strand: it is emitted there.
  if (auto core = core_.lock()) core->post_cancel(shared_from_this());
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->cancel();
  }
}

bool Scope::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Scope::finish() {
  asio::any_io_executor released;
  std::lock_guard lock(mutex_);
  finished_ = true;
  released.swap(strand_);
}

bool Scope::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void Scope::report(std::string what) const { report_failure(core_.lock(), TaskFailure{name_, std::move(what)}); }

// The scope is registered under the runtime's lock and launched after it is
// released, so a task's first step (which runs at once when spawned from a
// worker) holds no lock of the runtime and may spawn or queue blocking jobs.
bool launch_on_strand(const std::shared_ptr<Core>& core, const std::shared_ptr<Scope>& scope,
                      const std::function<void(const asio::any_io_executor&)>& launch) {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(core->state_mutex);
    if (core->stopped) return false;
    if (core->scopes.size() >= core->prune_scopes_at) {
      std::erase_if(core->scopes, [](const auto& weak) { return weak.expired(); });
      core->prune_scopes_at = core->scopes.size() * 2 + 64;
    }
    core->scopes.push_back(scope);
    strand = asio::make_strand(*core->io);
    scope->attach(strand);
    ++core->launches_in_flight;
  }
  // Launched outside the lock: from a worker thread the task's first step
  // runs here at once, and it may spawn, queue blocking jobs or take any
  // lock of its own. Shutdown keeps the io_context until the count is back
  // at zero, so the strand stays valid until the launch has handed it over.
  struct InFlight {
    Core& core;
    ~InFlight() {
      std::lock_guard lock(core.state_mutex);
      if (--core.launches_in_flight == 0) core.launches_done.notify_all();
    }
  } in_flight{*core};
  launch(strand);
  return true;
}

bool submit_blocking(const std::shared_ptr<Core>& core, std::function<void()> job, BlockingPoolKind pool) {
  {
    std::lock_guard lock(core->state_mutex);
    if (core->stopped) return false;
  }
  auto& target = pool == BlockingPoolKind::reader ? core->reader_pool : core->pool;
  return target->submit(std::move(job));
}

void report_failure(const std::shared_ptr<Core>& core, TaskFailure failure) {
  FailureSink sink = core && core->options.failure_sink ? core->options.failure_sink : stderr_failure_sink();
  try {
    sink(failure);
  } catch (...) {
    stderr_failure_sink()(failure);
  }
}

Timers timers_of(const std::shared_ptr<Core>& core) {
  return core ? core->options.timers : TimerSource::system();
}

}  // namespace detail

bool RuntimeHandle::running() const {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->state_mutex);
  return !core->stopped;
}

Result<std::unique_ptr<Runtime>, RuntimeError> Runtime::start(RuntimeOptions options) {
  auto core = std::make_shared<detail::Core>();
  if (options.worker_threads == 0) options.worker_threads = 1;
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  if (options.max_reader_threads == 0) options.max_reader_threads = 1;
  if (!options.timers) options.timers = TimerSource::system();
  if (!options.failure_sink) options.failure_sink = stderr_failure_sink();
  core->options = std::move(options);
  core->io = std::make_unique<asio::io_context>(static_cast<int>(core->options.worker_threads));
  core->work.emplace(asio::make_work_guard(*core->io));
  core->pool =
      std::make_unique<detail::BlockingPool>(core->options.max_blocking_threads, core->options.thread_name + "-b");
  core->reader_pool =
      std::make_unique<detail::BlockingPool>(core->options.max_reader_threads, core->options.thread_name + "-r");
  std::unique_ptr<Runtime> runtime(new Runtime(core));
  for (std::size_t i = 0; i < core->options.worker_threads; ++i) {
    try {
      core->workers.emplace_back([c = core.get(), i] { c->worker_main(i); });
    } catch (const std::system_error& e) {
      runtime->shutdown();
      return fail(RuntimeError{RuntimeErrorKind::start_failed, e.what()});
    }
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!core_) return;
  auto& core = *core_;
  {
    std::lock_guard lock(core.state_mutex);
    if (core.shut_down) return;
    core.stopped = true;
    core.shut_down = true;
  }
  core.work.reset();
  core.io->stop();
  bool own_thread = false;
  for (auto& worker : core.workers) own_thread = own_thread || worker.get_id() == std::this_thread::get_id();
  if (own_thread) {
    // Misuse: stopping from inside. The threads cannot be joined here, so they
    // are let go and the runtime's internals are kept for them.
    for (auto& worker : core.workers) worker.detach();
    core.pool->detach_all();
    core.reader_pool->detach_all();
    new std::shared_ptr<detail::Core>(core_);  // intentionally kept for the detached threads
    return;
  }
  for (auto& worker : core.workers) {
    if (worker.joinable()) worker.join();
  }
  std::vector<std::weak_ptr<detail::Scope>> scopes;
  {
    // A launch from a thread outside the runtime only posts its first step,
    // so this wait is short; a launch from a worker ended with the worker.
    std::unique_lock lock(core.state_mutex);
    core.launches_done.wait(lock, [&] { return core.launches_in_flight == 0; });
    scopes.swap(core.scopes);
  }
  for (auto& weak : scopes) {
    if (auto scope = weak.lock()) scope->detach();
  }
  // Destroying the io_context destroys every suspended task, which closes its
  // sockets and channel ends; blocking jobs waiting on those channels then end.
  core.io.reset();
  core.pool->shutdown();
  core.reader_pool->shutdown();
}

// Timer sources.
namespace {
class SystemTimerSource final : public TimerSource {
 public:
  const Clock& clock() const override { return *clock_; }
  asio::awaitable<void> wait_until(Clock::SteadyTime deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  std::shared_ptr<const Clock> clock_ = Clock::system();
};

class PollingTimerSource final : public TimerSource {
 public:
  PollingTimerSource(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds poll)
      : clock_(std::move(clock)), poll_(poll.count() > 0 ? poll : std::chrono::milliseconds(1)) {}
  const Clock& clock() const override { return *clock_; }
  asio::awaitable<void> wait_until(Clock::SteadyTime deadline) const override {
    auto clock = clock_;
    auto poll = poll_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (clock->steady_now() >= deadline) co_return;
    // The clock counts this wait from here to its end, cancellation included.
    struct Waiting {
      const Clock& clock;
      explicit Waiting(const Clock& c) : clock(c) { clock.waiter_started(); }
      ~Waiting() { clock.waiter_ended(); }
      Waiting(const Waiting&) = delete;
      Waiting& operator=(const Waiting&) = delete;
    } waiting(*clock);
    while (clock->steady_now() < deadline) {
      timer.expires_after(poll);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds poll_;
};
}  // namespace

std::shared_ptr<const TimerSource> TimerSource::system() {
  static const auto source = std::make_shared<SystemTimerSource>();
  return source;
}

std::shared_ptr<const TimerSource> TimerSource::polling(std::shared_ptr<const Clock> clock,
                                                        std::chrono::nanoseconds poll) {
  if (!clock) return system();
  return std::make_shared<PollingTimerSource>(std::move(clock), poll);
}

// Manual timers: each wait parks on a timer that never expires by itself;
// `advance` wakes it through its own executor. The waits keep the registry
// alive, so a wait that outlives its timer source still ends cleanly.
struct ManualTimers::Waiter {
  Waiter(const asio::any_io_executor& executor, Clock::SteadyTime at_in) : timer(executor), at(at_in) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  Clock::SteadyTime at;
  bool woken = false;  // set on the waiter's executor
};

struct ManualTimers::Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::size_t begun = 0;
};

ManualTimers::ManualTimers(std::shared_ptr<ManualClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<ManualClock>()),
      registry_(std::make_shared<Registry>()) {}

ManualTimers::~ManualTimers() = default;

asio::awaitable<void> ManualTimers::wait_until(Clock::SteadyTime deadline) const {
  auto registry = registry_;
  auto clock = clock_;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  {
    std::lock_guard lock(registry->mutex);
    if (clock->steady_now() >= deadline) co_return;
    registry->waiters.push_back(waiter);
    ++registry->begun;
  }
  struct Forget {
    std::shared_ptr<Registry> registry;
    std::shared_ptr<Waiter> waiter;
    ~Forget() {
      std::lock_guard lock(registry->mutex);
      std::erase(registry->waiters, waiter);
    }
  } forget{registry, waiter};
  for (;;) {
    auto [error] = co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (waiter->woken) co_return;
    if (error == asio::error::operation_aborted) detail::throw_operation_aborted();
  }
}

void ManualTimers::advance(std::chrono::nanoseconds step) const {
  // The wake-ups are posted under the registry's lock and hold the waiters
  // weakly, as the parking of the other primitives does: a wait that ends
  // unwinds through `Forget`, which takes the lock, so its executor (a plain
  // thread's short-lived I/O context among them) cannot go away while a
  // wake-up is being posted to it, and no timer outlives its executor here.
  std::lock_guard lock(registry_->mutex);
  clock_->advance(step);
  const auto now = clock_->steady_now();
  std::erase_if(registry_->waiters, [&](const std::shared_ptr<Waiter>& waiter) {
    if (waiter->at > now) return false;
    asio::post(waiter->timer.get_executor(), [weak = std::weak_ptr<Waiter>(waiter)] {
      if (auto woken = weak.lock()) {
        woken->woken = true;
        woken->timer.cancel();
      }
    });
    return true;
  });
}

std::size_t ManualTimers::waiting() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->waiters.size();
}

std::size_t ManualTimers::begun() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->begun;
}

std::size_t ManualTimers::waiting_until(Clock::SteadyTime at) const {
  std::lock_guard lock(registry_->mutex);
  return static_cast<std::size_t>(std::count_if(registry_->waiters.begin(), registry_->waiters.end(),
                                                [&](const auto& waiter) { return waiter->at == at; }));
}

Clock::SteadyTime deadline_after(const Timers& timers, std::chrono::nanoseconds delay) {
  const auto& source = timers ? timers : TimerSource::system();
  auto now = source->clock().steady_now();
  if (delay.count() <= 0) return now;
  auto room = Clock::SteadyTime::max() - now;
  if (delay >= room) return Clock::SteadyTime::max();
  return now + std::chrono::duration_cast<Clock::SteadyTime::duration>(delay);
}

asio::awaitable<Elapsed> elapsed_at(Timers timers, Clock::SteadyTime deadline) {
  if (!timers) timers = TimerSource::system();
  co_await timers->wait_until(deadline);
  co_return Elapsed{};
}

asio::awaitable<Elapsed> elapsed_after(Timers timers, std::chrono::nanoseconds delay) {
  auto deadline = deadline_after(timers, delay);
  co_return co_await elapsed_at(std::move(timers), deadline);
}

asio::awaitable<void> sleep_for(Timers timers, std::chrono::nanoseconds delay) {
  co_await elapsed_after(std::move(timers), delay);
}

// Deadlines.
namespace detail {
namespace {
asio::awaitable<void> watch_deadline(std::shared_ptr<DeadlineState> state) {
  // However the watch ends (also when its frame is destroyed with a stopping
  // runtime), the deadline no longer signals it.
  struct Ended {
    DeadlineState& state;
    ~Ended() { state.watching = false; }
  } ended{*state};
  // Let the operation under the limit start first: work that completes at
  // once wins even over a limit that has already passed.
  co_await asio::post(state->executor, asio::use_awaitable);
  for (;;) {
    if (state->finished) break;
    const auto at = state->at;
    co_await state->timers->wait_until(at);
    if (state->finished) break;
    // Started again meanwhile: wait for the new moment.
    if (state->at > at && state->timers->clock().steady_now() < state->at) continue;
    state->expired = true;
    state->watching = false;
    state->signal.emit(asio::cancellation_type::all);
    co_return;
  }
  state->watching = false;
}
}  // namespace

void start_deadline_watch(const std::shared_ptr<DeadlineState>& state) {
  // A limit too far away to represent never runs out.
  if (state->at == Clock::SteadyTime::max()) return;
  state->watching = true;
  asio::co_spawn(state->executor, watch_deadline(state),
                 asio::bind_cancellation_slot(state->watch_signal.slot(), [state](std::exception_ptr) {
                   state->watching = false;
                 }));
}
}  // namespace detail

Deadline::Deadline(asio::any_io_executor executor, Timers timers, std::chrono::nanoseconds limit)
    : limit_(limit),
      state_(std::make_shared<detail::DeadlineState>(std::move(executor),
                                                     timers ? std::move(timers) : TimerSource::system())) {
  state_->at = deadline_after(state_->timers, limit_);
}

Deadline::~Deadline() {
  state_->finished = true;
  if (state_->watching) state_->watch_signal.emit(asio::cancellation_type::all);
}

void Deadline::rearm() {
  state_->expired = false;
  state_->at = deadline_after(state_->timers, limit_);
  // A running watch notices the later moment when it wakes; otherwise the
  // next operation under the limit starts one.
}

void Deadline::watch() {
  if (!state_->watching) detail::start_deadline_watch(state_);
}

}  // namespace tarnuvo::async
