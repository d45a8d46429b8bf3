// Candidate dialing on loopback, its limits on timers that move only when
// the test advances them: refused, unanswered (a listener whose accept
// queue is full drops further connection requests), reset during TLS, the
// stagger between scope classes, the eight-candidate cap and the sockets
// of the losers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>

#include "listener_support.hpp"
#include "tarnuvo/connections/dial.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using tarnuvo::testing::run_command;
using tarnuvo::testing::TempDir;

identity::SocketAddress v4_loopback(std::uint16_t port) { return identity::SocketAddress::v4({127, 0, 0, 1}, port); }
identity::SocketAddress v6_loopback(std::uint16_t port) {
  std::array<std::uint8_t, 16> ip{};
  // The braces zero the array, so setting byte 15 alone yields ::1.
  ip[15] = 1;
  return identity::SocketAddress::v6(ip, port);
}

// Gives the local port of a bound socket in host byte order. Sockets here bind to port 0 and let
// the kernel choose, so the number exists only after bind; sockaddr_storage has room for either
// address family.
std::uint16_t port_of(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// A listener that never accepts, its queue filled by one connection, so
// that every further connection request goes unanswered.
class Unanswered {
 public:
  // Fills the queue before the object can be used. On Linux a backlog of 0 still admits one
  // connection, since a queue counts as full only when its length exceeds the backlog: 0 > 0 is
  // false, 1 > 0 is true. Any failing step throws, so a constructed object does have a full queue.
  explicit Unanswered(bool v6) {
    const int family = v6 ? AF_INET6 : AF_INET;
    listener_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    }
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 0) != 0) {
      throw std::runtime_error("unanswered listener");
    }
    // The address still holds port 0 from the bind; the chosen port has to be written back into
    // it, or the filler below would have no real destination.
    port_ = port_of(listener_.get());
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port_);
    } else {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port_);
    }
    filler_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // This connect blocks, yet returns without an accept, because the kernel completes the TCP
    // handshake by itself. From here on the queue's one place is taken.
    if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("filler");
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  // Kept as a member so that the filling connection stays open as long as the listener does.
  UniqueFd filler_;
  std::uint16_t port_ = 0;
};

// A port that refuses: bound, never listening.
class Refusing {
 public:
  // Binding reserves the port for the object's lifetime, so no other socket can start listening
  // there. With no listener behind it, the kernel answers a connection request with a reset, which
  // the client sees as ECONNREFUSED.
  Refusing() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("refusing port");
    }
  }
  std::uint16_t port() const { return port_of(fd_.get()); }

 private:
  UniqueFd fd_;
};

