// The join attempt and the relay commands against a relay stand-in on
// loopback: a TLS listener that runs the server handshake (offering the
// relay capability or not), reads the registration and answers as told.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../../connections/tests/listener_support.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/commands/relay_commands.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/relay/relay_commands.hpp"
#include "tarnuvo/relay/relay_join.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/storage/relay.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::relay {
namespace {

using namespace std::chrono_literals;
using connections::testing::TestEngine;
using state::DashboardErrorCode;

enum class StandInReply { accept, refuse, silence, short_peer_id };

// write_data needs a progress sink, and the hand-framed answer has no progress to report.
class NoProgress final : public transport::SendProgressSink {
 public:
  void on_send_progress(const transport::SendProgressEvent&) override {}
};

// The relay stand-in: one connection, served on its own thread.
class RelayStandIn {
 public:
  // The listener is bound and port_ filled in before the thread starts, so a test can dial as soon
  // as the constructor returns and can read the port without a lock. From then on serve runs on
  // thread_ alone.
  RelayStandIn(const std::filesystem::path& dir, bool offer_relay, StandInReply reply)
      : engine_(TestEngine::open(dir)), offer_relay_(offer_relay), reply_(reply) {
    engine_.display_name = "Stand-in relay";
    listener_.emplace(connections::testing::listen_loopback(io_, engine_));
    port_ = transport::listener_local_addr(*listener_)->port();
    asio::co_spawn(io_, serve(), asio::detached);
    // The thread ends when serve is done or after 40 seconds of real time, whichever comes first,
    // so a client that never connects cannot keep it alive for good.
    thread_ = std::thread([this] { io_.run_for(40s); });
  }
  // Stopping the context makes run_for return even while serve is still waiting for a connection
  // or a message. The join must come before the members go, since serve uses them through this.
  ~RelayStandIn() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  Bytes32 device_id() const { return engine_.identity.device_id(); }
  const TestEngine& engine() const { return engine_; }
  bool registered() const { return registered_.load(); }
  bool ended() const { return ended_.load(); }
  // The registration's envelope body as received.
  std::vector<std::uint8_t> registration_body() {
    // Returns a copy, which is empty until a registration has arrived. serve fills body_ before it
    // sets registered_, so a test that has seen registered() return true gets the whole body.
    std::lock_guard lock(mutex_);
    return body_;
  }

 private:
  // Takes one connection through handshake, registration and answer, then stays on the line until
  // the client leaves. ended_ is set when the handshake fails or when that last wait is over, but
  // not when the accept itself fails, so ended() also tells a test that a connection had been
  // made.
  asio::awaitable<void> serve() {
    auto accepting = connections::testing::accept_one(*listener_);
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return;
    transport::TlsConnection connection = std::move(*accepted);
    connections::HandshakeContext context = engine_.context();
    const bool offer = offer_relay_;
    // Replaces the context's own answer to whether this engine offers the relay capability. It has
    // to be set before the context is moved into the handshake, where capabilities are exchanged.
    context.relay_enabled = [offer] { return offer; };
    auto shaking = connections::server_handshake(std::move(context), connection);
    auto shaken = co_await std::move(shaking);
    if (!shaken) {
      ended_ = true;
      co_return;
    }
    // The registration, the answer and the final wait all go through this one session, because its
    // state and sequence carry on from the handshake.
    connections::HandshakeSession session = std::move(shaken->session);
    auto receiving = connections::receive_envelope(connection, session.state, Duration{30, 0});
    auto registration = co_await std::move(receiving);
    if (registration) {
      {
        std::lock_guard lock(mutex_);
        protocol::encode_envelope(*registration, body_);
      }
      registered_ = true;
      co_await answer(connection, session);
      auto holding = connections::receive_envelope(connection, session.state, Duration{30, 0});
      (void)co_await std::move(holding);
    }
    ended_ = true;
  }

