/*
 * Checks the task runtime from outside, mostly through its handle: how results, errors and
 * exceptions travel from a task to its waiter, how aborts and shutdown tear tasks down, and where
 * blocking is refused. The fixture supplies a runtime and its handle, and tests start coroutines
 * on the workers while the test thread waits or polls with `eventually`. Leaks are judged by real
 * loopback sockets, counted through /proc, together with a shared counter inside the coroutine
 * that holds them. Time limits run either on the system clock with short delays or on timers moved
 * by hand.
 */
#include <dirent.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <stdexcept>

#include "test_runtime.hpp"

namespace tarnuvo::async::testing {
namespace {

// Open sockets of this process. Only sockets count: the sanitizer runtime
// and the libraries open and close other descriptors (maps files, pipes) at
// moments of their own choosing.
std::size_t open_socket_count() {
  // Stays 0 when the directory cannot be opened. The descriptor that `opendir` itself holds links
  // to a directory and so is not counted.
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      // `readlink` writes no terminating zero, so the returned length bounds the view below. A
      // longer target is cut to 63 bytes, which does no harm because only the prefix is compared.
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // The entries "." and ".." are not links, so `readlink` gives -1 for them and they are
      // skipped here.
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) ++count;
    }
    closedir(dir);
  }
  return count;
}

// Finishes in its first step without waiting on anything, so an error from a call that runs it
// comes from the runtime and not from the work.
asio::awaitable<int> answer(int value) { co_return value; }

// An hour is far beyond every limit in these tests, so an abort, a time limit or a shutdown has to
// end it. The timers are taken by value because the coroutine frame must own them after the caller
// has moved on.
asio::awaitable<void> forever(Timers timers) { co_await sleep_for(std::move(timers), std::chrono::hours(1)); }

using RuntimeTest = RuntimeFixture;

// Takes a value out in both ways: a blocking wait on the test thread, and an awaited join inside
// another task.
TEST_F(RuntimeTest, SpawnedTaskValueReachesJoinAndBlockingWait) {
  auto task = rt.spawn(answer(7), "answer");
  EXPECT_EQ(task.wait(5s), 7);
  EXPECT_TRUE(task.finished());

  // The handle is passed as a parameter, which the coroutine frame copies. A capture would live in
  // the lambda object instead and would tie the coroutine to that object's lifetime.
  auto joined = run([](RuntimeHandle rt) -> asio::awaitable<int> {
    auto inner = rt.spawn([]() -> asio::awaitable<int> { co_return 5; });
    auto value = co_await inner.join();
    // A failed join turns into -1, which the check for 5 rejects.
    co_return value.value_or(-1);
  }(rt));
  EXPECT_EQ(joined, 5);
}

// `text` is a capture, so it lives in the lambda object and not in the coroutine frame. The lambda
// is a temporary of the spawn statement, yet `text` is read after the sleep, so the task has to
// keep the lambda itself.
TEST_F(RuntimeTest, CapturingCoroutineLambdaStaysAliveForItsTask) {
  std::string text = "kept";
  auto task = rt.spawn([text](TaskScope scope) -> asio::awaitable<std::string> {
    co_await sleep_for(scope.runtime().timers(), 5ms);
    co_return text + "!";
  });
  EXPECT_EQ(task.wait(5s), "kept!");
}

TEST_F(RuntimeTest, EscapedExceptionIsReportedAndReturnedAsError) {
  auto task = rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("disk on fire");
    // Never reached, but the keyword makes the lambda a coroutine. Without it the exception would
    // leave the plain call instead of the running task.
    co_return;
  }, "burner");
  auto result = task.wait(5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "runtime.task_failed");
  EXPECT_EQ(result.error().detail, "disk on fire");
  // Polled, so the test does not rely on the report arriving before the result.
  ASSERT_TRUE(eventually([&] { return failures().size() == 1; }));
  EXPECT_EQ(failures()[0].task, "burner");
  EXPECT_EQ(failures()[0].what, "disk on fire");
}

