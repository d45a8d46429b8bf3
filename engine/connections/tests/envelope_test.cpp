// The session message layer: envelope numbering, the conversation check
// before anything reaches the wire, receive limits, and the small records
// session code keeps.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "handshake_support.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/failure.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using protocol::Bytes;
using protocol::MessageType;
using tarnuvo::testing::TempDir;

// Consecutive byte values make each position recognisable: counting_id(0x40) is 40, 41, up to 4f.
// The cast wraps past 0xff.
SessionId counting_id(std::uint8_t first) {
  SessionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// The error code is the same for every detail, so a test that varies the key shows that the key
// alone decides the result.
protocol::ErrorDetail detail(std::string key) {
  protocol::ErrorDetail d;
  d.code = protocol::ErrorCode::other_error;
  d.message_key = std::move(key);
  return d;
}

TEST(BuildEnvelope, NumbersMessagesFromOneUnderTheSessionIdAndSaturates) {
  MessageSequence sequence{counting_id(0), 1};
  const auto first = build_envelope(sequence, protocol::ErrorDetail{detail("transfer.cancelled")},
                                    static_cast<std::uint32_t>(MessageType::error));
  const auto second = build_envelope(sequence, protocol::ErrorDetail{detail("transfer.cancelled")},
                                     static_cast<std::uint32_t>(MessageType::error));
  // A message id is the first eight bytes of the session id followed by the sequence number as
  // eight big-endian bytes: 00 to 07, then 1, and 2 for the next message.
  EXPECT_EQ(to_hex(first.message_id), "00010203040506070000000000000001");
  EXPECT_EQ(to_hex(second.message_id), "00010203040506070000000000000002");
  EXPECT_EQ(to_hex(first.session_id), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(first.protocol_version, 1u);
  EXPECT_EQ(first.message_type, 11u);
  EXPECT_FALSE(first.in_reply_to.has_value());
  // Starting at 1, two envelopes leave the counter at 3: it names the next message, not the last
  // one sent.
  EXPECT_EQ(sequence.next_sequence, 3u);

  // At the top of the range the counter stays where it is instead of wrapping to 0. Both rounds
  // therefore give the same id, ending in sixteen f digits.
  sequence.next_sequence = UINT64_MAX;
  for (int i = 0; i < 2; ++i) {
    const auto last = build_envelope(sequence, protocol::RelayHeartbeat{},
                                     static_cast<std::uint32_t>(MessageType::relay_heartbeat));
    EXPECT_EQ(to_hex(last.message_id), "0001020304050607ffffffffffffffff");
    EXPECT_EQ(sequence.next_sequence, UINT64_MAX);
  }
}

// Two connected test engines in one process.
class SessionPair : public ConnectedEngines {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // The coroutine leaves its result in `out` while run_all drives the io context on this thread.
    // If `out` is still empty afterwards, the coroutine never finished, and the throw fails the
    // test instead of reading an empty optional.
    std::optional<T> out;
    spawn_into(io, std::move(task), out);
    run_all(io);
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
  }

  // Both states past the Hello, as after a handshake.
  void both_ready(protocol::SessionState& a, protocol::SessionState& b) {
    // The same Hello goes straight into both state machines without touching the connection, so
    // the first bytes on the wire are those the test itself sends.
    MessageSequence seq{counting_id(0x40), 1};
    protocol::Hello hello;
    hello.device_id.assign(32, 1);
    hello.display_name = "x";
    hello.nonce.assign(32, 2);
    hello.minimum_protocol_version = hello.maximum_protocol_version = 1;
    const auto envelope = build_envelope(seq, hello, 1);
    ASSERT_TRUE(protocol::advance_session_state(a, envelope));
    ASSERT_TRUE(protocol::advance_session_state(b, envelope));
  }

};

TEST_F(SessionPair, SentMessagesAdvanceBothStatesAndKeepTheirIds) {
  protocol::SessionState sender, receiver;
  both_ready(sender, receiver);
  // The offer runs under a different id (20 to 2f) than the Hello did (40 to 4f), and both states
  // accept it.
  MessageSequence seq{counting_id(0x20), 1};
  protocol::TransferOffer offer;
  offer.manifest_digest.assign(32, 7);
  offer.file_count = 1;
  offer.total_size = 5;
  offer.primary_file_name = "a.txt";
  auto envelope = build_envelope(seq, offer, static_cast<std::uint32_t>(MessageType::transfer_offer));
  // The send completes before the receive starts, so the message waits in the connection in
  // between. That works for a message this small, which needs no reader to make room.
  auto sent = run(send_envelope(*client, sender, envelope));
  ASSERT_TRUE(sent) << describe(sent.error());
  auto received = run(receive_envelope(*server, receiver, Duration{5, 0}));
  ASSERT_TRUE(received) << describe(received.error());
  // The whole envelope is compared, so the message id, the session id and the payload all have to
  // survive encoding and decoding unchanged.
  EXPECT_EQ(*received, envelope);
  EXPECT_EQ(sender.state, protocol::SessionPhase::awaiting_decision);
  EXPECT_EQ(receiver.state, protocol::SessionPhase::awaiting_decision);
}

TEST_F(SessionPair, RefusedMessageNeverReachesTheWire) {
  protocol::SessionState sender, receiver;
  both_ready(sender, receiver);
  MessageSequence seq{counting_id(0x20), 1};
  protocol::TransferOffer offer;
  offer.manifest_digest.assign(32, 7);
  offer.file_count = 1;
  offer.total_size = 5;
  offer.primary_file_name = "a.txt";
  ASSERT_TRUE(run(send_envelope(*client, sender, build_envelope(seq, offer, 2))));
  // The offer has to be read off the connection here. Left unread, it would be what the last
  // receive finds, and the test could not tell that the refused message was never sent.
  ASSERT_TRUE(run(receive_envelope(*server, receiver, Duration{5, 0})));

  // awaiting_decision: a ChunkHeader is refused before the write.
  protocol::ChunkHeader chunk;
  // The ids and digests are filled to full length, so that the phase of the conversation is what
  // refuses this message, not its content.
  chunk.file_id.assign(16, 1);
  chunk.length = 1;
  chunk.chunk_digest.assign(32, 3);
  auto refused = run(send_envelope(*client, sender, build_envelope(seq, chunk, 7)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "protocol.invalid_state");
  // The peer sees nothing: its read runs into its limit.
  auto nothing = run(receive_envelope(*server, receiver, Duration::from_millis(200)));
  ASSERT_FALSE(nothing);
  // A timeout is the proof: had the header been written, the read would have returned a message or
  // failed with another code.
  EXPECT_EQ(nothing.error().code(), "transport.timeout");
}

TEST_F(SessionPair, ReceiveFailuresGiveTransportCodes) {
  protocol::SessionState state;
  // A limit of zero is rejected as an invalid argument rather than treated as "no limit" or as an
  // immediate timeout. The connection stays usable, as the next read shows.
  auto zero = run(receive_envelope(*server, state, Duration{0, 0}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code(), "transport.invalid_timeout");

  // A frame whose declared body is above 1 MiB.
  const std::vector<std::uint8_t> prefix{0x00, 0x10, 0x00, 0x01};
  // write_data demands a progress sink; this one ignores its events.
  struct Sink final : transport::SendProgressSink {
    void on_send_progress(const transport::SendProgressEvent&) override {}
  } sink;
  // The prefix is a big-endian length, 0x00100001 = 1048577, one more than 1 MiB (1048576). No
  // body follows, so the failure has to come from the length alone; a reader that waited for the
  // body would end in transport.timeout after 5 s.
  ASSERT_TRUE(run(transport::write_data(*client, prefix, sink, transport::FileId{})));
  auto large = run(receive_envelope(*server, state, Duration{5, 0}));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code(), "transport.protocol");
  // Neither failed receive moved the conversation, because no envelope was ever decoded.
  EXPECT_EQ(state.state, protocol::SessionPhase::awaiting_hello);
}

TEST_F(SessionPair, ClosedConnectionRefusesBothDirectionsWithoutTheWire) {
  ASSERT_TRUE(run(transport::close(*client)));
  protocol::SessionState state;
  MessageSequence seq{counting_id(0), 1};
  protocol::Hello hello;
  hello.device_id.assign(32, 1);
  hello.display_name = "x";
  hello.nonce.assign(32, 2);
  hello.minimum_protocol_version = hello.maximum_protocol_version = 1;
  // The conversation check runs first and accepts the Hello; only then does the closed connection
  // turn the message away. This is why the error is a transport code, not a protocol one.
  auto sent = run(send_envelope(*client, state, build_envelope(seq, hello, 1)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "transport.closed");
  // The state moved even though nothing was written.
  EXPECT_EQ(state.state, protocol::SessionPhase::ready);
  // The receive is tried on the same closed end, which reports the closure at once and does not
  // use up the 5 s limit.
  auto received = run(receive_envelope(*client, state, Duration{5, 0}));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().code(), "transport.closed");
}

TEST(SessionRecords, ClientSettingsResumeQueryAndDetailsHeader) {
  auto credential = transport::generate_tls_certificate();
  ASSERT_TRUE(credential);
  auto settings = session_client_tls_settings(*credential);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->server_name, "tarnuvo.local");
  EXPECT_EQ(settings->connect_timeout, (Duration{10, 0}));
  EXPECT_EQ(settings->io_timeout, (Duration{120, 0}));

  TempDir dir;
  auto local = identity::load_or_create_identity(dir / "device.identity");
  ASSERT_TRUE(local);
  ResumeTarget target;
  target.label = "t";
  target.transfer_session_id = counting_id(0x30);
  // The two 32-byte fields get different fillers, 9 and 8, so that a query with the two swapped
  // would fail below.
  target.receiver_device_id.fill(9);
  target.manifest_digest.fill(8);
  // One entry without the optional bytes and one with them, together with a negative and a zero
  // number, show that the records are copied unchanged.
  target.files = {{Bytes(16, 1), 10, -5, std::nullopt}, {Bytes(16, 2), 0, 7, Bytes(32, 4)}};
  const auto query = build_resume_query(*local, target);
  EXPECT_EQ(to_hex(query.transfer_session_id), to_hex(target.transfer_session_id));
  // The sender's id comes from the local identity, not from the target, which names only the
  // receiver.
  EXPECT_EQ(query.sender_device_id, Bytes(local->device_id().begin(), local->device_id().end()));
  EXPECT_EQ(query.receiver_device_id, Bytes(32, 9));
  EXPECT_EQ(query.manifest_digest, Bytes(32, 8));
  EXPECT_EQ(query.files, target.files);

  // Only the first two bytes are set. The header shows them as four upper-case digits, 3FA0,
  // whereas encode_id_hex gives 32 lower-case digits, which covers half of the 32-byte id.
  Bytes32 id{};
  id[0] = 0x3f;
  id[1] = 0xa0;
  const auto v4 = peer_details_header(id, loopback(4100), "  Windows ");
  EXPECT_EQ(v4, (PeerDetailsHeader{"Windows", "3FA0", "127.0.0.1"}));
  const auto v6 = peer_details_header(
      id, transport::SocketAddress(asio::ip::make_address("fe80::1%1"), 443), "\xE3\x80\x80Linux\xC2\xA0");
  // The zone "%1" and the port are dropped from the address. The title loses its Unicode spaces
  // too: E3 80 80 is the ideographic space and C2 A0 the no-break space.
  EXPECT_EQ(v6.address, "fe80::1");
  EXPECT_EQ(v6.title, "Linux");
  EXPECT_EQ(peer_details_header(id, loopback(1), "").title, "");
  EXPECT_EQ(encode_id_hex(id), "3fa00000000000000000000000000000");
}

TEST(SessionRecords, PlatformLabelsByTheFirstPlatformCapability) {
  // The first entry that starts with "platform-" decides, and later ones are ignored, so linux
  // before windows gives Linux. An unknown or empty rest gives "Other"; without such an entry the
  // label is empty. The prefix is case-sensitive.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"tls", "platform-windows"}, "Windows"},
      {{"platform-macos"}, "macOS"},
      {{"platform-ios"}, "iPhone / iPad"},
      {{"platform-android"}, "Android"},
      {{"platform-linux", "platform-windows"}, "Linux"},
      {{"platform-"}, "Other"},
      {{"platform-beos"}, "Other"},
      {{"tls", "blake3"}, ""},
      {{"Platform-linux"}, ""},
  };
  for (const auto& [capabilities, label] : cases) {
    EXPECT_EQ(fallback_platform_label(capabilities), label) << capabilities.back();
  }
}

