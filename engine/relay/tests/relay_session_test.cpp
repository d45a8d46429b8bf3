// Registration at the relay server over real loopback TLS with scripted
// clients (the handshake, then raw envelopes): who is admitted with which
// answer, the join-code back-off, re-registration, tunnel requests and the
// silence limit on the manual clock; and the small rules behind them.
#include <gtest/gtest.h>

#include "../../connections/tests/listener_support.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::relay {
namespace {

using namespace connections::testing;
using tarnuvo::testing::TempDir;

protocol::Payload register_with(std::optional<std::string> code, std::string name = "Client") {
  protocol::RelayRegister reg;
  reg.join_code = std::move(code);
  reg.display_name = std::move(name);
  reg.platform = "linux";
  return reg;
}

// One scripted client: its engine, its connection and its session.
struct Scripted {
  std::shared_ptr<connections::testing::TestEngine> engine;
  connections::testing::DialedClient dialed;
};

asio::awaitable<std::optional<protocol::Envelope>> next_message(transport::TlsConnection* connection,
                                                                protocol::SessionState* state) {
  auto receive = connections::receive_envelope(*connection, *state, Duration{10, 0});
  auto received = co_await std::move(receive);
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

asio::awaitable<bool> send_message(transport::TlsConnection* connection, connections::HandshakeOutcome* outcome,
                                   protocol::Payload payload) {
  const auto type = protocol::payload_type(payload);
  auto envelope = connections::build_envelope(outcome->session.sequence, std::move(payload), type);
  auto send = connections::send_envelope(*connection, outcome->session.state, std::move(envelope));
  auto sent = co_await std::move(send);
  co_return sent.has_value();
}

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_test_clock()->advance(61s);
    clear_diagnostic_lines();
    relay = relay_state_new();
    relay->server.with([](RelayServerState& s) {
      s.enabled = true;
      s.join_code = "ABCD-EFGH";
    });
    server.emplace(dir / "server", std::nullopt, relay);
    install_relay_server_services(server->listener_services());
  }
  void TearDown() override { server.reset(); }

  Scripted greet(const std::string& name, const char* source, protocol::Payload first) {
    Scripted out;
    out.engine = std::make_shared<connections::testing::TestEngine>(connections::testing::TestEngine::open(dir / name));
    out.dialed = server->rt.block_on(dial_and_greet(out.engine, source, server->port(), std::move(first)), 20s).value();
    EXPECT_EQ(out.dialed.failure, "");
    return out;
  }
  std::optional<protocol::Envelope> next(Scripted& c) {
    return server->rt.block_on(next_message(&*c.dialed.connection, &c.dialed.outcome->session.state), 20s).value();
  }
  bool send(Scripted& c, protocol::Payload payload) {
    return server->rt.block_on(send_message(&*c.dialed.connection, &*c.dialed.outcome, std::move(payload)), 20s)
        .value();
  }
  std::size_t online() const {
    return relay->server.with([](RelayServerState& s) { return s.online_clients.size(); });
  }

  TempDir dir;
  std::shared_ptr<RelayState> relay;
  std::optional<ListeningEngine> server;
};

