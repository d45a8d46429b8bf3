// The answering end of a relay tunnel, over real TLS on loopback: a relay
// engine (its listener with the tunnel pairing and splice), the receiving
// engine that answers the offer, and an initiator that dials the relay with
// its own token, runs the TLS client and the session handshake, and then
// sends, closes or is refused.
#include <gtest/gtest.h>

#include "../../receive/tests/session_fixture.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/relay/relay_client.hpp"
#include "tarnuvo/relay/relay_incoming.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_support.hpp"

namespace tarnuvo::relay::incoming_tests {
namespace {

using namespace std::chrono_literals;
using connections::testing::count_lines;
using connections::testing::eventually;
using connections::testing::ListeningEngine;
using connections::testing::TestEngine;
using receive::testing::SenderRun;

transport::TunnelToken fill_token(std::uint8_t fill) {
  transport::TunnelToken token{};
  token.fill(fill);
  return token;
}

// A token or a device id as the relay message carries it.
protocol::Bytes bytes_of(const Bytes32& value) { return protocol::Bytes(value.begin(), value.end()); }

// The initiator's end of a tunnel once both handshakes are done.
struct InitiatorEnd {
  std::optional<transport::TlsConnection> connection;
  std::optional<connections::HandshakeOutcome> outcome;
  std::string failure;  // the step and its code
};

asio::awaitable<InitiatorEnd> initiate_tunnel(std::shared_ptr<TestEngine> client, transport::SocketAddress relay,
                                              transport::TunnelToken token) {
  InitiatorEnd end;
  auto dialing = transport::connect_relay_rendezvous(relay, token, Duration{10, 0}, Duration{30, 0});
  auto stream = co_await std::move(dialing);
  if (!stream) {
    end.failure = "tnr1 " + std::string(stream.error().code());
    co_return end;
  }
  auto securing = transport::connect_tls_client(std::move(*stream), relay, client->connector());
  auto connection = co_await std::move(securing);
  if (!connection) {
    end.failure = "tls " + std::string(connection.error().code());
    co_return end;
  }
  const connections::HandshakeContext context = client->context();
  auto handshake =
      connections::client_handshake(context, *connection, connections::ExpectedPeer::none(), std::nullopt, false);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    end.failure = "handshake " + std::string(outcome.error().code());
    co_return end;
  }
  end.connection.emplace(std::move(*connection));
  end.outcome.emplace(std::move(*outcome));
  co_return end;
}

// Authenticates through the tunnel and closes before the first message.
asio::awaitable<std::string> authenticate_and_close(std::shared_ptr<TestEngine> client,
                                                    transport::SocketAddress relay, transport::TunnelToken token) {
  auto initiating = initiate_tunnel(std::move(client), relay, token);
  InitiatorEnd end = co_await std::move(initiating);
  if (!end.connection) co_return end.failure;
  auto closing = transport::close(*end.connection);
  (void)co_await std::move(closing);
  co_return "closed";
}

// Sends the script's transfer through the tunnel, as a sender does over a
// direct connection.
asio::awaitable<SenderRun> send_through_tunnel(std::shared_ptr<TestEngine> client, transport::SocketAddress relay,
                                               transport::TunnelToken token, receive::testing::Script script) {
  auto initiating = initiate_tunnel(std::move(client), relay, token);
  InitiatorEnd end = co_await std::move(initiating);
  if (!end.connection) {
    SenderRun run;
    run.failure = end.failure;
    co_return run;
  }
  protocol::Payload offer(script.offer);
  const auto type = protocol::payload_type(offer);
  auto envelope = connections::build_envelope(end.outcome->session.sequence, std::move(offer), type);
  auto sending = connections::send_envelope(*end.connection, end.outcome->session.state, std::move(envelope));
  auto sent = co_await std::move(sending);
  if (!sent) {
    SenderRun run;
    run.failure = "offer " + std::string(sent.error().code());
    co_return run;
  }
  auto continuing = receive::testing::continue_sender(*end.connection, end.outcome->session.sequence, std::move(script));
  co_return co_await std::move(continuing);
}

class RelayIncomingTest : public receive::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The relay's listener and the receiver's share the receiver's
    // environment, as engines of one program would.
    auto& services = server_->listener_services();
    install_relay_server_services(services);
    services.remember_reverse_manual_device = [this](state::EngineContext&, const connections::HandshakeOutcome&,
                                                     const transport::SocketAddress&) { ++remembered_; };
    services.handle_incoming_session = [this](connections::IncomingSession session) {
      ++(session.via_relay ? relayed_sessions_ : direct_sessions_);
      return receive::handle_incoming_session(std::move(session));
    };
    relay_ = relay_state_new();
    relay_->server.with([&](RelayServerState& s) {
      s.enabled = true;
      s.online_clients[receiver_id()].device_id = receiver_id();
    });
    relay_engine_ = std::make_unique<ListeningEngine>(dir_ / "relay", std::nullopt, relay_, server_->env);
  }
  void TearDown() override {
    relay_engine_.reset();
    SessionFixture::TearDown();
  }

  Bytes32 receiver_id() const { return server_->engine.identity.device_id(); }
  Bytes32 initiator_id() const { return client_->identity.device_id(); }
  transport::SocketAddress relay_endpoint() const {
    return transport::SocketAddress(asio::ip::address_v4::loopback(), relay_engine_->port());
  }
  identity::SocketAddress relay_address() const { return connections::from_endpoint(relay_endpoint()); }
  std::string relay_text() const { return "127.0.0.1:" + std::to_string(relay_engine_->port()); }

  // A tunnel from the initiator to the receiver as the relay enters it for
  // a request, with its expiry task (whose time never comes here: it closes
  // a parked half when the relay's runtime stops).
  void open_tunnel(const std::string& id, std::uint8_t initiator_fill, std::uint8_t responder_fill) {
    auto granted = enter_relay_tunnel(*relay_, initiator_id(), receiver_id(), fill_token(initiator_fill),
                                      fill_token(responder_fill), relay_engine_->timers->clock().steady_now(),
                                      [id] { return id; });
    ASSERT_TRUE(granted);
    (void)relay_engine_->rt.spawn(expire_relay_tunnel(id, std::chrono::hours(1), relay_engine_->context), "expire");
  }
  bool token_waiting(std::uint8_t fill) const {
    return relay_->server.with([&](RelayServerState& s) { return s.tokens.contains(fill_token(fill)); });
  }

  // The responder task on the receiving engine's runtime.
  async::Task<void> respond(protocol::Bytes token, protocol::Bytes peer, std::string id, std::uint32_t expires_in_ms) {
    return server_->rt.spawn(accept_relay_tunnel_offer(std::move(token), std::move(peer), std::move(id),
                                                       relay_address(), server_->context, expires_in_ms),
                             "responder");
  }
  static bool ended(async::Task<void>& task) { return task.wait(30s).has_value(); }

  std::string responder_line(const std::string& id, const std::string& peer) const {
    return "RELAY_CLI tunnel_dial tunnel_id=" + id + " role=responder peer=" + peer + " rtt_ms=";
  }
  bool permits_back() const {
    return eventually([&] { return server_->context->task_permits->available() == 8; });
  }

  std::shared_ptr<RelayState> relay_;
  std::unique_ptr<ListeningEngine> relay_engine_;
  std::atomic<int> remembered_{0};
  std::atomic<int> relayed_sessions_{0};
  std::atomic<int> direct_sessions_{0};
};