TEST(SessionRecords, PeerCodesAreTakenOverOnlyWhenThisEngineKnowsThem) {
  protocol::FileResult with_error;
  with_error.error = detail("file.disk_full");
  protocol::FileResult without_error;
  without_error.status = protocol::FileResultStatus::committed;
  // A known key with more text after a line break. Keys are compared as a whole, so it counts as
  // unknown and its text goes no further.
  protocol::FileResult forged_error;
  forged_error.error = detail("file.disk_full\nFAKE line");
  // Three outcomes besides adoption: a peer's transfer.cancelled becomes transfer.peer_cancelled,
  // a missing or unknown key becomes transfer.peer_error, and a payload that reports no result or
  // error at all is an unexpected response. A different case or a trailing space already makes a
  // key unknown.
  const std::vector<std::pair<protocol::Payload, std::string_view>> cases = {
      {with_error, "file.disk_full"},
      {without_error, "transfer.peer_error"},
      {forged_error, "transfer.peer_error"},
      {detail("transfer.cancelled"), "transfer.peer_cancelled"},
      {detail("transfer.cancelled_by_user"), "transfer.peer_error"},
      {detail("transfer.offer_rejected"), "transfer.offer_rejected"},
      {detail("identity.device_blocked"), "identity.device_blocked"},
      {detail("Transfer.Offer_Rejected"), "transfer.peer_error"},
      {detail("transfer.offer_rejected "), "transfer.peer_error"},
      {detail("made.up_code"), "transfer.peer_error"},
      {protocol::Hello{}, "session.unexpected_peer_response"},
      {protocol::ChunkHeader{}, "session.unexpected_peer_response"},
  };
  for (const auto& [payload, code] : cases) {
    // The number printed on failure is the variant's alternative, not the row, so several rows
    // share it.
    EXPECT_EQ(peer_response_error(payload), code) << payload.index();
  }
  // Used directly, the lookup hands a known code back unchanged; the empty string is not a known
  // code and gets the general one.
  EXPECT_EQ(adopt_peer_code("identity.confirmation_rejected"), "identity.confirmation_rejected");
  EXPECT_EQ(adopt_peer_code(""), "transfer.peer_error");
}