// The answers of one registration each, in the order the checks run.
TEST_F(RelaySessionTest, RegistrationAnswers) {
  struct Case {
    const char* name;
    const char* source;
    bool enabled;
    std::optional<std::string> code;
    bool accepted;
    protocol::ErrorCode error;
    const char* key;
    bool retryable;
    const char* line;
  };
  const Case cases[] = {
      {"disabled", "127.0.0.2", false, "ABCD-EFGH", false, protocol::ErrorCode::relay_policy, "relay.server_disabled",
       false, "RELAY_SRV accept_when_disabled"},
      {"no code", "127.0.0.3", true, std::nullopt, false, protocol::ErrorCode::relay_policy,
       "relay.join_code_required", false, "reason=join_code_required"},
      {"wrong code", "127.0.0.4", true, "WXYZ-2345", false, protocol::ErrorCode::relay_policy,
       "relay.join_code_invalid", false, "reason=join_code_invalid"},
      // The same address right after a wrong code: blocked before the code is read.
      {"right code too soon", "127.0.0.4", true, "ABCD-EFGH", false, protocol::ErrorCode::relay_policy,
       "relay.rate_limited", true, "reason=rate_limited"},
      {"right code", "127.0.0.5", true, "abcd efgh", true, protocol::ErrorCode::unspecified, "", false,
       "auth=join_code online=1"},
  };
  int index = 0;
  std::vector<Scripted> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay->server.with([&](RelayServerState& s) { s.enabled = c.enabled; });
    Scripted client = greet("client" + std::to_string(index++), c.source, register_with(c.code));
    auto answer = next(client);
    ASSERT_TRUE(answer);
    const auto* ack = std::get_if<protocol::RelayRegisterAck>(&answer->payload);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->accepted, c.accepted);
    if (!c.accepted) {
      ASSERT_TRUE(ack->error);
      EXPECT_EQ(ack->error->code, c.error);
      EXPECT_EQ(ack->error->message_key, c.key);
      EXPECT_EQ(ack->error->retryable, c.retryable);
    }
    EXPECT_TRUE(eventually([&] { return count_lines(c.line) == 1; }));
    kept.push_back(std::move(client));
  }
  EXPECT_EQ(count_lines("ABCD"), 0u);  // the join code is never logged
  EXPECT_EQ(online(), 1u);
  // The admitted device is now an authorized client: no code needed again.
  EXPECT_TRUE(server->engine.database->with([&](storage::Connection& db) {
    storage::DeviceId id{};
    const auto& device = kept.back().engine->identity.device_id();
    std::copy(device.begin(), device.end(), id.begin());
    return storage::relay_client_is_authorized(db, id).value_or(false);
  }));
}

// A second registration of the same device takes over; the first session
// ends without a disconnect line, the second is told of no peers.
TEST_F(RelaySessionTest, ReRegistrationRevokesTheOlderSession) {
  Scripted first = greet("same", "127.0.0.6", register_with("ABCD-EFGH"));
  ASSERT_TRUE(next(first));
  Scripted other = greet("other", "127.0.0.7", register_with("ABCD-EFGH", "Other"));
  auto other_ack = next(other);
  ASSERT_TRUE(other_ack);
  EXPECT_EQ(std::get<protocol::RelayRegisterAck>(other_ack->payload).peers.size(), 1u);

  // The same engine again: "authorized" now, and the old session is revoked.
  Scripted again;
  again.engine = first.engine;
  again.dialed =
      server->rt.block_on(dial_and_greet(again.engine, "127.0.0.6", server->port(), register_with(std::nullopt)), 20s)
          .value();
  ASSERT_EQ(again.dialed.failure, "");
  auto ack = next(again);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::get<protocol::RelayRegisterAck>(ack->payload).accepted);
  EXPECT_TRUE(eventually([&] { return count_lines("auth=authorized online=2") == 1; }));
  // The old connection is closed by the relay.
  std::optional<protocol::Envelope> drained;
  do {
    drained = next(first);
  } while (drained && std::holds_alternative<protocol::RelayPeerSync>(drained->payload));
  EXPECT_FALSE(drained);
  EXPECT_EQ(count_lines("RELAY_SRV client_disconnected"), 0u);
  EXPECT_EQ(online(), 2u);
}