  // Silence returns without sending, and serve goes on to its final wait with the connection still
  // open, so the client has only its own time limit to end the attempt.
  asio::awaitable<void> answer(transport::TlsConnection& connection, connections::HandshakeSession& session) {
    if (reply_ == StandInReply::silence) co_return;
    protocol::RelayRegisterAck ack;
    ack.accepted = reply_ != StandInReply::refuse;
    protocol::RelayPeerInfo peer;
    // Device ids are 32 bytes; the 31-byte one is well-formed as a message field and wrong only in
    // its length, so it is the client's check of the peer list that has to catch it.
    peer.device_id.assign(reply_ == StandInReply::short_peer_id ? 31 : 32, 0x42);
    peer.display_name = "Peer";
    peer.platform = "linux";
    if (ack.accepted) {
      ack.peers.push_back(peer);
    } else {
      ack.error = protocol::ErrorDetail{.code = protocol::ErrorCode::invalid_request, .message_key = "relay.join_code"};
    }
    protocol::Envelope envelope = connections::build_envelope(session.sequence, protocol::Payload{ack}, 18);
    if (reply_ != StandInReply::short_peer_id) {
      auto sending = connections::send_envelope(connection, session.state, std::move(envelope));
      (void)co_await std::move(sending);
      co_return;
    }
    // A frame the checked writer would refuse: framed by hand.
    std::vector<std::uint8_t> body;
    protocol::encode_envelope(envelope, body);
    // A frame is the body's length in four bytes, highest byte first, followed by the body. A body
    // of 300 bytes, 0x012C, is preceded by 00 00 01 2C.
    const auto size = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    frame.insert(frame.end(), body.begin(), body.end());
    NoProgress progress;
    auto writing = transport::write_data(connection, frame, progress, transport::FileId{});
    (void)co_await std::move(writing);
  }

  asio::io_context io_;
  TestEngine engine_;
  bool offer_relay_;
  StandInReply reply_;
  std::optional<transport::TransportListener> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> ended_{false};
  // Guards body_ alone; the two flags beside it are atomic.
  std::mutex mutex_;
  std::vector<std::uint8_t> body_;
};

// Polls every 10 ms in real time, independent of the manual timers. The last look after the loop
// counts a condition that came true during the final sleep. The condition runs on the calling
// thread, so what it reads must be atomic or locked when another thread writes it.
bool soon(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A client engine whose runtime runs on manual timers.
class RelayJoinTest : public ::testing::Test {
 protected:
  // The engine state is shared by the whole process, so devices, lines and the relay section left
  // by an earlier test are cleared before this test's engine opens. The inner block releases the
  // lock before the runtime starts.
  void SetUp() override {
    {
      auto engine_state = state::lock_engine_state();
      engine_state->devices.clear();
      engine_state->diagnostic_lines.clear();
      engine_state->relay = {};
    }
    client_.emplace(TestEngine::open(dir_ / "client"));
    async::RuntimeOptions options;
    // The runtime shares timers_ with the test, so a time limit inside a join passes only when the
    // test calls advance, however long the test really takes.
    options.timers = timers_;
    options.thread_name = "join-test";
    auto started = async::Runtime::start(std::move(options));
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
    context_ = connections::testing::engine_context_of(*client_, 0, relay_state_new());
    // run_relay_join_blocking is passed the runtime's handle directly, but join_relay gets nothing
    // except the context, so the handle is stored there as well.
    context_->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime_->handle()));
  }
  // Shut down here, while the context, the timers and the client engine still exist for tasks that
  // may be using them.
  void TearDown() override { runtime_->shutdown(); }

  RelayJoinRequest request_to(const RelayStandIn& relay, std::optional<std::string> code = std::nullopt) {
    return RelayJoinRequest{std::move(code), {identity::SocketAddress::v4({127, 0, 0, 1}, relay.port())},
                            connections::ExpectedPeer::device_id(relay.device_id())};
  }
  // Blocks the calling thread until the attempt is over. A test that has to move the timers
  // meanwhile must call it from a second thread.
  RelayJoinAnswer join(RelayJoinRequest request) {
    return run_relay_join_blocking(runtime_->handle(), context_, std::move(request));
  }
  // Gives nullopt both for a successful outcome and for an expired attempt, so comparing with an
  // expected code fails in either case.
  static std::optional<DashboardErrorCode> code_of(const RelayJoinAnswer& answer) {
    if (const auto* code = std::get_if<DashboardErrorCode>(&answer)) return *code;
    return std::nullopt;
  }
  std::string relay_link(const RelayStandIn& relay, const std::string& code) {
    const std::uint64_t now = *identity::unix_seconds(*state::clock_of(*context_));
    auto link = identity::build_relay_link(relay.engine().identity, identity::LinkNonce{},
                                           {identity::SocketAddress::v4({127, 0, 0, 1}, relay.port())}, now,
                                           now + 600, code);
    EXPECT_TRUE(link);
    return link.value_or("");
  }
  // Runs a separate sqlite3 process on the client's database file, so it sees what the engine has
  // committed and can also change the schema under it. The output keeps its line break, which is
  // why results are compared with texts such as "0\n".
  std::string sql(const std::string& query) {
    auto run = tarnuvo::testing::run_command(
        "sqlite3 " + tarnuvo::testing::shell_quote((client_->dir / storage::kDatabaseFileName).string()) + " " +
        tarnuvo::testing::shell_quote(query));
    return run.output;
  }

