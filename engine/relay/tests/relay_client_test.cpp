// The client end of the relay against the real relay server on loopback:
// the session of a saved relay (retry ladder, lasting refusals, wake-ups,
// silence, a lost relay, the working address first) on manual timers, the
// control messages that answer waiting tunnel requests, and tunnel dials
// through a saved relay and through this device's own relay server, with
// every abandoned dial withdrawn.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../../connections/tests/listener_support.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/relay/relay_client.hpp"
#include "tarnuvo/relay/relay_commands.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/storage/relay.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::relay {
namespace {

using namespace connections::testing;
using tarnuvo::testing::TempDir;

Bytes32 client_test_device(std::uint8_t first) {
  Bytes32 id{};
  id.fill(0x5c);
  id[0] = first;
  return id;
}

identity::SocketAddress loop_address(std::uint8_t last, std::uint16_t port) {
  return identity::SocketAddress::v4({127, 0, 0, last}, port);
}

// A port on loopback that nobody listens on.
std::uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// The next_retry_ms values of the connect_failed lines, in order.
std::vector<std::string> retry_delays_logged() {
  std::vector<std::string> delays;
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find("RELAY_CLI connect_failed") == std::string::npos) continue;
    delays.push_back(line.substr(line.find("next_retry_ms=") + 14));
  }
  return delays;
}

// What the test responder did with the offers it was given.
struct ResponderLog {
  std::mutex mutex;
  std::atomic<bool> answer{false};
  std::atomic<int> offers{0};
  std::vector<transport::TlsConnection> held;
  std::vector<std::string> offered_peers;
  transport::TlsConfigPtr server_config;
};

// Dials the rendezvous and plays the TLS server, as the responder would.
asio::awaitable<void> answer_offer(std::shared_ptr<ResponderLog> log, protocol::Bytes token, protocol::Bytes peer,
                                   identity::SocketAddress relay_address) {
  ++log->offers;
  {
    std::lock_guard lock(log->mutex);
    log->offered_peers.push_back(to_hex(std::span<const std::uint8_t>(peer.data(), peer.size())));
  }
  if (!log->answer.load() || token.size() != 32) co_return;
  transport::TunnelToken key{};
  std::copy(token.begin(), token.end(), key.begin());
  auto meeting = transport::connect_relay_rendezvous(connections::to_endpoint(relay_address), key, Duration{10, 0},
                                                     Duration{20, 0});
  auto met = co_await std::move(meeting);
  if (!met) co_return;
  std::error_code ignored;
  const auto from = met->remote_endpoint(ignored);
  auto acceptor = transport::new_tls_acceptor(log->server_config, Duration{10, 0}, Duration{120, 0});
  if (!acceptor) co_return;
  auto accepting = transport::accept_tls_server(std::move(*met), from, *acceptor);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return;
  std::lock_guard lock(log->mutex);
  log->held.push_back(std::move(*accepted));
}