// Tunnel requests: to oneself, to an offline device, and a granted one
// whose offer reaches the target and whose ready message the requester.
TEST_F(RelaySessionTest, TunnelRequests) {
  Scripted a = greet("a", "127.0.0.8", register_with("ABCD-EFGH", "A"));
  ASSERT_TRUE(next(a));
  Scripted b = greet("b", "127.0.0.9", register_with("ABCD-EFGH", "B"));
  ASSERT_TRUE(next(b));
  const auto& a_id = a.engine->identity.device_id();
  const auto& b_id = b.engine->identity.device_id();

  // Skips peer syncs to the next other message.
  auto next_other = [&](Scripted& c) {
    std::optional<protocol::Envelope> got;
    do {
      got = next(c);
    } while (got && std::holds_alternative<protocol::RelayPeerSync>(got->payload));
    return got;
  };
  struct Case {
    const char* name;
    Bytes32 target;
    protocol::ErrorCode code;
    const char* key;
  };
  Bytes32 nobody{};
  nobody.fill(0x99);
  const Case refusals[] = {
      {"self", a_id, protocol::ErrorCode::invalid_request, "relay.self_tunnel"},
      {"offline", nobody, protocol::ErrorCode::relay_peer_offline, "relay.peer_offline"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(send(a, protocol::RelayTunnelRequest{protocol::Bytes(c.target.begin(), c.target.end())}));
    auto answer = next_other(a);
    ASSERT_TRUE(answer);
    const auto* detail = std::get_if<protocol::ErrorDetail>(&answer->payload);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, c.code);
    EXPECT_EQ(detail->message_key, c.key);
    ASSERT_TRUE(detail->related_message_id);
  }

  ASSERT_TRUE(send(a, protocol::RelayTunnelRequest{protocol::Bytes(b_id.begin(), b_id.end())}));
  auto ready = next_other(a);
  auto offer = next_other(b);
  ASSERT_TRUE(ready && offer);
  const auto* r = std::get_if<protocol::RelayTunnelReady>(&ready->payload);
  const auto* o = std::get_if<protocol::RelayTunnelOffer>(&offer->payload);
  ASSERT_TRUE(r && o);
  EXPECT_EQ(r->tunnel_id, o->tunnel_id);
  EXPECT_EQ(r->expires_in_ms, 15000u);
  EXPECT_NE(r->token, o->token);
  EXPECT_EQ(o->peer_device_id, protocol::Bytes(a_id.begin(), a_id.end()));
  EXPECT_EQ(relay->server.with([](RelayServerState& s) { return s.tunnels.size(); }), 1u);
}

// 60 s without a message ends the session; the writer's heartbeats
// arrive every 20 s.
TEST_F(RelaySessionTest, SilenceEndsTheSession) {
  Scripted a = greet("quiet", "127.0.0.10", register_with("ABCD-EFGH"));
  ASSERT_TRUE(next(a));
  auto sync = next(a);  // the peer sync after registering
  ASSERT_TRUE(sync);
  // The writer's heartbeat wait and the session's read limit both run.
  const auto start = server->timers->clock().steady_now();
  ASSERT_TRUE(eventually([&] {
    return server->timers->waiting_until(start + 20s) >= 1 && server->timers->waiting_until(start + 60s) >= 1;
  }));
  server->timers->advance(20s);
  auto beat = next(a);
  ASSERT_TRUE(beat);
  EXPECT_TRUE(std::holds_alternative<protocol::RelayHeartbeat>(beat->payload));
  server->timers->advance(39s);
  EXPECT_FALSE(eventually([&] { return count_lines("reason=heartbeat_timeout") == 1; }, 200ms));
  server->timers->advance(1s);
  EXPECT_TRUE(eventually([&] { return count_lines("reason=heartbeat_timeout") == 1; }));
  EXPECT_EQ(online(), 0u);
}

// The answer a refused registration carries.
void expect_refusal(const std::optional<protocol::Envelope>& answer, protocol::ErrorCode code, const char* key,
                    bool retryable) {
  ASSERT_TRUE(answer);
  const auto* ack = std::get_if<protocol::RelayRegisterAck>(&answer->payload);
  ASSERT_NE(ack, nullptr);
  EXPECT_FALSE(ack->accepted);
  ASSERT_TRUE(ack->error);
  EXPECT_EQ(ack->error->code, code);
  EXPECT_EQ(ack->error->message_key, key);
  EXPECT_EQ(ack->error->retryable, retryable);
}

bool accepted(const std::optional<protocol::Envelope>& answer) {
  if (!answer) return false;
  const auto* ack = std::get_if<protocol::RelayRegisterAck>(&answer->payload);
  return ack && ack->accepted;
}

