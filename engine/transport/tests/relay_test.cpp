// Relay rendezvous and splice against real loopback sockets: a test relay
// that pairs two sides and splices them, and fake relays and peers.
#include <asio/write.hpp>
#include <asio/read.hpp>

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

TransportListener relay_listener(asio::io_context& io, const TestCredentials& creds) {
  return *bind_tls_listener(io.get_executor(), loopback(0), creds.server, Duration{5, 0}, Duration{5, 0});
}

// Takes two rendezvous connections for the same token, answers both 1 and
// splices them.
TransportTask<SpliceTotals> serve_one_tunnel(TransportListener& listener, TunnelToken expected,
                                             Duration idle, Duration grace) {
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
  co_return co_await relay_splice(std::move(sides[0]), std::move(sides[1]), idle, grace);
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

TEST(Relay, PairsTwoSidesAndCarriesATlsSessionEndToEnd) {
  asio::io_context io;
  auto relay_creds = make_credentials(), a = make_credentials(), c = make_credentials();
  auto listener = relay_listener(io, relay_creds);
  const auto relay = *listener_local_addr(listener);
  const auto token = token_of(9);
  std::optional<TransportResult<SpliceTotals>> spliced;
  std::optional<TransportResult<std::uint64_t>> left, right;
  spawn_into(io, serve_one_tunnel(listener, token, Duration{5, 0}, Duration{5, 0}), spliced);
  spawn_into(io, initiator(relay, token, *new_tls_connector(a.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0})), left);
  spawn_into(io, responder(relay, token, *new_tls_acceptor(c.server, Duration{5, 0}, Duration{5, 0})), right);
  run_all(io);
  ASSERT_TRUE(left && left->has_value()) << transport_error_detail(left->error());
  ASSERT_TRUE(right && right->has_value()) << transport_error_detail(right->error());
  EXPECT_EQ(**left, 12u);
  EXPECT_EQ(**right, 11u);
  ASSERT_TRUE(spliced && spliced->has_value()) << transport_error_detail(spliced->error());
  EXPECT_GT((*spliced)->a_to_c, 0u);
  EXPECT_GT((*spliced)->c_to_a, 0u);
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
  auto zero = run_task(io, connect_relay_rendezvous(loopback(1), token_of(1), Duration{}, Duration{}));
  EXPECT_EQ(zero->error().timeout_name, "connect_timeout");
  auto zero_ack = run_task(io, connect_relay_rendezvous(loopback(1), token_of(1), Duration{1, 0}, Duration{}));
  EXPECT_EQ(zero_ack->error().timeout_name, "ack_timeout");
  asio::ip::tcp::acceptor parked(io, loopback(0));  // accepts TCP, never answers
  auto slow = run_task(io, connect_relay_rendezvous(parked.local_endpoint(), token_of(1), Duration{5, 0}, millis(100)));
  EXPECT_EQ(transport_error_detail(slow->error()),
            "transport.timeout; operation=relay_read_ack; timeout_ms=100");
  auto refused = run_task(io, connect_relay_rendezvous(loopback(free_loopback_port()), token_of(1), Duration{5, 0}, Duration{5, 0}));
  EXPECT_EQ(refused->error().stage, "relay_tcp_connect");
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
      {"silent", "", false, "transport.timeout; operation=tcp_peek_prefix; timeout_ms=150"},
      {"record cut short", "TNR1" + std::string(10, 'a'), true,
       "transport.io; operation=relay_read_token; io_kind=UnexpectedEof; os_code=None"},
      {"magic cut short", "TN", true,
       "transport.io; operation=relay_read_magic; io_kind=UnexpectedEof; os_code=None"},
      {"record stalls", "TNR1" + std::string(10, 'a'), false,
       "transport.timeout; operation=relay_read_rendezvous; timeout_ms=150"},
  };
  asio::io_context io;
  auto creds = make_credentials();
  auto listener = *bind_tls_listener(io.get_executor(), loopback(0), creds.server, millis(150), Duration{5, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::socket peer(io);
    peer.connect(*listener_local_addr(listener));
    if (!c.bytes.empty()) asio::write(peer, asio::buffer(c.bytes));
    if (c.close_after) peer.shutdown(asio::socket_base::shutdown_send);
    auto accepted = run_task(io, accept_tcp_connection(listener));
    ASSERT_TRUE(accepted && accepted->has_value());
    auto& stream = (*accepted)->first;
    auto r = run_task(io, classify_inbound(stream, listener.acceptor.handshake_timeout));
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
// and c, the peers are driven from test threads.
struct SplicePair {
  explicit SplicePair(asio::io_context& io) : peers(), acceptor(io, loopback(0)), a_peer(peers), c_peer(peers), a(io), c(io) {
    a_peer.connect(acceptor.local_endpoint());
    a = acceptor.accept();
    c_peer.connect(acceptor.local_endpoint());
    c = acceptor.accept();
  }
  asio::io_context peers;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket a_peer, c_peer;
  TcpStream a, c;
};

TEST(Relay, SpliceRefusesZeroLimits) {
  asio::io_context io;
  SplicePair p(io);
  auto r = run_task(io, relay_splice(std::move(p.a), std::move(p.c), Duration{}, Duration{1, 0}));
  EXPECT_EQ(r->error().timeout_name, "idle_timeout");
  SplicePair q(io);
  r = run_task(io, relay_splice(std::move(q.a), std::move(q.c), Duration{1, 0}, Duration{}));
  EXPECT_EQ(r->error().timeout_name, "half_close_grace");
  auto ack = run_task(io, write_relay_ack(q.a_peer, Duration{}, 1));
  EXPECT_EQ(ack->error().timeout_name, "io_timeout");
}

TEST(Relay, OneWayTrafficKeepsTheTunnelAliveUntilItTooIsIdle) {
  asio::io_context io;
  SplicePair p(io);
  std::atomic<std::uint64_t> delivered{0};
  std::thread sender([&] {
    for (int i = 0; i < 8; ++i) {  // 800 ms of traffic, far past the idle limit
      asio::write(p.a_peer, asio::buffer("ping", 4));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread receiver([&] {
    std::array<char, 64> buf{};
    std::error_code ec;
    while (!ec) delivered += p.c_peer.read_some(asio::buffer(buf), ec);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(io, relay_splice(std::move(p.a), std::move(p.c), millis(300), Duration{5, 0}), 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  sender.join();
  p.c_peer.shutdown(asio::socket_base::shutdown_both);
  receiver.join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(transport_error_detail(r->error()).rfind("transport.io; operation=relay_splice; io_kind=TimedOut", 0), 0u)
      << transport_error_detail(r->error());
  EXPECT_GE(took, 900ms);
  EXPECT_EQ(delivered.load(), 32u);
}

TEST(Relay, HalfCloseGivesTheOtherDirectionItsGrace) {
  for (bool other_ends : {true, false}) {
    SCOPED_TRACE(other_ends);
    asio::io_context io;
    SplicePair p(io);
    std::thread peers([&] {
      asio::write(p.a_peer, asio::buffer("abc", 3));
      p.a_peer.shutdown(asio::socket_base::shutdown_send);
      std::array<char, 16> buf{};
      std::error_code ec;
      std::size_t got = 0;
      while (!ec) got += p.c_peer.read_some(asio::buffer(buf), ec);  // ends at the half-close
      EXPECT_EQ(got, 3u);
      if (other_ends) {
        asio::write(p.c_peer, asio::buffer("de", 2));
        p.c_peer.shutdown(asio::socket_base::shutdown_send);
      }
    });
    auto r = run_task(io, relay_splice(std::move(p.a), std::move(p.c), Duration{5, 0}, millis(200)), 10s);
    peers.join();
    ASSERT_TRUE(r.has_value());
    if (other_ends) {
      ASSERT_TRUE(r->has_value()) << transport_error_detail(r->error());
      EXPECT_EQ((*r)->a_to_c, 3u);
      EXPECT_EQ((*r)->c_to_a, 2u);
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(transport_error_detail(r->error()),
                "transport.timeout; operation=relay_splice_half_close; timeout_ms=200");
    }
  }
}

}  // namespace
}  // namespace tarnuvo::transport