// A transfer through the relay's splice reaches the receive folder intact,
// through a session marked relayed that leaves no reverse manual device.
TEST_F(RelayIncomingTest, RelayedTransferCompletes) {
  open_tunnel("aa11bb22", 0xA1, 0xB1);
  const auto big = receive::testing::pattern(5 * receive::testing::kMiB + 123);
  const std::string big_text(big.begin(), big.end());
  auto script = receive::testing::script_of({{"note.txt", "through the relay"}, {"big.bin", big_text}});

  protocol::RelayTunnelOffer offer;
  offer.token = bytes_of(fill_token(0xB1));
  offer.peer_device_id = bytes_of(initiator_id());
  offer.expires_in_ms = 15000;
  offer.tunnel_id = "aa11bb22";
  spawn_tunnel_responder(server_->context, relay_address(), offer);
  ASSERT_TRUE(eventually([&] { return !token_waiting(0xB1); })) << "the responder's half never reached the relay";
  auto sender = relay_engine_->rt.spawn(send_through_tunnel(client_, relay_endpoint(), fill_token(0xA1), script),
                                        "initiator");

  const auto offer_id = shown_offer();
  ASSERT_TRUE(offer_id);
  ASSERT_TRUE(accept(*offer_id));
  const SenderRun run = finish(sender);
  ASSERT_TRUE(run.decision) << run.failure << run.end_code;
  EXPECT_EQ(run.decision->status, protocol::DecisionStatus::accepted);
  EXPECT_EQ(run.results.size(), 2u);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(receive::testing::read_file(received_ / "note.txt"), "through the relay");
  EXPECT_EQ(receive::testing::b3sum(received_ / "big.bin"), to_hex(blake3(std::string_view(big_text))));
  EXPECT_TRUE(eventually([&] { return sqlite3("SELECT state FROM transfers") == "completed\n"; }))
      << sqlite3("SELECT state, error_code FROM transfers");

  EXPECT_EQ(relayed_sessions_.load(), 1);
  EXPECT_EQ(direct_sessions_.load(), 0);
  EXPECT_EQ(remembered_.load(), 0);
  const std::string peer = short_device_id(initiator_id());
  EXPECT_EQ(count_lines(responder_line("aa11bb22", peer)), 1u);
  EXPECT_EQ(count_lines("ok=true stage=tls skip_reverse_manual=true"), 1u);
  EXPECT_EQ(count_lines("RELAY_TUN paired tunnel_id=aa11bb22"), 1u);
  EXPECT_EQ(count_lines("RECV tcp_accepted actual_peer=" + relay_text() + " relayed=true"), 1u);
  EXPECT_EQ(count_lines("RECV authenticated peer_id=" + connections::encode_id_hex(initiator_id()) +
                        " actual_peer=" + relay_text() + " relayed=true; awaiting offer"),
            1u);
  EXPECT_EQ(count_lines("RECV session_failed"), 0u);
  EXPECT_TRUE(permits_back());
}