// With 32 clients online a new device is turned away (retryable), while one
// that is already online may register again.
TEST_F(RelaySessionTest, ThirtyThirdClientIsRefusedUntilOneLeaves) {
  relay->server.with([](RelayServerState& s) {
    for (std::uint8_t i = 0; i < 31; ++i) {
      Bytes32 id{};
      id.fill(0x70);
      id[0] = i;
      s.online_clients[id].device_id = id;
      s.online_clients[id].display_name = "Filler";
    }
  });
  Scripted last = greet("last", "127.0.0.11", register_with("ABCD-EFGH", "Last"));
  ASSERT_TRUE(accepted(next(last)));
  EXPECT_TRUE(eventually([&] { return count_lines("auth=join_code online=32") == 1; }));

  Scripted extra = greet("extra", "127.0.0.12", register_with("ABCD-EFGH", "Extra"));
  expect_refusal(next(extra), protocol::ErrorCode::relay_busy, "relay.capacity_full", true);
  EXPECT_TRUE(eventually([&] { return count_lines("reason=capacity_full") == 1; }));
  EXPECT_EQ(online(), 32u);

  Scripted again;
  again.engine = last.engine;
  again.dialed =
      server->rt.block_on(dial_and_greet(again.engine, "127.0.0.11", server->port(), register_with(std::nullopt)), 20s)
          .value();
  ASSERT_EQ(again.dialed.failure, "");
  EXPECT_TRUE(accepted(next(again)));
  EXPECT_TRUE(eventually([&] { return count_lines("auth=authorized online=32") == 1; }));
}

// The table of authorized clients holds 64: a 65th device with the right
// code is refused (not retryable) and not admitted.
TEST_F(RelaySessionTest, SixtyFifthAuthorizedClientIsRefused) {
  server->engine.database->with([](storage::Connection& db) {
    for (std::uint8_t i = 0; i < storage::kMaxRelayAuthorizedClients; ++i) {
      storage::RelayAuthorizedClientRecord row;
      row.device_id.fill(0x60);
      row.device_id[0] = i;
      row.display_name = "Known";
      row.platform = "linux";
      row.authorized_at = row.last_seen_at = 1000 + i;
      ASSERT_TRUE(storage::upsert_relay_authorized_client(db, row));
    }
  });
  Scripted late = greet("late", "127.0.0.13", register_with("ABCD-EFGH"));
  expect_refusal(next(late), protocol::ErrorCode::relay_busy, "relay.capacity_full", false);
  EXPECT_TRUE(eventually([&] { return count_lines("reason=capacity_full") == 1; }));
  EXPECT_EQ(online(), 0u);
  EXPECT_EQ(server->engine.database->with([](storage::Connection& db) {
    return storage::list_relay_authorized_clients(db).value().size();
  }), storage::kMaxRelayAuthorizedClients);
}

// The listener turns a blocked device away at the handshake; one blocked
// after it authenticated and before it registers gets the blocked answer.
TEST_F(RelaySessionTest, BlockedClientGetsTheBlockedAnswer) {
  Scripted client;
  client.engine = std::make_shared<connections::testing::TestEngine>(connections::testing::TestEngine::open(dir / "blocked"));
  client.dialed =
      server->rt.block_on(dial_and_greet(client.engine, "127.0.0.14", server->port(), std::nullopt), 20s).value();
  ASSERT_EQ(client.dialed.failure, "");
  server->engine.trust->with_lock([&](identity::TrustStore& store) {
    store.entries[client.engine->identity.device_id()] =
        identity::TrustEntry{identity::TrustState::blocked, client.engine->identity.public_key()};
  });
  ASSERT_TRUE(send(client, register_with("ABCD-EFGH")));
  expect_refusal(next(client), protocol::ErrorCode::blocked, "relay.blocked", false);
  EXPECT_TRUE(eventually([&] { return count_lines("reason=blocked") == 1; }));
  EXPECT_EQ(online(), 0u);
  EXPECT_FALSE(next(client));  // and the connection is closed
}