TEST(FailureClassifiers, ConnectionLossIsFourExactCodes) {
  // The second predicate accepts what the first does and transport.tls_handshake besides, so no
  // row has `loss` set without `loss_or_tls`.
  struct Row {
    std::string_view code;
    bool loss;
    bool loss_or_tls;
  };
  // Near misses stand beside the real codes: a capital letter or a trailing space is enough to
  // fall out, since no prefix or case folding is applied.
  const std::vector<Row> rows = {
      {"transport.io", true, true},
      {"transport.closed", true, true},
      {"transport.timeout", true, true},
      {"connection.peer_unreachable", true, true},
      {"transport.tls_handshake", false, true},
      {"Transport.closed", false, false},
      {"transport.closed ", false, false},
      {"transfer.cancelled", false, false},
      {"transport.protocol", false, false},
      {"transport.relay_rendezvous_rejected", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_connection_loss(row.code), row.loss) << row.code;
    EXPECT_EQ(is_connection_loss_or_tls(row.code), row.loss_or_tls) << row.code;
  }
}

// Closed before TLS: an early end of input during the TLS handshake, or
// during the look at the first bytes; nothing else.
TEST(FailureClassifiers, PeekPrefixStageIsAnEarlyEndBeforeTls) {
  using transport::TransportError;
  using transport::TransportErrorKind;
  // One and the same error runs through five stages below and counts in only three of them, so the
  // stage matters. The rows with a reset, bad data or a timeout keep the stage and change the
  // error, so that matters as well.
  const IoError eof = IoError::of_kind({}, IoErrorKind::UnexpectedEof);
  const struct {
    const char* name;
    TransportError error;
    bool closed_before_tls;
  } rows[] = {
      {"server handshake, early end", TransportError::tls("tls_server_handshake", eof), true},
      {"client handshake, early end", TransportError::tls("tls_client_handshake", eof), true},
      {"first bytes, early end", TransportError::io_failure("tcp_peek_prefix", eof), true},
      {"control frame, early end", TransportError::io_failure("read_control_header", eof), false},
      {"rendezvous record, early end", TransportError::io_failure("relay_read_magic", eof), false},
      {"first bytes, reset", TransportError::io_errno("tcp_peek_prefix", ECONNRESET), false},
      {"handshake, bad data", TransportError::tls("tls_server_handshake", IoError::of_kind({}, IoErrorKind::InvalidData)), false},
      {"handshake, reset", TransportError::tls("tls_server_handshake", IoError::from_errno({}, ECONNRESET)), false},
      {"first bytes, timeout", TransportError::timed_out("tcp_peek_prefix", Duration{10, 0}), false},
      {"closed", TransportError::of(TransportErrorKind::closed), false},
      {"invalid prefix", TransportError::of(TransportErrorKind::invalid_prefix), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_peek_prefix_stage(row.error), row.closed_before_tls) << row.name;
  }
}