// A client engine whose runtime runs on manual timers, over `env`.
struct ClientEngine {
  ClientEngine(const std::filesystem::path& dir, std::shared_ptr<const state::EngineEnv> env)
      : engine(TestEngine::open(dir)) {
    async::RuntimeOptions options;
    options.timers = timers;
    options.thread_name = "relay-client";
    auto started = async::Runtime::start(std::move(options));
    if (!started) throw std::runtime_error("runtime");
    runtime = std::move(*started);
    context = engine_context_of(engine, 0, relay_state_new(), std::move(env));
    context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime->handle()));
  }
  ~ClientEngine() { runtime->shutdown(); }

  Bytes32 id() const { return engine.identity.device_id(); }
  Clock::SteadyTime now() const { return timers->clock().steady_now(); }

  // Enters a saved relay with these addresses and starts its session.
  void save(const Bytes32& relay, std::vector<identity::SocketAddress> addresses) {
    relay_id = relay;
    wake = std::make_shared<async::WakeSignal>();
    stop = std::make_shared<async::WakeSignal>();
    context->relay->clients.with([&](RelayClientState& clients) {
      SavedRelaySession session;
      session.name = "Relay";
      session.addresses = std::move(addresses);
      session.wake = wake;
      session.stop = stop;
      session.generation = 1;
      clients.sessions[relay] = std::move(session);
    });
    ASSERT_TRUE(spawn_relay_client_session(context, relay, 1, wake, stop));
  }
  template <class F>
  auto entry(F read) {
    return context->relay->clients.with([&](RelayClientState& clients) { return read(clients.sessions.at(relay_id)); });
  }
  bool online() {
    return entry([](const SavedRelaySession& s) { return s.connected && s.outbound && s.connected_address; });
  }
  // A waiting request of the test for `target`; its answer comes to the
  // receiver.
  async::OneshotReceiver<TunnelReply> pending_for(const Bytes32& target, std::uint8_t id_fill) {
    auto reply = async::make_oneshot<TunnelReply>();
    auto request = std::make_shared<PendingTunnelRequest>();
    request->request_id.fill(id_fill);
    request->reply = std::move(reply.sender);
    entry([&](SavedRelaySession& s) {
      s.pending_requests[target].push_back(request);
      return 0;
    });
    return std::move(reply.receiver);
  }

  TestEngine engine;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> runtime;
  std::shared_ptr<state::EngineContext> context;
  Bytes32 relay_id{};
  std::shared_ptr<async::WakeSignal> wake;
  std::shared_ptr<async::WakeSignal> stop;
};

std::optional<std::string> refusal_of(async::OneshotReceiver<TunnelReply>& receiver) {
  auto answer = receiver.receive_blocking(std::chrono::seconds(10));
  if (!answer) return std::nullopt;
  if (const auto* refused = std::get_if<TunnelRefused>(&*answer)) return refused->code;
  return std::string("ready");
}

// A dial as a task value (a task's value needs a default).
using RelayDialed = std::optional<Result<runtime::RelayConnection, StageError>>;
asio::awaitable<RelayDialed> dial_as_task(std::shared_ptr<state::EngineContext> context,
                                          transport::TransportConnector connector,
                                          std::vector<state::RelayRoute> routes) {
  auto dialing = connect_via_relay(std::move(context), std::move(connector), std::move(routes));
  auto dialed = co_await std::move(dialing);
  co_return RelayDialed(std::move(dialed));
}

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_test_clock()->advance(61s);
    clear_diagnostic_lines();
    // The relay and its clients run over one environment, as engines of one
    // program would.
    install_relay_services(*env->services, connections::connection_services_in(*env->services));
  }
  void TearDown() override {
    // A test's tunnel responder may hold connections of the clients'
    // runtimes; it goes before they are shut down.
    relay_client_services_in(*env->services).tunnel_responder = {};
    clients.clear();
    server.reset();
  }

  // The relay server R on loopback, enabled.
  void start_relay() {
    auto relay = relay_state_new();
    relay->server.with([](RelayServerState& s) {
      s.enabled = true;
      s.join_code = "ABCD-EFGH";
    });
    server.emplace(dir / "relay", std::nullopt, relay, env);
  }
  Bytes32 relay_id() const { return server->engine.identity.device_id(); }
  identity::SocketAddress relay_address() const { return loop_address(1, server->port()); }

  ClientEngine& client(const std::string& name) {
    clients.push_back(std::make_unique<ClientEngine>(dir / name, env));
    return *clients.back();
  }
  // Lets `who` register at R without a join code.
  void authorize(const ClientEngine& who) {
    storage::RelayAuthorizedClientRecord row;
    const Bytes32 id = who.id();
    std::copy(id.begin(), id.end(), row.device_id.begin());
    row.display_name = "Client";
    row.platform = "linux";
    auto stored = server->engine.database->with(
        [&](storage::Connection& db) { return storage::upsert_relay_authorized_client(db, row); });
    ASSERT_TRUE(stored);
  }
  bool online_at_relay(const ClientEngine& who) {
    return server->context->relay->server.with(
        [&](const RelayServerState& s) { return s.online_clients.contains(who.id()); });
  }
  // Waits until the client's only timer wait ends `delay` from now, then
  // moves the clock there.
  static void pass(ClientEngine& who, std::chrono::milliseconds delay) {
    const auto due = who.now() + delay;
    ASSERT_TRUE(eventually([&] { return who.timers->waiting_until(due) >= 1; })) << delay.count();
    who.timers->advance(delay);
  }

  TempDir dir;
  std::shared_ptr<state::EngineEnv> env = runtime::testing::services_env(shared_test_clock());
  std::optional<ListeningEngine> server;
  std::vector<std::unique_ptr<ClientEngine>> clients;
};

