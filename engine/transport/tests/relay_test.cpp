// Relay rendezvous and splice against real loopback sockets: a test relay
// that pairs two sides and splices them, and fake relays and peers.
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <functional>
#include <mutex>

#include "tarnuvo/async/runtime.hpp"

#include "tarnuvo/transport/framed_io.hpp"
#include "tarnuvo/transport/relay.hpp"
#include "transport_test_support.hpp"

namespace tarnuvo::transport {
namespace {

using namespace testing;

TunnelToken token_of(std::uint8_t seed) {
  TunnelToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

// A runtime whose timers are moved by hand, with its failures collected. It
// has one worker, so `settle` can tell when the tasks have caught up.
class RelayRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    async::RuntimeOptions options;
    options.worker_threads = 1;
    options.timers = timers;
    options.failure_sink = [this](const async::TaskFailure& failure) {
      std::lock_guard lock(mutex);
      failures.push_back(failure.task + ": " + failure.what);
    };
    auto started = async::Runtime::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    runtime = std::move(*started);
    rt = runtime->handle();
  }
  void TearDown() override {
    if (runtime) runtime->shutdown();
    EXPECT_TRUE(failures.empty()) << failures.front();
  }

  // Returns once the runtime's worker has run every handler that was ready
  // when it was called, and what those handlers queued in turn: a task that
  // goes to the back of the worker's queue a few times comes out behind them.
  // The tasks have then seen the bytes the test exchanged and the wake-ups of
  // the last `advance`, and have read the clock for them: only after that may
  // the test move the clock again, or a splice stamps its activity with a
  // later time than the one at which the bytes moved.
  void settle() {
    auto hops = []() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
    };
    ASSERT_TRUE(rt.block_on(hops(), 5s).has_value());
  }
  void advance_and_settle(std::chrono::nanoseconds step) {
    timers->advance(step);
    settle();
  }

  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> runtime;
  async::RuntimeHandle rt;
  std::mutex mutex;
  std::vector<std::string> failures;
};

// A relay listener made on the calling task's executor.
asio::awaitable<std::optional<TransportListener>> relay_listener(TlsConfigPtr server) {
  auto made = bind_tls_listener(co_await asio::this_coro::executor, loopback(0), server, Duration{5, 0},
                                Duration{5, 0});
  if (!made) co_return std::nullopt;
  co_return std::move(*made);
}

// Takes two rendezvous connections for the same token, answers both 1 and
// splices them.
TransportTask<SpliceTotals> serve_one_tunnel(async::TaskScope scope, TransportListener& listener,
                                             TunnelToken expected, Duration idle, Duration grace) {
  std::vector<TcpStream> sides;
  while (sides.size() < 2) {
    auto accepted = co_await accept_tcp_connection(listener);
    if (!accepted) co_return fail(accepted.error());
    auto inbound = co_await classify_inbound(accepted->first, listener.acceptor.handshake_timeout);
    if (!inbound) co_return fail(inbound.error());
    if (inbound->kind != InboundKind::rendezvous || inbound->token != expected) {
      co_await write_relay_ack(accepted->first, Duration{5, 0}, kRendezvousRefused);
      continue;
    }
    sides.push_back(std::move(accepted->first));
  }
  for (auto& side : sides) {
    auto acked = co_await write_relay_ack(side, Duration{5, 0}, kRendezvousAccepted);
    if (!acked) co_return fail(acked.error());
  }
  co_return co_await relay_splice(scope, std::move(sides[0]), std::move(sides[1]), idle, grace);
}

protocol::Envelope relay_heartbeat(std::uint64_t stamp) {
  return protocol::make_envelope(protocol::Bytes(16, 3), protocol::Bytes(16, 4),
                                 protocol::RelayHeartbeat{stamp});
}

