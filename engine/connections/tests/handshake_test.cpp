// The hello and authentication handshake between two engines on loopback
// TLS: the messages on the wire checked against an independent Ed25519 and
// BLAKE3 (python3-cryptography, b3sum), the outcome table with the other
// engine in a process of its own, and scripted peers that send the wrong
// message where a handshake message is due.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <fstream>
#include <map>
#include <utility>

#include "handshake_support.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/connections/failure.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::Envelope;
using protocol::MessageType;
using tarnuvo::testing::have_program;
using tarnuvo::testing::read_file;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// Gives an id whose bytes count up from first, so it can be recognised in hex: 0x10 gives 10, 11,
// 12 and so on. The cast makes the count wrap from 255 to 0.
SessionId counted_session_id(std::uint8_t first) {
  SessionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

Bytes to_bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

protocol::Payload intruder(int which);

// One side of a handshake written by hand, message by message.
struct ScriptedPeer {
  // References, not owners: the engine and the connection must outlive the peer and every
  // coroutine started on it.
  const TestEngine& engine;
  transport::TlsConnection& connection;
  SessionId session_id{};
  // Number of the next message to send, from 1. read() also takes the value 1 as the sign that
  // nothing has been sent yet.
  std::uint64_t next = 1;
  identity::Nonce nonce = secure_random_array<32>();
  // Messages read so far, in order; a failed read adds nothing. The tests pick messages out of
  // this list by position or by type.
  std::vector<Envelope> received;

  // Each call uses up one sequence number, whether or not the write that follows succeeds. The
  // type is taken in a statement of its own because the payload is moved into build_envelope, and
  // the order in which call arguments are evaluated is not fixed.
  Envelope envelope(protocol::Payload payload) {
    MessageSequence seq{session_id, next++};
    const auto type = protocol::payload_type(payload);
    return build_envelope(seq, std::move(payload), type);
  }
  // The envelope of `payload` is made before the write starts, so callers
  // never hand a temporary to a wait.
  transport::TransportTask<void> send(protocol::Payload payload) {
    auto e = envelope(std::move(payload));
    co_return co_await transport::write_control(connection, e);
  }
  transport::TransportTask<void> send_hello() {
    auto e = envelope(hello());
    co_return co_await transport::write_control(connection, e);
  }
  // The nonce is taken by value, so the coroutine holds its own copy and does not depend on the
  // message it was read from.
  transport::TransportTask<void> send_challenge_for(Bytes peer_nonce) {
    auto e = envelope(challenge(peer_nonce));
    co_return co_await transport::write_control(connection, e);
  }
  transport::TransportTask<void> send_decision(protocol::AuthStatus status) {
    auto e = envelope(decision(status));
    co_return co_await transport::write_control(connection, e);
  }
  transport::TransportTask<void> send_intruder(int which);
  // A scripted server numbers its messages under the client's session id.
  transport::TransportTask<Envelope> read() {
    auto e = co_await transport::read_control(connection, Duration{10, 0});
    // Both conditions are needed. A scripted client has sent its Hello before its first read, so
    // next is 2 and it keeps the id it was given. A scripted server reads first, so it takes over
    // the client's id before it numbers a message of its own.
    if (e && received.empty() && next == 1) {
      std::copy(e->session_id.begin(), e->session_id.end(), session_id.begin());
    }
    if (e) received.push_back(*e);
    co_return e;
  }
  // Made anew on each call but with the peer's one nonce, so the Hello and the later challenge
  // carry the same value. The listen port stays unset. A test can change a field of the returned
  // message before sending it.
  protocol::Hello hello() const {
    protocol::Hello h;
    h.device_id = to_bytes(engine.identity.device_id());
    h.display_name = "Scripted";
    h.capabilities = hello_capabilities(false);
    h.nonce = to_bytes(nonce);
    h.minimum_protocol_version = h.maximum_protocol_version = 1;
    h.required_capabilities = {"tls", "blake3", "resume-v1"};
    return h;
  }
  // Uses session_id as it is at the time of the call, so a scripted server must have read the
  // client's Hello first. peer_nonce must not be longer than the Nonce array, because std::copy
  // does not check the room; a shorter one leaves zeros at the end.
  protocol::AuthChallenge challenge(const Bytes& peer_nonce) const {
    identity::Nonce theirs{};
    std::copy(peer_nonce.begin(), peer_nonce.end(), theirs.begin());
    return identity::build_auth_challenge(engine.identity, session_id, nonce, theirs,
                                          transport::certificate_digest(engine.credential));
  }
  // Only blocked and rejected carry a rejection detail; an accepted decision goes out without one.
  // It needs no peer state, so a test can take a decision and change it before sending.
  static protocol::AuthDecision decision(protocol::AuthStatus status) {
    protocol::AuthDecision d;
    d.status = status;
    if (status == protocol::AuthStatus::blocked) d.rejection = identity::auth_rejection_detail(identity::PeerDecision::block);
    if (status == protocol::AuthStatus::rejected) d.rejection = identity::auth_rejection_detail(identity::PeerDecision::reject);
    return d;
  }
};

// A connected pair of engines in this process.
class HandshakePair : public ::testing::Test {
 protected:
  // Opens the engines but makes no connection. Each test calls connect() itself, after it has set
  // what it needs, such as a trust entry or manual timers.
  void SetUp() override {
    server_engine.emplace(TestEngine::open(dir / "server"));
    client_engine.emplace(TestEngine::open(dir / "client"));
    server_engine->display_name = "Server engine";
    client_engine->display_name = "Client engine";
    // The client announces a port while the server keeps the default 0. The tests use this to see
    // that 4242 reaches the peer and that 0 arrives as no port at all.
    client_engine->listener_port = 4242;
  }

  // Replaces the listener and both connections on each call, so a loop gets a new pair while the
  // engines, with their trust stores and databases, carry over. Accept and dial are both queued
  // before run_all, because each half of the TLS handshake waits for the other.
  void connect() {
    listener.emplace(listen_loopback(io, *server_engine, timers));
    const auto port = transport::listener_local_addr(*listener)->port();
    std::optional<transport::TransportResult<transport::TlsConnection>> s, c;
    spawn_into(io, accept_one(*listener), s);
    auto connector = client_engine->connector();
    // The engine's own connector takes no timers, so with manual ones the client's connector is
    // built another way from the same credential. The listener above already got the same timers;
    // both sides have to follow one clock.
    if (timers) connector = *session_client_tls_settings(client_engine->credential, timers);
    spawn_into(io, transport::connect_tls(std::move(connector), loopback(port)), c);
    run_all(io);
    ASSERT_TRUE(s && s->has_value() && c && c->has_value());
    server.emplace(std::move(**s));
    client.emplace(std::move(**c));
  }

  // Members are destroyed in reverse order: the connections and the listener go before the
  // io_context they run on, and the folder goes last, after the engines that keep their files in
  // it.
  TempDir dir;
  asio::io_context io;
  async::Timers timers;  // of both connections' limits; empty: the system's
  std::optional<TestEngine> server_engine;
  std::optional<TestEngine> client_engine;
  std::optional<transport::TransportListener> listener;
  std::optional<transport::TlsConnection> server;
  std::optional<transport::TlsConnection> client;
};

// Runs the handshake twice with the same two engines. In round 0 neither knows the other, so both
// report a first contact. By round 1 the client has pinned the server through the remember flag
// and the test has pinned the client on the server, so neither may report one.
TEST_F(HandshakePair, FirstContactThenPinnedWithTheSessionReadyOnBothSides) {
  for (int round = 0; round < 2; ++round) {
    connect();
    const auto client_context = client_engine->context();
    const auto server_context = server_engine->context();
    // Two layers: the optional tells whether the coroutine finished within the run, and the result
    // inside tells whether the handshake succeeded. The check c && *c asks both, in that order.
    std::optional<SessionResult<HandshakeOutcome>> c, s;
    spawn_into(io, client_handshake(client_context, *client, ExpectedPeer::device_id(server_engine->identity.device_id()),
                                    counted_session_id(0), true),
               c);
    spawn_into(io, server_handshake(server_context, *server), s);
    run_all(io);
    ASSERT_TRUE(c && *c) << (c ? describe(c->error()) : "no result");
    ASSERT_TRUE(s && *s) << (s ? describe(s->error()) : "no result");
    const bool first = round == 0;
    EXPECT_EQ((*c)->first_contact, first);
    EXPECT_EQ((*s)->first_contact, first);

    EXPECT_EQ((*c)->peer.device_id, server_engine->identity.device_id());
    EXPECT_EQ((*s)->peer.public_key, client_engine->identity.public_key());
    EXPECT_EQ((*c)->peer_display_name, "Server engine");
    EXPECT_EQ((*s)->peer_display_name, "Client engine");
    EXPECT_EQ((*c)->peer_platform_label, "Linux");
    EXPECT_EQ((*c)->peer_capabilities, hello_capabilities(false));
    EXPECT_TRUE((*c)->peer_supports_receive_plan);
    EXPECT_TRUE((*s)->peer_supports_clipboard);
    EXPECT_FALSE((*s)->peer_supports_relay);
    EXPECT_EQ((*s)->peer_listen_port, std::optional<std::uint16_t>(4242));
    EXPECT_EQ((*c)->peer_listen_port, std::nullopt);
    for (const auto* outcome : {&**c, &**s}) {
      EXPECT_EQ(outcome->session.session_id, counted_session_id(0));
      EXPECT_EQ(outcome->session.sequence.session_id, counted_session_id(0));
      // Each side has sent its Hello, AuthChallenge and AuthDecision as numbers 1, 2 and 3, so the
      // next free number is 4.
      EXPECT_EQ(outcome->session.sequence.next_sequence, 4u);
      EXPECT_EQ(outcome->session.state.state, protocol::SessionPhase::ready);
      EXPECT_TRUE(outcome->session.state.receive_plan_expected);
    }
    // The client remembered the server; the server stores a first-contact
    // client only later, so it has no pin of its own.
    EXPECT_TRUE(client_engine->trust->with_lock([&](identity::TrustStore& t) {
      return identity::is_device_verified(t, server_engine->identity.device_id());
    }));
    // Only after round 0: the server must not have stored the client by itself. Without the pin
    // made here, round 1 would be a first contact again for the server.
    if (first) {
      EXPECT_FALSE(server_engine->trust->with_lock([&](identity::TrustStore& t) {
        return t.entries.contains(client_engine->identity.device_id());
      }));
      // Pin the client on the server, as the receiving session does.
      server_engine->trust->with_lock([&](identity::TrustStore& t) {
        return identity::record_trust_decision(
            t, {client_engine->identity.device_id(), client_engine->identity.public_key()},
            identity::PeerDecision::accept);
      });
    }
  }
  // The second round stored the client's device row on the server.
  auto name = server_engine->database->with([&](storage::Connection& conn) {
    return storage::get_device_display_name(conn, client_engine->identity.device_id());
  });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("Client engine"));
}