// The returned task object is dropped at once. The work still runs, and its failure shows up in
// the report although nobody waits for the result.
TEST_F(RuntimeTest, DetachedTaskFailureIsReported) {
  rt.spawn([]() -> asio::awaitable<int> {
    throw std::logic_error("nobody joins me");
    co_return 1;
  }, "detached");
  ASSERT_TRUE(eventually([&] { return !failures().empty(); }));
  EXPECT_EQ(failures()[0].task, "detached");
  EXPECT_EQ(failures()[0].what, "nobody joins me");
}

// The abort may arrive before the first step or during the sleep, and the outcome must be the
// same. The empty failure list shows that cancellation is not reported the way an escaped
// exception is.
TEST_F(RuntimeTest, AbortIsCancellationNotFailure) {
  auto task = rt.spawn(forever(rt.timers()), "sleeper");
  task.abort();
  auto result = task.wait(5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "runtime.cancelled");
  EXPECT_TRUE(failures().empty());
}

// A child that holds a connected loopback socket pair until it is cancelled.
asio::awaitable<void> hold_connection(std::shared_ptr<std::atomic<int>> open_sockets) {
  // Every socket is opened on the task's own executor, so cancelling the task is what ends the
  // pending read.
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so several children can listen at the same time.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  // Declared after the three sockets, so it is destroyed before them. The counter rises only once
  // the pair is connected, but it falls a moment before the sockets close, so a count of 0 alone
  // does not prove that they are gone.
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    explicit Count(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { n->fetch_add(1); }
    ~Count() { n->fetch_sub(1); }
  } count(open_sockets);
  std::array<char, 16> buffer{};
  co_await asio::async_read(server, asio::buffer(buffer), asio::use_awaitable);  // nobody writes
}

asio::awaitable<void> parent_with_children(TaskScope scope, std::shared_ptr<std::atomic<int>> open_sockets,
                                           int children, bool spawn_late) {
  // These children are spawned through the scope and not the handle, which ties them to this task
  // for cancellation.
  for (int i = 0; i < children; ++i) scope.spawn(hold_connection(open_sockets), "child");
  if (spawn_late) {
    // Spawned after the abort already reached this task: cancelled at once.
    try {
      // Cancellation surfaces here as an exception. A coroutine may not await inside a catch
      // block, but spawning needs no await, so the late child can be started from there.
      co_await forever(scope.runtime().timers());
    } catch (...) {
      scope.spawn(hold_connection(open_sockets), "late child");
      // Rethrowing ends this task as cancelled. Without it control would go on to the second wait
      // below.
      throw;
    }
  }
  co_await forever(scope.runtime().timers());
}

TEST_F(RuntimeTest, CancellingParentClosesEveryChildSocket) {
  for (bool spawn_late : {false, true}) {
    SCOPED_TRACE(spawn_late ? "with a child spawned while unwinding" : "plain");
    auto open_sockets = std::make_shared<std::atomic<int>>(0);
    auto parent = rt.spawn([=](TaskScope scope) { return parent_with_children(scope, open_sockets, 3, spawn_late); },
                           "parent");
    // Three counted children mean nine open sockets, three for each. The baseline may only be
    // taken after this point: with 10 sockets open it is 1, the number that must be left at the
    // end.
    ASSERT_TRUE(eventually([&] { return open_sockets->load() == 3; }));
    // Per child: acceptor, client and server (the runtime's own descriptors
    // exist by now and stay).
    auto baseline = open_socket_count() - 9;
    parent.abort();
    EXPECT_EQ(parent.wait(5s).error().code(), "runtime.cancelled");
    // Both conditions are needed, because the counter falls before the sockets close. The socket
    // count also covers a late child that was cancelled before it reached its counter.
    ASSERT_TRUE(eventually([&] { return open_sockets->load() == 0 && open_socket_count() == baseline; }))
        << "open sockets " << open_sockets->load() << ", sockets " << open_socket_count() << " vs " << baseline;
  }
  EXPECT_TRUE(failures().empty());
}