// Client sockets still connecting to `port`, as `ss` lists them.
std::size_t connecting_to(std::uint16_t port) {
  // With -H there is no header line, so each newline stands for one socket. Only syn-sent is
  // listed: a connect whose request was dropped stays in that state, while the filler of an
  // Unanswered is established and does not count.
  auto listed = run_command("ss -Htn state syn-sent '( dport = :" + std::to_string(port) + " )'");
  std::size_t lines = 0;
  for (char c : listed.output) lines += c == '\n';
  return lines;
}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    async::RuntimeOptions options;
    // The runtime, the connector and the servers from serve() all get this same timers object, so
    // one advance() moves every limit in a test together.
    options.timers = timers;
    options.thread_name = "dial-test";
    auto started = async::Runtime::start(std::move(options));
    ASSERT_TRUE(started);
    runtime = std::move(*started);
    rt = runtime->handle();
    engine.emplace(TestEngine::open(dir / "engine"));
    // The 10 s here is the connect limit that the tests reach by advancing 10000 ms; the 120 s is
    // the I/O limit.
    connector = *transport::new_tls_connector(engine->client_config, std::string(transport::kTlsServerName),
                                              Duration{10, 0}, Duration{120, 0}, timers);
  }
  // Runs before the fixture's members are destroyed, so the timers, the engine and the server
  // records still exist while the runtime stops its tasks.
  void TearDown() override { runtime->shutdown(); }

  using DialResult = Result<transport::TlsConnection, DialFailure>;
  using DialTask = async::Task<std::optional<DialResult>>;

  // Starts a dial on the runtime (the task's value is optional: a task's
  // value needs a default).
  DialTask dial(std::vector<identity::SocketAddress> candidates) {
    // The task gets its own copies of the connector and the candidates and does not reach into the
    // fixture from the runtime's thread.
    auto c = connector;
    return rt.spawn(
        [candidates, c](async::TaskScope scope) -> asio::awaitable<std::optional<DialResult>> {
          auto run = dial_candidates(scope, candidates, c);
          auto result = co_await std::move(run);
          co_return std::optional<DialResult>(std::move(result));
        },
        "dial");
  }
  // The dial's result; none when the task did not end within 10 s.
  static std::optional<DialResult> finish(DialTask task) {
    auto ended = task.wait(10s);
    // Two empty cases fold into one here: the wait failed, or the task ended without a value.
    // Callers therefore check two layers, first that the dial ended (`result`), then whether it
    // connected (`*result`).
    if (!ended || !*ended) return std::nullopt;
    return std::move(**ended);
  }
  async::Task<std::optional<DialAttempt>> attempt(std::size_t tag, identity::SocketAddress address) {
    auto c = connector;
    // Calls the single-candidate coroutine directly, without dial_candidates around it, so neither
    // the stagger nor the candidate cap plays a part.
    return rt.spawn(
        [tag, address, c]() -> asio::awaitable<std::optional<DialAttempt>> {
          auto run = dial_candidate_task(tag, address, c);
          auto ended = co_await std::move(run);
          co_return std::optional<DialAttempt>(std::move(ended));
        },
        "attempt");
  }

  // A TLS server on loopback (IPv4 or IPv6) that counts the handshakes
  // it completed and keeps the connections.
  struct Server {
    // Atomic because the runtime's tasks raise the counters while the test thread reads them.
    std::atomic<int> tcp{0};
    std::atomic<int> handshakes{0};
    std::uint16_t port = 0;
    async::Task<void> task;
  };
  std::shared_ptr<Server> serve(bool v6) {
    auto server = std::make_shared<Server>();
    auto config = engine->server_config;
    auto limits = timers;
    auto bind = [v6, config, limits]() -> asio::awaitable<std::optional<transport::TransportResult<transport::TransportListener>>> {
      // The listener is bound inside a coroutine so that it gets the runtime's own executor;
      // block_on below then hands the result back to the test thread.
      const auto executor = co_await asio::this_coro::executor;
      const asio::ip::address address = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v4::loopback());
      co_return transport::bind_tls_listener(executor, transport::SocketAddress(address, 0), config, Duration{10, 0},
                                             Duration{120, 0}, limits);
    };
    auto bound = rt.block_on(bind(), 10s);
    // Three layers can be empty or failed: the wait, the optional that gives the task value its
    // default, and the bind itself.
    if (!bound || !*bound || !**bound) throw std::runtime_error("server");
    server->port = transport::listener_local_addr(***bound)->port();
    auto listener = std::make_shared<transport::TransportListener>(std::move(***bound));
    server->task = rt.spawn(
        [server_ptr = server.get(), listener](async::TaskScope scope) -> asio::awaitable<void> {
          // The loop has no exit of its own and ends when its task is stopped. A failed accept is
          // skipped, so one broken connection does not take the server down.
          for (;;) {
            auto accept = transport::accept_tcp_connection(*listener);
            auto accepted = co_await std::move(accept);
            if (!accepted) continue;
            // Counted before TLS begins, so a count of 0 shows that no client even connected, not
            // merely that no handshake finished.
            ++server_ptr->tcp;
            auto handshake = transport::accept_tls_server(std::move(accepted->first), accepted->second,
                                                          listener->acceptor);
            (void)scope.spawn(hold_server_side(&server_ptr->handshakes, std::move(handshake)), "server_handshake");
          }
        },
        "tls_server");
    // The accept task holds only a raw pointer to the Server, since a shared one would make the
    // Server own a task that owns the Server. This list keeps the record alive in its place, even
    // if the test drops its own pointer.
    servers_.push_back(server);
    return server;
  }

  void advance(std::chrono::milliseconds step) { timers->advance(step); }

  TempDir dir;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> runtime;
  async::RuntimeHandle rt;
  std::optional<TestEngine> engine;
  transport::TransportConnector connector;
  std::vector<std::shared_ptr<Server>> servers_;
};