// The independent computation of one side's proof: b3sum for the digests,
// python3-cryptography for the transcript and the Ed25519 signature.
struct Golden {
  std::string certificate_digest;
  std::string device_id;
  // Hex text as the script prints it; the 256 characters expected below stand for 128 bytes.
  std::string transcript;
  std::string signature;
};

std::string b3sum_of(const std::filesystem::path& file) {
  auto r = run_command("b3sum --no-names " + shell_quote(file.string()));
  EXPECT_EQ(r.exit_code, 0);
  // The digest is 64 hex digits for 32 bytes; the cut drops the line feed after it. Shorter
  // output, as after a failed run, is returned as it is.
  return r.output.substr(0, 64);
}

// Works from the engine's files and raw bytes, not from its proof code. local_nonce belongs to the
// side whose proof is checked and peer_nonce is the one it received, so a caller has to swap them
// when it checks the other side. Each call overwrites cert.der and public.key in dir.
Golden independent_proof(const TempDir& dir, const TestEngine& engine, const SessionId& session_id,
                         const Bytes& local_nonce, const Bytes& peer_nonce) {
  Golden g;
  const auto der = dir / "cert.der";
  write_file(der, std::string(engine.credential.certificate_der.begin(), engine.credential.certificate_der.end()));
  g.certificate_digest = b3sum_of(der);
  const auto key = dir / "public.key";
  write_file(key, std::string(engine.identity.public_key().begin(), engine.identity.public_key().end()));
  g.device_id = b3sum_of(key);
  auto r = run_command("python3 " + shell_quote(std::string(TARNUVO_TEST_DATA_DIR) + "/proof.py") + " " +
                       shell_quote((engine.dir / "device.identity").string()) + " " +
                       to_hex(session_id) + " " + to_hex(local_nonce) + " " + to_hex(peer_nonce) + " " +
                       g.certificate_digest);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::istringstream lines(r.output);
  std::string word, value;
  // Reads the output as pairs of a word and a value, in whatever order they come. Without a
  // transcript line the field stays empty and the length check in expect_proof fails. The public
  // key line shows that the script read the same identity the engine uses.
  while (lines >> word >> value) {
    if (word == "transcript") g.transcript = value;
    if (word == "signature") g.signature = value;
    if (word == "public_key") {
      EXPECT_EQ(value, to_hex(engine.identity.public_key()));
    }
  }
  return g;
}