// A session failure under a stage keeps its code (a peer's adopted code as
// adopted) and, where a system call failed underneath, that call as cause.
TEST(FailureClassifiers, SessionErrorsUnderAStage) {
  // Each row gives the code and the cause expected from one kind of session error. A cause appears
  // only where an errno was supplied, so a timeout has none although it is a transport error.
  const struct {
    const char* name;
    SessionError error;
    std::string code;
    std::optional<IoError> cause;
  } rows[] = {
      {"connection reset", SessionError::transport(transport::TransportError::io_errno("read_control_body", ECONNRESET)),
       "transport.io", IoError::from_errno("read_control_body", ECONNRESET)},
      {"timeout", SessionError::transport(transport::TransportError::timed_out("read_control", Duration{305, 0})),
       "transport.timeout", std::nullopt},
      {"trust file", SessionError::identity(identity::IdentityError::storage_errno("write_trust", ENOSPC)),
       "identity.storage", IoError::from_errno("write_trust", ENOSPC)},
      {"forged proof", SessionError::identity(identity::IdentityError::with_reason(identity::IdentityErrorKind::invalid_proof, "signature")),
       "identity.invalid_proof", std::nullopt},
      {"refused message", SessionError::protocol(protocol::ProtocolError::invalid_state(9, "awaiting_hello")),
       "protocol.invalid_state", std::nullopt},
      {"known peer key", SessionError::peer_rejected(adopt_peer_code("identity.device_blocked")), "identity.device_blocked",
       std::nullopt},
      {"unknown peer key", SessionError::peer_rejected(adopt_peer_code("made.up_code")), "transfer.peer_error", std::nullopt},
      {"own rejection", SessionError::of(SessionErrorKind::own_rejection), "identity.confirmation_rejected", std::nullopt},
      {"device row", SessionError::trust_record({storage::storage_error(storage::StorageErrorKind::query_failed)}),
       "storage.query_failed", std::nullopt},
      {"trust file of a remembered peer",
       SessionError::trust_record({identity::IdentityError::storage_errno("commit_trust", ENOSPC)}), "identity.storage",
       IoError::from_errno("commit_trust", ENOSPC)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The stage name is the same for every row, so differences in the message come only from the
    // code.
    const StageError stage = to_stage_error("authentication", row.error);
    EXPECT_EQ(stage.code(), row.code);
    EXPECT_EQ(stage.message(), "Operation failed during authentication. Stable engine code: " + row.code + ".");
    // The comparison includes the name of the failed operation, such as read_control_body, so the
    // cause has to be passed on whole, not just its errno.
    EXPECT_EQ(stage.cause(), row.cause);
  }
}

}  // namespace
}  // namespace tarnuvo::connections