// The side that asked for the tunnel: TLS client through the relay.
TransportTask<std::uint64_t> initiator(SocketAddress relay, TunnelToken token, TransportConnector connector) {
  auto stream = co_await connect_relay_rendezvous(relay, token, Duration{5, 0}, Duration{5, 0});
  if (!stream) co_return fail(stream.error());
  auto tls = co_await connect_tls_client(std::move(*stream), relay, connector);
  if (!tls) co_return fail(tls.error());
  const auto hello = relay_heartbeat(11);
  if (auto w = co_await write_control(*tls, hello); !w) co_return fail(w.error());
  auto answer = co_await read_control(*tls, Duration{5, 0});
  if (!answer) co_return fail(answer.error());
  if (auto c = co_await close(*tls); !c) co_return fail(c.error());
  co_return std::get<protocol::RelayHeartbeat>(answer->payload).timestamp_ms;
}

// The side that was offered the tunnel: TLS server through the relay.
TransportTask<std::uint64_t> responder(SocketAddress relay, TunnelToken token, TransportAcceptor acceptor) {
  auto stream = co_await connect_relay_rendezvous(relay, token, Duration{5, 0}, Duration{5, 0});
  if (!stream) co_return fail(stream.error());
  auto tls = co_await accept_tls_server(std::move(*stream), relay, acceptor);
  if (!tls) co_return fail(tls.error());
  auto request = co_await read_control(*tls, Duration{5, 0});
  if (!request) co_return fail(request.error());
  const auto stamp = std::get<protocol::RelayHeartbeat>(request->payload).timestamp_ms;
  const auto reply = relay_heartbeat(stamp + 1);
  if (auto w = co_await write_control(*tls, reply); !w) co_return fail(w.error());
  auto end = co_await discard_inbound(*tls, Duration{5, 0}, 1024);
  if (!end) co_return fail(end.error());
  if (auto c = co_await close(*tls); !c) co_return fail(c.error());
  co_return stamp;
}

TEST_F(RelayRuntime, PairsTwoSidesAndCarriesATlsSessionEndToEnd) {
  auto relay_creds = make_credentials(), a = make_credentials(), c = make_credentials();
  auto made = rt.block_on(relay_listener(relay_creds.server), 5s);
  ASSERT_TRUE(made.has_value() && made->has_value());
  auto listener = std::move(**made);
  const auto relay = *listener_local_addr(listener);
  const auto token = token_of(9);
  auto spliced = rt.spawn([&listener, token](async::TaskScope scope) {
    return serve_one_tunnel(scope, listener, token, Duration{5, 0}, Duration{5, 0});
  });
  auto left = rt.spawn(initiator(relay, token, *new_tls_connector(a.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0})));
  auto right = rt.spawn(responder(relay, token, *new_tls_acceptor(c.server, Duration{5, 0}, Duration{5, 0})));
  auto l = left.wait(20s);
  auto r = right.wait(20s);
  auto t = spliced.wait(20s);
  ASSERT_TRUE(l && l->has_value()) << transport_error_detail(l->error());
  ASSERT_TRUE(r && r->has_value()) << transport_error_detail(r->error());
  EXPECT_EQ(**l, 12u);
  EXPECT_EQ(**r, 11u);
  ASSERT_TRUE(t && t->has_value()) << transport_error_detail(t->error());
  EXPECT_GT((*t)->a_to_c, 0u);
  EXPECT_GT((*t)->c_to_a, 0u);
}