  tarnuvo::testing::TempDir dir_;
  std::optional<TestEngine> client_;
  std::shared_ptr<async::ManualTimers> timers_ = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<state::EngineContext> context_;
};

TEST_F(RelayJoinTest, AcceptedRegistrationHandsOverTheConnectionAndThePeers) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::accept);
  RelayJoinAnswer answer = join(request_to(relay, "ABCD-EFGH"));
  auto* outcome = std::get_if<RelayJoinOutcome>(&answer);
  ASSERT_NE(outcome, nullptr) << static_cast<int>(code_of(answer).value_or(DashboardErrorCode::relay_not_found));
  EXPECT_EQ(outcome->relay_device_id, relay.device_id());
  EXPECT_EQ(outcome->relay_display_name, "Stand-in relay");
  ASSERT_EQ(outcome->peers.size(), 1u);
  EXPECT_EQ(outcome->peers[0].display_name, "Peer");
  EXPECT_EQ(outcome->answering_address, identity::SocketAddress::v4({127, 0, 0, 1}, relay.port()));
  EXPECT_TRUE(outcome->reader && outcome->writer);
  EXPECT_FALSE(relay.ended());
  // Dropping the outcome closes the connection.
  answer = DashboardErrorCode::relay_unavailable;
  EXPECT_TRUE(soon([&] { return relay.ended(); }));
}

TEST_F(RelayJoinTest, FailuresAnswerTheTwoCodes) {
  struct Case {
    const char* name;
    bool offer_relay;
    StandInReply reply;
    DashboardErrorCode expected;
  };
  // In the first case the handshake shows the client that the relay capability is missing, and it
  // leaves without registering; the accept listed there is never sent. The other two cases fail on
  // the answer to a registration.
  const Case cases[] = {
      {"no relay capability", false, StandInReply::accept, DashboardErrorCode::relay_not_supported},
      {"refusal", true, StandInReply::refuse, DashboardErrorCode::relay_unavailable},
      {"31-byte peer id", true, StandInReply::short_peer_id, DashboardErrorCode::relay_unavailable},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayStandIn relay(dir_ / ("relay" + std::to_string(n++)), c.offer_relay, c.reply);
    EXPECT_EQ(code_of(join(request_to(relay, "ABCD-EFGH"))), c.expected);
    // The relay sees the connection end at once, not at a time-out.
    EXPECT_TRUE(soon([&] { return relay.ended(); }, 5s));
    if (!c.offer_relay) {
      EXPECT_FALSE(relay.registered());
    }
  }
}

TEST_F(RelayJoinTest, WrongDeviceAndNoCandidatesAreUnavailable) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::accept);
  RelayJoinRequest other = request_to(relay);
  Bytes32 someone{};
  someone.fill(0x11);
  other.expected = connections::ExpectedPeer::device_id(someone);
  EXPECT_EQ(code_of(join(std::move(other))), DashboardErrorCode::relay_unavailable);
  EXPECT_FALSE(relay.registered());
  // A default request has no addresses, so there is nothing to dial and the answer comes without a
  // connection.
  EXPECT_EQ(code_of(join(RelayJoinRequest{})), DashboardErrorCode::relay_unavailable);
}