// Offers that end before anything is dialed, without a line: every session
// permit taken, a token of the wrong length, the permit pool closed.
TEST_F(RelayIncomingTest, OffersIgnoredWithoutALine) {
  open_tunnel("cc33dd44", 0xC1, 0xC2);
  struct Case {
    const char* name;
    protocol::Bytes token;
    bool take_all_permits;
    bool close_pool;
  };
  const protocol::Bytes good = bytes_of(fill_token(0xC2));
  const protocol::Bytes short_token(good.begin(), good.end() - 1);
  const Case cases[] = {
      {"all eight permits taken", good, true, false},
      {"token of 31 bytes", short_token, false, false},
      {"permit pool closed", good, false, true},  // last: a closed pool stays closed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<async::Permit> held;
    if (c.take_all_permits) {
      while (auto permit = server_->context->task_permits->try_acquire()) held.push_back(std::move(*permit));
      ASSERT_EQ(held.size(), 8u);
    }
    if (c.close_pool) server_->context->task_permits->close();
    auto task = respond(c.token, bytes_of(initiator_id()), "cc33dd44", 15000);
    ASSERT_TRUE(ended(task));
    EXPECT_TRUE(token_waiting(0xC2)) << "the relay saw the responder's half";
    EXPECT_EQ(count_lines("RELAY_CLI"), 0u);
    EXPECT_EQ(count_lines("RECV "), 0u);
    held.clear();
    if (!c.close_pool) {
      EXPECT_TRUE(permits_back());
    }
  }
}

// A relay that refuses the half answers 0 at once: the tnr1 line comes as
// soon as the byte arrives, with the peer label the offer allows.
TEST_F(RelayIncomingTest, RefusedRendezvousLogsTnr1AtOnce) {
  struct Case {
    protocol::Bytes peer;
    std::string label;
  };
  const Case cases[] = {
      {bytes_of(initiator_id()), short_device_id(initiator_id())},
      {protocol::Bytes(31, 0x44), "unknown"},
      {protocol::Bytes(), "unknown"},
  };
  std::uint8_t fill = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    connections::testing::shared_test_clock()->advance(61s);  // past the relay's throttled line
    connections::testing::clear_diagnostic_lines();
    // No tunnel holds this token: the relay answers 0.
    auto task = respond(bytes_of(fill_token(++fill)), c.peer, "ee55ff66", 15000);
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(count_lines(responder_line("ee55ff66", c.label) + "0 ok=false stage=tnr1"), 1u);
    EXPECT_EQ(count_lines("RELAY_TUN rejected reason=unknown_or_expired_token"), 1u);
    EXPECT_EQ(count_lines("RECV "), 0u);
    EXPECT_TRUE(permits_back());
  }
}