// A relay that reads one record and answers `answer` (or closes when empty).
class FakeRelay {
 public:
  explicit FakeRelay(std::optional<std::uint8_t> answer)
      : acceptor_(io_, loopback(0)), thread_([this, answer] {
          asio::ip::tcp::socket peer = acceptor_.accept();
          std::array<std::uint8_t, kRendezvousRecordSize> record{};
          asio::read(peer, asio::buffer(record));
          received = record;
          if (answer) asio::write(peer, asio::buffer(&*answer, 1));
          std::this_thread::sleep_for(50ms);
        }) {}
  ~FakeRelay() { thread_.join(); }
  SocketAddress address() const { return acceptor_.local_endpoint(); }
  RendezvousRecord received{};

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(Relay, AnswersOtherThanOneAreRejectionsAndAMissingAnswerIsAnIoError) {
  for (int answer : {0, 2, 255, -1}) {
    SCOPED_TRACE(answer);
    asio::io_context io;
    std::optional<TransportResult<TcpStream>> r;
    RendezvousRecord received{};
    {
      std::optional<std::uint8_t> byte;
      if (answer >= 0) byte = static_cast<std::uint8_t>(answer);
      FakeRelay relay(byte);
      r = run_task(io, connect_relay_rendezvous(relay.address(), token_of(1), Duration{5, 0}, Duration{5, 0}));
      received = relay.received;  // the thread finished reading before answering
    }
    EXPECT_EQ(received, encode_relay_rendezvous(token_of(1)));
    ASSERT_TRUE(r && !r->has_value());
    if (answer >= 0) {
      EXPECT_EQ(transport_error_detail(r->error()), "transport.relay_rendezvous_rejected");
    } else {
      EXPECT_EQ(transport_error_detail(r->error()),
                "transport.io; operation=relay_read_ack; io_kind=UnexpectedEof; os_code=None");
    }
  }
}

TEST(Relay, RendezvousDialRefusesZeroLimitsAndTimesOutWithoutAnAnswer) {
  asio::io_context io;
  auto timers = std::make_shared<async::ManualTimers>();
  auto zero = run_task(io, connect_relay_rendezvous(loopback(1), token_of(1), Duration{}, Duration{}));
  EXPECT_EQ(zero->error().get<TimeoutName>()->name, "connect_timeout");
  auto zero_ack = run_task(io, connect_relay_rendezvous(loopback(1), token_of(1), Duration{1, 0}, Duration{}));
  EXPECT_EQ(zero_ack->error().get<TimeoutName>()->name, "ack_timeout");
  asio::ip::tcp::acceptor parked(io, loopback(0));  // accepts TCP, never answers
  auto slow = run_to_limit(io, *timers,
                           connect_relay_rendezvous(parked.local_endpoint(), token_of(1), Duration{10, 0},
                                                    Duration{10, 0}, timers),
                           10s);
  ASSERT_TRUE(slow && !slow->has_value());
  EXPECT_EQ(transport_error_detail(slow->error()),
            "transport.timeout; operation=relay_read_ack; timeout_ms=10000");
  auto refused = run_task(io, connect_relay_rendezvous(loopback(free_loopback_port()), token_of(1), Duration{5, 0}, Duration{5, 0}));
  EXPECT_EQ(refused->error().stage(), "relay_tcp_connect");
  EXPECT_EQ(transport_failure_reason(refused->error()), "ConnectionRefused");
}

// The listener's look at the first bytes of each accepted connection.
TEST(Relay, InboundClassificationByFirstBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string detail;  // empty: success
  };
  const TunnelToken token = token_of(40);
  std::string record(reinterpret_cast<const char*>(encode_relay_rendezvous(token).data()), kRendezvousRecordSize);
  const Case cases[] = {
      {"rendezvous", record, false, ""},
      {"tls", std::string(1, '\x16') + "rest", false, ""},
      {"other byte", "X", false, "transport.invalid_prefix"},
      {"wrong magic", "TNR2" + std::string(32, 'a'), false, "transport.invalid_prefix"},
      {"closed at once", "", true,
       "transport.io; operation=tcp_peek_prefix; io_kind=UnexpectedEof; os_code=None"},
      {"silent", "", false, "transport.timeout; operation=tcp_peek_prefix; timeout_ms=10000"},
      {"record cut short", "TNR1" + std::string(10, 'a'), true,
       "transport.io; operation=relay_read_token; io_kind=UnexpectedEof; os_code=None"},
      {"magic cut short", "TN", true,
       "transport.io; operation=relay_read_magic; io_kind=UnexpectedEof; os_code=None"},
      {"record stalls", "TNR1" + std::string(10, 'a'), false,
       "transport.timeout; operation=relay_read_rendezvous; timeout_ms=10000"},
  };
  asio::io_context io;
  auto creds = make_credentials();
  auto timers = std::make_shared<async::ManualTimers>();
  auto listener = *bind_tls_listener(io.get_executor(), loopback(0), creds.server, Duration{10, 0},
                                     Duration{5, 0}, timers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::socket peer(io);
    peer.connect(*listener_local_addr(listener));
    if (!c.bytes.empty()) asio::write(peer, asio::buffer(c.bytes));
    if (c.close_after) peer.shutdown(asio::socket_base::shutdown_send);
    auto accepted = run_task(io, accept_tcp_connection(listener));
    ASSERT_TRUE(accepted && accepted->has_value());
    auto& stream = (*accepted)->first;
    // Time moves only when the look waits for bytes that never come.
    auto r = run_timed(io, *timers, classify_inbound(stream, listener.acceptor.handshake_timeout, timers), 10s, 1);
    ASSERT_TRUE(r.has_value());
    if (!c.detail.empty()) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(transport_error_detail(r->error()), c.detail);
      continue;
    }
    ASSERT_TRUE(r->has_value()) << transport_error_detail(r->error());
    if (c.bytes[0] == 0x16) {
      EXPECT_EQ((*r)->kind, InboundKind::tls);
      std::array<char, 5> first{};  // the first byte was only looked at
      stream.non_blocking(false);
      asio::read(stream, asio::buffer(first));
      EXPECT_EQ(std::string(first.data(), 5), c.bytes);
    } else {
      EXPECT_EQ((*r)->kind, InboundKind::rendezvous);
      EXPECT_EQ((*r)->token, token);
    }
  }
}