// The parent returns right after spawning, while its child stays parked in a read that nobody
// answers. The parent's task object must still pass an abort down after its own result is settled.
TEST_F(RuntimeTest, AbortingFinishedParentStillReachesChildren) {
  auto open_sockets = std::make_shared<std::atomic<int>>(0);
  auto parent = rt.spawn([=](TaskScope scope) -> asio::awaitable<void> {
    scope.spawn(hold_connection(open_sockets), "child");
    co_return;
  });
  // Returns although the child is still running, so a parent's end does not wait for its children.
  ASSERT_TRUE(parent.wait(5s));
  ASSERT_TRUE(eventually([&] { return open_sockets->load() == 1; }));
  parent.abort();
  EXPECT_TRUE(eventually([&] { return open_sockets->load() == 0; }));
}

TEST_F(RuntimeTest, ShutdownDestroysPendingTasksAndTheirSockets) {
  // Taken with the runtime already running, so its own sockets are part of the baseline.
  auto baseline = open_socket_count();
  auto open_sockets = std::make_shared<std::atomic<int>>(0);
  auto task = rt.spawn(hold_connection(open_sockets));
  // Tasks parked in the primitives, whose destruction wakes one another.
  auto full = make_channel<int>(1);
  // Fills the only slot, so the `send(2)` below has to park.
  ASSERT_TRUE(full.sender.try_send(1));
  auto empty = make_channel<int>(1);
  WakeSignal signal;
  rt.spawn([tx = full.sender]() -> asio::awaitable<void> { co_await tx.send(2); });
  // Waits on a signal that is never raised, so the buffered value stays in the channel and the
  // sender above stays parked. When shutdown destroys this task, its receiver goes too, and that
  // can wake the sender in the middle of the teardown.
  rt.spawn([rx = std::move(full.receiver), signal]() mutable -> asio::awaitable<void> {
    co_await signal.listen().wait();
    co_await rx.receive();
  });
  rt.spawn([rx = std::move(empty.receiver)]() mutable -> asio::awaitable<void> { co_await rx.receive(); });
  // With no permits at all, the acquire parks for good.
  auto permits = Semaphore::create(0);
  rt.spawn([permits]() -> asio::awaitable<void> { co_await permits->acquire(); });
  ASSERT_TRUE(eventually([&] { return open_sockets->load() == 1; }));
  // Only the socket task shows when it is parked. The pause gives the other tasks time to reach
  // their waits.
  std::this_thread::sleep_for(10ms);
  runtime_->shutdown();
  // The receiver was owned by a pending task, so a closed channel proves that the task's lambda
  // was destroyed.
  EXPECT_TRUE(empty.sender.is_closed());
  EXPECT_EQ(open_sockets->load(), 0);
  // Fewer sockets than the baseline are accepted too, since the baseline included those of the
  // running runtime.
  EXPECT_LE(open_socket_count(), baseline);
  // The task object still answers after shutdown, with an error in place of a value.
  EXPECT_EQ(task.wait(1s).error().code(), "runtime.stopped");
}

TEST_F(RuntimeTest, HandleAfterShutdownDropsSpawnsAndAnswersAtOnce) {
  auto timers = rt.timers();
  runtime_->shutdown();
  EXPECT_FALSE(rt.running());

  auto dropped = rt.spawn(forever(timers));
  // A spawn after shutdown gives back a task that is already finished. That is why the wait below
  // can do without a time limit.
  EXPECT_TRUE(dropped.finished());
  EXPECT_EQ(dropped.wait().error().code(), "runtime.stopped");
  dropped.abort();  // harmless

  auto started = std::chrono::steady_clock::now();
  auto blocked = rt.block_on(answer(1));
  EXPECT_EQ(blocked.error().code(), "runtime.stopped");
  EXPECT_FALSE(rt.spawn_blocking([] {}));
  // Covers the whole sequence since `started`: a call that waited for a worker that no longer runs
  // would overstep the second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A handle that was never tied to a runtime answers like one whose runtime has stopped.
  RuntimeHandle never_started;
  EXPECT_EQ(never_started.block_on(answer(1)).error().code(), "runtime.stopped");
  runtime_.reset();  // the handle outlives the runtime
  EXPECT_EQ(rt.block_on(answer(1)).error().code(), "runtime.stopped");
  EXPECT_FALSE(rt.running());
}

