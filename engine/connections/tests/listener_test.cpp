// The session listener on real loopback TLS: the supervisor's port requests
// checked against `ss` and the port record, its 64 handshake permits, the
// per-source share of undispatched connections, the dispatch of each
// accepted connection to its owner, and the session thread running it.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "listener_support.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using tarnuvo::testing::run_command;
using tarnuvo::testing::TempDir;

// True when `ss` shows a TCP listener on `port`.
bool ss_listening(std::uint16_t port) {
  auto listed = run_command("ss -Hltn 'sport = :" + std::to_string(port) + "'");
  return listed.exit_code == 0 && !listed.output.empty();
}

protocol::Payload resume_query() {
  protocol::ResumeQuery query;
  query.transfer_session_id.assign(16, 1);
  query.manifest_digest.assign(32, 2);
  query.sender_device_id.assign(32, 3);
  query.receiver_device_id.assign(32, 4);
  return query;
}

protocol::Payload relay_register() {
  protocol::RelayRegister reg;
  reg.display_name = "Relay client";
  reg.platform = "linux";
  return reg;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_test_clock()->advance(61s);
    clear_diagnostic_lines();
    server.emplace(dir / "server");
    client = std::make_shared<TestEngine>(TestEngine::open(dir / "client"));
  }
  void TearDown() override { server.reset(); }
  DialedClient greet(const char* source, std::optional<protocol::Payload> first) {
    return server->rt.block_on(dial_and_greet(client, source, server->port(), std::move(first)), 20s).value();
  }

  TempDir dir;
  std::optional<ListeningEngine> server;
  std::shared_ptr<TestEngine> client;
};

// One restart case each: what is requested, whether the old port is held
// by another program meanwhile, and what the reply, the line, the port
// record and the listening sockets show.
TEST_F(ListenerTest, RestartTable) {
  auto taken = runtime::bind_listening_socket(0);
  ASSERT_TRUE(taken);
  const std::uint16_t blocked = [&] {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(taken->get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }();

  enum class Port { same_as_old, requested, another };
  struct Case {
    const char* name;
    std::optional<std::uint16_t> requested;  // 0: a port free a moment ago
    bool old_port_taken;
    Port expected;
    bool reused;
    bool conflict;
  };
  const Case cases[] = {
      {"requested port free", 0, false, Port::requested, true, false},
      {"requested port taken: the old port again", blocked, false, Port::same_as_old, true, true},
      {"requested equals the old port, taken: any port", blocked, true, Port::another, false, true},
      {"nothing requested: the old port again", std::nullopt, false, Port::same_as_old, true, false},
      {"nothing requested, old port taken: any port", std::nullopt, true, Port::another, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_diagnostic_lines();
    ListeningEngine local(dir / ("case" + std::to_string(index++)),
                          c.old_port_taken ? std::optional<std::uint16_t>(blocked) : std::nullopt);
    const std::uint16_t old_port = local.port();
    ASSERT_TRUE(ss_listening(local.bound_port));
    std::optional<std::uint16_t> requested = c.requested;
    if (requested && *requested == 0) requested = free_port();
    auto reply = local.restart(requested);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->error;
    EXPECT_EQ(reply->conflict, c.conflict);
    switch (c.expected) {
      case Port::same_as_old: EXPECT_EQ(reply->port, old_port); break;
      case Port::requested: EXPECT_EQ(reply->port, *requested); break;
      case Port::another:
        EXPECT_NE(reply->port, blocked);
        EXPECT_NE(reply->port, 0);
        break;
    }
    EXPECT_EQ(local.port(), reply->port);
    EXPECT_TRUE(local.context->listener_running.load());
    EXPECT_EQ(runtime::load_listener_port(local.engine.dir), reply->port);
    EXPECT_TRUE(ss_listening(reply->port));
    if (reply->port != local.bound_port) {
      EXPECT_FALSE(ss_listening(local.bound_port));
    }
    EXPECT_EQ(count_lines("LISTENER restart_ready old_port=" + std::to_string(old_port) + " listener_port=" +
                          std::to_string(reply->port) + " reused=" + (c.reused ? "true" : "false") +
                          " conflict=" + (c.conflict ? "true" : "false")),
              1u);
    // The new socket takes connections: a TLS client completes its handshake.
    auto greeted = local.rt.block_on(dial_and_greet(client, "127.0.0.1", local.port(), resume_query()), 20s);
    ASSERT_TRUE(greeted);
    EXPECT_TRUE(greeted->outcome) << greeted->failure;
  }
}

// Requests are served while every permit is held; the new generation admits
// connections of its own while the old ones keep theirs.
TEST_F(ListenerTest, SixtyFourHoldersStopAcceptsButNotRestarts) {
  // Silent connections hold their permits while the first byte is awaited
  // (the limit never passes: the timers are the test's); 16 per source.
  std::vector<UniqueFd> holders;
  for (int source = 10; source < 14; ++source) {
    const std::string address = "127.0.0." + std::to_string(source);
    for (int i = 0; i < 16; ++i) {
      holders.push_back(plain_connect(address.c_str(), server->port()));
      ASSERT_TRUE(holders.back());
    }
  }
  auto& stats = server->context->listener_statistics;
  ASSERT_TRUE(eventually([&] { return stats.admitted.load() == 64; }));
  auto waiting = plain_connect("127.0.0.20", server->port());
  ASSERT_TRUE(waiting);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats.admitted.load(), 64u) << "a 65th permit was taken";

  // One holder leaves: its permit admits the waiting connection.
  holders.front().reset();
  ASSERT_TRUE(eventually([&] { return stats.admitted.load() == 65; }));
  ASSERT_TRUE(eventually([] { return count_lines("RECV accept_closed_before_tls") == 1; }));

  // All 64 permits are out again; a restart is still served at once.
  auto one_more = plain_connect("127.0.0.20", server->port());
  ASSERT_TRUE(one_more);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stats.admitted.load(), 65u);
  const auto old_port = server->port();
  auto reply = server->restart(std::nullopt);
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->port, old_port);
  // The new generation has 64 permits of its own: a client completes its
  // handshake while the old holders still hold theirs.
  auto greeted = greet("127.0.0.21", resume_query());
  EXPECT_TRUE(greeted.outcome) << greeted.failure;
  EXPECT_GE(stats.admitted.load(), 66u);
}