TEST(RelayClientRules, RetryDelaysAndRendezvousWait) {
  const std::pair<std::uint64_t, int> ladder[] = {{0, 500},    {1, 1000},   {2, 2000}, {3, 5000},
                                                 {4, 10000}, {5, 20000}, {6, 20000}, {UINT64_MAX, 20000}};
  for (const auto& [failed, delay] : ladder) EXPECT_EQ(relay_retry_delay(failed).count(), delay) << failed;
  // The relay parks a half until the tunnel's expiry: the answer byte is
  // waited for a second beyond it, never less than 10 s, never more than 60 s.
  const std::pair<std::uint32_t, int> waits[] = {
      {0, 10000},     {1, 10000},     {9000, 10000},  {9001, 10001},         {15000, 16000},
      {58000, 59000}, {59500, 60000}, {60000, 60000}, {0xFFFFFFFFu, 60000}};
  for (const auto& [expires, wait] : waits) EXPECT_EQ(rendezvous_answer_limit(expires).count(), wait) << expires;
}

// Failed attempts wait 500 ms, 1, 2, 5, 10 s and then 20 s each; a wake
// during a wait starts the next attempt at once and the ladder again.
TEST_F(RelayClientTest, RetryLadderIsResetByAWake) {
  ClientEngine& a = client("a");
  const Bytes32 relay = client_test_device(0x71);
  a.save(relay, {loop_address(1, refused_port())});
  const std::vector<int> ladder{500, 1000, 2000, 5000, 10000, 20000, 20000};
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return retry_delays_logged().size() == i + 1; }));
    EXPECT_EQ(retry_delays_logged().back(), std::to_string(ladder[i]));
    if (i + 1 < ladder.size()) pass(a, std::chrono::milliseconds(ladder[i]));
  }
  EXPECT_EQ(count_lines("RELAY_CLI connecting relay=" + short_device_id(relay) + " candidate=0"), ladder.size());
  EXPECT_EQ(count_lines("stage=tcp code=connection.peer_unreachable"), ladder.size());
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return s.last_error; }), "connection.peer_unreachable");
  EXPECT_FALSE(a.online());

  // Waiting 20 s now; a wake ends it at once and the next failure waits 500 ms.
  ASSERT_TRUE(eventually([&] { return a.timers->waiting_until(a.now() + 20000ms) == 1; }));
  a.wake->notify_all();
  ASSERT_TRUE(eventually([&] { return retry_delays_logged().size() == ladder.size() + 1; }));
  EXPECT_EQ(retry_delays_logged().back(), "500");

  // Removing the relay ends the waiting session: nothing more is tried.
  a.context->relay->clients.with([&](RelayClientState& c) { c.sessions.erase(relay); });
  a.stop->notify_all();
  ASSERT_TRUE(eventually([&] { return a.timers->waiting() == 0; }));
  a.timers->advance(60s);
  EXPECT_EQ(count_lines("RELAY_CLI connecting"), ladder.size() + 1);
}