TEST_F(RuntimeTest, HandleDoesNotKeepRuntimeAlive) {
  std::weak_ptr<int> witness;
  {
    // The block drops the test's own reference, which leaves the spawned lambda as the only owner
    // of the token. The weak pointer then expires exactly when that lambda is destroyed.
    auto token = std::make_shared<int>(1);
    witness = token;
    rt.spawn([token, timers = rt.timers()]() -> asio::awaitable<void> { co_await forever(timers); });
  }
  // Two handles are alive when the runtime is reset. If either of them owned it, the token would
  // survive.
  RuntimeHandle copy = rt;
  runtime_.reset();
  EXPECT_TRUE(witness.expired());  // the pending task was destroyed with the runtime
  EXPECT_FALSE(copy.running());
}

// The body runs on a worker, where a blocking wait would hold up the thread that other tasks need.
// Three ways of blocking are tried, on a coroutine, a task and a channel, and each must answer
// with the same error.
TEST_F(RuntimeTest, BlockingOnRuntimeThreadIsRefused) {
  auto result = run([](RuntimeHandle rt) -> asio::awaitable<std::string> {
    auto nested = rt.block_on(answer(1), 1s);
    auto other = rt.spawn(forever(rt.timers()));
    auto waited = other.wait(1s);
    // The refused wait leaves the other task running, so it is ended here by hand.
    other.abort();
    auto channel = make_channel<int>(1);
    auto received = channel.receiver.receive_blocking(1s);
    co_return std::string(nested.error().code()) + " " + std::string(waited ? "value" : waited.error().code()) +
        " " + std::string(received.error().code());
  }(rt));
  EXPECT_EQ(result, "runtime.on_runtime_thread runtime.on_runtime_thread runtime.on_runtime_thread");
}

// The work sleeps for an hour, so only the 20 ms limit can end this call.
TEST_F(RuntimeTest, BlockOnTimeLimitAbortsTheWork) {
  auto result = rt.block_on(forever(rt.timers()), 20ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "runtime.timed_out");
}

