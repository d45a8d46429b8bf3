// Sending and receiving session messages, and both sides of the handshake.
// The only translation unit of this module that runs coroutines.
#include <algorithm>

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {

using identity::PeerDecision;
using transport::TransportError;
using transport::TransportErrorKind;
using protocol::Envelope;
using protocol::SessionState;

SessionTask<void> send_envelope(transport::TlsConnection& connection, SessionState& state,
                                Envelope envelope) {
  std::vector<Envelope> one;
  one.push_back(std::move(envelope));
  auto sending = send_envelopes(connection, state, std::move(one));
  co_return co_await std::move(sending);
}

// The whole batch is checked against the session state before anything is written, so an
// out-of-order message also keeps the ones before it from going out. The state has already
// advanced for those, and it stays ahead when the write fails too, so a session that failed here
// must not be used further. Because the state is checked first, a bad sequence on a closed
// connection reports a protocol error, not closed.
SessionTask<void> send_envelopes(transport::TlsConnection& connection, SessionState& state,
                                 std::vector<Envelope> envelopes) {
  for (const Envelope& envelope : envelopes) {
    if (auto advanced = protocol::advance_session_state(state, envelope); !advanced) {
      co_return fail(SessionError::protocol(std::move(advanced.error())));
    }
  }
  if (connection.closed()) {
    co_return fail(SessionError::transport(TransportError::of(TransportErrorKind::closed)));
  }
  auto written = co_await transport::write_controls(connection, envelopes);
  if (!written) co_return fail(SessionError::transport(std::move(written.error())));
  co_return SessionResult<void>{};
}

// The state advances before the caller sees the message, so one that is out of order becomes a
// protocol error here and callers are left to test the payload type. Without a timeout the
// connection's own io_timeout applies.
SessionTask<Envelope> receive_envelope(transport::TlsConnection& connection, SessionState& state,
                                       std::optional<Duration> timeout) {
  const Duration limit = timeout ? *timeout : connection.io_timeout();
  auto read = co_await transport::read_control(connection, limit);
  if (!read) co_return fail(SessionError::transport(std::move(read.error())));
  if (auto advanced = protocol::advance_session_state(state, *read); !advanced) {
    co_return fail(SessionError::protocol(std::move(advanced.error())));
  }
  co_return std::move(*read);
}

namespace {

using identity::Nonce;

// The required capabilities a peer may ask of this engine.
constexpr std::array<std::string_view, 4> kAcceptedCapabilities = {
    kCapabilityTls, kCapabilityBlake3, kCapabilityFiles, kCapabilityResume};

bool has_capability(const std::vector<std::string>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// What this side learned from the peer's Hello.
struct PeerHello {
  protocol::Hello hello;
  Nonce nonce{};
};

// The conversation of one handshake: the state, the numbering and the nonces.
struct Exchange {
  // The client picks the id or is given one, and the server takes over the one in the client's
  // first message. It must also be copied into sequence before the first envelope is built.
  SessionId session_id{};
  SessionState state;
  MessageSequence sequence;
  // Drawn fresh for each handshake. It has to be set before build_hello, which sends it, and stay
  // unchanged until verify_peer_challenge has checked the peer's answer with it.
  Nonce own_nonce{};
};

// Only the client's Hello names a listen port, and a port of 0 is left out. The callbacks in
// context are optional: without display_name the name is empty, and without relay_enabled the
// capabilities are built as if the relay were off.
Envelope build_hello(const HandshakeContext& context, Exchange& exchange, bool with_listen_port) {
  protocol::Hello hello;
  const auto& id = context.identity.device_id();
  hello.device_id.assign(id.begin(), id.end());
  hello.display_name = context.display_name ? context.display_name() : std::string();
  hello.capabilities = hello_capabilities(context.relay_enabled && context.relay_enabled());
  hello.nonce.assign(exchange.own_nonce.begin(), exchange.own_nonce.end());
  hello.minimum_protocol_version = protocol::kProtocolVersion;
  hello.maximum_protocol_version = protocol::kProtocolVersion;
  // A peer running this code refuses required names outside kAcceptedCapabilities, so a word added
  // here has to be added there too. kCapabilityFiles is accepted from a peer but not demanded by
  // this side.
  hello.required_capabilities = {std::string(kCapabilityTls), std::string(kCapabilityBlake3),
                                 std::string(kCapabilityResume)};
  if (with_listen_port && context.listener_port) {
    const std::uint16_t port = context.listener_port();
    if (port != 0) hello.listen_port = port;
  }
  return build_envelope(exchange.sequence, std::move(hello),
                        static_cast<std::uint32_t>(protocol::MessageType::hello));
}

SessionResult<protocol::Hello> check_hello(Envelope envelope) {
  auto* hello = std::get_if<protocol::Hello>(&envelope.payload);
  if (!hello) return fail(SessionError::of(SessionErrorKind::expected_hello));
  return std::move(*hello);
}

// Only what the peer requires is checked; its other capabilities are read later from the same
// Hello and do not fail the handshake. An empty list of requirements passes.
SessionResult<void> negotiate_capabilities(const protocol::Hello& peer) {
  for (const auto& required : peer.required_capabilities) {
    if (std::ranges::find(kAcceptedCapabilities, required) == kAcceptedCapabilities.end()) {
      return fail(SessionError::protocol(protocol::ProtocolError::unsupported_capability(required)));
    }
  }
  return {};
}

// The length test has to stay ahead of the copy: the copy takes its length from the peer's data
// and out.nonce has room for 32 bytes, so 33 would run past its end.
SessionResult<PeerHello> check_peer_nonce(protocol::Hello hello) {
  if (hello.nonce.size() != 32) return fail(SessionError::of(SessionErrorKind::invalid_nonce));
  PeerHello out;
  std::copy(hello.nonce.begin(), hello.nonce.end(), out.nonce.begin());
  out.hello = std::move(hello);
  return out;
}

// The own nonce goes in first and the peer's second. verify_peer_challenge passes the peer's
// first, because the order follows the sender of the challenge; swapping them on one side alone
// would break the match.
Envelope build_own_challenge(const HandshakeContext& context, Exchange& exchange,
                             const PeerHello& peer) {
  auto challenge = identity::build_auth_challenge(context.identity, exchange.session_id,
                                                  exchange.own_nonce, peer.nonce,
                                                  context.own_certificate_digest);
  return build_envelope(exchange.sequence, std::move(challenge),
                        static_cast<std::uint32_t>(protocol::MessageType::auth_challenge));
}

SessionTask<protocol::AuthChallenge> await_auth_challenge(transport::TlsConnection& connection,
                                                          SessionState& state,
                                                          std::optional<Duration> timeout) {
  auto received = co_await receive_envelope(connection, state, timeout);
  if (!received) co_return fail(std::move(received.error()));
  auto* challenge = std::get_if<protocol::AuthChallenge>(&received->payload);
  if (!challenge) co_return fail(SessionError::of(SessionErrorKind::expected_auth_challenge));
  co_return std::move(*challenge);
}

// Hands the check everything that belongs to this conversation: the id claimed in the Hello, the
// session id, both nonces and the certificate the peer showed on this TLS connection. From here on
// the device id is taken from the verified result, not from the Hello.
SessionResult<identity::VerifiedPeer> verify_peer_challenge(const HandshakeContext& context,
                                                            const transport::TlsConnection& connection,
                                                            const protocol::AuthChallenge& challenge,
                                                            const Exchange& exchange,
                                                            const PeerHello& peer) {
  const auto certificate = connection.peer_certificate();
  if (certificate.empty()) return fail(SessionError::of(SessionErrorKind::missing_peer_certificate));
  auto verified = identity::verify_auth_challenge(challenge, peer.hello.device_id, exchange.session_id,
                                                  peer.nonce, exchange.own_nonce, certificate);
  if (!verified) return fail(SessionError::identity(std::move(verified.error())));
  // The self check.
  if (verified->device_id == context.identity.device_id()) {
    return fail(SessionError::of(SessionErrorKind::self_connection));
  }
  return std::move(*verified);
}

// Another device answers for the expected device id text: the devices known
// under that text lose their automatic-receive rules.
void invalidate_rules_of(const HandshakeContext& context, const std::string& expected_text) {
  // The ids are fetched from the trust store first, so its lock is not held during the database
  // writes below.
  auto ids = context.trust.trust_store.with_lock(
      [](identity::TrustStore& store) { return identity::list_trusted_device_ids(store); });
  std::erase_if(ids, [&](const Bytes32& id) { return encode_id_hex(id) != expected_text; });
  bool ok = true;
  const auto now = state::unix_millis_or_max(*context.trust.clock);
  // A failed write is remembered but does not stop the loop, so the remaining ids still get their
  // turn.
  for (const auto& id : ids) {
    auto disabled = context.trust.database.with([&](storage::Connection& connection) {
      return storage::set_auto_receive_rule_record(connection, id, false, now);
    });
    if (!disabled) ok = false;
  }
  // The rules are reloaded only when all the writes went through. A failure here or above is just
  // logged, as the handshake fails with expected_key_changed either way.
  if (ok && context.trust.reload_auto_receive_rules) {
    if (!context.trust.reload_auto_receive_rules()) ok = false;
  }
  if (!ok && context.log) context.log("AUTO_RECEIVE identity_change_invalidation_failed");
}

// What a mismatch means depends on how the peer was expected. With a full device id it is
// peer_not_at_address, on which a reconnect or a direct send forgets the address. With a
// discovered text it is expected_key_changed, and the automatic-receive rules under that text are
// turned off first. With no expectation a verified peer passes.
SessionResult<void> verify_peer_identity(const HandshakeContext& context, const ExpectedPeer& expected,
                                         const identity::VerifiedPeer& peer) {
  if (auto* id = std::get_if<Bytes32>(&expected.identity)) {
    if (*id == peer.device_id) return {};
    return fail(SessionError::of(SessionErrorKind::peer_not_at_address));
  }
  if (auto* text = std::get_if<DeviceIdText>(&expected.identity)) {
    if (text->text.size() == 32 && encode_id_hex(peer.device_id) == text->text) return {};
    invalidate_rules_of(context, text->text);
    return fail(SessionError::of(SessionErrorKind::expected_key_changed));
  }
  return {};
}

struct TrustVerdict {
  PeerDecision decision = PeerDecision::accept;
  // Set when the trust store does not know the peer. The client then records it if remember is
  // set, while the server skips its save and only reports it in the outcome.
  bool first_contact = false;
};

// An unknown peer is accepted, so a first meeting succeeds without a stored key, and only
// first_contact tells it from a verified one. A mismatch is rejected, and a blocked peer gets an
// answer of its own.
TrustVerdict peer_trust_verdict(const HandshakeContext& context, const identity::VerifiedPeer& peer) {
  const auto decision = context.trust.trust_store.with_lock(
      [&](identity::TrustStore& store) { return identity::trust_decision(store, peer.key()); });
  switch (decision) {
    case identity::TrustDecision::unknown: return {PeerDecision::accept, true};
    case identity::TrustDecision::verified: return {PeerDecision::accept, false};
    case identity::TrustDecision::mismatch: return {PeerDecision::reject, false};
    case identity::TrustDecision::blocked: return {PeerDecision::block, false};
  }
  // Reached only by a value outside the four cases, which is refused and not accepted.
  return {PeerDecision::reject, false};
}

Envelope build_auth_decision(Exchange& exchange, PeerDecision decision) {
  protocol::AuthDecision message;
  message.status = decision == PeerDecision::accept   ? protocol::AuthStatus::accepted
                   : decision == PeerDecision::reject ? protocol::AuthStatus::rejected
                                                      : protocol::AuthStatus::blocked;
  message.rejection = identity::auth_rejection_detail(decision);
  return build_envelope(exchange.sequence, std::move(message),
                        static_cast<std::uint32_t>(protocol::MessageType::auth_decision));
}

// The peer's decision: ok for accept; the peer's rejection key (adopted) or
// "identity.confirmation_rejected" otherwise.
SessionTask<void> await_auth_decision(const HandshakeContext& context,
                                      transport::TlsConnection& connection, SessionState& state,
                                      std::optional<Duration> timeout) {
  auto received = co_await receive_envelope(connection, state, timeout);
  // A timeout or a lost connection comes back as a transport error, not as peer_rejected, so the
  // handshakes do not treat it as a rejection.
  if (!received) co_return fail(std::move(received.error()));
  auto* decision = std::get_if<protocol::AuthDecision>(&received->payload);
  if (!decision) co_return fail(SessionError::of(SessionErrorKind::expected_auth_decision));
  if (decision->status == protocol::AuthStatus::accepted) co_return SessionResult<void>{};
  if (!decision->rejection) co_return fail(SessionError::peer_rejected("identity.confirmation_rejected"));
  const auto& key = decision->rejection->message_key;
  // The peer chooses this text, so the error carries what adopt_peer_code makes of it. If key X is
  // adopted as Y, the caller gets Y and the log line keeps both. key refers into received, which
  // lives until this coroutine ends.
  const auto adopted = adopt_peer_code(key);
  if (adopted != key && context.log) {
    context.log("SESSION peer_code_replaced key=" + state::diagnostic_value(key) + " code=" +
                std::string(adopted));
  }
  co_return fail(SessionError::peer_rejected(adopted));
}

// Ends the connection after a rejected or blocked decision; the caller
// discards it afterwards, so the result of the close does not matter.
asio::awaitable<void> close_after_rejection(transport::TlsConnection& connection) {
  auto closed = co_await transport::close(connection);
  (void)closed;
}

HandshakeOutcome make_outcome(PeerHello peer, identity::VerifiedPeer verified, Exchange exchange,
                              bool first_contact) {
  HandshakeOutcome out;
  auto& hello = peer.hello;
  // The capability lookups have to come before the list is moved into peer_capabilities further
  // down; after the move its contents can no longer be relied on.
  out.peer_platform_label = fallback_platform_label(hello.capabilities);
  // The peer's port is taken only from 1 to 65535, so the narrowing keeps its value: 8080 is
  // stored, while 0 and 70000 leave the field as it was.
  if (hello.listen_port && *hello.listen_port >= 1 && *hello.listen_port <= 65535) {
    out.peer_listen_port = static_cast<std::uint16_t>(*hello.listen_port);
  }
  out.peer_supports_receive_plan = has_capability(hello.capabilities, kCapabilityReceivePlan);
  out.peer_supports_clipboard = has_capability(hello.capabilities, kCapabilityClipboard);
  out.peer_supports_relay = has_capability(hello.capabilities, kCapabilityRelay);
  out.peer_display_name = std::move(hello.display_name);
  out.peer_capabilities = std::move(hello.capabilities);
  out.peer = std::move(verified);
  // The state and the sequence go along so that the session carries on from where the handshake
  // ended.
  out.session = HandshakeSession{exchange.session_id, std::move(exchange.state), exchange.sequence};
  out.first_contact = first_contact;
  return out;
}

}  // namespace

// Runs the dialing side in fixed steps: Hello out and in, challenge out and in, decision out and
// in. server_handshake goes through them mirrored, so one side reads while the other writes, and a
// change of order here needs the same change there. The connection is a reference and has to
// outlive the coroutine. After a rejection it is closed here; on other failures closing it is left
// to the caller.
SessionTask<HandshakeOutcome> client_handshake(HandshakeContext context,
                                               transport::TlsConnection& connection,
                                               ExpectedPeer expected,
                                               std::optional<SessionId> session_id, bool remember) {
  Exchange exchange;
  exchange.session_id = session_id ? *session_id : secure_random_array<16>();
  exchange.own_nonce = secure_random_array<32>();
  exchange.sequence.session_id = exchange.session_id;

  auto hello = build_hello(context, exchange, true);
  auto sent = co_await send_envelope(connection, exchange.state, std::move(hello));
  if (!sent) co_return fail(std::move(sent.error()));

  const std::optional<Duration> read_limit = kHandshakeReadTimeout;
  auto received = co_await receive_envelope(connection, exchange.state, read_limit);
  if (!received) co_return fail(std::move(received.error()));
  auto peer_hello = check_hello(std::move(*received));
  if (!peer_hello) co_return fail(std::move(peer_hello.error()));
  if (auto negotiated = negotiate_capabilities(*peer_hello); !negotiated) {
    co_return fail(std::move(negotiated.error()));
  }
  // Set from the peer's Hello before the next message, because each later message is checked
  // against this state.
  exchange.state.receive_plan_expected =
      has_capability(peer_hello->capabilities, kCapabilityReceivePlan);
  auto peer = check_peer_nonce(std::move(*peer_hello));
  if (!peer) co_return fail(std::move(peer.error()));

  // Sent before reading the peer's, because the server waits for this one before it sends its own;
  // reading first would leave both sides waiting until the read limit.
  auto own_challenge = build_own_challenge(context, exchange, *peer);
  sent = co_await send_envelope(connection, exchange.state, std::move(own_challenge));
  if (!sent) co_return fail(std::move(sent.error()));

  auto challenge = co_await await_auth_challenge(connection, exchange.state, read_limit);
  if (!challenge) co_return fail(std::move(challenge.error()));
  auto verified = verify_peer_challenge(context, connection, *challenge, exchange, *peer);
  if (!verified) co_return fail(std::move(verified.error()));
  // A peer other than the expected one ends the handshake before a decision is sent, so it gets no
  // acceptance from this side and its trust is not looked up.
  if (auto matches = verify_peer_identity(context, expected, *verified); !matches) {
    co_return fail(std::move(matches.error()));
  }

  const auto verdict = peer_trust_verdict(context, *verified);
  // A refusal is sent as well, so the peer gets an answer instead of only seeing the connection
  // close.
  auto own_decision = build_auth_decision(exchange, verdict.decision);
  sent = co_await send_envelope(connection, exchange.state, std::move(own_decision));
  if (!sent) co_return fail(std::move(sent.error()));

  const std::optional<Duration> decision_limit = kPeerDecisionTimeout;
  auto peer_decision = co_await await_auth_decision(context, connection, exchange.state,
                                                    decision_limit);
  const bool rejected = verdict.decision != PeerDecision::accept ||
                        (!peer_decision && peer_decision.error().kind == SessionErrorKind::peer_rejected);
  if (rejected) co_await close_after_rejection(connection);
  // The peer's refusal is reported ahead of the own one: if both reject, the caller gets the
  // peer's code, and own_rejection appears only when the peer accepted.
  if (!peer_decision) co_return fail(std::move(peer_decision.error()));
  if (verdict.decision != PeerDecision::accept) co_return fail(SessionError::of(SessionErrorKind::own_rejection));

  // Trust is written only after both sides have accepted. If the write fails the handshake fails
  // too, although the peer has already been sent an acceptance.
  if (remember) {
    state::PeerTrustContext trust = context.trust;
    auto recorded = state::record_peer_trust(trust, verified->key(), peer->hello.display_name,
                                                verdict.first_contact, PeerDecision::accept);
    if (!recorded) co_return fail(SessionError::trust_record(std::move(recorded.error())));
  }
  co_return make_outcome(std::move(*peer), std::move(*verified), std::move(exchange),
                         verdict.first_contact);
}

// The answering side has no expected peer, so verify_peer_identity plays no part here and, once
// the challenge is verified, the trust store decides.
SessionTask<HandshakeOutcome> server_handshake(HandshakeContext context,
                                               transport::TlsConnection& connection) {
  const Duration first_limit = kHandshakeReadTimeout;
  auto first = co_await transport::read_control(connection, first_limit);
  if (!first) co_return fail(SessionError::transport(std::move(first.error())));
  // The id comes from the client and is copied into a fixed array of 16 bytes, so its length is
  // tested first.
  if (first->session_id.size() != 16) co_return fail(SessionError::of(SessionErrorKind::invalid_session_id));

  Exchange exchange;
  std::copy(first->session_id.begin(), first->session_id.end(), exchange.session_id.begin());
  // The first message was read directly and not through receive_envelope, so the state has to be
  // advanced here, or it would miss the client's Hello.
  if (auto advanced = protocol::advance_session_state(exchange.state, *first); !advanced) {
    co_return fail(SessionError::protocol(std::move(advanced.error())));
  }
  auto peer_hello = check_hello(std::move(*first));
  if (!peer_hello) co_return fail(std::move(peer_hello.error()));
  if (auto negotiated = negotiate_capabilities(*peer_hello); !negotiated) {
    co_return fail(std::move(negotiated.error()));
  }
  exchange.state.receive_plan_expected =
      has_capability(peer_hello->capabilities, kCapabilityReceivePlan);
  auto peer = check_peer_nonce(std::move(*peer_hello));
  if (!peer) co_return fail(std::move(peer.error()));
  exchange.own_nonce = secure_random_array<32>();
  exchange.sequence.session_id = exchange.session_id;

  auto hello = build_hello(context, exchange, false);
  auto sent = co_await send_envelope(connection, exchange.state, std::move(hello));
  if (!sent) co_return fail(std::move(sent.error()));

  const std::optional<Duration> read_limit = kHandshakeReadTimeout;
  auto challenge = co_await await_auth_challenge(connection, exchange.state, read_limit);
  if (!challenge) co_return fail(std::move(challenge.error()));
  auto own_challenge = build_own_challenge(context, exchange, *peer);
  sent = co_await send_envelope(connection, exchange.state, std::move(own_challenge));
  if (!sent) co_return fail(std::move(sent.error()));

  auto verified = verify_peer_challenge(context, connection, *challenge, exchange, *peer);
  if (!verified) co_return fail(std::move(verified.error()));
  const auto verdict = peer_trust_verdict(context, *verified);

  // The client's decision is held until this side has sent its own.
  auto peer_decision = co_await await_auth_decision(context, connection, exchange.state, read_limit);
  // Sent even when the client's decision was a refusal or did not arrive, as the client sends its
  // own decision first and then waits for this one.
  auto own_decision = build_auth_decision(exchange, verdict.decision);
  sent = co_await send_envelope(connection, exchange.state, std::move(own_decision));
  const bool rejected = verdict.decision != PeerDecision::accept ||
                        (!peer_decision && peer_decision.error().kind == SessionErrorKind::peer_rejected);
  if (rejected) co_await close_after_rejection(connection);
  // The close above comes before this test, so a rejected connection is closed even when sending
  // the decision failed. A failed send is then reported ahead of either side's refusal.
  if (!sent) co_return fail(std::move(sent.error()));
  if (!peer_decision) co_return fail(std::move(peer_decision.error()));
  if (verdict.decision != PeerDecision::accept) co_return fail(SessionError::of(SessionErrorKind::own_rejection));

  // Only a peer that was already verified is saved again, with the name from this Hello. A new one
  // is passed on with first_contact set and nothing stored here, unlike in client_handshake, which
  // records it when remember is set.
  if (!verdict.first_contact) {
    state::PeerTrustContext trust = context.trust;
    auto recorded = state::save_device_trust(trust, verified->key(), peer->hello.display_name,
                                                identity::TrustState::verified);
    if (!recorded) co_return fail(SessionError::trust_record(std::move(recorded.error())));
  }
  co_return make_outcome(std::move(*peer), std::move(*verified), std::move(exchange),
                         verdict.first_contact);
}

}  // namespace tarnuvo::connections