// A relay that refuses this device for good (no join code) is not asked
// again on the timer; a wake after the device was authorized connects.
TEST_F(RelayClientTest, LastingRefusalWaitsForAWake) {
  start_relay();
  ClientEngine& a = client("a");
  a.save(relay_id(), {relay_address()});
  ASSERT_TRUE(eventually([&] { return retry_delays_logged().size() == 1; }));
  EXPECT_EQ(count_lines("stage=register code=relay.join_code_required next_retry_ms=500"), 1u);
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return s.last_error; }), "relay.join_code_required");

  // Only the wake or the stop can end this wait: no timer runs.
  ASSERT_TRUE(eventually([&] { return a.timers->waiting() == 0; }));
  a.timers->advance(60s);
  EXPECT_EQ(count_lines("RELAY_CLI connecting"), 1u);

  authorize(a);
  a.wake->notify_all();
  ASSERT_TRUE(eventually([&] { return count_lines("RELAY_CLI connected relay=" + short_device_id(relay_id())) == 1; }));
  ASSERT_TRUE(eventually([&] { return a.online() && online_at_relay(a); }));
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return s.last_error; }), "");
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return *s.connected_address; }), relay_address());
  EXPECT_EQ(count_lines("RELAY_CLI connecting"), 2u);
}

// 60 s without a message from the relay: the connection is dropped, the
// waiting requests are answered relay.disconnected and the relay is dialed
// again at once. A relay that goes away answers them too; a wake that came
// while online ends the first pause after that.
TEST_F(RelayClientTest, SilenceAndALostRelayAnswerWaitingRequests) {
  start_relay();
  ClientEngine& a = client("a");
  authorize(a);
  a.save(relay_id(), {relay_address()});
  ASSERT_TRUE(eventually([&] { return a.online() && online_at_relay(a); }));
  const Bytes32 target = client_test_device(0x72);
  auto first = a.pending_for(target, 0x01);

  // The relay's peer list after the registration has been read; the
  // control read now waits 60 s (the writer's heartbeat 20 s).
  ASSERT_TRUE(eventually([&] { return count_lines("RELAY_CLI peer_sync relay=" + short_device_id(relay_id())) == 1; }));
  ASSERT_TRUE(eventually([&] { return a.timers->waiting_until(a.now() + 60s) == 1; }));
  a.timers->advance(60s);
  EXPECT_EQ(refusal_of(first), "relay.disconnected");
  ASSERT_TRUE(eventually([&] { return count_lines("RELAY_CLI connected relay=") == 2; }));
  EXPECT_EQ(count_lines("RELAY_CLI connect_failed"), 0u);
  ASSERT_TRUE(eventually([&] { return a.online(); }));

  auto second = a.pending_for(target, 0x02);
  a.wake->notify_all();  // remembered while online
  server.reset();
  EXPECT_EQ(refusal_of(second), "relay.disconnected");
  // The first failure's pause ends at once through the remembered wake; the
  // one after waits its 500 ms.
  ASSERT_TRUE(eventually([&] { return retry_delays_logged().size() == 2; }));
  EXPECT_EQ(retry_delays_logged(), (std::vector<std::string>{"500", "500"}));
  ASSERT_TRUE(eventually([&] { return a.timers->waiting_until(a.now() + 500ms) == 1; }));
  EXPECT_FALSE(a.online());
  EXPECT_TRUE(a.entry([](const SavedRelaySession& s) { return s.pending_requests.empty() && s.peers.empty(); }));
}