TEST_F(RuntimeTest, BlockingJobResultsAndErrors) {
  struct Case {
    const char* name;
    std::function<int()> job;
    std::string expected;  // value or error code
  };
  std::vector<Case> cases = {
      {"value", [] { return 41 + 1; }, "42"},
      {"std exception", []() -> int { throw std::runtime_error("no such file"); }, "runtime.job_failed: no such file"},
      {"other exception", []() -> int { throw 5; }, "runtime.job_failed: unknown exception"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is passed as a parameter and so is kept in the coroutine frame while it runs on
    // another thread.
    auto outcome = run([](RuntimeHandle rt, std::function<int()> job) -> asio::awaitable<std::string> {
      auto result = co_await rt.run_blocking(job, "reader_job");
      // An escaped exception comes back as text, the code followed by the detail. An exception
      // that is not a `std::exception` has no message, and the detail then reads "unknown
      // exception".
      co_return result ? std::to_string(*result) : result.error().describe();
    }(rt, c.job));
    EXPECT_EQ(outcome, c.expected);
  }
  // Two of the three cases throw, so two reports are expected. Their task name is the label given
  // to `run_blocking`.
  ASSERT_TRUE(eventually([&] { return failures().size() == 2; }));
  EXPECT_EQ(failures()[0].task, "reader_job");

  // A job that returns its own typed error keeps it.
  auto typed = run([](RuntimeHandle rt) -> asio::awaitable<std::string> {
    // Two results are nested here. The outer one says whether the job ran to its end, the inner
    // one is what the job returned, so a returned error is a success of the outer one and is not a
    // job failure.
    auto result = co_await rt.run_blocking([]() -> Result<int, IoError> { return fail(IoError{"open", 2}); });
    co_return result ? std::string(result->error().code()) : "outer";
  }(rt));
  EXPECT_EQ(typed, "io.not_found");

}

// A task spawned from a worker runs its first step at once, on that worker.
// That step holds no lock of the runtime: it spawns again at once, queues
// blocking work and aborts, all of which take the runtime's lock.
asio::awaitable<int> spawn_chain(TaskScope scope, int depth) {
  // Each level adds one to the answer from below, so depth 5 gives 5. A failed join gives -100,
  // and with at most four levels above it the result stays negative: a failure at the bottom join
  // comes out as -96.
  if (depth == 0) co_return 0;
  auto child = scope.spawn([depth](TaskScope inner) { return spawn_chain(inner, depth - 1); }, "chain");
  auto below = co_await child.join();
  co_return below ? *below + 1 : -100;
}

TEST_F(RuntimeTest, FirstStepOfATaskSpawnedFromAWorkerHoldsNoRuntimeLock) {
  SCOPED_TRACE("a task that spawns again at once, five deep");
  // The limit turns a chain that got stuck on a lock into a failed assertion here.
  auto depth = rt.block_on(
      [](RuntimeHandle rt) -> asio::awaitable<int> {
        auto top = rt.spawn([](TaskScope scope) { return spawn_chain(scope, 5); }, "chain");
        auto value = co_await top.join();
        co_return value.value_or(-1);
      }(rt),
      5s);
  ASSERT_TRUE(depth);
  EXPECT_EQ(*depth, 5);

  SCOPED_TRACE("a task whose first step takes the runtime's lock");
  auto locked = rt.block_on(
      [](RuntimeHandle rt) -> asio::awaitable<std::string> {
        auto task = rt.spawn([](TaskScope scope) -> asio::awaitable<std::string> {
          // Each of these takes the runtime's lock before the first wait.
          const bool running = scope.runtime().running();
          // The sleeper is aborted right after its spawn and joined only after the job, so the
          // abort must hold whether or not the sleeper had begun to wait.
          auto sleeper = scope.spawn(forever(scope.runtime().timers()), "sleeper");
          sleeper.abort();
          auto job = co_await scope.runtime().run_blocking([] { return 6; }, "job");
          auto ended = co_await sleeper.join();
          co_return std::string(running ? "running " : "stopped ") + std::to_string(job.value_or(-1)) + " " +
              std::string(ended ? "value" : ended.error().code());
        });
        auto value = co_await task.join();
        co_return value.value_or("failed");
      }(rt),
      5s);
  ASSERT_TRUE(locked);
  // The three parts are the running flag, the job's value and the code from joining the sleeper.
  EXPECT_EQ(*locked, "running 6 runtime.cancelled");
  EXPECT_TRUE(failures().empty());
}

TEST_F(RuntimeTest, SpawnsRacingShutdownFromOtherThreadsEndCleanly) {
  // Spawns from threads outside the runtime launch after the runtime's lock
  // is released; shutdown keeps the strands valid until each launch is done.
  std::atomic<bool> go{false};
  // The threads spin on `go` until all four exist, so their 800 spawns overlap the shutdown as far
  // as possible. Each thread has its own copy of the handle. A spawn may run or be dropped, so the
  // returned tasks are not checked.
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&, handle = rt] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) handle.spawn(answer(i), "racer");
    });
  }
  go = true;
  runtime_->shutdown();
  for (auto& spawner : spawners) spawner.join();
  EXPECT_FALSE(rt.running());
  EXPECT_EQ(rt.spawn(answer(1)).wait().error().code(), "runtime.stopped");
}