TEST_F(DialTest, FailureSummaries) {
  Refusing refused;
  Unanswered quiet_v4(false);
  Unanswered quiet_v6(true);
  Unanswered quiet_other(false);

  {
    SCOPED_TRACE("refused IPv4, unanswered IPv6");
    auto task = dial({v4_loopback(refused.port()), v6_loopback(quiet_v6.port())});
    // The refusal ends the stagger at once: both connects wait on the limit.
    ASSERT_TRUE(eventually([&] { return timers->waiting() == 1 && connecting_to(quiet_v6.port()) == 1; }));
    // The one waiter left is the IPv6 connect limit. 9999 ms leave it 1 ms short, and the next
    // step reaches exactly 10000, the timeout_ms in the message below.
    advance(9999ms);
    EXPECT_FALSE(task.finished());
    advance(1ms);
    auto result = finish(std::move(task));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    const DialFailure& f = result->error();
    EXPECT_EQ(f.code, "connection.peer_unreachable");
    EXPECT_EQ(f.stage.text(), "connection");
    EXPECT_TRUE(f.refused);
    EXPECT_FALSE(f.all_timed_out);
    EXPECT_EQ(f.attempt_codes, "c1=ConnectionRefused,c2=timeout");
    EXPECT_EQ(f.message,
              "All 2 connection candidate(s) failed.\n"
              "Candidate 1 (IPv4): transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(111)\n"
              "Candidate 2 (IPv6): transport.timeout; operation=tcp_connect; timeout_ms=10000");
    // The stage error carries only the stage and the code; the lines for each candidate stay in
    // the DialFailure.
    EXPECT_EQ(f.to_stage_error().message(),
              "Operation failed during connection. Stable engine code: connection.peer_unreachable.");
  }
  {
    SCOPED_TRACE("every candidate unanswered");
    auto task = dial({v4_loopback(quiet_v4.port()), v4_loopback(quiet_other.port())});
    // Both candidates are IPv4 and of one class, so there is no stagger wait: the two waiters are
    // the two connect limits, and a single advance ends both.
    ASSERT_TRUE(eventually([&] { return timers->waiting() == 2; }));
    advance(10s);
    auto result = finish(std::move(task));
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().all_timed_out);
    // The flag is set although nothing answered with a refusal. It also covers timeouts before TCP
    // connected, and all_timed_out tells the two situations apart.
    EXPECT_TRUE(result->error().refused);
    EXPECT_EQ(result->error().attempt_codes, "c1=timeout,c2=timeout");
  }
  {
    SCOPED_TRACE("no candidates");
    auto result = finish(dial({}));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message, "No connection candidates were available for this peer.");
    EXPECT_EQ(result->error().attempt_codes, "none");
    EXPECT_FALSE(result->error().refused);
    // An empty list does not count as "all timed out", although no candidate contradicts it.
    EXPECT_FALSE(result->error().all_timed_out);
  }
  {
    SCOPED_TRACE("nine refused candidates: eight dialed");
    // All nine stay bound until the block ends, which gives nine different ports. Each would
    // refuse, so a ninth attempt would show up as c9.
    std::vector<Refusing> ports(9);
    std::vector<identity::SocketAddress> candidates;
    for (const auto& p : ports) candidates.push_back(v4_loopback(p.port()));
    auto result = finish(dial(candidates));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().attempt_codes,
              "c1=ConnectionRefused,c2=ConnectionRefused,c3=ConnectionRefused,c4=ConnectionRefused,"
              "c5=ConnectionRefused,c6=ConnectionRefused,c7=ConnectionRefused,c8=ConnectionRefused");
    EXPECT_TRUE(result->error().message.starts_with("All 8 connection candidate(s) failed.\n"));
    EXPECT_EQ(result->error().message.find("Candidate 9"), std::string::npos);
  }
}

// A peer that resets the connection during the TLS handshake is a TLS
// failure, never a refusal, even beside a refused candidate.
TEST_F(DialTest, ResetDuringTlsIsATlsFailure) {
  UniqueFd resetter(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(resetter.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(resetter.get(), 4), 0);
  // Waiting for the client's first TLS bytes places the reset after the TCP connect, inside the
  // handshake. A linger time of 0 makes the close at the end of the thread send a reset instead of
  // an orderly end.
  std::thread reset_one([&] {
    UniqueFd accepted(::accept(resetter.get(), nullptr, nullptr));
    char hello[64];
    (void)::recv(accepted.get(), hello, sizeof hello, 0);
    linger abort_close{1, 0};
    ::setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  });
  Refusing refused;
  auto result = finish(dial({v4_loopback(port_of(resetter.get())), v4_loopback(refused.port())}));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  reset_one.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code, "transport.tls_handshake");
  EXPECT_EQ(result->error().stage.text(), "tls_handshake");
  // One candidate that got as far as TLS decides the summary, although c2 was refused.
  EXPECT_FALSE(result->error().refused);
  EXPECT_EQ(result->error().attempt_codes, "c1=tls,c2=ConnectionRefused");
}