// A join hands its registered connection to the new session: it goes
// online with it at once, without an attempt or a registration of its own.
TEST_F(RelayClientTest, JoinHandsItsConnectionToTheSession) {
  start_relay();
  ClientEngine& a = client("a");
  const std::uint64_t now = *identity::unix_seconds(*state::clock_of(*a.context));
  auto link = identity::build_relay_link(server->engine.identity, identity::LinkNonce{}, {relay_address()}, now,
                                         now + 600, "ABCD-EFGH");
  ASSERT_TRUE(link);
  const state::DashboardCommandResult joined = join_relay(a.context, *link);
  ASSERT_FALSE(joined.error.has_value());
  a.relay_id = relay_id();
  ASSERT_TRUE(eventually([&] { return count_lines("RELAY_CLI connected relay=" + short_device_id(relay_id())) == 1; }));
  EXPECT_TRUE(a.online());
  EXPECT_TRUE(online_at_relay(a));
  EXPECT_EQ(count_lines("RELAY_CLI connecting"), 0u);
  EXPECT_EQ(count_lines("RELAY_SRV client_registered"), 1u);
  // The relay's peer list reaches the handed-over connection's reader.
  EXPECT_TRUE(eventually([&] { return count_lines("RELAY_CLI peer_sync relay=" + short_device_id(relay_id())) == 1; }));

  // Joining again replaces the session: what waited for the old connection
  // is answered now, so it cannot take an answer meant for the new one.
  const Bytes32 target = client_test_device(0x77);
  auto stale = a.pending_for(target, 0x03);
  const state::DashboardCommandResult again = join_relay(a.context, *link);
  ASSERT_FALSE(again.error.has_value());
  EXPECT_EQ(refusal_of(stale), "relay.disconnected");
  // (The old session may have seen its connection end at the relay first
  // and dialed once more; that attempt's connection is dropped unused.)
  ASSERT_TRUE(eventually([&] { return count_lines("RELAY_CLI connected relay=" + short_device_id(relay_id())) >= 2; }));
  EXPECT_TRUE(eventually([&] { return a.online(); }));
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return s.generation; }), 2u);

  // Removing the relay stops its session: the connection ends at the relay.
  const state::DashboardCommandResult removed = remove_saved_relay(a.context, to_hex(relay_id()));
  EXPECT_FALSE(removed.error.has_value());
  EXPECT_TRUE(eventually([&] { return !online_at_relay(a); }));
  EXPECT_TRUE(a.context->relay->clients.with([](const RelayClientState& c) { return c.sessions.empty(); }));
}

// Of 8 stored addresses the third works: it goes first, in the entry and
// in the stored row, and the list keeps 8.
TEST_F(RelayClientTest, WorkingAddressMovesFirst) {
  start_relay();
  ClientEngine& a = client("a");
  authorize(a);
  const std::uint16_t refused = refused_port();
  std::vector<identity::SocketAddress> addresses{loop_address(2, refused), loop_address(3, refused), relay_address()};
  for (std::uint8_t last = 4; last <= 8; ++last) addresses.push_back(loop_address(last, refused));
  a.save(relay_id(), addresses);
  ASSERT_TRUE(eventually([&] { return a.online(); }));
  std::vector<identity::SocketAddress> expected{relay_address(), loop_address(2, refused), loop_address(3, refused)};
  for (std::uint8_t last = 4; last <= 8; ++last) expected.push_back(loop_address(last, refused));
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return s.addresses; }), expected);
  // The row is written after the session is online.
  std::vector<storage::SavedRelayRecord> stored;
  ASSERT_TRUE(eventually([&] {
    auto rows = a.engine.database->with([](storage::Connection& db) { return storage::list_saved_relays(db); });
    if (!rows || rows->empty() || rows->front().addresses.empty()) return false;
    stored = std::move(*rows);
    return stored.front().addresses.front() == relay_address().to_string();
  }));
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].addresses.size(), 8u);
  EXPECT_EQ(stored[0].addresses.front(), relay_address().to_string());
}