// Silent connections from one source cannot take the permits another
// engine needs.
TEST_F(ListenerTest, SilentSourceCannotStarveAnotherEngine) {
  std::atomic<int> sessions{0};
  server->listener_services().handle_incoming_session =
      [&](IncomingSession session) -> asio::awaitable<Result<void, StageError>> {
        EXPECT_TRUE(std::holds_alternative<protocol::ResumeQuery>(session.first.payload));
        ++sessions;
        co_return Result<void, StageError>{};
      };
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(plain_connect("127.0.0.2", server->port()));
    ASSERT_TRUE(silent.back());
  }
  // Beyond its share, the source's connections are closed at once.
  std::size_t closed = 0;
  for (std::size_t i = kUndispatchedPerSource; i < silent.size(); ++i) {
    if (closed_by_peer(silent[i].get(), 5s)) ++closed;
  }
  EXPECT_EQ(closed, silent.size() - kUndispatchedPerSource);
  EXPECT_EQ(count_lines("RECV accept_source_limit source=127.0.0.2 limit=16"), 1u);

  auto greeted = greet("127.0.0.3", resume_query());
  ASSERT_TRUE(greeted.outcome) << greeted.failure;
  EXPECT_TRUE(eventually([&] { return sessions.load() == 1; }));
  EXPECT_EQ(server->context->listener_statistics.accepted.load(), 1u);
}

