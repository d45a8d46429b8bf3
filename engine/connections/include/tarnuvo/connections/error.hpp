#pragma once
// The one error value of the session message layer and the handshake.
//
// A `SessionError` is a kind plus the data that kind carries: the transport,
// protocol or identity error that caused it, the trust record's failure, or
// the code text of the peer's rejection. `code()` is the stable code the caller
// reports (wrapped with its own stage word); the data serves diagnosis.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::connections {

enum class SessionErrorKind : std::uint8_t {
  transport,                 // TransportError: its "transport." code
  protocol,                  // ProtocolError: its "protocol." code
  identity,                  // IdentityError: its "identity." code
  random_failed,             // "identity.random_failed"
  invalid_session_id,        // "protocol.invalid_session_id"
  expected_hello,            // "session.expected_hello"
  expected_auth_challenge,   // "session.expected_auth_challenge"
  expected_auth_decision,    // "session.expected_auth_decision"
  invalid_nonce,             // "identity.invalid_nonce"
  missing_peer_certificate,  // "identity.missing_peer_certificate"
  self_connection,           // "identity.self_connection"
  peer_not_at_address,       // "identity.peer_not_at_address"
  expected_key_changed,      // "identity.key_changed": another device answers for the expected id text
  peer_rejected,             // PeerCode: the peer's decision was not accept
  own_rejection,             // "identity.confirmation_rejected": this side rejected or blocked
  trust_record,              // PeerTrustError: storing the peer failed (its identity or storage code)
  invalid_server_name,       // "connection.invalid_server_name"
  interfaces_unavailable,    // "connection.interfaces_unavailable": the adapter list cannot be read (IoError)
  no_local_address,          // "connection.no_local_address": no adapter address qualifies
  permit_closed,             // "session.permit_closed": the incoming-session permits are closed
  permit_timeout,            // "session.permit_timeout": no incoming-session permit within the I/O limit
};

// The peer's rejection, as adopted (adopt_peer_code): a fixed code text.
struct PeerCode {
  std::string_view code;
  bool operator==(const PeerCode&) const = default;
};

using SessionErrorData = std::variant<std::monostate, transport::TransportError,
                                      protocol::ProtocolError, identity::IdentityError, PeerCode,
                                      state::PeerTrustError, IoError>;

struct SessionError {
  SessionErrorKind kind = SessionErrorKind::transport;
  SessionErrorData data;

  std::string_view code() const;
  bool operator==(const SessionError&) const = default;

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  static SessionError transport(transport::TransportError error);
  static SessionError protocol(protocol::ProtocolError error);
  static SessionError identity(identity::IdentityError error);
  static SessionError peer_rejected(std::string_view adopted_code);
  static SessionError trust_record(state::PeerTrustError error);
  static SessionError of(SessionErrorKind kind);
};

// A text for logs: the code, then the cause's detail where there is one.
std::string describe(const SessionError& error);

// The failure under `stage` with the error's code (a peer's adopted code
// unchanged); a system call that failed underneath (a transport or identity
// I/O failure, also inside a trust record's failure) travels along as the
// cause.
StageError to_stage_error(StageWord stage, const SessionError& error);

}  // namespace tarnuvo::connections
