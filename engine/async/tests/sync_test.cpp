/*
 * Checks the primitives that tasks and plain threads share: semaphore, mutex, wake signal,
 * channels, time limits and `select`. The tests park tasks on the runtime, act from the test
 * thread or a helper thread, and then look at both the result and what is left in the primitive. A
 * recurring rule is that a cancelled or losing wait must take nothing, so permits and values are
 * counted again afterwards. Tests of long limits use a clock that moves only when the test
 * advances it.
 */
#include <asio/post.hpp>
#include <atomic>

#include "test_runtime.hpp"

namespace tarnuvo::async::testing {
namespace {

using SyncTest = RuntimeFixture;

// Queues the rest of the coroutine behind whatever is ready, so other tasks get a turn in between.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST_F(SyncTest, PermitsReturnFromAnotherThread) {
  auto permits = Semaphore::create(2);
  auto first = permits->try_acquire();
  auto second = permits->try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(permits->try_acquire().error().code(), "runtime.empty");
  EXPECT_EQ(permits->available(), 0u);

  // The permit is a local of the coroutine, so it goes back when the task ends and not when the
  // caller reads the result.
  auto waiter = rt.spawn([permits]() -> asio::awaitable<bool> {
    auto permit = co_await permits->acquire();
    co_return permit.has_value();
  });
  // Gives the waiter time to park. Should it be slower, the check below still holds, since no
  // permit is free.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.finished());
  // The permit is moved into another thread and released there, so it is not bound to the thread
  // that took it.
  std::thread([p = std::move(*first)]() mutable { p.release(); }).join();
  EXPECT_EQ(waiter.wait(5s), true);
  EXPECT_EQ(permits->available(), 1u);  // the waiter's permit went back when it ended
  second->release();
  EXPECT_EQ(permits->available(), 2u);
}

TEST_F(SyncTest, ClosingSemaphoreWakesWaitersAndRefusesAcquires) {
  // With no permits each of the three tasks has to wait, and closing is the only thing that can
  // end those waits.
  auto permits = Semaphore::create(0);
  std::vector<Task<std::string>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(rt.spawn([permits]() -> asio::awaitable<std::string> {
      auto permit = co_await permits->acquire();
      co_return permit ? "permit" : std::string(permit.error().code());
    }));
  }
  std::this_thread::sleep_for(20ms);
  permits->close();
  for (auto& waiter : waiters) EXPECT_EQ(waiter.wait(5s), "runtime.closed");
  EXPECT_EQ(permits->try_acquire().error().code(), "runtime.closed");
  EXPECT_TRUE(permits->is_closed());
}

TEST_F(SyncTest, PermitOutlivesItsSemaphoresOwner) {
  std::weak_ptr<Semaphore> weak;
  Permit permit;
  {
    // The test's own pointer ends with this block. The semaphore then lives only through the
    // permit, and releasing the permit lets it go.
    auto permits = Semaphore::create(1);
    weak = permits;
    permit = std::move(*permits->try_acquire());
  }
  EXPECT_FALSE(weak.expired());
  permit.release();
  EXPECT_TRUE(weak.expired());
}

// Waiters aborted while permits come back from another thread: a wake-up
// that reached an aborted waiter is passed on, so the two waiters left end
// up holding both permits.
TEST_F(SyncTest, CancelledWaitersDoNotSwallowPermits) {
  // The overlap of release and abort is a matter of timing, so it is tried 50 times.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto permits = Semaphore::create(2);
    auto first = std::move(*permits->try_acquire());
    auto second = std::move(*permits->try_acquire());
    auto holders = std::make_shared<std::atomic<int>>(0);
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(rt.spawn([permits, holders]() -> asio::awaitable<void> {
        auto permit = co_await permits->acquire();
        holders->fetch_add(1);
        // Declared after the permit and so destroyed before it: `holders` falls first, then the
        // permit goes back.
        struct Leave {
          std::shared_ptr<std::atomic<int>> n;
          ~Leave() { n->fetch_sub(1); }
        } leave{holders};
        co_await sleep_for({}, std::chrono::hours(1));  // holds the permit until aborted
      }));
    }
    std::this_thread::sleep_for(1ms);
    // Releases on a thread of its own while the test thread aborts, so a permit can be handed to a
    // waiter that is just being cancelled.
    std::thread giver([&] {
      first.release();
      second.release();
    });
    // Picks two neighbours, a different pair in each of four successive rounds: round 3 aborts
    // waiters 3 and 0.
    waiters[round % 4].abort();
    waiters[(round + 1) % 4].abort();
    giver.join();
    EXPECT_TRUE(eventually([&] { return holders->load() == 2 && permits->available() == 0; }))
        << "holders " << holders->load() << ", available " << permits->available();
    // The two waiters aborted above are simply aborted again.
    for (auto& waiter : waiters) waiter.abort();
    for (auto& waiter : waiters) ASSERT_TRUE(eventually([&] { return waiter.finished(); }));
    // Each task has finished, so its permit is back. A count below 2 would mean that one was lost
    // with a cancelled waiter.
    EXPECT_EQ(permits->available(), 2u);
  }
}