// Compares as hex text, so a mismatch prints as readable digits. Of the transcript only the length
// is checked here; its content counts through the signature made over it.
void expect_proof(const Golden& g, const protocol::Hello& hello, const protocol::AuthChallenge& challenge) {
  EXPECT_EQ(to_hex(hello.device_id), g.device_id);
  EXPECT_EQ(to_hex(challenge.tls_certificate_digest), g.certificate_digest);
  EXPECT_EQ(to_hex(challenge.signature), g.signature);
  EXPECT_EQ(g.transcript.size(), 256u);
}

TEST_F(HandshakePair, ClientMessagesInWireOrderMatchAnIndependentProof) {
  if (!have_program("b3sum") || !have_program("python3")) GTEST_SKIP() << "b3sum or python3 missing";
  connect();
  ScriptedPeer peer{*server_engine, *server, counted_session_id(0)};
  // The scripted server answers each message in turn and keeps the trace.
  std::vector<std::pair<char, std::uint32_t>> wire;
  // The lambda has a name because a coroutine reaches its captures through the lambda object,
  // which therefore has to live until the coroutine is done. Returning false at a failed step lets
  // the test tell a broken conversation from a client that refused.
  auto script = [&]() -> asio::awaitable<bool> {
    auto h = co_await peer.read();
    if (!h) co_return false;
    wire.emplace_back('c', h->message_type);
    if (!co_await peer.send_hello()) co_return false;
    wire.emplace_back('s', 1);
    auto ch = co_await peer.read();
    if (!ch) co_return false;
    wire.emplace_back('c', ch->message_type);
    // Refers into h, which stays in the coroutine's frame across the waits.
    const auto& client_nonce = std::get<protocol::Hello>(h->payload).nonce;
    if (!co_await peer.send_challenge_for(client_nonce)) co_return false;
    wire.emplace_back('s', 12);
    auto d = co_await peer.read();
    if (!d) co_return false;
    wire.emplace_back('c', d->message_type);
    if (!co_await peer.send_decision(protocol::AuthStatus::accepted)) co_return false;
    wire.emplace_back('s', 13);
    co_return true;
  };
  const auto context = client_engine->context();
  std::optional<SessionResult<HandshakeOutcome>> c;
  std::optional<bool> s;
  spawn_into(io, client_handshake(context, *client, ExpectedPeer::none(), counted_session_id(0), false), c);
  spawn_into(io, script(), s);
  run_all(io);
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(c && *c) << describe(c->error());
  // Type 1 is the Hello, 12 the AuthChallenge and 13 the AuthDecision. The client leads at each of
  // the three steps and the server answers with the same type.
  const std::vector<std::pair<char, std::uint32_t>> order = {{'c', 1}, {'s', 1}, {'c', 12}, {'s', 12}, {'c', 13}, {'s', 13}};
  EXPECT_EQ(wire, order);

  ASSERT_EQ(peer.received.size(), 3u);
  // A message id is the first eight bytes of the session id followed by the sequence number in
  // eight bytes: number 2 here gives 00010203040506070000000000000002. The literal has 31 digits
  // and n adds the last one, which works only while n stays below 10.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(to_hex(peer.received[n - 1].message_id), "0001020304050607000000000000000" + std::to_string(n));
    EXPECT_EQ(to_hex(peer.received[n - 1].session_id), to_hex(counted_session_id(0)));
  }
  const auto& hello = std::get<protocol::Hello>(peer.received[0].payload);
  const auto& challenge = std::get<protocol::AuthChallenge>(peer.received[1].payload);
  const auto& decision = std::get<protocol::AuthDecision>(peer.received[2].payload);
  EXPECT_EQ(hello.display_name, "Client engine");
  EXPECT_EQ(hello.listen_port, std::optional<std::uint32_t>(4242));
  EXPECT_EQ(hello.required_capabilities, (std::vector<std::string>{"tls", "blake3", "resume-v1"}));
  EXPECT_EQ(hello.capabilities, (std::vector<std::string>{"tls", "blake3", "files-v1", "resume-v1",
                                                          "receive-plan-v1", "clipboard-v1", "platform-linux"}));
  // The client names its own nonce as local and the server's as peer, which ties the proof to this
  // one exchange. The independent proof below therefore gets the two in the same order.
  EXPECT_EQ(challenge.local_nonce, hello.nonce);
  EXPECT_EQ(challenge.peer_nonce, to_bytes(peer.nonce));
  EXPECT_EQ(decision.status, protocol::AuthStatus::accepted);
  EXPECT_FALSE(decision.rejection.has_value());
  expect_proof(independent_proof(dir, *client_engine, counted_session_id(0), hello.nonce, to_bytes(peer.nonce)), hello,
               challenge);
}

// Refuses every rename with ENOSPC: the trust file's commit fails.
class TrustCommitRefused : public FileSystem {
 public:
  // Sets errno and returns -1, as the system call does on failure. Only the rename is overridden,
  // so the save goes its usual way up to the point where the new file would take its place.
  int renameat2(int, const char*, int, const char*, unsigned) override {
    errno = ENOSPC;
    return -1;
  }
};

// A peer that cannot be remembered fails the handshake with the trust
// store's own failure, so the refused call reaches the log line.
TEST_F(HandshakePair, ATrustFileThatCannotBeWrittenKeepsTheRefusedCall) {
  connect();
  std::optional<SessionResult<HandshakeOutcome>> c, s;
  TrustCommitRefused refused;
  // Both trust stores save through the refusing file system for the
  // handshake, and through their own again afterwards.
  const auto save_through = [](TestEngine& engine, FileSystem* fs) {
    // Swaps the pointer under the store's lock and returns the old one, so the same lambda serves
    // to install and to restore.
    return engine.trust->with_lock([&](identity::TrustStore& t) { return std::exchange(t.file_system, fs); });
  };
  FileSystem* const client_saves = save_through(*client_engine, &refused);
  FileSystem* const server_saves = save_through(*server_engine, &refused);
  spawn_into(io, client_handshake(client_engine->context(), *client,
                                  ExpectedPeer::device_id(server_engine->identity.device_id()), counted_session_id(0),
                                  true),
             c);
  spawn_into(io, server_handshake(server_engine->context(), *server), s);
  run_all(io);
  // Restored before the first ASSERT, which could leave the test early. The stores would then
  // still point at refused, a local that is gone by the time the engines are destroyed.
  save_through(*client_engine, client_saves);
  save_through(*server_engine, server_saves);
  ASSERT_TRUE(c);
  ASSERT_FALSE(*c);
  const SessionError& error = c->error();
  EXPECT_EQ(error.kind, SessionErrorKind::trust_record);
  EXPECT_EQ(error.code(), "identity.storage");
  // Unwraps the error layer by layer: the session error holds a trust error, which holds an
  // identity error. The stage error made from it must still name the refused operation and its
  // errno, since the log text is built from these.
  const auto* record = error.get<state::PeerTrustError>();
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->get<identity::IdentityError>(), nullptr);
  const StageError stage = to_stage_error("authentication", error);
  EXPECT_EQ(stage.code(), "identity.storage");
  EXPECT_EQ(stage.cause(), IoError::from_errno("commit_trust", ENOSPC));
  EXPECT_NE(stage.describe().find("operation=commit_trust"), std::string::npos) << stage.describe();
  EXPECT_EQ(describe(error), "identity.storage; operation=commit_trust");
}