TEST_F(RuntimeTest, BlockingWorkDoesNotStarveWorkersAndIsBounded) {
  // Starts a runtime with the sizes this test needs: three blocking threads against six jobs, so
  // three jobs must queue.
  start({.worker_threads = 2, .max_blocking_threads = 3, .thread_name = "trt"});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  auto busy = [&] {
    int now = ++running;
    int seen = peak.load();
    // Raises `peak` to `now` unless another thread has already stored more. A failed exchange
    // reloads `seen`: with `now` 2 and a peak that has just become 3, the loop ends without a
    // write.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    while (!release.load()) std::this_thread::sleep_for(1ms);
    --running;
    return current_thread_name();
  };
  std::vector<Task<std::string>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(rt.spawn([&busy](TaskScope scope) -> asio::awaitable<std::string> {
      auto name = co_await scope.runtime().run_blocking(busy);
      co_return name.value_or("?");
    }));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  // Every blocking thread is busy; tasks still run on the workers.
  EXPECT_EQ(rt.block_on(answer(3), 5s), 3);
  // Gives a fourth job time to start, so a broken limit would show in `peak`.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peak.load(), 3);
  release = true;
  for (auto& job : jobs) {
    auto name = job.wait(5s);
    ASSERT_TRUE(name);
    // The jobs return the name of the thread they ran on, and the prefix shows that it was a
    // blocking thread.
    EXPECT_EQ(name->rfind("trt-b", 0), 0u) << *name;
  }
}

TEST_F(RuntimeTest, WorkerThreadsAreNamed) {
  start({.worker_threads = 2, .thread_name = "tarnuvo-session-runtime"});
  auto name = run([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
  // The given name has 23 bytes, and its first 15 are exactly "tarnuvo-session". The two checks
  // together pin the whole name.
  EXPECT_EQ(name.size(), 15u);
  EXPECT_EQ(name.rfind("tarnuvo-session", 0), 0u);
}

// The engine's start-up pattern: a dedicated thread builds the runtime,
// reports its handle on a one-slot channel, serves requests on the runtime
// until their channel closes, then shuts the runtime down.
TEST(SessionThreadPattern, HandleReportedRequestsServedRuntimeStopped) {
  // One slot is enough for the handle, which is sent once, so `try_send` cannot find the channel
  // full.
  auto bootstrap = make_channel<RuntimeHandle>(1);
  auto requests = make_channel<int>(1);
  auto served = std::make_shared<std::atomic<int>>(0);
  std::thread session([report = std::move(bootstrap.sender), inbox = std::move(requests.receiver), served]() mutable {
    set_current_thread_name("tarnuvo-session");
    auto runtime = Runtime::start({.worker_threads = 2, .max_blocking_threads = 8});
    if (!runtime) return;
    if (!report.try_send((*runtime)->handle())) return;
    report = Sender<RuntimeHandle>();
    // The lambda captures nothing and takes its state as parameters, so the coroutine frame owns
    // the inbox. `block_on` is called from the session thread, which is not a worker, so blocking
    // there is allowed.
    auto supervisor = [](Receiver<int> inbox, std::shared_ptr<std::atomic<int>> served) -> asio::awaitable<void> {
      while (auto request = co_await inbox.receive()) served->fetch_add(*request);
    };
    (void)(*runtime)->handle().block_on(supervisor(std::move(inbox), served));
    (*runtime)->shutdown();
  });
  auto handle = bootstrap.receiver.receive_blocking(5s);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->running());
  EXPECT_EQ(handle->block_on(answer(4), 5s), 4);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(requests.sender.send_blocking(i, 3s));
  // Replaces the only sender, which closes the channel. The supervisor still receives what is
  // buffered, so the sum is 1 + 2 + 3 = 6.
  requests.sender = Sender<int>();  // the supervisor returns, the runtime stops
  session.join();
  EXPECT_EQ(served->load(), 6);
  EXPECT_FALSE(handle->running());
  EXPECT_EQ(handle->block_on(answer(1)).error().code(), "runtime.stopped");
}

class SocketTimeoutTest : public RuntimeFixture {
 protected:
  // The timers are a member with an initializer, so they exist before `SetUp` hands them to the
  // runtime.
  void SetUp() override { start({.timers = timers}); }
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
};

// A read on a real loopback connection bounded by the injected clock: the
// time-out cancels the read and leaves the connection usable.
TEST_F(SocketTimeoutTest, ReadTimesOutThenConnectionStillWorks) {
  auto written = std::make_shared<std::atomic<bool>>(false);
  auto reader = rt.spawn([written](TaskScope scope) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto timers = scope.runtime().timers();
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 4> buffer{};
    // The limit wraps a single read. When it runs out, only the read is cancelled, and `server`
    // and `buffer` are used again below.
    auto first = co_await timeout(timers, 120s, server.async_read_some(asio::buffer(buffer), asio::use_awaitable));
    std::string out = first ? "data" : std::string(first.error().code());
    co_await asio::async_write(client, asio::buffer("ping", 4), asio::use_awaitable);
    written->store(true);
    auto second = co_await timeout(timers, 120s, asio::async_read(server, asio::buffer(buffer), asio::use_awaitable));
    // The second result holds the number of bytes read, 4 here, which bounds the string because
    // the buffer has no terminating zero.
    out += second ? " " + std::string(buffer.data(), *second) : " " + std::string(second.error().code());
    co_return out;
  });
  // The clock moves only once the read's limit is counting.
  ASSERT_TRUE(eventually([&] { return timers->waiting() == 1; }));
  // 119 s and then 1 s add up to the limit of 120 s, so the wake-up is checked on both sides of
  // the boundary.
  timers->advance(119s);
  EXPECT_EQ(timers->waiting(), 1u);  // not woken a second early
  EXPECT_FALSE(reader.finished());
  timers->advance(1s);
  EXPECT_EQ(reader.wait(5s), "runtime.timed_out ping");
}