TEST_F(SyncTest, AsyncMutexExcludes) {
  AsyncMutex mutex;
  // A plain int on purpose: only the mutex orders the access to it.
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(rt.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        // The value is read before the yield and written back after it. If a second task got in
        // between, both would write the same number and the total would fall short of 4 × 100 =
        // 400.
        int seen = counter;
        co_await yield_now();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.wait(10s));
  EXPECT_EQ(counter, 400);
  EXPECT_FALSE(overlap.load());
  // Each guard ended with its loop turn, so the mutex must be free again.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Ping-pong between a plain thread and several waiting tasks: each round the
// producer raises the signal once and waits until every task has seen it. A
// lost wake-up stalls a task and the bounded wait fails.
TEST_F(SyncTest, WakeSignalLosesNoWakeUp) {
  constexpr int kRounds = 2000;
  constexpr int kWaiters = 3;
  WakeSignal signal;
  std::atomic<int> produced{0};
  std::array<std::atomic<int>, kWaiters> consumed{};
  std::vector<Task<void>> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.push_back(rt.spawn([&, w]() -> asio::awaitable<void> {
      for (;;) {
        // The ticket has to be taken before `produced` is read. A raise that falls between the two
        // then completes the ticket; in the opposite order it would be missed and the task would
        // sleep through the round.
        auto ticket = signal.listen();
        int now = produced.load();
        if (now > consumed[w].load()) {
          consumed[w] = now;
          if (now == kRounds) co_return;
          // Goes round again with a new ticket, since the producer may have moved on meanwhile.
          continue;
        }
        co_await ticket.wait();
      }
    }));
  }
  bool stalled = false;
  for (int round = 1; round <= kRounds && !stalled; ++round) {
    // Stored before the signal is raised, so a task that wakes up finds the new round.
    produced = round;
    signal.notify_all();
    stalled = !eventually([&] {
      for (auto& c : consumed) {
        // One task that lags behind is enough to hold the producer back.
        if (c.load() < round) return false;
      }
      return true;
    }, 5s);
  }
  EXPECT_FALSE(stalled);
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.wait(5s));
}

TEST_F(SyncTest, WakeTicketTakenBeforeRaiseCompletesAtOnce) {
  WakeSignal signal;
  auto ticket = signal.listen();
  EXPECT_FALSE(ticket.raised());
  signal.notify_all();
  EXPECT_TRUE(ticket.raised());
  EXPECT_TRUE(rt.block_on(ticket.wait(), 1s));
  EXPECT_TRUE(ticket.wait_blocking(0s));
  // A ticket counts only raises that come after its `listen`, so a new one starts unraised.
  EXPECT_FALSE(signal.listen().raised());
}