TEST_F(HandshakePair, ServerMessagesMatchAnIndependentProofUnderTheClientsSessionId) {
  if (!have_program("b3sum") || !have_program("python3")) GTEST_SKIP() << "b3sum or python3 missing";
  connect();
  // The scripted client chooses the session id, and the server's messages have to come back under
  // it: its first one has the id 10111213141516170000000000000001.
  ScriptedPeer peer{*client_engine, *client, counted_session_id(0x10)};
  auto script = [&]() -> asio::awaitable<bool> {
    // The client speaks first, so here the script sends before it reads. By the first read next is
    // already 2, so the id chosen above stays.
    if (!co_await peer.send_hello()) co_return false;
    auto h = co_await peer.read();
    if (!h) co_return false;
    const auto& server_nonce = std::get<protocol::Hello>(h->payload).nonce;
    if (!co_await peer.send_challenge_for(server_nonce)) co_return false;
    if (!co_await peer.read()) co_return false;
    if (!co_await peer.send_decision(protocol::AuthStatus::accepted)) co_return false;
    // The server's decision follows the client's. This last read brings received to the three
    // messages that are checked below.
    co_return static_cast<bool>(co_await peer.read());
  };
  const auto context = server_engine->context();
  std::optional<SessionResult<HandshakeOutcome>> s;
  std::optional<bool> c;
  spawn_into(io, server_handshake(context, *server), s);
  spawn_into(io, script(), c);
  run_all(io);
  ASSERT_TRUE(c && *c);
  ASSERT_TRUE(s && *s) << describe(s->error());
  ASSERT_EQ(peer.received.size(), 3u);
  const std::vector<std::uint32_t> types = {1, 12, 13};
  for (std::uint64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(peer.received[n - 1].message_type, types[n - 1]);
    EXPECT_EQ(to_hex(peer.received[n - 1].message_id), "1011121314151617000000000000000" + std::to_string(n));
  }
  const auto& hello = std::get<protocol::Hello>(peer.received[0].payload);
  EXPECT_FALSE(hello.listen_port.has_value());
  const auto& challenge = std::get<protocol::AuthChallenge>(peer.received[1].payload);
  // Here the server is the side whose proof is checked, so its nonce is the local one and the
  // scripted client's is the peer's.
  expect_proof(independent_proof(dir, *server_engine, counted_session_id(0x10), hello.nonce, to_bytes(peer.nonce)),
               hello, challenge);
  EXPECT_TRUE((*s)->first_contact);
  EXPECT_EQ((*s)->peer_platform_label, "Linux");
}

// Where the scripted side puts the wrong message.
enum class Slot { hello, challenge, decision };

// Picks one of three messages that have no place in a handshake: 0 is a TransferOffer, 1 a
// ResumeQuery, and any other number a RelayRegister. Digests and device ids get 32 filler bytes
// and the transfer session id 16, so that what is refused is the kind of message and not an empty
// field.
protocol::Payload intruder(int which) {
  if (which == 0) {
    protocol::TransferOffer offer;
    offer.manifest_digest.assign(32, 7);
    offer.file_count = 1;
    offer.total_size = 1;
    offer.primary_file_name = "a";
    return offer;
  }
  if (which == 1) {
    protocol::ResumeQuery query;
    query.transfer_session_id.assign(16, 1);
    query.manifest_digest.assign(32, 2);
    query.sender_device_id.assign(32, 3);
    query.receiver_device_id.assign(32, 4);
    return query;
  }
  protocol::RelayRegister reg;
  reg.display_name = "r";
  reg.platform = "linux";
  return reg;
}

transport::TransportTask<void> ScriptedPeer::send_intruder(int which) {
  // The intruder takes the next number under the peer's session id, so it fits the sequence and
  // only its type is out of place.
  auto e = envelope(intruder(which));
  co_return co_await transport::write_control(connection, e);
}

TEST_F(HandshakePair, TransferMessagesWhereAHandshakeMessageIsDueReachNoCaller) {
  struct Row {
    Slot slot;
    std::string_view server_code;  // the scripted side is the client
    std::string_view client_code;  // the scripted side is the server
  };
  const std::vector<Row> rows = {
      {Slot::hello, "protocol.invalid_state", "session.expected_hello"},
      {Slot::challenge, "session.expected_auth_challenge", "session.expected_auth_challenge"},
      // The server holds the client's answer and first tries to send its own
      // decision, which the conversation (moved on by the intruder) refuses.
      {Slot::decision, "protocol.invalid_state", "session.expected_auth_decision"},
  };
  // Three slots, three intruders and two roles make 18 runs, each over a new connection between
  // the same two engines.
  for (const auto& row : rows) {
    for (int which = 0; which < 3; ++which) {
      // The slot comes first, then the intruder: 1/2 is a RelayRegister sent where the
      // AuthChallenge is due.
      const std::string label = std::to_string(static_cast<int>(row.slot)) + "/" + std::to_string(which);
      for (bool scripted_client : {true, false}) {
        connect();
        // The scripted side plays one role with that role's engine and connection; real is the
        // other end, whose result is checked. Mixing up the two would make both sides use one
        // connection.
        auto& real = scripted_client ? *server : *client;
        ScriptedPeer peer{scripted_client ? *client_engine : *server_engine,
                          scripted_client ? *client : *server, counted_session_id(0x50)};
        auto script = [&]() -> asio::awaitable<void> {
          // A scripted server first reads the client's Hello.
          if (!scripted_client && !co_await peer.read()) co_return;
          if (row.slot == Slot::hello) {
            co_await peer.send_intruder(which);
            co_return;
          }
          // The result of the send is not looked at: if the real side has already ended, the read
          // that follows reports it and the script stops there.
          co_await peer.send_hello();
          // The server's Hello, or the client's AuthChallenge.
          if (!co_await peer.read()) co_return;
          if (row.slot == Slot::challenge) {
            co_await peer.send_intruder(which);
            co_return;
          }
          Bytes nonce;
          // Looks for the Hello by its type, so the loop does not depend on how many messages the
          // script has read in either role.
          for (const auto& e : peer.received) {
            if (auto* hello = std::get_if<protocol::Hello>(&e.payload)) nonce = hello->nonce;
          }
          co_await peer.send_challenge_for(nonce);
          // The server's AuthChallenge, or the client's AuthDecision.
          if (!co_await peer.read()) co_return;
          co_await peer.send_intruder(which);
        };
        const auto context = scripted_client ? server_engine->context() : client_engine->context();
        std::optional<SessionResult<HandshakeOutcome>> result;
        if (scripted_client) {
          spawn_into(io, server_handshake(context, real), result);
        } else {
          spawn_into(io, client_handshake(context, real, ExpectedPeer::none(), std::nullopt, true), result);
        }
        asio::co_spawn(io, script(), asio::detached);
        run_all(io);
        ASSERT_TRUE(result.has_value()) << label;
        ASSERT_FALSE(*result) << label;
        EXPECT_EQ(result->error().code(), scripted_client ? row.server_code : row.client_code)
            << label << (scripted_client ? " server" : " client");
        // Nothing was pinned or stored.
        const auto& engine = scripted_client ? *server_engine : *client_engine;
        // The real client runs with the remember flag set, so an empty store shows that the
        // refusal came before the pin. The engines are shared by all runs, so a pin left by an
        // earlier one would show up here as well.
        EXPECT_TRUE(engine.trust->with_lock([](identity::TrustStore& t) { return t.entries.empty(); }));
      }
    }
  }
}