TEST_F(RelayJoinTest, SilenceAfterTheRegistrationEndsAtEightSeconds) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::silence);
  // join blocks until the attempt ends, so it runs on its own thread while this one moves the
  // timers.
  auto pending = std::async(std::launch::async, [&] { return join(request_to(relay)); });
  ASSERT_TRUE(soon([&] { return relay.registered(); }));
  // Waiting for the registration first makes sure the attempt is running. The manual clock has
  // stood still so far, so 7900 ms leaves the eight-second limit 100 ms away, and the next advance
  // reaches exactly 8000 ms. The waits on the future are real time, there to give the runtime's
  // threads a chance to react.
  timers_->advance(7900ms);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  timers_->advance(100ms);
  ASSERT_EQ(pending.wait_for(700ms), std::future_status::ready);
  // Expiry is an answer of its own, not one of the error codes, so the caller can tell silence
  // from a refusal.
  EXPECT_TRUE(std::holds_alternative<RelayJoinExpired>(pending.get()));
  EXPECT_TRUE(soon([&] { return relay.ended(); }, 5s));
}

TEST_F(RelayJoinTest, RegistrationCarriesTheJoinCodeOnlyWhenThereIsOne) {
  if (!tarnuvo::testing::have_program("protoc")) GTEST_SKIP() << "protoc is not installed";
  // Decoding without a schema prints field numbers, so the check depends on the bytes sent and not
  // on the codec that wrote them.
  const auto decode = [&](const std::vector<std::uint8_t>& body) {
    const auto path = dir_ / "register.bin";
    tarnuvo::testing::write_file(path, std::string(body.begin(), body.end()));
    return tarnuvo::testing::run_command("protoc --decode_raw < " + tarnuvo::testing::shell_quote(path.string()))
        .output;
  };
  std::string with_code, without_code;
  {
    RelayStandIn relay(dir_ / "relay1", true, StandInReply::accept);
    ASSERT_TRUE(std::holds_alternative<RelayJoinOutcome>(join(request_to(relay, "ABCD-EFGH"))));
    with_code = decode(relay.registration_body());
  }
  {
    RelayStandIn relay(dir_ / "relay2", true, StandInReply::accept);
    ASSERT_TRUE(std::holds_alternative<RelayJoinOutcome>(join(request_to(relay))));
    without_code = decode(relay.registration_body());
  }
  // The registration is the envelope's nested message of field 26: display
  // name (2), platform (3), capabilities (4); the code is field 1.
  const auto registration_of = [](const std::string& decoded) {
    const auto opening = decoded.find("26 {");
    return opening == std::string::npos ? std::string() : decoded.substr(opening);
  };
  const std::string with = registration_of(with_code);
  const std::string without = registration_of(without_code);
  // Fields directly inside the registration are indented by two spaces, so the line break and
  // spaces keep deeper fields from matching. The raw decoder prints bytes that parse as a message
  // in braces: in ABCD-EFGH the A, 0x41, reads as the tag of field 8 with a 64-bit value, and the
  // other eight characters fill it. The code therefore appears as "1 {" and not as a quoted text,
  // hence the space after the 1.
  EXPECT_NE(with.find("\n  1 "), std::string::npos) << with_code;
  EXPECT_NE(without.find("\n  2: \"Test engine\""), std::string::npos) << without_code;
  EXPECT_NE(without.find("\n  3: \"linux\""), std::string::npos) << without_code;
  EXPECT_EQ(without.find("\n  1"), std::string::npos) << without_code;
}

TEST_F(RelayJoinTest, JoinCommandStoresTheRelayWithTheAnsweringAddressFirst) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::accept);
  const std::string link = relay_link(relay, "ABCD-EFGH");
  // Surrounding white space and a line break do not matter.
  const auto result = join_relay(context_, "  " + link + "\n");
  EXPECT_EQ(result.error, std::nullopt);
  const std::string id = to_hex(relay.device_id());
  EXPECT_EQ(sql("SELECT display_name FROM saved_relays"), "Stand-in relay\n");
  const std::string stored = sql("SELECT addresses FROM saved_relays");
  EXPECT_NE(stored.find("127.0.0.1:" + std::to_string(relay.port())), std::string::npos) << stored;
  // A join leaves two records, the database row and the session entry in the client state; the
  // removal below has to clear both.
  EXPECT_TRUE(context_->relay->clients.with(
      [&](const RelayClientState& clients) { return clients.sessions.contains(relay.device_id()); }));

  // Removing it by the upper-case form of its id forgets row and entry.
  std::string upper = id;
  // toupper is defined for unsigned char values and EOF only, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(remove_saved_relay(context_, upper).error, std::nullopt);
  EXPECT_EQ(sql("SELECT count(*) FROM saved_relays"), "0\n");
  EXPECT_FALSE(context_->relay->clients.with(
      [&](const RelayClientState& clients) { return clients.sessions.contains(relay.device_id()); }));
}

