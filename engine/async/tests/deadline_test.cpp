// The step limit on injectable timers: operations under it on real loopback
// sockets, with time moved by hand.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <thread>

#include "tarnuvo/async/async.hpp"

namespace tarnuvo::async {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair on `io`.
struct Pair {
  explicit Pair(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), client(io), server(io) {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket client, server;
};

// Runs every ready handler until none is left.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

using Read = std::optional<std::tuple<std::error_code, std::size_t>>;

// Two reads under one limit: the first gets data, the second runs out of
// time; then a fresh limit after rearm reads what came later.
asio::awaitable<std::vector<std::string>> read_under_limit(asio::ip::tcp::socket& socket, Timers timers) {
  std::vector<std::string> seen;
  std::array<char, 8> buffer{};
  Deadline deadline(co_await asio::this_coro::executor, timers, 120s);
  auto read = [&](Deadline::Token token) { return socket.async_read_some(asio::buffer(buffer), std::move(token)); };
  for (int i = 0; i < 3; ++i) {
    Read r = co_await deadline.run(read);
    if (!r) {
      seen.push_back(deadline.expired() ? "expired" : "?");
      deadline.rearm();
      continue;
    }
    seen.emplace_back(buffer.data(), std::get<1>(*r));
  }
  co_return seen;
}

TEST(Deadline, BoundsEveryOperationUnderItAndStartsAgainOnRearm) {
  asio::io_context io;
  Pair pair(io);
  auto timers = std::make_shared<ManualTimers>();
  std::optional<std::vector<std::string>> seen;
  asio::co_spawn(io, read_under_limit(pair.server, timers),
                 [&](std::exception_ptr e, std::vector<std::string> v) {
                   ASSERT_FALSE(e);
                   seen = std::move(v);
                 });
  asio::write(pair.client, asio::buffer("one", 3));
  settle(io);
  EXPECT_EQ(timers->waiting(), 1u);  // one watch for the whole limit
  timers->advance(120s - 1ns);
  settle(io);
  EXPECT_FALSE(seen);
  timers->advance(1ns);  // 120 s after the limit began, though the first read came at once
  settle(io);
  EXPECT_FALSE(seen);
  timers->advance(119s);  // the rearmed limit still runs
  asio::write(pair.client, asio::buffer("two", 3));
  settle(io);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"one", "expired", "two"}));
  EXPECT_EQ(timers->waiting(), 0u);  // dropping the limit ended its watch
}

// The calling task's cancellation reaches the operation under the limit.
asio::awaitable<std::size_t> read_or_give_up(asio::ip::tcp::socket& socket, Timers timers) {
  std::array<char, 8> buffer{};
  Deadline deadline(co_await asio::this_coro::executor, timers, 120s);
  auto read = [&](Deadline::Token token) { return socket.async_read_some(asio::buffer(buffer), std::move(token)); };
  auto bounded = deadline.run(read);
  auto gave_up = elapsed_after(timers, 1s);
  auto selected = co_await select(std::move(bounded), std::move(gave_up));
  co_return selected.index;
}

TEST(Deadline, CancellingTheTaskCancelsTheOperation) {
  asio::io_context io;
  Pair pair(io);
  auto timers = std::make_shared<ManualTimers>();
  std::optional<std::size_t> index;
  asio::co_spawn(io, read_or_give_up(pair.server, timers), [&](std::exception_ptr e, std::size_t i) {
    ASSERT_FALSE(e);
    index = i;
  });
  settle(io);
  timers->advance(1s);
  settle(io);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 1u);
  EXPECT_EQ(timers->waiting(), 0u);
  // Nothing was taken from the socket by the cancelled read.
  asio::write(pair.client, asio::buffer("x", 1));
  std::array<char, 1> got{};
  EXPECT_EQ(pair.server.read_some(asio::buffer(got)), 1u);
}

TEST(Timeout, LimitOnManualTimersEndsExactlyAtTheMoment) {
  asio::io_context io;
  auto timers = std::make_shared<ManualTimers>();
  std::optional<Result<int, RuntimeError>> result;
  auto work = [](Timers t) -> asio::awaitable<int> {
    co_await sleep_for(t, 301s);
    co_return 7;
  };
  asio::co_spawn(io, timeout(timers, 300s, work(timers)),
                 [&](std::exception_ptr e, Result<int, RuntimeError> r) {
                   ASSERT_FALSE(e);
                   result = std::move(r);
                 });
  settle(io);
  EXPECT_EQ(timers->waiting(), 2u);  // the work's sleep and the limit
  timers->advance(300s - 1ns);
  settle(io);
  EXPECT_FALSE(result);
  timers->advance(1ns);
  settle(io);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().code(), "runtime.timed_out");
  EXPECT_EQ(timers->waiting(), 0u);  // the cancelled work's sleep is gone too
}

// A plain thread waits on an I/O context of its own and drops the context as
// soon as the wait ends, as a blocking wait for an answer does. The wake-up
// that `advance` posts must not keep the wait's timer alive past its context
// (AddressSanitizer reports the timer's service used after free otherwise;
// the window is small, hence the rounds).
TEST(ManualTimers, WaitOnAShortLivedContextEndsCleanly) {
  auto timers = std::make_shared<ManualTimers>();
  for (int round = 0; round < 300; ++round) {
    std::thread waiter([timers] {
      asio::io_context io;
      asio::co_spawn(io, sleep_for(timers, 1s), asio::detached);
      io.run();
    });
    while (timers->waiting() == 0) std::this_thread::yield();
    timers->advance(1s);
    waiter.join();
  }
  EXPECT_EQ(timers->waiting(), 0u);
}

}  // namespace
}  // namespace tarnuvo::async