TEST_F(SyncTest, WakeSignalWakesPlainThreadsAndTasksTogether) {
  WakeSignal signal;
  auto ticket = signal.listen();
  // A wait that runs out of time returns false and leaves the ticket usable: the task and the
  // thread below wait on the same one.
  EXPECT_FALSE(ticket.wait_blocking(10ms));
  auto task = rt.spawn([ticket]() -> asio::awaitable<void> { co_await ticket.wait(); });
  std::atomic<bool> thread_woken{false};
  std::thread waiter([&] { thread_woken = ticket.wait_blocking(10s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.finished());
  signal.notify_all();
  waiter.join();
  EXPECT_TRUE(thread_woken.load());
  EXPECT_TRUE(task.wait(5s));
}

TEST_F(SyncTest, ChannelBoundsAndTrySend) {
  auto [tx, rx] = make_channel<int>(2);
  // Fills both slots, so the third value is refused and not queued.
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error().code(), "runtime.full");
  EXPECT_EQ(rx.size(), 2u);

  // An async send waits for room.
  auto sender = rt.spawn([tx = tx]() -> asio::awaitable<std::string> {
    auto sent = co_await tx.send(3);
    co_return sent ? "sent" : std::string(sent.error().code());
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sender.finished());
  // Frees one slot, which lets the parked send finish. Its value goes to the back, so 2 is
  // received before 3.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(sender.wait(5s), "sent");
  EXPECT_EQ(rx.receive_blocking(1s), 2);
  EXPECT_EQ(rx.receive_blocking(1s), 3);
  EXPECT_EQ(rx.try_receive().error().code(), "runtime.empty");

  // Refused, a value offered without giving it up stays with the caller.
  auto [keep_tx, keep_rx] = make_channel<std::string>(1);
  // The value is passed as an lvalue. An accepted send may leave it changed, so it is assigned
  // again before the refused attempts, which must leave it untouched.
  std::string value = "first";
  EXPECT_TRUE(keep_tx.try_send_or_keep(value));
  value = "second";
  EXPECT_EQ(keep_tx.try_send_or_keep(value).error().code(), "runtime.full");
  EXPECT_EQ(value, "second");
  EXPECT_EQ(keep_rx.try_receive(), "first");
  keep_rx.close();
  EXPECT_EQ(keep_tx.try_send_or_keep(value).error().code(), "runtime.closed");
  EXPECT_EQ(value, "second");
}

TEST_F(SyncTest, ChannelClosingRules) {
  struct Case {
    const char* name;
    std::function<void(Sender<int>&, Receiver<int>&)> close;
    std::string send_result;     // what a later try_send answers
    std::string receive_result;  // what receiving after the buffered value answers
  };
  std::vector<Case> cases = {
      {"every sender dropped", [](Sender<int>& tx, Receiver<int>&) { tx = Sender<int>(); }, "runtime.closed",
       "runtime.closed"},
      {"sender closes", [](Sender<int>& tx, Receiver<int>&) { tx.close(); }, "runtime.closed", "runtime.closed"},
      {"receiver closes", [](Sender<int>&, Receiver<int>& rx) { rx.close(); }, "runtime.closed", "runtime.closed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> spare = tx;  // a second sender, dropped below
    ASSERT_TRUE(tx.try_send(7));
    // Dropping one sender of two must not close the channel.
    spare = Sender<int>();
    EXPECT_FALSE(tx.is_closed());
    c.close(tx, rx);
    auto sent = tx.try_send(8);
    EXPECT_EQ(sent ? "ok" : std::string(sent.error().code()), c.send_result);
    auto first = rx.try_receive();
    // Closing by the receiver discards the buffered 7, so the first receive already reports the
    // closed channel. In the other two cases 7 comes first and the error after it.
    if (std::string(c.name) != "receiver closes") {
      EXPECT_EQ(first, 7);  // buffered values are still delivered
      first = rx.try_receive();
    }
    EXPECT_EQ(std::string(first.error().code()), c.receive_result);
    // The outer result says whether `block_on` finished in time, the inner one is the answer of
    // the receive.
    auto awaited = rt.block_on(rx.receive(), 1s);
    ASSERT_TRUE(awaited);
    EXPECT_EQ(awaited->error().code(), "runtime.closed");
  }
}

TEST_F(SyncTest, BlockingReceiveTimeLimitAndDroppedSender) {
  auto [tx, rx] = make_channel<std::string>(1);
  auto started = std::chrono::steady_clock::now();
  // The sender is still alive here, so the time limit and not a closed channel has to end the
  // wait.
  EXPECT_EQ(rx.receive_blocking(30ms).error().code(), "runtime.timed_out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx = Sender<std::string>();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_blocking(10s).error().code(), "runtime.closed");
  // Well below the limit of 10 s, so it was the dropped sender that woke the receiver.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  dropper.join();
}

TEST_F(SyncTest, BlockingSendFromPlainThreadsFeedsTask) {
  auto [tx, rx] = make_channel<int>(1);
  auto consumer = rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<int> {
    int sum = 0;
    for (;;) {
      auto value = co_await rx.receive();
      // An error means that the channel is closed and drained, which is the loop's only way out.
      if (!value) co_return sum;
      sum += *value;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    // Each producer has its own copy of the sender. With a single slot they keep blocking one
    // another until the consumer takes a value.
    producers.emplace_back([tx = tx] {
      for (int i = 1; i <= 100; ++i) ASSERT_TRUE(tx.send_blocking(i, 5s));
    });
  }
  // The test's own sender has to go too, otherwise the channel would stay open after the producers
  // end and the consumer would wait forever.
  tx = Sender<int>();
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(consumer.wait(5s), 3 * 5050);
}

TEST_F(SyncTest, OneshotDeliversOnceOrReportsClosed) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("ready"));
    // The first send uses the sender up, so a second one is refused even though the value has not
    // been received yet.
    EXPECT_EQ(tx.send("again").error().code(), "runtime.closed");
    EXPECT_EQ(rx.receive_blocking(1s), "ready");
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    // The sender is owned by the thread's function and is destroyed with it, which must wake the
    // receiver with an error.
    std::thread([tx = std::move(tx)] {}).join();  // dropped without sending
    EXPECT_EQ(rx.receive_blocking(5s).error().code(), "runtime.closed");
  }
  {
    // The opposite direction: moving the receiver into a block that ends at once destroys it, and
    // the sender notices.
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error().code(), "runtime.closed");
  }
}

class ManualTimeTest : public RuntimeFixture {
 protected:
  // The timers are built on the clock before the runtime starts, so the tasks and the test see the
  // same time.
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    timers = TimerSource::polling(clock);
    start({.timers = timers});
  }
  std::shared_ptr<ManualClock> clock;
  Timers timers;
};