TEST_F(HandshakePair, RequiredCapabilityThatIsNotAcceptedEndsBothDirections) {
  for (bool scripted_client : {true, false}) {
    connect();
    auto& real = scripted_client ? *server : *client;
    ScriptedPeer peer{scripted_client ? *client_engine : *server_engine, scripted_client ? *client : *server,
                      counted_session_id(0x60)};
    auto script = [&]() -> asio::awaitable<void> {
      // A scripted server has to read the client's Hello first, so that its own Hello goes out
      // under the client's session id. A scripted client sends at once.
      if (!scripted_client) co_await peer.read();
      auto hello = peer.hello();
      // Offered by this engine, but not one a peer may require.
      hello.required_capabilities.push_back("clipboard-v1");
      protocol::Payload payload = std::move(hello);
      co_await peer.send(std::move(payload));
    };
    const auto context = scripted_client ? server_engine->context() : client_engine->context();
    std::optional<SessionResult<HandshakeOutcome>> result;
    if (scripted_client) {
      spawn_into(io, server_handshake(context, real), result);
    } else {
      spawn_into(io, client_handshake(context, real, ExpectedPeer::none(), std::nullopt, false), result);
    }
    asio::co_spawn(io, script(), asio::detached);
    run_all(io);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().code(), "protocol.unsupported_capability");
    // The code alone does not say which capability was refused, so the test goes down to the typed
    // cause and checks its name. The one added above must be the one reported, not one of the
    // three that the Hello requires anyway.
    auto* cause = result->error().get<protocol::ProtocolError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->get<protocol::UnsupportedCapability>()->capability, "clipboard-v1");
  }
}

TEST_F(HandshakePair, AfterARejectionEachSideEndsTheConnection) {
  // The server has the client blocked; the scripted side is each end in turn
  // and reads the end of the stream after the decisions, while the real side
  // still holds its connection.
  server_engine->trust->with_lock([&](identity::TrustStore& t) {
    return identity::record_trust_decision(
        t, {client_engine->identity.device_id(), client_engine->identity.public_key()},
        identity::PeerDecision::block);
  });
  // In the first pass the real server refuses because of its own trust store. In the second the
  // real client has no entry for the server and has to act on the decision it is sent.
  for (bool scripted_client : {true, false}) {
    connect();
    auto& real = scripted_client ? *server : *client;
    ScriptedPeer peer{scripted_client ? *client_engine : *server_engine, scripted_client ? *client : *server,
                      counted_session_id(0x70)};
    std::optional<std::string> end;
    auto script = [&]() -> asio::awaitable<void> {
      // The optional is only a slot to fill after the first read, which comes at a different point
      // in each role. *h is the transport result, so !*h asks whether that read failed.
      std::optional<transport::TransportResult<Envelope>> h;
      if (scripted_client) {
        co_await peer.send_hello();
        h = co_await peer.read();
        if (!*h) co_return;
        co_await peer.send_challenge_for(std::get<protocol::Hello>((*h)->payload).nonce);
        if (!co_await peer.read()) co_return;
        co_await peer.send_decision(protocol::AuthStatus::accepted);
        // The server's decision: blocked.
        if (!co_await peer.read()) co_return;
      } else {
        h = co_await peer.read();
        if (!*h) co_return;
        co_await peer.send_hello();
        if (!co_await peer.read()) co_return;
        co_await peer.send_challenge_for(std::get<protocol::Hello>((*h)->payload).nonce);
        if (!co_await peer.read()) co_return;
        // The scripted server blocks the real client.
        co_await peer.send_decision(protocol::AuthStatus::blocked);
      }
      // If the real side kept its connection open, this read would run into its ten second limit
      // and not into the end of the stream. If the script stops before this point, end stays empty
      // and the comparison below fails.
      auto after = co_await peer.read();
      end = after ? std::string("message") : std::string(transport::transport_failure_reason(after.error()));
    };
    const auto context = scripted_client ? server_engine->context() : client_engine->context();
    std::optional<SessionResult<HandshakeOutcome>> result;
    if (scripted_client) {
      spawn_into(io, server_handshake(context, real), result);
    } else {
      spawn_into(io, client_handshake(context, real, ExpectedPeer::none(), std::nullopt, false), result);
    }
    asio::co_spawn(io, script(), asio::detached);
    run_all(io);
    ASSERT_TRUE(result && !*result);
    // The side that refuses and the side that is refused report different codes: the blocking
    // server ends with confirmation_rejected, while the client takes device_blocked from the
    // decision it received.
    EXPECT_EQ(result->error().code(),
              scripted_client ? "identity.confirmation_rejected" : "identity.device_blocked");
    EXPECT_EQ(end, std::optional<std::string>("UnexpectedEof")) << (scripted_client ? "server" : "client");
    // The connection object still exists here, so it was the handshake that closed it and not a
    // destructor.
    EXPECT_TRUE(real.closed());
  }
}