TEST_F(RelayJoinTest, JoinAnswersBeforeAnyConnection) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::accept);
  // This device's own link.
  const std::uint64_t now = *identity::unix_seconds(*state::clock_of(*context_));
  auto own = identity::build_relay_link(client_->identity, identity::LinkNonce{},
                                        {identity::SocketAddress::v4({127, 0, 0, 1}, relay.port())}, now, now + 600,
                                        "ABCD-EFGH");
  ASSERT_TRUE(own);
  struct Case {
    std::string text;
    DashboardErrorCode expected;
  };
  const std::vector<Case> cases{
      {"", DashboardErrorCode::invalid_connection},
      {" \t\n", DashboardErrorCode::invalid_connection},
      {"tarnuvo://connect/AAAA", DashboardErrorCode::invalid_connection},
      {"not an address", DashboardErrorCode::invalid_connection},
      {*own, DashboardErrorCode::self_connection},
      {"127.0.0.1:40999", DashboardErrorCode::self_connection},
  };
  context_->listener_port.store(40999);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(join_relay(context_, c.text).error, c.expected);
  }
  // While this device serves as a relay, nothing is parsed or dialed.
  context_->relay->server.with([](RelayServerState& server) { server.enabled = true; });
  EXPECT_EQ(join_relay(context_, relay_link(relay, "ABCD-EFGH")).error, DashboardErrorCode::relay_unavailable);
  EXPECT_FALSE(relay.registered());
}

TEST_F(RelayJoinTest, RelayIdsMustBeSixtyFourHexDigits) {
  // This text is well formed but names no saved relay and no client, so it gets the same answer as
  // the three malformed ones: callers cannot tell a bad id from an unknown one.
  const std::string good(64, 'a');
  const std::vector<std::string> texts{std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                       good};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(remove_saved_relay(context_, text).error, DashboardErrorCode::relay_not_found);
    EXPECT_EQ(revoke_authorized_client(context_, text).error, DashboardErrorCode::relay_not_found);
  }
}