// The runtime's timers fire exactly when the test moves the clock.
class ExactTimeTest : public RuntimeFixture {
 protected:
  // `timers` has its initial value before `SetUp` runs, so the runtime starts with it.
  void SetUp() override { start({.timers = timers}); }
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
};

TEST_F(ExactTimeTest, TimeoutFollowsTheInjectedClock) {
  for (auto limit : {120s, 300s, 900s}) {
    SCOPED_TRACE(limit.count());
    auto [tx, rx] = make_channel<int>(1);
    // `rx` is captured by reference. That holds because the task is waited for before the loop
    // turn ends.
    auto waiter = rt.spawn([&rx, limit](TaskScope scope) -> asio::awaitable<std::string> {
      auto result = co_await timeout(scope.runtime().timers(), limit, rx.receive());
      co_return result ? "value" : std::string(result.error().code());
    });
    // The clock moves only once the limit is counting.
    ASSERT_TRUE(eventually([&] { return timers->waiting() == 1; }));
    // For the limit of 120 s this moves to 119 s, and the next step reaches the limit exactly.
    timers->advance(limit - 1s);
    EXPECT_EQ(timers->waiting(), 1u);  // not woken a second early
    EXPECT_FALSE(waiter.finished());
    timers->advance(1s);
    EXPECT_EQ(waiter.wait(5s), "runtime.timed_out");
    // The channel is empty and open after the time-out, and the value goes to the next receive and
    // not to the cancelled one.
    EXPECT_TRUE(tx.try_send(1));  // the cancelled receive took nothing
    EXPECT_EQ(rx.try_receive(), 1);
  }
}