TEST_F(HandshakePair, UnknownRejectionKeyIsReplacedAndLoggedEscaped) {
  connect();
  ScriptedPeer peer{*server_engine, *server, counted_session_id(0x80)};
  auto script = [&]() -> asio::awaitable<void> {
    auto h = co_await peer.read();
    if (!h) co_return;
    co_await peer.send_hello();
    co_await peer.read();
    co_await peer.send_challenge_for(std::get<protocol::Hello>(h->payload).nonce);
    co_await peer.read();
    protocol::Payload d = ScriptedPeer::decision(protocol::AuthStatus::rejected);
    // Starts from a regular rejection and changes only the key, to a text whose spaces and equals
    // sign would read as further fields in a log line.
    std::get<protocol::AuthDecision>(d).rejection->message_key = "identity.ok SEND fake=1";
    co_await peer.send(std::move(d));
  };
  const auto context = client_engine->context();
  std::optional<SessionResult<HandshakeOutcome>> result;
  spawn_into(io, client_handshake(context, *client, ExpectedPeer::none(), std::nullopt, false), result);
  asio::co_spawn(io, script(), asio::detached);
  run_all(io);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code(), "transfer.peer_error");
  const auto lines = client_engine->logged();
  ASSERT_EQ(lines.size(), 1u);
  // A space is written as \x20 and the equals sign as \x3d, so the whole key stays one field:
  // fake=1 becomes fake\x3d1. The code at the end is the replacement, the same one the caller
  // gets.
  EXPECT_EQ(lines[0], "SESSION peer_code_replaced key=identity.ok\\x20SEND\\x20fake\\x3d1 code=transfer.peer_error");
}

// --- two engines, one in a process of its own -------------------------------

struct ProcessResult {
  std::string line;
};

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override { local.emplace(TestEngine::open(dir / "local")); }

  // Runs the peer program as server in `folder` and this process's engine as
  // client; the client's result and the peer's output line.
  std::pair<SessionResult<HandshakeOutcome>, std::string> dial(const std::filesystem::path& folder,
                                                               ExpectedPeer expected, bool remember,
                                                               std::optional<std::uint16_t> via = std::nullopt,
                                                               std::uint16_t* server_port = nullptr) {
    // The peer program prints its port only after its listener is bound, so waiting for that line
    // keeps the dial from coming too early. The program lives as long as this call: the destructor
    // of peer closes the pipe and stops a program that still runs.
    PeerProcess peer({folder.string(), "server"});
    auto port_line = peer.line();
    if (!port_line || !port_line->starts_with("port ")) throw std::runtime_error("peer did not listen");
    // Skips the five characters of the word and its space: "port 41234" gives 41234.
    const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
    if (server_port) {
      *server_port = port;
      if (on_listening) on_listening();
    }
    asio::io_context io;
    auto context = local->context();
    const auto connector = local->connector();
    // With via the client dials that port, such as a proxy's, while the peer program still listens
    // on its own.
    const auto address = loopback(via ? *via : port);
    const std::optional<SessionId> no_session_id;
    // The connection is a local of this coroutine, so it is gone once the handshake has returned
    // and the peer program can see the end of it. A failed dial is turned into a SessionError, so
    // both steps give the same kind of result.
    auto run = [&]() -> SessionTask<HandshakeOutcome> {
      auto connection = co_await transport::connect_tls(connector, address);
      if (!connection) co_return fail(SessionError::transport(connection.error()));
      co_return co_await client_handshake(context, *connection, expected, no_session_id, remember);
    };
    std::optional<SessionResult<HandshakeOutcome>> result;
    spawn_into(io, run(), result);
    run_all(io);
    if (!result) throw std::runtime_error("client did not finish");
    // The port line is used up, so the next one is the peer's verdict, starting with ok or error.
    // An empty string stands for a peer that printed nothing in time. A closed line that may
    // follow is left unread.
    auto line = peer.line();
    return {std::move(*result), line.value_or("")};
  }

  std::string sqlite(const std::filesystem::path& folder, const std::string& sql) {
    // The command line tool opens the database file by itself, so it sees what was committed and
    // not what this process holds in an open transaction.
    return run_command("sqlite3 " + shell_quote((folder / "tarnuvo.sqlite3").string()) + " " + shell_quote(sql))
        .output;
  }

  TempDir dir;
  std::optional<TestEngine> local;
  // Called by dial only when server_port is given, after the port is stored and before the client
  // dials, so that something between the two sides can be started in time.
  std::function<void()> on_listening;
};