// Two loopback TCP pairs: (a_peer, a) and (c_peer, c); the splice joins a
// and c, the peers are driven from the test thread.
struct SplicePair {
  explicit SplicePair(asio::io_context& io) : acceptor(io, loopback(0)), a_peer(io), c_peer(io), a(io), c(io) {
    a_peer.connect(acceptor.local_endpoint());
    a = acceptor.accept();
    c_peer.connect(acceptor.local_endpoint());
    c = acceptor.accept();
  }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket a_peer, c_peer;
  TcpStream a, c;
};

// Runs the splice as a task of the runtime.
async::Task<TransportResult<SpliceTotals>> start_splice(const async::RuntimeHandle& rt, TcpStream a, TcpStream c,
                                                        Duration idle, Duration grace) {
  return rt.spawn(
      [a = std::move(a), c = std::move(c), idle, grace](async::TaskScope scope) mutable {
        return relay_splice(scope, std::move(a), std::move(c), idle, grace);
      },
      "relay_splice");
}

// Reads until the connection ends; the bytes read.
std::size_t read_to_end(asio::ip::tcp::socket& socket) {
  std::array<char, 64> buf{};
  std::error_code ec;
  std::size_t got = 0;
  while (!ec) got += socket.read_some(asio::buffer(buf), ec);
  return got;
}

// Polls `condition` for at most 5 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  return condition();
}

TEST_F(RelayRuntime, SpliceRefusesZeroLimits) {
  asio::io_context io;
  SplicePair p(io);
  auto r = start_splice(rt, std::move(p.a), std::move(p.c), Duration{}, Duration{1, 0}).wait(5s);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().get<TimeoutName>()->name, "idle_timeout");
  SplicePair q(io);
  r = start_splice(rt, std::move(q.a), std::move(q.c), Duration{1, 0}, Duration{}).wait(5s);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().get<TimeoutName>()->name, "half_close_grace");
  auto ack = run_task(io, write_relay_ack(q.a_peer, Duration{}, 1));
  EXPECT_EQ(ack->error().get<TimeoutName>()->name, "io_timeout");
}