// The control messages that answer waiting tunnel requests: readies by
// target, oldest first; refusals by request id; anything unmatched is
// dropped and the connection stays.
TEST_F(RelayClientTest, ControlMessagesAnswerTheirRequests) {
  ClientEngine& a = client("a");
  const Bytes32 relay = client_test_device(0x73);
  const Bytes32 t = client_test_device(0x74);
  const Bytes32 u = client_test_device(0x75);
  a.relay_id = relay;
  a.context->relay->clients.with([&](RelayClientState& c) { c.sessions[relay].generation = 1; });
  auto t1 = a.pending_for(t, 0x11);
  auto t2 = a.pending_for(t, 0x12);
  auto t3 = a.pending_for(t, 0x13);
  auto u1 = a.pending_for(u, 0x21);

  RelayControlState control{a.context, relay, 1, loop_address(1, 4000), {}};
  control.state.state = protocol::SessionPhase::relay_active;
  auto ready_for = [](const Bytes32& target, const std::string& id) {
    protocol::RelayTunnelReady ready;
    ready.token.assign(32, 0x0a);
    ready.peer_device_id.assign(target.begin(), target.end());
    ready.expires_in_ms = 15000;
    ready.tunnel_id = id;
    return protocol::make_envelope(protocol::Bytes(16, 0x31), protocol::Bytes(16, 0x32), ready);
  };
  auto refusal_for = [](std::optional<protocol::Bytes> related, std::string key) {
    protocol::ErrorDetail detail;
    detail.code = protocol::ErrorCode::relay_peer_offline;
    detail.message_key = std::move(key);
    detail.related_message_id = std::move(related);
    return protocol::make_envelope(protocol::Bytes(16, 0x33), protocol::Bytes(16, 0x32), detail);
  };
  const std::pair<protocol::Envelope, const char*> steps[] = {
      {ready_for(t, "aaaa0001"), "first ready"},
      {ready_for(t, "aaaa0002"), "second ready"},
      {ready_for(client_test_device(0x76), "aaaa0003"), "ready nobody waits for"},
      {refusal_for(protocol::Bytes(16, 0x99), "relay.busy"), "refusal of no request"},
      {refusal_for(std::nullopt, "relay.busy"), "refusal without a request"},
      {refusal_for(protocol::Bytes(16, 0x21), "relay.peer_offline"), "refusal of u's request"},
      {protocol::make_envelope(protocol::Bytes(16, 0x34), protocol::Bytes(16, 0x32), protocol::RelayHeartbeat{5}),
       "heartbeat"},
  };
  for (const auto& [message, name] : steps) {
    SCOPED_TRACE(name);
    EXPECT_EQ(handle_relay_control_message(control, message), RelayControlStep::go_on);
  }
  auto ready_id = [](async::OneshotReceiver<TunnelReply>& r) {
    auto answer = r.try_receive();
    if (!answer) return std::string("none");
    const auto* ready = std::get_if<protocol::RelayTunnelReady>(&*answer);
    return ready ? ready->tunnel_id : std::get<TunnelRefused>(*answer).code;
  };
  EXPECT_EQ(ready_id(t1), "aaaa0001");
  EXPECT_EQ(ready_id(t2), "aaaa0002");
  EXPECT_EQ(ready_id(t3), "none");
  EXPECT_EQ(ready_id(u1), "relay.peer_offline");
  EXPECT_EQ(a.entry([](const SavedRelaySession& s) { return s.pending_requests.size(); }), 1u);

  // A message the registered state does not admit ends the connection.
  protocol::Hello hello;
  hello.device_id = protocol::Bytes(32, 0x11);
  hello.display_name = "late";
  hello.nonce = protocol::Bytes(32, 0x01);
  hello.minimum_protocol_version = 1;
  hello.maximum_protocol_version = 1;
  EXPECT_EQ(handle_relay_control_message(
                control, protocol::make_envelope(protocol::Bytes(16, 0x35), protocol::Bytes(16, 0x32), hello)),
            RelayControlStep::leave);
}