TEST_F(ManualTimeTest, ValueBeforeDeadlineWins) {
  auto [tx, rx] = make_channel<int>(1);
  auto waiter = rt.spawn([&rx](TaskScope scope) -> asio::awaitable<int> {
    auto result = co_await timeout(scope.runtime().timers(), 120s, rx.receive());
    // The first star opens the time limit's result, the second the receive's own result.
    co_return result ? **result : -1;
  });
  // 60 s is below the limit of 120 s, so it does not matter whether the limit had begun to count
  // before the clock moved.
  clock->advance(60s);
  ASSERT_TRUE(tx.try_send(42));
  EXPECT_EQ(waiter.wait(5s), 42);
}

TEST_F(ManualTimeTest, CompletedResultPreferredToElapsedTimer) {
  // The deadline has passed before the work even starts: both branches
  // complete, and the result is kept.
  for (int i = 0; i < 50; ++i) {
    // Repeated because the order in which the two branches complete may differ from run to run.
    auto result = run([](Timers timers) -> asio::awaitable<Result<int, RuntimeError>> {
      co_return co_await timeout(timers, 0s, []() -> asio::awaitable<int> { co_return 9; }());
    }(timers));
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(*result, 9);
  }
}

TEST_F(ManualTimeTest, SelectKeepsEveryCompletedValue) {
  for (int i = 0; i < 50; ++i) {
    auto permits = Semaphore::create(1);
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(5));
    auto outcome = run([&]() -> asio::awaitable<std::pair<int, int>> {
      // The receive and the acquire can both complete at once, while the timer cannot because the
      // clock never moves. `index` names one branch, but `values` has a place for each, so a
      // second completed value is not lost.
      auto s = co_await select(rx.receive(), permits->acquire(), elapsed_after(timers, 1s));
      EXPECT_NE(s.index, 2u);
      EXPECT_FALSE(s.template has<2>());
      // The value sits in an optional that holds a result, hence the two stars.
      int received = s.template has<0>() ? **std::get<0>(s.values) : 0;
      int permits_held = s.template has<1>() && *std::get<1>(s.values) ? 1 : 0;
      co_return std::pair{received, permits_held};
    }());
    // Whatever the select did not take is still where it was.
    int left_in_channel = rx.try_receive().value_or(0);
    // The value is in exactly one place: 5 + 0 if the select took it, 0 + 5 if it stayed in the
    // channel.
    EXPECT_EQ(outcome.first + left_in_channel, 5);
    EXPECT_EQ(permits->available(), 1u);  // taken and dropped, or never taken
  }
}

TEST_F(ManualTimeTest, SelectOnlyTimerElapses) {
  auto [tx, rx] = make_channel<int>(1);
  // The deadline is fixed before the task runs, so the clock may move at once.
  const auto deadline = deadline_after(timers, 300s);
  // The branch waits for a fixed moment. A delay counted from inside the task could begin after
  // the clock had moved, and would then end 300 s too late.
  auto waiter = rt.spawn([&]() -> asio::awaitable<std::size_t> {
    auto s = co_await select(rx.receive(), elapsed_at(timers, deadline));
    co_return s.index;
  });
  clock->advance(300s);
  EXPECT_EQ(waiter.wait(5s), 1u);
}

TEST_F(ManualTimeTest, AbortReachesSelectBranches) {
  auto permits = Semaphore::create(0);
  auto waiter = rt.spawn([&]() -> asio::awaitable<void> {
    co_await select(permits->acquire(), elapsed_after(timers, 900s));
  });
  // The abort comes once the select waits on the clock.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  waiter.abort();
  EXPECT_EQ(waiter.wait(5s).error().code(), "runtime.cancelled");
  EXPECT_TRUE(failures().empty());
}

TEST_F(SyncTest, SystemTimersShortDelay) {
  auto result = run([](RuntimeHandle rt) -> asio::awaitable<std::string> {
    auto [tx, rx] = make_channel<int>(1);
    // Taken before the limit starts, so the measured time cannot come out shorter than the delay
    // itself.
    auto started = std::chrono::steady_clock::now();
    auto r = co_await timeout(rt.timers(), 20ms, rx.receive());
    bool waited = std::chrono::steady_clock::now() - started >= 20ms;
    co_return std::string(r ? "value" : r.error().code()) + (waited ? " waited" : " early");
  }(rt));
  EXPECT_EQ(result, "runtime.timed_out waited");
}

}  // namespace
}  // namespace tarnuvo::async::testing