TEST_F(RelayRuntime, OneWayTrafficKeepsTheTunnelAliveUntilItTooIsIdle) {
  asio::io_context io;
  SplicePair p(io);
  auto splice = start_splice(rt, std::move(p.a), std::move(p.c), Duration{960, 0}, Duration{10, 0});
  std::uint64_t delivered = 0;
  for (int i = 0; i < 8; ++i) {  // 4000 s of traffic from A only, far past the idle limit
    asio::write(p.a_peer, asio::buffer("ping", 4));
    std::array<char, 4> got{};
    std::error_code ec;
    delivered += asio::read(p.c_peer, asio::buffer(got), ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    settle();  // the splice has stamped the write with this moment
    advance_and_settle(500s);
  }
  // C to A has re-armed on A to C's traffic throughout; A to C, quiet since
  // its last write 500 s ago, runs out exactly at the idle limit.
  advance_and_settle(459s);
  EXPECT_FALSE(splice.finished());
  advance_and_settle(1s);
  auto r = splice.wait(10s);
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.io; operation=relay_splice; io_kind=TimedOut; os_code=None");
  EXPECT_EQ(delivered, 32u);
  // Both connections were closed.
  EXPECT_EQ(read_to_end(p.a_peer), 0u);
  EXPECT_EQ(read_to_end(p.c_peer), 0u);
}

TEST_F(RelayRuntime, HalfCloseGivesTheOtherDirectionItsGrace) {
  for (bool other_ends : {true, false}) {
    SCOPED_TRACE(other_ends);
    asio::io_context io;
    SplicePair p(io);
    auto splice = start_splice(rt, std::move(p.a), std::move(p.c), Duration{960, 0}, Duration{10, 0});
    asio::write(p.a_peer, asio::buffer("abc", 3));
    p.a_peer.shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(read_to_end(p.c_peer), 3u);  // ends at the half-close
    if (other_ends) {
      asio::write(p.c_peer, asio::buffer("de", 2));
      p.c_peer.shutdown(asio::socket_base::shutdown_send);
    } else {
      // A's direction has ended: the splice gives C's its grace, and no more.
      const auto grace_end = timers->clock().steady_now() + 10s;
      ASSERT_TRUE(eventually([&] { return timers->waiting_until(grace_end) == 1; }));
      timers->advance(10s);
    }
    auto r = splice.wait(10s);
    ASSERT_TRUE(r.has_value());
    if (other_ends) {
      ASSERT_TRUE(r->has_value()) << transport_error_detail(r->error());
      EXPECT_EQ((*r)->a_to_c, 3u);
      EXPECT_EQ((*r)->c_to_a, 2u);
      EXPECT_EQ(read_to_end(p.a_peer), 2u);
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(transport_error_detail(r->error()),
                "transport.timeout; operation=relay_splice_half_close; timeout_ms=10000");
      EXPECT_EQ(read_to_end(p.a_peer), 0u);  // closed, not left open
    }
  }
}

TEST_F(RelayRuntime, AbortingTheSpliceEndsBothDirectionsAndClosesBothConnections) {
  asio::io_context io;
  SplicePair p(io);
  auto splice = start_splice(rt, std::move(p.a), std::move(p.c), Duration{960, 0}, Duration{10, 0});
  asio::write(p.c_peer, asio::buffer("x", 1));
  std::array<char, 1> got{};
  ASSERT_EQ(asio::read(p.a_peer, asio::buffer(got)), 1u);
  splice.abort();
  auto r = splice.wait(10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "runtime.cancelled");
  EXPECT_EQ(read_to_end(p.a_peer), 0u);
  EXPECT_EQ(read_to_end(p.c_peer), 0u);
  EXPECT_TRUE(eventually([&] { return timers->waiting() == 0; }));  // no direction is left waiting
}

}  // namespace
}  // namespace tarnuvo::transport