// A dial through a saved relay: the outcomes that end before any
// connection, and the request withdrawn whenever the dial ends.
TEST_F(RelayClientTest, SavedRelayDialOutcomes) {
  ClientEngine& a = client("a");
  const Bytes32 relay = client_test_device(0x81);
  const Bytes32 target = client_test_device(0x82);
  a.relay_id = relay;
  auto queue = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  auto connect = [&](std::vector<state::RelayRoute> routes) {
    return a.runtime->handle().spawn(dial_as_task(a.context, a.engine.connector(), std::move(routes)), "dial");
  };
  const std::vector<state::RelayRoute> via_relay{{target, relay}};
  auto code_of = [](async::Task<RelayDialed>& task) {
    auto done = task.wait(std::chrono::seconds(20));
    if (!done) return std::string("task ended: ") + std::string(done.error().code());
    if (!*done) return std::string("no value");
    return **done ? std::string("connected") : (*done)->error().code();
  };

  {
    auto none = connect({});
    EXPECT_EQ(code_of(none), "relay.unavailable");
    EXPECT_EQ(count_lines("RELAY_ROUTE"), 0u);
    auto unknown = connect(via_relay);
    EXPECT_EQ(code_of(unknown), "relay.not_found");
  }
  a.context->relay->clients.with([&](RelayClientState& c) { c.sessions[relay].generation = 1; });
  {
    auto offline = connect(via_relay);
    EXPECT_EQ(code_of(offline), "relay.unavailable");
    EXPECT_EQ(queue.receiver.size(), 0u);
  }
  a.entry([&](SavedRelaySession& s) {
    s.connected = true;
    s.connected_address = loop_address(1, refused_port());
    s.outbound = std::make_shared<RelayOutbound>(RelayOutbound{queue.sender});
    return 0;
  });
  auto waiting = [&] {
    return a.entry([&](const SavedRelaySession& s) {
      return s.pending_requests.contains(target) ? s.pending_requests.at(target).size() : 0u;
    });
  };
  RelayControlState control{a.context, relay, 1, loop_address(1, 4000), {}};
  control.state.state = protocol::SessionPhase::relay_active;

  // Answers as the control session gives them.
  struct Case {
    const char* name;
    std::function<void(const protocol::Envelope& request)> answer;
    const char* code;
  };
  std::size_t dial_waits = 0;  // waits begun before the case's dial
  const Case cases[] = {
      {"refused", [&](const protocol::Envelope& request) {
         protocol::ErrorDetail detail;
         detail.code = protocol::ErrorCode::relay_busy;
         detail.message_key = "relay.busy";
         detail.related_message_id = request.message_id;
         handle_relay_control_message(control, protocol::make_envelope(protocol::Bytes(16, 1), protocol::Bytes(16, 2), detail));
       }, "relay.busy"},
      // Validation keeps such a ready off the wire; handed over directly.
      {"short token", [&](const protocol::Envelope&) {
         protocol::RelayTunnelReady ready;
         ready.token.assign(31, 0x0b);
         ready.peer_device_id.assign(target.begin(), target.end());
         ready.expires_in_ms = 15000;
         ready.tunnel_id = "bbbb0001";
         auto request = a.entry([&](SavedRelaySession& s) {
           auto taken = s.pending_requests.at(target).front();
           s.pending_requests.erase(target);
           return taken;
         });
         (void)request->reply.send(ready);
       }, "relay.invalid_token"},
      // The request's queueing and the wait for its answer both end 10 s
      // after the dial began: the clock moves once the second has begun.
      {"no answer in 10 s", [&](const protocol::Envelope&) {
         ASSERT_TRUE(eventually([&] { return a.timers->begun() >= dial_waits + 2; }));
         pass(a, 10000ms);
       }, "relay.tunnel_timeout"},
      {"rendezvous refused", [&](const protocol::Envelope&) {
         protocol::RelayTunnelReady ready;
         ready.token.assign(32, 0x0c);
         ready.peer_device_id.assign(target.begin(), target.end());
         ready.expires_in_ms = 15000;
         ready.tunnel_id = "bbbb0002";
         handle_relay_control_message(control, protocol::make_envelope(protocol::Bytes(16, 4), protocol::Bytes(16, 2), ready));
       }, "transport.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dial_waits = a.timers->begun();
    auto dial = connect(via_relay);
    auto request = queue.receiver.receive_blocking(std::chrono::seconds(10));
    ASSERT_TRUE(request);
    const auto* asked = std::get_if<protocol::RelayTunnelRequest>(&request->payload);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(request->message_type, 20u);
    EXPECT_EQ(request->message_id, request->session_id);
    EXPECT_EQ(asked->target_device_id, protocol::Bytes(target.begin(), target.end()));
    EXPECT_EQ(waiting(), 1u);
    c.answer(*request);
    EXPECT_EQ(code_of(dial), c.code);
    EXPECT_EQ(waiting(), 0u);
  }
  EXPECT_EQ(count_lines("role=initiator peer=" + short_device_id(target)), 1u);
  EXPECT_EQ(count_lines("ok=false stage=tnr1"), 1u);

  // Abandoned dials (the direct route won) leave no request behind, so no
  // stale one takes the answer of a later dial.
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(i);
    auto dial = connect(via_relay);
    ASSERT_TRUE(queue.receiver.receive_blocking(std::chrono::seconds(10)));
    ASSERT_EQ(waiting(), 1u);
    dial.abort();
    ASSERT_TRUE(eventually([&] { return waiting() == 0; }));
  }
}