// The entry always holds the newest name; the others hear of changes at
// most once a second, a held-back change with the client's next message.
// One client's texts never cost the others their session: cleaned for
// showing, hidden characters grow to three bytes each, so names, platforms
// and capabilities are cut back to their peer-list limits (at a character
// boundary), both at registration and in an update. Two clients online
// stay connected and receive, for every case, a peer list that decodes and
// holds the offender's clamped texts.
TEST_F(RelaySessionTest, HiddenCharactersNeverSpoilThePeerListOfOthers) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string grins = repeat("\xF0\x9F\x98\x80", 16);  // 64 bytes of 4-byte characters
  struct Case {
    const char* name;
    bool as_update;  // else in the registration itself
    std::string display_name;
    std::string platform;
    std::vector<std::string> capabilities;
    std::string shown_name;
    std::string shown_platform;
    std::vector<std::string> shown_capabilities;
  };
  const Case cases[] = {
      {"platform of 22 control bytes", false, "P", std::string(22, '\x01'), {}, "P", repeat(fffd, 21), {}},
      {"platform of 22 control bytes, updated", true, "P", std::string(22, '\x01'), {}, "P", repeat(fffd, 21), {}},
      {"name of 43 control bytes", false, std::string(43, '\x02'), "linux", {}, repeat(fffd, 42), "linux", {}},
      {"name of 128 control bytes, updated", true, std::string(128, '\x1b'), "linux", {}, repeat(fffd, 42), "linux",
       {}},
      {"capability of 22 control bytes", false, "C", "linux", {"tls", std::string(22, '\x7f')}, "C", "linux",
       {"tls", repeat(fffd, 21)}},
      {"capability of 64 control bytes, updated", true, "C", "linux", {std::string(64, '\x03')}, "C", "linux",
       {repeat(fffd, 21)}},
      {"64 bytes of 4-byte characters", true, grins + grins, grins, {grins}, grins + grins, grins, {grins}},
      {"names at their limits", false, std::string(128, 'n'), std::string(64, 'p'), {std::string(64, 'c')},
       std::string(128, 'n'), std::string(64, 'p'), {std::string(64, 'c')}},
      {"one hidden byte past a full name, updated", true, std::string(127, 'a') + "\n", "linux", {},
       std::string(127, 'a'), "linux", {}},
  };

  Scripted a = greet("honest-a", "127.0.0.30", register_with("ABCD-EFGH", "A"));
  ASSERT_TRUE(accepted(next(a)));
  Scripted b = greet("honest-b", "127.0.0.31", register_with("ABCD-EFGH", "B"));
  ASSERT_TRUE(accepted(next(b)));
  // The peer list that reaches a client next, and the entry of `device` in it.
  auto entry_heard = [&](Scripted& client, const Bytes32& device) -> std::optional<protocol::RelayPeerInfo> {
    for (;;) {
      auto got = next(client);
      if (!got) return std::nullopt;  // the connection ended
      const auto* sync = std::get_if<protocol::RelayPeerSync>(&got->payload);
      if (!sync) continue;
      for (const auto& peer : sync->peers) {
        if (std::equal(peer.device_id.begin(), peer.device_id.end(), device.begin(), device.end())) return peer;
      }
    }
  };
  // Each client hears of the other first.
  ASSERT_TRUE(entry_heard(a, b.engine->identity.device_id()));

  int index = 0;
  std::vector<Scripted> offenders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::RelayRegister texts;
    texts.display_name = c.display_name;
    texts.platform = c.platform;
    texts.capabilities = c.capabilities;
    protocol::RelayRegister first = texts;
    if (c.as_update) first = std::get<protocol::RelayRegister>(register_with(std::nullopt, "Plain"));
    first.join_code = "ABCD-EFGH";
    const std::string source = "127.0.1." + std::to_string(++index);
    Scripted offender = greet("offender" + std::to_string(index), source.c_str(), first);
    ASSERT_TRUE(accepted(next(offender)));
    const Bytes32 device = offender.engine->identity.device_id();
    if (c.as_update) {
      ASSERT_TRUE(entry_heard(a, device));
      ASSERT_TRUE(entry_heard(b, device));
      ASSERT_TRUE(send(offender, texts));
    }
    for (Scripted* other : {&a, &b}) {
      const auto heard = entry_heard(*other, device);
      ASSERT_TRUE(heard) << "a client online lost its session";
      EXPECT_EQ(heard->display_name, c.shown_name);
      EXPECT_EQ(heard->platform, c.shown_platform);
      EXPECT_EQ(heard->capabilities, c.shown_capabilities);
    }
    offenders.push_back(std::move(offender));
  }
  EXPECT_EQ(online(), 2 + offenders.size());
  EXPECT_EQ(count_lines("RELAY_SRV client_disconnected"), 0u);
}