TEST_F(RelayJoinTest, CommandsBeforeStartUpAnswerUnavailable) {
  using namespace tarnuvo::commands;
  // Commands that fail for want of a context must not announce a change, so the revision has to be
  // the same at the end.
  const auto before = state::lock_engine_state()->revision;
  EXPECT_EQ(configure_relay_server(nullptr, true, std::nullopt).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(regenerate_relay_join_code(nullptr).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(revoke_relay_client(nullptr, std::string(64, 'a')).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(join_relay_server(nullptr, "127.0.0.1:1").error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(remove_relay_server(nullptr, std::string(64, 'a')).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(state::lock_engine_state()->revision, before);
}

// A saved relay row and its session entry, as a start or a join leaves them.
void save_relay_row(state::EngineContext& context, const Bytes32& id, const std::string& address,
                    std::shared_ptr<async::WakeSignal> stop = std::make_shared<async::WakeSignal>()) {
  storage::SavedRelayRecord row{id, "Saved", {address}, 1};
  // A failed ASSERT leaves this helper only; the calling test is marked failed but carries on
  // without the session entry.
  ASSERT_TRUE(context.database->with([&](storage::Connection& c) { return storage::upsert_saved_relay(c, row); }));
  context.relay->clients.with([&](RelayClientState& clients) {
    SavedRelaySession session;
    session.name = "Saved";
    session.addresses = {*identity::SocketAddress::parse(address)};
    // A caller that passes its own stop signal can listen on it and see whether a removal ended
    // the session. No session task runs behind this entry.
    session.stop = std::move(stop);
    session.wake = std::make_shared<async::WakeSignal>();
    clients.sessions.insert_or_assign(id, std::move(session));
  });
}

Bytes32 filled_id(std::uint8_t fill) {
  Bytes32 id{};
  id.fill(fill);
  return id;
}

TEST_F(RelayJoinTest, RemoveKeepsTheSessionWhenTheRowCannotBeDeleted) {
  const Bytes32 id = filled_id(0x31);
  auto stop = std::make_shared<async::WakeSignal>();
  // The ticket is taken before the removal, so a later raise shows on it even after the session
  // that held the signal is gone.
  const auto stopped = stop->listen();
  save_relay_row(*context_, id, "10.0.0.5:1000", stop);
  // The trigger makes SQLite abort deletes on this table, so the engine's own delete fails. The
  // row has to go first and the session be stopped only after that; the other order would leave a
  // saved relay without its session.
  sql("CREATE TRIGGER keep_relay BEFORE DELETE ON saved_relays BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(remove_saved_relay(context_, to_hex(id)).error, DashboardErrorCode::relay_unavailable);
  EXPECT_FALSE(stopped.raised());
  EXPECT_TRUE(context_->relay->clients.with([&](const RelayClientState& c) { return c.sessions.contains(id); }));

  sql("DROP TRIGGER keep_relay;");
  EXPECT_EQ(remove_saved_relay(context_, to_hex(id)).error, std::nullopt);
  EXPECT_TRUE(stopped.raised());
  EXPECT_EQ(remove_saved_relay(context_, to_hex(id)).error, DashboardErrorCode::relay_not_found);
}

TEST_F(RelayJoinTest, RevokeDisconnectsOnlyWhenTheAuthorizationIsGone) {
  const Bytes32 authorized = filled_id(0x41);
  const Bytes32 verified = filled_id(0x42);
  // Revoking erases the client entry together with its signal pointer, so the tickets are kept
  // here to show afterwards whether each signal was raised.
  std::map<Bytes32, async::WakeSignal::Ticket> tickets;
  context_->relay->server.with([&](RelayServerState& server) {
    for (const Bytes32& id : {authorized, verified}) {
      OnlineRelayClient client;
      client.device_id = id;
      client.disconnect = std::make_shared<async::WakeSignal>();
      tickets.emplace(id, client.disconnect->listen());
      server.online_clients.emplace(id, std::move(client));
    }
  });
  // Only the first client gets an authorization row; the second is online without one, and the two
  // take different ways through the revocation.
  storage::RelayAuthorizedClientRecord row{authorized, "Client", "linux", 1, 1};
  ASSERT_TRUE(context_->database->with(
      [&](storage::Connection& c) { return storage::upsert_relay_authorized_client(c, row); }));
  const auto online = [&](const Bytes32& id) {
    return context_->relay->server.with([&](const RelayServerState& s) { return s.online_clients.contains(id); });
  };

  // A delete that fails leaves the client connected and authorized.
  sql("CREATE TRIGGER keep_client BEFORE DELETE ON relay_authorized_clients BEGIN SELECT RAISE(ABORT, 'x'); END;");
  EXPECT_EQ(revoke_authorized_client(context_, to_hex(authorized)).error, DashboardErrorCode::relay_unavailable);
  EXPECT_TRUE(online(authorized));
  // Still connected is not enough: a raised signal would end the connection even though the entry
  // is still listed.
  EXPECT_FALSE(tickets.at(authorized).raised());
  sql("DROP TRIGGER keep_client;");

  EXPECT_EQ(revoke_authorized_client(context_, to_hex(authorized)).error, std::nullopt);
  EXPECT_FALSE(online(authorized));
  EXPECT_TRUE(tickets.at(authorized).raised());
  EXPECT_EQ(sql("SELECT count(*) FROM relay_authorized_clients"), "0\n");

  // Online without an authorization row (a verified device): still ended.
  EXPECT_EQ(revoke_authorized_client(context_, to_hex(verified)).error, std::nullopt);
  EXPECT_FALSE(online(verified));
  EXPECT_TRUE(tickets.at(verified).raised());
  const auto lines = state::lock_engine_state()->diagnostic_lines;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("RELAY_SRV client_disconnected peer=" + short_device_id(verified) + " reason=revoked") !=
           std::string::npos;
  }));
  // Neither a row nor a connection.
  EXPECT_EQ(revoke_authorized_client(context_, to_hex(verified)).error, DashboardErrorCode::relay_not_found);
}

TEST_F(RelayJoinTest, AFifthRelayIsRefusedAndASavedOneJoinsAgain) {
  RelayStandIn saved(dir_ / "saved", true, StandInReply::accept);
  save_relay_row(*context_, saved.device_id(), "10.0.0.5:1000");
  // These three and the one above make four saved relays, which is the limit the next join runs
  // into.
  for (std::uint8_t fill : {0x51, 0x52, 0x53}) save_relay_row(*context_, filled_id(fill), "10.0.0.6:1000");

  RelayStandIn fifth(dir_ / "fifth", true, StandInReply::accept);
  EXPECT_EQ(join_relay(context_, relay_link(fifth, "ABCD-EFGH")).error, DashboardErrorCode::relay_limit_reached);
  // ended() can turn true only after a connection was accepted, so this expects the refused join
  // to have dialed the relay and then closed the connection instead of holding on to it.
  EXPECT_TRUE(soon([&] { return fifth.ended(); }, 5s));
  EXPECT_EQ(sql("SELECT count(*) FROM saved_relays"), "4\n");

  // Joining a saved relay again: the address that answered first, then the
  // ones it had.
  EXPECT_EQ(join_relay(context_, relay_link(saved, "ABCD-EFGH")).error, std::nullopt);
  EXPECT_EQ(sql("SELECT count(*) FROM saved_relays"), "4\n");
  const std::vector<identity::SocketAddress> addresses = context_->relay->clients.with(
      [&](const RelayClientState& c) { return c.sessions.at(saved.device_id()).addresses; });
  const std::vector<identity::SocketAddress> expected{identity::SocketAddress::v4({127, 0, 0, 1}, saved.port()),
                                                      *identity::SocketAddress::parse("10.0.0.5:1000")};
  EXPECT_EQ(addresses, expected);
}

TEST(RelayAddressMerge, NewFirstEachOnceAtMostTheLimit) {
  std::vector<identity::SocketAddress> fresh, held;
  // Ports 1 to 6 are new and 4 to 9 were held. Ports 4, 5 and 6 occur in both and are kept once,
  // in their place among the new ones; 7 and 8 follow, and 9 falls off at the limit of eight.
  for (std::uint16_t port = 1; port <= 6; ++port) fresh.push_back(identity::SocketAddress::v4({10, 0, 0, 1}, port));
  for (std::uint16_t port = 4; port <= 9; ++port) held.push_back(identity::SocketAddress::v4({10, 0, 0, 1}, port));
  const auto merged = merge_relay_addresses(fresh, held, kMaxRelayAddresses);
  ASSERT_EQ(merged.size(), 8u);
  for (std::uint16_t i = 0; i < 8; ++i) EXPECT_EQ(merged[i].port, i + 1);
}

TEST_F(RelayJoinTest, RelayLinkCarriesTheJoinCodeForTenMinutes) {
  context_->listener_port.store(40999);
  auto disabled = build_relay_qr_payload(*context_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().code, "relay.server_disabled");

  context_->relay->server.with([](RelayServerState& server) {
    server.enabled = true;
    server.join_code = "WXYZ-2345";
  });
  auto link = build_relay_qr_payload(*context_);
  // A machine without a usable local address cannot build a link, which says nothing about the
  // join code, so the test is skipped. Other error codes still fail it.
  if (!link && link.error().code.starts_with("connection.")) GTEST_SKIP() << "no local address: " << link.error().code;
  ASSERT_TRUE(link) << link.error().code;
  const std::uint64_t now = *identity::unix_seconds(*state::clock_of(*context_));
  auto parsed = identity::parse_relay_link(*link, now);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->join_code, "WXYZ-2345");
  EXPECT_EQ(parsed->device_id, client_->identity.device_id());
  // The clock is read after the link was built. If a second passed in between, the expiry is (now
  // - 1) + 600, or now + 599; otherwise it is now + 600.
  EXPECT_GE(parsed->expiry, now + 599);
  EXPECT_LE(parsed->expiry, now + 600);
  for (const auto& address : parsed->addresses) EXPECT_EQ(address.port, 40999);
}

}  // namespace
}  // namespace tarnuvo::relay