// Each accepted connection reaches its owner, or is closed with its line.
TEST_F(ListenerTest, DispatchOfTheFirstMessage) {
  std::atomic<int> incoming{0};
  std::atomic<int> relay_clients{0};
  std::string first_peer;
  server->listener_services().handle_incoming_session =
      [&](IncomingSession session) -> asio::awaitable<Result<void, StageError>> {
        ++incoming;
        first_peer = encode_id_hex(session.session.peer.device_id);
        EXPECT_FALSE(session.via_relay);
        co_return fail(stage_error("receive_offer", "transfer.peer_error"));
      };
  server->listener_services().serve_relay_client_session = [&](RelayClientSession session) -> asio::awaitable<void> {
    EXPECT_TRUE(std::holds_alternative<protocol::RelayRegister>(session.first.payload));
    ++relay_clients;
    co_return;
  };

  auto greeted = greet("127.0.0.1", resume_query());
  ASSERT_TRUE(greeted.outcome) << greeted.failure;
  ASSERT_TRUE(eventually([] { return count_lines("RECV session_failed code=transfer.peer_error") == 1; }));
  EXPECT_EQ(incoming.load(), 1);
  EXPECT_EQ(first_peer, encode_id_hex(client->identity.device_id()));
  EXPECT_EQ(count_lines("RECV authenticated peer_id=" + first_peer + " actual_peer=127.0.0.1:"), 1u);
  EXPECT_EQ(count_lines("; awaiting offer"), 1u);

  auto registered = greet("127.0.0.1", relay_register());
  ASSERT_TRUE(registered.outcome) << registered.failure;
  EXPECT_TRUE(eventually([&] { return relay_clients.load() == 1; }));
  EXPECT_EQ(incoming.load(), 1);

  // A peer that closes right after authenticating is remembered.
  std::atomic<int> remembered{0};
  server->listener_services().remember_reverse_manual_device =
      [&](state::EngineContext&, const HandshakeOutcome& outcome, const transport::SocketAddress& peer) {
        EXPECT_EQ(outcome.peer.device_id, client->identity.device_id());
        EXPECT_EQ(peer.address().to_string(), "127.0.0.4");
        ++remembered;
      };
  {
    auto quiet = greet("127.0.0.4", std::nullopt);
    ASSERT_TRUE(quiet.outcome) << quiet.failure;
    auto close = transport::close(*quiet.connection);
    (void)server->rt.block_on(std::move(close), 10s);
  }
  EXPECT_TRUE(eventually([&] { return remembered.load() == 1; }));
  EXPECT_TRUE(eventually([] { return count_lines("RECV closed_after_auth") == 1; }));
  EXPECT_EQ(server->context->listener_statistics.accepted.load(), 3u);
  EXPECT_EQ(server->context->listener_statistics.accept_failures.load(), 0u);

  // With the session permits closed the session fails with its code.
  server->context->task_permits->close();
  auto refused = greet("127.0.0.1", resume_query());
  ASSERT_TRUE(refused.outcome) << refused.failure;
  EXPECT_TRUE(eventually([] { return count_lines("RECV session_failed code=session.permit_closed") == 1; }));
  EXPECT_EQ(incoming.load(), 1);
}

// A direct session waits for a session permit at most the I/O limit, and
// holds its source's share of undispatched connections meanwhile.
TEST_F(ListenerTest, SessionPermitWaitIsBounded) {
  std::vector<async::Permit> busy;
  while (auto taken = server->context->task_permits->try_acquire()) busy.push_back(std::move(*taken));
  ASSERT_FALSE(busy.empty());
  const auto start = server->timers->clock().steady_now();
  auto waiting = greet("127.0.0.1", resume_query());
  ASSERT_TRUE(waiting.outcome) << waiting.failure;
  // The first frame's read waits for the same moment: the clock moves only
  // once the session is parked on the permit.
  ASSERT_TRUE(eventually([&] {
    return server->context->task_permits->has_waiters() && server->timers->waiting_until(start + 120s) >= 1;
  }));
  server->timers->advance(119s);
  EXPECT_FALSE(eventually([] { return count_lines("session.permit_timeout") > 0; }, 200ms));
  server->timers->advance(1s);
  EXPECT_TRUE(eventually([] { return count_lines("RECV session_failed code=session.permit_timeout") == 1; }));
}