// Tunnels end to end: A reaches B through the saved relay R, and R reaches
// its client B through its own relay server, also after 17 abandoned dials
// (each withdraws its registration, so the limit of 16 is never reached).
TEST_F(RelayClientTest, TunnelsThroughASavedRelayAndTheLocalRelay) {
  start_relay();
  auto responder = std::make_shared<ResponderLog>();
  ClientEngine& a = client("a");
  ClientEngine& b = client("b");
  responder->server_config = b.engine.server_config;
  relay_client_services_in(*env->services).tunnel_responder = [responder](protocol::Bytes token, protocol::Bytes peer, std::string,
                                                         identity::SocketAddress relay_address,
                                                         std::shared_ptr<state::EngineContext>, std::uint32_t) {
    return answer_offer(responder, std::move(token), std::move(peer), std::move(relay_address));
  };
  authorize(a);
  authorize(b);
  a.save(relay_id(), {relay_address()});
  b.save(relay_id(), {relay_address()});
  ASSERT_TRUE(eventually([&] { return a.online() && b.online() && online_at_relay(a) && online_at_relay(b); }));

  // R's own dial to B: abandoned before B answers.
  const std::vector<state::RelayRoute> local{{b.id(), std::nullopt}};
  auto local_waiters = [&] {
    return server->context->relay->server.with(
        [](const RelayServerState& s) { return s.local_waiters.size() + s.tokens.size(); });
  };
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(i);
    auto dial = server->rt.spawn(dial_as_task(server->context, server->engine.connector(), local), "dial");
    ASSERT_TRUE(eventually([&] { return responder->offers.load() == i + 1; }));
    ASSERT_EQ(local_waiters(), 2u);
    dial.abort();
    ASSERT_TRUE(eventually([&] { return local_waiters() == 0; }));
  }
  responder->answer = true;
  auto reached = server->rt.block_on(dial_as_task(server->context, server->engine.connector(), local), 30s);
  ASSERT_TRUE(reached && *reached);
  ASSERT_TRUE(**reached) << (**reached).error().code();
  EXPECT_EQ((**reached)->relay_label, "local");
  EXPECT_EQ(local_waiters(), 0u);
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(responder->mutex); return responder->held.size() == 1; }));
  {
    std::lock_guard lock(responder->mutex);
    EXPECT_EQ(responder->offered_peers.back(), to_hex(relay_id()));
  }

  // A to B through R: R pairs both halves and splices them.
  const std::vector<state::RelayRoute> saved{{b.id(), relay_id()}};
  auto through = a.runtime->handle().block_on(dial_as_task(a.context, a.engine.connector(), saved), 30s);
  ASSERT_TRUE(through && *through);
  ASSERT_TRUE(**through) << (**through).error().code();
  EXPECT_EQ((**through)->relay_label, short_device_id(relay_id()));
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(responder->mutex); return responder->held.size() == 2; }));
  {
    std::lock_guard lock(responder->mutex);
    EXPECT_EQ(responder->offered_peers.back(), to_hex(a.id()));
  }
  EXPECT_EQ(count_lines("RELAY_ROUTE using_relay peer=" + short_device_id(b.id()) + " relay=local"), 18u);
  EXPECT_EQ(count_lines("RELAY_ROUTE using_relay peer=" + short_device_id(b.id()) +
                        " relay=" + short_device_id(relay_id())),
            1u);
  EXPECT_EQ(count_lines("role=initiator peer=" + short_device_id(b.id())), 1u);
  EXPECT_EQ(count_lines("ok=true stage=tls"), 1u);
  EXPECT_TRUE(a.entry([](const SavedRelaySession& s) { return s.pending_requests.empty(); }));
  EXPECT_TRUE(eventually([&] { return count_lines("RELAY_TUN paired") == 1; }));
}

}  // namespace
}  // namespace tarnuvo::relay