TEST_F(TwoProcesses, OutcomeTable) {
  if (!have_program("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  const auto other = dir / "other";
  // Opened here before the first dial, so its id is known and the peer program later finds the
  // same identity in the folder. The cases below run in order on one local engine, and each starts
  // from the pins and rows the earlier ones left.
  auto other_engine = TestEngine::open(other);
  const auto other_id = other_engine.identity.device_id();
  const auto local_id = local->identity.device_id();

  // First contact with the remember flag pins the server as verified.
  {
    auto [result, line] = dial(other, ExpectedPeer::device_id(other_id), true);
    ASSERT_TRUE(result) << describe(result.error());
    EXPECT_TRUE(result->first_contact);
    EXPECT_EQ(line, "ok first_contact=1 peer=" + to_hex(local_id) + " name=Test engine");
    std::string id = to_hex(other_id);
    // SQLite's hex() prints capital letters and to_hex small ones, so the expected id is raised to
    // match. The cast to unsigned char is needed because toupper is not defined for negative
    // values.
    for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(sqlite(dir / "local", "SELECT hex(device_id), trust_state FROM devices"), id + "|verified\n");
  }

  // A 32-byte id that another device answers for: nothing pinned or stored.
  {
    // Both snapshots already hold the pin from the first case. Comparing the whole file and all
    // rows shows a changed entry as well as an added one.
    const auto trust_before = read_file(dir / "local" / "peer.trust");
    const auto rows_before = sqlite(dir / "local", "SELECT * FROM devices");
    Bytes32 someone = secure_random_array<32>();
    auto fresh = dir / "fresh";
    TestEngine::open(fresh);
    auto [result, line] = dial(fresh, ExpectedPeer::device_id(someone), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "identity.peer_not_at_address");
    EXPECT_EQ(read_file(dir / "local" / "peer.trust"), trust_before);
    EXPECT_EQ(sqlite(dir / "local", "SELECT * FROM devices"), rows_before);
  }

  // An id text whose device presents another key: its rule is switched off.
  {
    // The rule has to exist and be on first. Otherwise the query after the dial would print
    // nothing at all, and the 0 expected there could not show that a rule was switched off.
    local->database->with([&](storage::Connection& c) {
      return storage::set_auto_receive_rule_record(c, other_id, true, 1000);
    });
    ASSERT_EQ(sqlite(dir / "local", "SELECT enabled FROM auto_receive_rules"), "1\n");
    auto impostor = dir / "impostor";
    TestEngine::open(impostor);
    // The text is the id of the device pinned in the first case, while the impostor answers with a
    // key of its own. The same kind of mismatch with a 32-byte id gave peer_not_at_address in the
    // case above.
    auto [result, line] = dial(impostor, ExpectedPeer::device_id_text(encode_id_hex(other_id)), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "identity.key_changed");
    EXPECT_EQ(sqlite(dir / "local", "SELECT enabled FROM auto_receive_rules"), "0\n");
  }

  // The server blocks this device.
  {
    // This engine and the peer program are separate instances that share only the folder. The
    // block reaches the program through the trust file, so it has to be recorded before dial
    // starts the program.
    other_engine.trust->with_lock([&](identity::TrustStore& t) {
      return identity::record_trust_decision(t, {local_id, local->identity.public_key()},
                                             identity::PeerDecision::block);
    });
    auto [result, line] = dial(other, ExpectedPeer::none(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "identity.device_blocked");
    EXPECT_EQ(line, "error identity.confirmation_rejected");
  }

  // The same identity on both ends.
  {
    auto twin = dir / "twin";
    // copy_file does not create folders, so the folder is made by hand. Calling TestEngine::open
    // here would first give it an identity of its own, and copy_file by default refuses to replace
    // a file that exists.
    std::filesystem::create_directories(twin);
    std::filesystem::copy_file(dir / "local" / "device.identity", twin / "device.identity");
    auto [result, line] = dial(twin, ExpectedPeer::none(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "identity.self_connection");
    EXPECT_EQ(line, "error identity.self_connection");
  }
}

TEST_F(TwoProcesses, FirstContactBeyondAFullTrustStoreIsRefusedAfterBothDecisions) {
  // The file must be in place before the engine opens the folder, because open is where the trust
  // store is read. The engine made in SetUp is then replaced by the one with the full store.
  write_full_trust_file(dir / "full" / "peer.trust", identity::kTrustStoreCapacity);
  local.emplace(TestEngine::open(dir / "full"));
  auto other = dir / "other";
  TestEngine::open(other);
  auto [result, line] = dial(other, ExpectedPeer::none(), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "identity.trust_store_full");
  // The server has already reported success when the client finds no room for the new pin: the two
  // sides end this handshake with different results, as the pin is made only after both decisions
  // are exchanged.
  EXPECT_TRUE(line.starts_with("ok first_contact=1")) << line;
}

TEST_F(TwoProcesses, TlsTerminatingProxyFailsTheProof) {
  if (!have_program("socat") || !have_program("openssl")) GTEST_SKIP() << "socat or openssl missing";
  // The proxy's own key and certificate for both of its legs.
  const auto key = dir / "proxy.key";
  const auto cert = dir / "proxy.crt";
  auto made = run_command("openssl req -x509 -newkey ed25519 -nodes -subj /CN=tarnuvo.local -days 1 -keyout " +
                          shell_quote(key.string()) + " -out " + shell_quote(cert.string()) + " 2>/dev/null");
  ASSERT_EQ(made.exit_code, 0);
  auto other = dir / "other";
  TestEngine::open(other);
  const auto proxy_port = free_port();
  // Both are filled in while dial runs: it stores the server's port first and then calls the hook,
  // which needs that port for socat's second address. The proxy is declared out here so that it
  // outlives the hook and stays up for the whole dial.
  std::unique_ptr<PeerProcess> proxy;
  std::uint16_t server_port = 0;
  on_listening = [&] {
    proxy = std::make_unique<PeerProcess>(
        "socat",
        std::vector<std::string>{
            "-d", "-d",
            "openssl-listen:" + std::to_string(proxy_port) + ",bind=127.0.0.1,reuseaddr,verify=0,cert=" +
                cert.string() + ",key=" + key.string(),
            "openssl-connect:127.0.0.1:" + std::to_string(server_port) + ",verify=0,cert=" + cert.string() +
                ",key=" + key.string()},
        true);
    // socat says when it listens.
    while (auto line = proxy->line()) {
      // socat writes this notice to its error output, which is why the process is started with
      // that output passed through. Without the wait the client could dial before the proxy's port
      // is bound. If socat ends early the loop ends too, and the dial then fails.
      if (line->find("listening on") != std::string::npos) break;
    }
  };
  auto [result, line] = dial(other, ExpectedPeer::none(), false, proxy_port, &server_port);
  ASSERT_FALSE(result);
  // The TLS connection itself succeeds on both legs. The client sees the proxy's certificate while
  // the server's proof covers the digest of its own, so it is the proof that shows the two differ.
  EXPECT_EQ(result.error().code(), "identity.invalid_proof");
}

// A peer that opens TCP and closes it again before TLS is told apart from a
// session whose peer went away: only the first is closed before TLS.
TEST_F(HandshakePair, ClosedBeforeTlsIsToldApartFromALostSession) {
  listener.emplace(listen_loopback(io, *server_engine));
  const auto port = transport::listener_local_addr(*listener)->port();
  {
    asio::ip::tcp::socket quitter(io);
    // The system completes the connect from the listener's queue, so it returns although no accept
    // is running yet. The accept started afterwards then finds a connection whose other end is
    // already closed.
    quitter.connect(loopback(port));
  }  // closed without sending a byte
  std::optional<transport::TransportResult<transport::TlsConnection>> accepted;
  spawn_into(io, accept_one(*listener), accepted);
  run_all(io);
  ASSERT_TRUE(accepted && !*accepted);
  EXPECT_EQ(transport::transport_error_detail(accepted->error()),
            "transport.tls_handshake; operation=tls_server_handshake; io_kind=UnexpectedEof");
  // The kind is UnexpectedEof here and again for the lost session below, so the kind alone cannot
  // separate the two. What differs is the operation in which the end was met: the TLS handshake
  // here, a read on a finished session there.
  EXPECT_TRUE(is_peek_prefix_stage(accepted->error()));

  connect();
  // Destroys the client's end only. The server's read has to end because of that, not because of
  // its ten second limit, which the UnexpectedEof below confirms.
  client.reset();  // the peer goes away without a word
  std::optional<transport::TransportResult<Envelope>> read;
  spawn_into(io, transport::read_control(*server, Duration{10, 0}), read);
  run_all(io);
  ASSERT_TRUE(read && !*read);
  ASSERT_NE(read->error().io(), nullptr) << transport::transport_error_detail(read->error());
  EXPECT_EQ(read->error().io()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_FALSE(is_peek_prefix_stage(read->error()));
}

// Both connections' limits on manual timers. Both sides run on the test's
// one io_context, so once `settle` returns, whatever one side wrote has been
// read by the other and what still waits, waits for time: the test then
// moves the clock, and each wait ends exactly at its limit.
class HandshakeLimits : public HandshakePair {
 protected:
  // Sets the timers before any connect(), which reads them when it makes the listener and the
  // client's connector. A connection made earlier would keep the system's clock, and moving the
  // manual one would not end its waits.
  void SetUp() override {
    HandshakePair::SetUp();
    timers = manual;
  }
  void settle() {
    // An io_context that has run out of work stays stopped, and poll would return 0 at once
    // without the restart. poll runs what is ready and never waits for time; the loop repeats it
    // until a pass finds nothing more, because one handler may make others ready.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // The scripted side sends the first `messages` of its Hello, AuthChallenge
  // and AuthDecision, reading what the real side sends in turn, then goes
  // quiet.
  static asio::awaitable<void> script(ScriptedPeer* peer, bool scripted_client, int messages) {
    // With 0 messages a scripted client does nothing and a scripted server only reads the client's
    // Hello. With 1 the Hello goes out, with 2 the AuthChallenge as well. The decision is not sent
    // here, so a test that wants one sends it afterwards. The peer is passed by pointer and has to
    // outlive the run.
    if (!scripted_client && !co_await peer->read()) co_return;
    if (messages == 0) co_return;
    co_await peer->send_hello();
    if (!co_await peer->read()) co_return;  // the server's Hello, or the client's AuthChallenge
    if (messages == 1) co_return;
    Bytes nonce;
    for (const auto& e : peer->received) {
      if (auto* hello = std::get_if<protocol::Hello>(&e.payload)) nonce = hello->nonce;
    }
    co_await peer->send_challenge_for(nonce);
    co_await peer->read();  // the server's AuthChallenge, or the client's AuthDecision
  }
  // Kept under its own type besides the copy in timers, because the tests need advance() and
  // waiting() on it. Both pointers share one object, so moving this one moves the clock of the
  // connections.
  std::shared_ptr<async::ManualTimers> manual = std::make_shared<async::ManualTimers>();
};

TEST_F(HandshakeLimits, EachWaitEndsExactlyAtItsLimit) {
  struct Case {
    const char* waits_for;
    bool scripted_client;  // the real side is the server
    int messages;
    std::chrono::seconds limit;
  };
  // messages counts what the scripted side has sent, so the real side waits for the one after: 0
  // means the Hello, 1 the AuthChallenge, 2 the AuthDecision. Five of the waits end after 10 s;
  // only the client's wait for the server's decision runs to 305 s.
  const Case cases[] = {
      {"server: the client's Hello", true, 0, 10s},
      {"server: the client's AuthChallenge", true, 1, 10s},
      {"server: the client's AuthDecision", true, 2, 10s},
      {"client: the server's Hello", false, 0, 10s},
      {"client: the server's AuthChallenge", false, 1, 10s},
      {"client: the server's AuthDecision", false, 2, 305s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waits_for);
    connect();
    auto& real = c.scripted_client ? *server : *client;
    ScriptedPeer peer{c.scripted_client ? *client_engine : *server_engine, c.scripted_client ? *client : *server,
                      counting_id(0x90)};
    const auto context = c.scripted_client ? server_engine->context() : client_engine->context();
    std::optional<SessionResult<HandshakeOutcome>> result;
    if (c.scripted_client) {
      spawn_into(io, server_handshake(context, real), result);
    } else {
      spawn_into(io, client_handshake(context, real, ExpectedPeer::none(), std::nullopt, false), result);
    }
    asio::co_spawn(io, script(&peer, c.scripted_client, c.messages), asio::detached);
    settle();
    // After the first settle the real side has handled what the script sent. A result at this
    // point would be a refusal and not a timeout.
    ASSERT_FALSE(result.has_value());
    // A timer left over from the TLS handshake or from an earlier case would raise this count, so
    // the 1 also shows that those waits were given up.
    EXPECT_EQ(manual->waiting(), 1u);  // the one wait of the real side
    // Stops one nanosecond short of the limit: for 10 s the clock moves 9.999999999 s, where
    // nothing may end, and the last nanosecond then has to end the wait. The clock is relative to
    // this case, so earlier cases do not matter.
    manual->advance(c.limit - 1ns);
    settle();
    ASSERT_FALSE(result.has_value()) << "ended before its limit";
    manual->advance(1ns);
    settle();
    ASSERT_TRUE(result && !*result);
    // The error text gives the limit in milliseconds: 10 s reads as 10000 and 305 s as 305000.
    const auto ms = std::to_string(std::chrono::milliseconds(c.limit).count());
    EXPECT_EQ(describe(result->error()), "transport.timeout; operation=read_control; timeout_ms=" + ms);
    if (c.scripted_client && c.messages == 2) {
      // The server sent its own decision before it ended.
      std::optional<transport::TransportResult<Envelope>> decision;
      // The script stopped after reading the server's AuthChallenge, so the decision is still
      // unread on the connection. The bytes are already there, so one settle is enough and the
      // clock need not move.
      spawn_into(io, peer.read(), decision);
      settle();
      ASSERT_TRUE(decision && *decision);
      EXPECT_TRUE(std::holds_alternative<protocol::AuthDecision>((*decision)->payload));
    }
  }
}

TEST_F(HandshakeLimits, AServerDecisionAfterFiveMinutesStillCompletesTheClient) {
  connect();
  ScriptedPeer peer{*server_engine, *server, counting_id(0xa0)};
  std::optional<SessionResult<HandshakeOutcome>> result;
  // The handshake borrows its context for as long as it runs.
  const HandshakeContext client_context = client_engine->context();
  spawn_into(io, client_handshake(client_context, *client, ExpectedPeer::none(), std::nullopt, false), result);
  // With 2 messages the scripted server sends its Hello and AuthChallenge and stays silent about
  // the decision, which leaves the client in its longest wait.
  asio::co_spawn(io, script(&peer, false, 2), asio::detached);
  settle();
  // 300 s is five seconds below the client's limit for the decision and far beyond the 10 s of its
  // other waits, so the client would already have ended here if the shorter limit applied.
  manual->advance(300s);
  settle();
  ASSERT_FALSE(result.has_value());
  // The peer goes on counting where the script stopped: the Hello was number 1 and the
  // AuthChallenge 2, so the decision goes out as number 3 under the client's session id.
  asio::co_spawn(io, peer.send_decision(protocol::AuthStatus::accepted), asio::detached);
  settle();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << describe(result->error());
  EXPECT_EQ((*result)->peer.device_id, server_engine->identity.device_id());
}

}  // namespace
}  // namespace tarnuvo::connections