TEST(RelayClientStepTest, UpdatesAreKeptAndTheirBroadcastSpaced) {
  auto relay = relay_state_new();
  state::EngineContextSetup setup;
  setup.relay = relay;
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  Bytes32 me{}, other{};
  me.fill(0x11);
  other.fill(0x22);
  auto mine = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  auto theirs = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  relay->server.with([&](RelayServerState& s) {
    s.enabled = true;
    s.online_clients[me] = OnlineRelayClient{me, "Old", "linux", {}, 5, nullptr,
                                             std::make_shared<RelayOutbound>(RelayOutbound{mine.sender})};
    s.online_clients[other] = OnlineRelayClient{other, "Other", "linux", {}, 6, nullptr,
                                                std::make_shared<RelayOutbound>(RelayOutbound{theirs.sender})};
  });
  RelayClientLoop loop;
  loop.context = context;
  loop.device = me;
  loop.generation = 5;
  loop.state.state = protocol::SessionPhase::relay_active;
  auto name_heard = [&]() -> std::optional<std::string> {
    std::optional<std::string> heard;
    while (auto got = theirs.receiver.try_receive()) {
      const auto& sync = std::get<protocol::RelayPeerSync>(got->payload);
      heard = sync.peers.at(0).display_name;
    }
    return heard;
  };
  auto message = [](protocol::Payload payload) {
    return protocol::make_envelope(protocol::Bytes(16, 1), protocol::Bytes(16, 2), std::move(payload));
  };
  auto entry_name = [&] { return relay->server.with([&](RelayServerState& s) { return s.online_clients.at(me).display_name; }); };
  protocol::RelayRegister update;
  const Clock::SteadyTime t0{std::chrono::seconds(100)};

  struct Step {
    const char* name;
    std::optional<std::string> new_name;  // else a heartbeat
    std::chrono::milliseconds at;
    std::string entry;
    std::optional<std::string> heard;
  };
  const Step steps[] = {
      {"first update", "First\n", 0ms, "First\xEF\xBF\xBD", "First\xEF\xBF\xBD"},
      {"too soon", "Second", 200ms, "Second", std::nullopt},
      {"unchanged", "Second", 500ms, "Second", std::nullopt},
      {"next message", std::nullopt, 1200ms, "Second", "Second"},
      {"nothing pending", std::nullopt, 2500ms, "Second", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    protocol::Payload payload = protocol::RelayHeartbeat{1};
    if (step.new_name) {
      update.display_name = *step.new_name;
      payload = update;
    }
    EXPECT_EQ(handle_relay_client_message(loop, message(payload), t0 + step.at), RelayClientStep::go_on);
    EXPECT_EQ(entry_name(), step.entry);
    EXPECT_EQ(name_heard(), step.heard);
  }
  // A later registration of the same device owns the entry: updates of this
  // one change nothing.
  relay->server.with([&](RelayServerState& s) { s.online_clients.at(me).generation = 9; });
  update.display_name = "Stale";
  (void)handle_relay_client_message(loop, message(update), t0 + 10s);
  EXPECT_EQ(entry_name(), "Second");
  // A message the relay state does not admit ends the session.
  protocol::Hello hello;
  EXPECT_EQ(handle_relay_client_message(loop, message(hello), t0 + 11s), RelayClientStep::protocol_error);
}

TEST(RelaySessionRules, RateKeys) {
  Bytes32 id{};
  id.fill(0xAB);
  struct Case {
    const char* address;
    std::string ip_key;
  };
  const Case cases[] = {
      {"192.0.2.7", "ip:192.0.2.7"},
      {"::ffff:192.0.2.7", "ip:192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "ip:2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "ip:2001:db8:1:2::/64"},
  };
  for (const Case& c : cases) {
    const auto keys = join_rate_keys(asio::ip::make_address(c.address), id);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], c.ip_key) << c.address;
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_EQ(keys[1], "id:" + hex);
  }

  std::map<std::string, JoinFailure> failures;
  const Clock::SteadyTime now{std::chrono::seconds(100)};
  EXPECT_FALSE(is_join_rate_limited({"ip:x"}, failures, now));
  failures["id:y"].blocked_until = now + 1ns;
  EXPECT_TRUE(is_join_rate_limited({"ip:x", "id:y"}, failures, now));
  EXPECT_FALSE(is_join_rate_limited({"ip:x", "id:y"}, failures, now + 1ns));
  EXPECT_FALSE(is_join_rate_limited({}, failures, now));
}

}  // namespace
}  // namespace tarnuvo::relay