// Without owners installed, dispatched connections are closed.
TEST_F(ListenerTest, DefaultOwnersCloseTheConnection) {
  for (auto first : {resume_query(), relay_register()}) {
    auto greeted = greet("127.0.0.1", first);
    ASSERT_TRUE(greeted.outcome) << greeted.failure;
    auto read = transport::read_control(*greeted.connection, Duration{10, 0});
    auto answer = server->rt.block_on(std::move(read), 20s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer) << "the connection stayed open";
  }
  // A rendezvous record is read and its half closed.
  auto half = plain_connect("127.0.0.1", server->port());
  const auto record = transport::encode_relay_rendezvous(transport::TunnelToken{});
  ASSERT_EQ(::send(half.get(), record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
  EXPECT_TRUE(closed_by_peer(half.get()));
}

// What fails before dispatch is counted, logged by kind and closed.
TEST_F(ListenerTest, FailuresBeforeDispatch) {
  std::atomic<int> halves{0};
  server->listener_services().handle_relay_rendezvous = [&](RelayTunnelHalf half) -> asio::awaitable<void> {
    EXPECT_EQ(half.token[0], 9);
    ++halves;
    co_return;
  };
  auto& stats = server->context->listener_statistics;

  // A plain HTTP request: invalid first byte, no answer byte.
  auto http = plain_connect("127.0.0.1", server->port());
  ASSERT_EQ(::send(http.get(), "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  EXPECT_TRUE(closed_by_peer(http.get()));
  EXPECT_TRUE(eventually([] { return count_lines("RELAY_SRV accept_invalid_magic") == 1; }));

  // A rendezvous with a wrong magic is refused the same way (throttled).
  auto wrong = plain_connect("127.0.0.1", server->port());
  ASSERT_EQ(::send(wrong.get(), "TNRX", 4, 0), 4);
  EXPECT_TRUE(closed_by_peer(wrong.get()));
  EXPECT_TRUE(eventually([&] { return stats.accept_failures.load() == 2; }));
  EXPECT_EQ(count_lines("RELAY_SRV accept_invalid_magic"), 1u);

  // A good rendezvous record reaches the relay's pairing.
  transport::TunnelToken token{};
  token[0] = 9;
  auto half = plain_connect("127.0.0.1", server->port());
  const auto record = transport::encode_relay_rendezvous(token);
  ASSERT_EQ(::send(half.get(), record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
  EXPECT_TRUE(eventually([&] { return halves.load() == 1; }));

  // 0x16 and then no TLS: the handshake fails.
  auto garbage = plain_connect("127.0.0.1", server->port());
  // A record that carries a server's greeting where a client's is due.
  const char bad[] = "\x16\x03\x01\x00\x04\x02\x00\x00\x00";
  ASSERT_EQ(::send(garbage.get(), bad, sizeof bad - 1, 0), static_cast<ssize_t>(sizeof bad - 1));
  EXPECT_TRUE(closed_by_peer(garbage.get()));
  EXPECT_TRUE(eventually([] { return count_lines("RECV accept_failed detail=transport.tls_handshake") == 1; }));

  // Silence for the whole handshake limit: closed before TLS.
  auto silent = plain_connect("127.0.0.1", server->port());
  ASSERT_TRUE(eventually([&] { return stats.admitted.load() == 6; }));
  const auto failures = stats.accept_failures.load();
  ASSERT_TRUE(eventually([&] { return server->timers->waiting() == 1; }));
  server->timers->advance(9999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stats.accept_failures.load(), failures);
  server->timers->advance(1ms);
  EXPECT_TRUE(closed_by_peer(silent.get()));
  EXPECT_TRUE(eventually([] { return count_lines("RECV accept_closed_before_tls") == 1; }));
  EXPECT_EQ(stats.accept_failures.load(), failures + 1);
  EXPECT_EQ(stats.accepted.load(), 0u);
  EXPECT_GT(stats.last_activity_ms.load(), 0);
}

// The supervisor ends when its request channel closes.
TEST_F(ListenerTest, ClosedRequestChannelEndsTheSupervisor) {
  server->stop();
  auto ended = server->supervisor.wait(10s);
  EXPECT_TRUE(ended);
}

std::uint16_t socket_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// The session thread with the connection services installed runs the
// supervisor: port requests are answered and clients are served.
TEST(SessionThreadListener, DefaultThreadRunsTheSupervisor) {
  shared_test_clock()->advance(61s);
  clear_diagnostic_lines();
  auto env = runtime::testing::services_env();
  install_connection_services(*env->services);
  std::atomic<int> sessions{0};
  connection_services_in(*env->services).handle_incoming_session =
      [&](IncomingSession) -> asio::awaitable<Result<void, StageError>> {
        ++sessions;
        co_return Result<void, StageError>{};
      };
  TempDir dir;
  auto engine = TestEngine::open(dir / "server");
  auto socket = runtime::bind_listening_socket(0);
  ASSERT_TRUE(socket);
  auto context = engine_context_of(engine, socket_port(socket->get()), nullptr, env);
  ASSERT_TRUE(runtime::start_engine_thread(context, std::move(*socket), engine.server_config));

  const std::uint16_t wanted = free_port();
  auto moved = runtime::request_listener_port(*context, wanted);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->first, wanted);
  EXPECT_FALSE(moved->second);
  EXPECT_EQ(context->listener_port.load(), wanted);

  auto client = std::make_shared<TestEngine>(TestEngine::open(dir / "client"));
  auto own = async::Runtime::start({});
  ASSERT_TRUE(own);
  {
    // The client's connection goes before the runtime it runs on.
    auto greeted = (*own)->handle().block_on(dial_and_greet(client, "127.0.0.1", wanted, resume_query()), 20s);
    ASSERT_TRUE(greeted);
    EXPECT_TRUE(greeted->outcome) << greeted->failure;
    EXPECT_TRUE(eventually([&] { return sessions.load() == 1; }));
  }
  (*own)->shutdown();

  context->listener_port_requests.set(nullptr);
  EXPECT_TRUE(eventually([] { return count_lines("LISTENER accept_loop_exited reason=runtime_stopped") == 1; }));
  EXPECT_TRUE(eventually([&] { return !runtime::engine_runtime(*context)->running(); }));
  EXPECT_FALSE(context->listener_running.load());
  EXPECT_FALSE(ss_listening(wanted));
}

// Start-up gave up before the runtime was reported: the thread leaves
// without running the supervisor.
TEST(SessionThreadListener, LateBootstrapLeavesWithoutRunningTheSupervisor) {
  shared_test_clock()->advance(61s);
  clear_diagnostic_lines();
  auto env = runtime::testing::services_env();
  std::atomic<int> supervised{0};
  env->services->run_listener = [&](runtime::ListenerSupervisorStart start) {
    ++supervised;
    return run_listener(std::move(start));
  };
  TempDir dir;
  auto engine = TestEngine::open(dir / "server");
  auto socket = runtime::bind_listening_socket(0);
  ASSERT_TRUE(socket);
  const std::uint16_t port = socket_port(socket->get());
  auto context = engine_context_of(engine, port, nullptr, env);
  auto bootstrap = async::make_oneshot<runtime::EngineBootstrap>();
  bootstrap.receiver = {};
  auto requests = async::make_channel<runtime::ListenerPortRequest>(1);
  runtime::default_session_thread(runtime::SessionThreadStart{std::move(bootstrap.sender), std::move(*socket),
                                                              engine.server_config, context,
                                                              std::move(requests.receiver)});
  EXPECT_EQ(count_lines("LISTENER accept_loop_started transport=tls listener_port=" + std::to_string(port)), 1u);
  EXPECT_EQ(count_lines("LISTENER accept_loop_exited reason=bootstrap_receiver_dropped"), 1u);
  EXPECT_EQ(supervised.load(), 0);
  EXPECT_FALSE(context->listener_running.load());
  EXPECT_FALSE(ss_listening(port));
}

// The descriptor limit is the whole process's: each check runs in the
// descriptor child program, which lowers it to nothing (and answers the
// sanitizer's vptr checks itself meanwhile). The child bounds each of its
// waits; the run as a whole is bounded too.
tarnuvo::testing::CommandResult run_descriptor_child(const char* check) {
  return run_command("timeout 120 " + tarnuvo::testing::shell_quote(TARNUVO_DESCRIPTOR_CHILD) + " " + check +
                     " 2>&1");
}

// With no descriptor left the accept loop pauses between failures (bounded
// CPU, one throttled line), and accepts again once descriptors are free.
TEST(ListenerOutOfDescriptors, AcceptPausesAndResumes) {
  const auto child = run_descriptor_child("accept");
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("accepts resumed"), std::string::npos) << child.output;
}

// When no port can be bound the reply fails, and the next request recovers.
TEST(ListenerOutOfDescriptors, EveryBindFails) {
  const auto child = run_descriptor_child("bind");
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("restart recovered"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace tarnuvo::connections