// Without an initiator the wait for the relay's answer ends on the engine's
// timers after max(10 s, expiry + 1 s), at most 60 s, and rtt_ms says so.
TEST_F(RelayIncomingTest, NoInitiatorEndsTheWaitForTheAnswer) {
  struct Case {
    std::uint32_t expires_in_ms;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{0, 10000ms}, {15000, 16000ms}, {60000, 60000ms}};
  std::uint8_t fill = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in_ms);
    connections::testing::clear_diagnostic_lines();
    const std::string id = "a" + std::to_string(c.expires_in_ms);
    const std::uint8_t responder_fill = ++fill;
    open_tunnel(id, ++fill, responder_fill);
    const auto due = server_->timers->clock().steady_now() + c.wait;
    const std::size_t before = server_->timers->begun();
    auto task = respond(bytes_of(fill_token(responder_fill)), bytes_of(initiator_id()), id, c.expires_in_ms);
    // Parked at the relay, the half waits for exactly its limit. The dial's
    // own limits (connect and record, 10 s each) may end at the same moment
    // as the shortest wait: the clock moves once the third wait, the answer's,
    // has begun.
    ASSERT_TRUE(eventually([&] { return !token_waiting(responder_fill); }));
    ASSERT_TRUE(eventually([&] { return server_->timers->begun() >= before + 3; }));
    ASSERT_TRUE(eventually([&] { return server_->timers->waiting_until(due) >= 1; }));
    EXPECT_EQ(count_lines("RELAY_CLI"), 0u);
    server_->timers->advance(c.wait - 1ms);
    EXPECT_FALSE(task.wait(100ms).has_value()) << "the wait ended early";
    server_->timers->advance(1ms);
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(count_lines(responder_line(id, short_device_id(initiator_id())) + std::to_string(c.wait.count()) +
                          " ok=false stage=tnr1"),
              1u);
    EXPECT_TRUE(permits_back());
  }
}

// An initiator that authenticates and closes: "RECV closed_after_auth" only,
// no failure line and no reverse manual device. Its offer named no 32-byte
// peer, and is still served under the label "unknown".
TEST_F(RelayIncomingTest, AuthenticateAndCloseLeavesNoDevice) {
  open_tunnel("0c105ed0", 0xD1, 0xD2);
  auto task = respond(bytes_of(fill_token(0xD2)), protocol::Bytes(31, 0x01), "0c105ed0", 15000);
  ASSERT_TRUE(eventually([&] { return !token_waiting(0xD2); }));
  auto initiator = relay_engine_->rt.spawn(authenticate_and_close(client_, relay_endpoint(), fill_token(0xD1)),
                                           "initiator");
  auto closed = initiator.wait(30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "closed");
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(count_lines(responder_line("0c105ed0", "unknown")), 1u);
  EXPECT_EQ(count_lines("ok=true stage=tls skip_reverse_manual=true"), 1u);
  EXPECT_EQ(count_lines("RECV authenticated peer_id=" + connections::encode_id_hex(initiator_id()) +
                        " actual_peer=" + relay_text() + " relayed=true; awaiting offer"),
            1u);
  EXPECT_EQ(count_lines("RECV closed_after_auth"), 1u);
  EXPECT_EQ(count_lines("RECV session_failed"), 0u);
  EXPECT_EQ(remembered_.load(), 0);
  EXPECT_EQ(relayed_sessions_.load(), 0);
  EXPECT_TRUE(permits_back());
}

// A peer the receiver blocks fails in the session handshake; the offer's
// peer id is not what decides.
TEST_F(RelayIncomingTest, BlockedPeerFailsInTheHandshake) {
  server_->engine.trust->with_lock([&](identity::TrustStore& t) {
    return identity::record_trust_decision(t, {initiator_id(), client_->identity.public_key()},
                                           identity::PeerDecision::block);
  });
  open_tunnel("b10cced0", 0xE1, 0xE2);
  auto task = respond(bytes_of(fill_token(0xE2)), bytes_of(initiator_id()), "b10cced0", 15000);
  ASSERT_TRUE(eventually([&] { return !token_waiting(0xE2); }));
  auto initiator = relay_engine_->rt.spawn(authenticate_and_close(client_, relay_endpoint(), fill_token(0xE1)),
                                           "initiator");
  auto refused = initiator.wait(30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "handshake identity.device_blocked");
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(count_lines("RECV tcp_accepted actual_peer=" + relay_text() + " relayed=true"), 1u);
  EXPECT_EQ(count_lines("RECV session_failed relayed=true tunnel_id=b10cced0 code=identity.confirmation_rejected"),
            1u);
  EXPECT_EQ(count_lines("RECV authenticated"), 0u);
  EXPECT_EQ(relayed_sessions_.load(), 0);
  EXPECT_TRUE(permits_back());
}

// A tunnel id from the relay is one field of the line, whatever it holds.
TEST_F(RelayIncomingTest, TunnelIdStaysOneField) {
  auto task = respond(bytes_of(fill_token(0x77)), bytes_of(initiator_id()), "x y=z", 15000);
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(count_lines("tunnel_id=x\\x20y\\x3dz role=responder"), 1u);
}

}  // namespace
}  // namespace tarnuvo::relay::incoming_tests