// The system keeps a short name; diagnostics keep the full label.
TEST(ThreadName, CutToFifteenBytesWithoutSplittingCharacters) {
  struct Case {
    std::string given;
    std::string kept;
  };
  // The last case has 16 bytes. The cut at 15 would fall on the second byte of é, so the length
  // goes back to 14 and the whole character is dropped.
  std::vector<Case> cases = {
      {"tarnuvo-session", "tarnuvo-session"},
      {"tarnuvo-diagnostic-log", "tarnuvo-diagnos"},
      {"tarnuvo-discovery-maintenance", "tarnuvo-discove"},
      {"short", "short"},
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // é would straddle the 15th byte
  };
  std::vector<std::string> names(cases.size());
  std::vector<std::string> labels(cases.size());
  std::string before;
  // A fresh thread starts with an empty label and keeps the test thread's name unchanged. It is
  // joined in the same statement, so the vectors are read below without a race.
  std::thread([&] {
    before = current_thread_label();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_TRUE(set_current_thread_name(cases[i].given));
      names[i] = current_thread_name();
      labels[i] = current_thread_label();
    }
  }).join();
  EXPECT_EQ(before, "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(names[i], cases[i].kept);
    EXPECT_EQ(labels[i], cases[i].given);
  }
}

// Callers compare these strings, as the tests above do, so a changed code breaks them. The detail
// follows the code after a colon.
TEST(RuntimeErrorCodes, AreStable) {
  EXPECT_EQ(RuntimeError{RuntimeErrorKind::stopped}.code(), "runtime.stopped");
  EXPECT_EQ(RuntimeError{RuntimeErrorKind::job_failed}.code(), "runtime.job_failed");
  EXPECT_EQ((RuntimeError{RuntimeErrorKind::timed_out, "x"}.describe()), "runtime.timed_out: x");
}

}  // namespace
}  // namespace tarnuvo::async::testing
