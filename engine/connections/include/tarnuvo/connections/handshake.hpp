#pragma once
// The hello and authentication handshake that opens every session.
//
// The TLS layer accepts any certificate; this exchange settles who the peer
// is. Both sides send a Hello (version, capabilities, a fresh nonce), then an
// AuthChallenge that signs both nonces, the session id and the digest of the
// TLS certificate presented in this session with the device identity, then
// an AuthDecision from the trust store. On the wire: client Hello, server
// Hello, client AuthChallenge, server AuthChallenge, client AuthDecision,
// server AuthDecision.
//
// The conversation state and the message numbering reach the caller only in
// a `HandshakeOutcome`, once both sides accepted. Any other message where a
// Hello, AuthChallenge or AuthDecision is due ends the handshake unread.
// After a rejected or blocked decision (either side's) the handshake closes
// the connection; after any other failure it leaves it to the caller, which
// discards it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/identity/auth_proof.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/state/peer_trust.hpp"

namespace tarnuvo::connections {

// Capability words.
inline constexpr std::string_view kCapabilityTls = "tls";
inline constexpr std::string_view kCapabilityBlake3 = "blake3";
inline constexpr std::string_view kCapabilityFiles = "files-v1";
inline constexpr std::string_view kCapabilityResume = "resume-v1";
inline constexpr std::string_view kCapabilityReceivePlan = "receive-plan-v1";
inline constexpr std::string_view kCapabilityClipboard = "clipboard-v1";
inline constexpr std::string_view kCapabilityRelay = "relay-v1";
inline constexpr std::string_view kPlatformCapability = "platform-linux";

// Handshake reads wait 10 s; the client's wait for the peer's decision 305 s.
inline constexpr Duration kHandshakeReadTimeout{10, 0};
inline constexpr Duration kPeerDecisionTimeout{305, 0};

// The device id text: 32 lower-case hex digits.
struct DeviceIdText {
  std::string text;
  bool operator==(const DeviceIdText&) const = default;
};

// What the client's caller knows of the device it dials: nothing, its
// 32-byte device id, or its device id text.
struct ExpectedPeer {
  std::variant<std::monostate, Bytes32, DeviceIdText> identity;

  static ExpectedPeer none() { return {}; }
  static ExpectedPeer device_id(const Bytes32& id) { return {id}; }
  static ExpectedPeer device_id_text(std::string text) { return {DeviceIdText{std::move(text)}}; }
  bool operator==(const ExpectedPeer&) const = default;
};

// A session ready for its first transfer message.
struct HandshakeSession {
  SessionId session_id{};
  protocol::SessionState state;
  MessageSequence sequence;
};

// Both sides' success.
struct HandshakeOutcome {
  std::string peer_display_name;
  identity::VerifiedPeer peer;
  std::vector<std::string> peer_capabilities;
  HandshakeSession session;
  std::string peer_platform_label;
  std::optional<std::uint16_t> peer_listen_port;
  bool peer_supports_receive_plan = false;
  bool peer_supports_clipboard = false;
  bool peer_supports_relay = false;
  bool first_contact = false;
};

// What the handshake needs of the engine. `make_handshake_context`
// (engine_handshake.hpp) builds it from the engine context.
struct HandshakeContext {
  identity::DeviceIdentity identity;
  // BLAKE3 of this run's TLS certificate.
  Bytes32 own_certificate_digest{};
  // The trust store, the database, the clock and the rule reload.
  state::PeerTrustContext trust;
  std::function<std::string()> display_name;
  // The listener port as the listener keeps it (0 while it restarts).
  std::function<std::uint16_t()> listener_port;
  // Whether this engine serves as a relay ("relay-v1").
  std::function<bool()> relay_enabled;
  // Writes one diagnostics line.
  std::function<void(std::string_view)> log;
  // Keeps what `trust` refers to alive.
  std::shared_ptr<const void> owner;
};

// This engine's Hello capabilities, in order.
std::vector<std::string> hello_capabilities(bool relay_enabled);

// Runs the client side. `session_id` reuses a transfer's session id (resume,
// cancel notice); `remember` pins a first-contact peer and stores its device
// row once both sides accepted.
SessionTask<HandshakeOutcome> client_handshake(HandshakeContext context,
                                               transport::TlsConnection& connection,
                                               ExpectedPeer expected,
                                               std::optional<SessionId> session_id, bool remember);

// Runs the server side on an accepted connection. A first-contact client is
// not stored here; `first_contact` tells the caller.
SessionTask<HandshakeOutcome> server_handshake(HandshakeContext context,
                                               transport::TlsConnection& connection);

}  // namespace tarnuvo::connections
