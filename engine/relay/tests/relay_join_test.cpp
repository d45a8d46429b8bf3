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
#include "tarnuvo/async/timer.hpp"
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

class NoProgress final : public transport::SendProgressSink {
 public:
  void on_send_progress(const transport::SendProgressEvent&) override {}
};

// The relay stand-in: one connection, served on its own thread.
class RelayStandIn {
 public:
  RelayStandIn(const std::filesystem::path& dir, bool offer_relay, StandInReply reply)
      : engine_(TestEngine::open(dir)), offer_relay_(offer_relay), reply_(reply) {
    engine_.display_name = "Stand-in relay";
    listener_.emplace(connections::testing::listen_loopback(io_, engine_));
    port_ = transport::listener_local_addr(*listener_)->port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(40s); });
  }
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
    std::lock_guard lock(mutex_);
    return body_;
  }

 private:
  asio::awaitable<void> serve() {
    auto accepting = connections::testing::accept_one(*listener_);
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return;
    transport::TlsConnection connection = std::move(*accepted);
    connections::HandshakeContext context = engine_.context();
    const bool offer = offer_relay_;
    context.relay_enabled = [offer] { return offer; };
    auto shaking = connections::server_handshake(std::move(context), connection);
    auto shaken = co_await std::move(shaking);
    if (!shaken) {
      ended_ = true;
      co_return;
    }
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

  asio::awaitable<void> answer(transport::TlsConnection& connection, connections::HandshakeSession& session) {
    if (reply_ == StandInReply::silence) co_return;
    protocol::RelayRegisterAck ack;
    ack.accepted = reply_ != StandInReply::refuse;
    protocol::RelayPeerInfo peer;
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
  std::mutex mutex_;
  std::vector<std::uint8_t> body_;
};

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
  void SetUp() override {
    runtime::reset_engine_services();
    {
      auto engine_state = state::lock_engine_state();
      engine_state->devices.clear();
      engine_state->diagnostic_lines.clear();
      engine_state->relay = {};
    }
    client_.emplace(TestEngine::open(dir_ / "client"));
    async::RuntimeOptions options;
    options.timers = timers_;
    options.thread_name = "join-test";
    auto started = async::Runtime::start(std::move(options));
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
    context_ = connections::testing::engine_context_of(*client_, 0, relay_state_new());
    context_->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime_->handle()));
  }
  void TearDown() override {
    runtime_->shutdown();
    runtime::reset_engine_services();
  }

  RelayJoinRequest request_to(const RelayStandIn& relay, std::optional<std::string> code = std::nullopt) {
    return RelayJoinRequest{std::move(code), {identity::SocketAddress::v4({127, 0, 0, 1}, relay.port())},
                            connections::ExpectedPeer::device_id(relay.device_id())};
  }
  RelayJoinAnswer join(RelayJoinRequest request) {
    return run_relay_join_blocking(runtime_->handle(), context_, std::move(request));
  }
  static std::optional<DashboardErrorCode> code_of(const RelayJoinAnswer& answer) {
    if (const auto* code = std::get_if<DashboardErrorCode>(&answer)) return *code;
    return std::nullopt;
  }
  std::string relay_link(const RelayStandIn& relay, const std::string& code) {
    const std::uint64_t now = *identity::unix_seconds(*state::engine_clock());
    auto link = identity::build_relay_link(relay.engine().identity, identity::LinkNonce{},
                                           {identity::SocketAddress::v4({127, 0, 0, 1}, relay.port())}, now,
                                           now + 600, code);
    EXPECT_TRUE(link);
    return link.value_or("");
  }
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
    if (!c.offer_relay) EXPECT_FALSE(relay.registered());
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
  EXPECT_EQ(code_of(join(RelayJoinRequest{})), DashboardErrorCode::relay_unavailable);
}

TEST_F(RelayJoinTest, SilenceAfterTheRegistrationEndsAtEightSeconds) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::silence);
  auto pending = std::async(std::launch::async, [&] { return join(request_to(relay)); });
  ASSERT_TRUE(soon([&] { return relay.registered(); }));
  timers_->advance(7900ms);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  timers_->advance(100ms);
  ASSERT_EQ(pending.wait_for(700ms), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<RelayJoinExpired>(pending.get()));
  EXPECT_TRUE(soon([&] { return relay.ended(); }, 5s));
}

TEST_F(RelayJoinTest, RegistrationCarriesTheJoinCodeOnlyWhenThereIsOne) {
  if (!tarnuvo::testing::have_program("protoc")) GTEST_SKIP() << "protoc is not installed";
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
  EXPECT_TRUE(context_->relay->clients.with(
      [&](const RelayClientState& clients) { return clients.sessions.contains(relay.device_id()); }));

  // Removing it by the upper-case form of its id forgets row and entry.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(remove_saved_relay(context_, upper).error, std::nullopt);
  EXPECT_EQ(sql("SELECT count(*) FROM saved_relays"), "0\n");
  EXPECT_FALSE(context_->relay->clients.with(
      [&](const RelayClientState& clients) { return clients.sessions.contains(relay.device_id()); }));
}

TEST_F(RelayJoinTest, JoinAnswersBeforeAnyConnection) {
  RelayStandIn relay(dir_ / "relay", true, StandInReply::accept);
  // This device's own link.
  const std::uint64_t now = *identity::unix_seconds(*state::engine_clock());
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
  const auto before = state::lock_engine_state()->revision;
  EXPECT_EQ(configure_relay_server(nullptr, true, std::nullopt).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(regenerate_relay_join_code(nullptr).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(revoke_relay_client(nullptr, std::string(64, 'a')).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(join_relay_server(nullptr, "127.0.0.1:1").error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(remove_relay_server(nullptr, std::string(64, 'a')).error, DashboardErrorCode::relay_unavailable);
  EXPECT_EQ(state::lock_engine_state()->revision, before);
}

}  // namespace
}  // namespace tarnuvo::relay