// Classes A, A, B: B starts 250 ms after the As, or as soon as one A fails;
// when an A wins first, B never starts. Losers' sockets are closed.
TEST_F(DialTest, StaggerBetweenScopeClasses) {
  {
    SCOPED_TRACE("B after the stagger");
    Unanswered a1(false), a2(false);
    auto b = serve(true);
    auto task = dial({v4_loopback(a1.port()), v4_loopback(a2.port()), v6_loopback(b->port)});
    // Two connect limits and the stagger wait.
    ASSERT_TRUE(eventually([&] { return timers->waiting() == 3; }));
    // 249 ms is one short of the stagger. The real pause after it gives an attempt that started
    // too early time to reach the server's counter.
    advance(249ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->tcp.load(), 0);
    advance(1ms);
    // Only 250 ms have passed on the timers, so the two As have 9750 ms left of their limits.
    // Their sockets can only go because the winner ended them.
    auto result = finish(std::move(task));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->peer_address().port(), b->port);
    EXPECT_TRUE((*result)->peer_address().address().is_v6());
    // The two unanswered attempts were aborted with their sockets.
    EXPECT_TRUE(eventually([&] { return connecting_to(a1.port()) + connecting_to(a2.port()) == 0; }));
  }
  {
    SCOPED_TRACE("B as soon as an A fails");
    // The timers are never advanced in this case, so only the failure of a1 can let B start.
    Refusing a1;
    Unanswered a2(false);
    auto b = serve(true);
    auto result = finish(dial({v4_loopback(a1.port()), v4_loopback(a2.port()), v6_loopback(b->port)}));
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message : "");
    EXPECT_EQ((*result)->peer_address().port(), b->port);
  }
  {
    SCOPED_TRACE("an A wins: B never starts");
    auto a1 = serve(false);
    Unanswered a2(false);
    auto b = serve(true);
    auto result = finish(dial({v4_loopback(a1->port), v4_loopback(a2.port()), v6_loopback(b->port)}));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->peer_address().port(), a1->port);
    // One second is well beyond the 250 ms stagger, so a stagger wait that had outlived the win
    // would fire now and show at b.
    advance(1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->tcp.load(), 0);
    EXPECT_TRUE(eventually([&] { return connecting_to(a2.port()) == 0; }));
  }
  {
    SCOPED_TRACE("one class: all at once");
    // Again no advance: if the third candidate had to wait for a timer, the dial would not end.
    Unanswered a1(false), a2(false);
    auto a3 = serve(false);
    auto result = finish(dial({v4_loopback(a1.port()), v4_loopback(a2.port()), v4_loopback(a3->port)}));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->peer_address().port(), a3->port);
  }
}

// Dropping the dial aborts every attempt and closes its socket.
TEST_F(DialTest, DroppedDialLeavesNoSocket) {
  Unanswered a1(false), a2(false);
  auto task = dial({v4_loopback(a1.port()), v4_loopback(a2.port())});
  // Both connects must be seen on the wire before the abort; otherwise the zero at the end would
  // also hold for a dial that never opened a socket.
  ASSERT_TRUE(eventually([&] { return connecting_to(a1.port()) + connecting_to(a2.port()) == 2; }));
  task.abort();
  auto result = task.wait(10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, async::RuntimeErrorKind::cancelled);
  EXPECT_TRUE(eventually([&] { return connecting_to(a1.port()) + connecting_to(a2.port()) == 0; }));
}

// One attempt on its own: refused at once, unanswered until its limit with
// the limit as detail, broken off during TLS at the client handshake.
TEST_F(DialTest, SingleAttempt) {
  Refusing refused;
  auto ended = attempt(7, v4_loopback(refused.port())).wait(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->tag, 7u);
  ASSERT_FALSE((*ended)->outcome);
  EXPECT_EQ((*ended)->outcome.error().kind, transport::TransportErrorKind::io);
  EXPECT_EQ((*ended)->outcome.error().stage(), "tcp_connect");
  // The refused attempt's limit leaves the timers once its wait unwinds; only
  // then does one waiter mean the next attempt's limit.
  ASSERT_TRUE(eventually([&] { return timers->waiting() == 0; }));

  Unanswered quiet(false);
  auto waiting = attempt(3, v4_loopback(quiet.port()));
  // The limit has to be armed before the timers move. An advance made earlier would not count
  // towards it, and the attempt would never time out.
  ASSERT_TRUE(eventually([&] { return timers->waiting() == 1; }));
  advance(10s);
  auto timed = waiting.wait(10s);
  ASSERT_TRUE(timed && *timed && !(*timed)->outcome);
  EXPECT_EQ((*timed)->outcome.error(), transport::TransportError::timed_out("tcp_connect", Duration{10, 0}));
}

}  // namespace
}  // namespace tarnuvo::connections
