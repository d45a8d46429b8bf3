/*
 * Turns session errors into what the rest of the engine reports: a fixed code, a line of text for
 * logs, and a stage error with the system error underneath. An error pairs a kind with an optional
 * payload from a lower layer, and the factory functions keep the two matched. The code is chosen
 * by kind and then refined by the payload, while the text and the stage error look at the
 * payload's type directly.
 */
#include "tarnuvo/connections/error.hpp"

#include <utility>

namespace tarnuvo::connections {

std::string_view SessionError::code() const {
  switch (kind) {
    case SessionErrorKind::transport:
      // Kinds with a payload pass on its own, more exact code. The fixed code after each such
      // check serves an error built from the kind alone, which carries no payload.
      if (auto* e = get<transport::TransportError>()) return e->code();
      return "transport.io";
    case SessionErrorKind::protocol:
      if (auto* e = get<protocol::ProtocolError>()) return e->code();
      return "protocol.invalid_state";
    case SessionErrorKind::identity:
      if (auto* e = get<identity::IdentityError>()) return e->code();
      return "identity.invalid_proof";
    case SessionErrorKind::random_failed: return "identity.random_failed";
    case SessionErrorKind::invalid_session_id: return "protocol.invalid_session_id";
    case SessionErrorKind::expected_hello: return "session.expected_hello";
    case SessionErrorKind::expected_auth_challenge: return "session.expected_auth_challenge";
    case SessionErrorKind::expected_auth_decision: return "session.expected_auth_decision";
    case SessionErrorKind::invalid_nonce: return "identity.invalid_nonce";
    case SessionErrorKind::missing_peer_certificate: return "identity.missing_peer_certificate";
    case SessionErrorKind::self_connection: return "identity.self_connection";
    case SessionErrorKind::peer_not_at_address: return "identity.peer_not_at_address";
    case SessionErrorKind::expected_key_changed: return "identity.key_changed";
    case SessionErrorKind::peer_rejected:
      if (auto* e = get<PeerCode>()) return e->code;
      return "identity.confirmation_rejected";
    // This is the same code that a peer's rejection without its own code gets, so the two cases
    // can be told apart only by kind.
    case SessionErrorKind::own_rejection: return "identity.confirmation_rejected";
    case SessionErrorKind::trust_record:
      if (auto* e = get<state::PeerTrustError>()) return e->code();
      return "storage.query_failed";
    case SessionErrorKind::invalid_server_name: return "connection.invalid_server_name";
    case SessionErrorKind::interfaces_unavailable: return "connection.interfaces_unavailable";
    case SessionErrorKind::no_local_address: return "connection.no_local_address";
    case SessionErrorKind::permit_closed: return "session.permit_closed";
    case SessionErrorKind::permit_timeout: return "session.permit_timeout";
  }
  // Reached only by a kind outside the enumerators; each named kind returns inside the switch.
  return "transport.io";
}

SessionError SessionError::transport(transport::TransportError error) {
  return {SessionErrorKind::transport, std::move(error)};
}
SessionError SessionError::protocol(protocol::ProtocolError error) {
  return {SessionErrorKind::protocol, std::move(error)};
}
SessionError SessionError::identity(identity::IdentityError error) {
  return {SessionErrorKind::identity, std::move(error)};
}
SessionError SessionError::peer_rejected(std::string_view adopted_code) {
  return {SessionErrorKind::peer_rejected, PeerCode{adopted_code}};
}
SessionError SessionError::trust_record(state::PeerTrustError error) {
  return {SessionErrorKind::trust_record, std::move(error)};
}
// The empty payload makes each typed lookup find nothing, so code() uses its fallback: a bare
// transport kind, for example, reads as "transport.io".
SessionError SessionError::of(SessionErrorKind kind) { return {kind, std::monostate{}}; }

namespace {

// The identity error a session error carries, directly or inside a trust
// record's failure.
const identity::IdentityError* identity_cause(const SessionError& error) {
  if (auto* e = error.get<identity::IdentityError>()) return e;
  if (auto* e = error.get<state::PeerTrustError>()) return e->get<identity::IdentityError>();
  return nullptr;
}

}  // namespace

std::string describe(const SessionError& error) {
  // A transport error brings its complete description, which takes the place of the code, and none
  // of the additions below apply to it.
  if (auto* e = error.get<transport::TransportError>()) return transport::transport_error_detail(*e);
  std::string out(error.code());
  if (auto* record = error.get<state::PeerTrustError>()) {
    // A storage failure under a trust record replaces the code with its own description, as that
    // says more about what went wrong. Other trust record failures keep the code.
    if (auto* stored = record->get<storage::StorageError>()) out = stored->describe();
  }
  if (auto* e = identity_cause(error)) {
    // Details are appended as "; name=value" and empty ones are left out. An identity error with
    // operation "x" and no reason gives the code followed by "; operation=x".
    if (!e->operation.empty()) out += "; operation=" + e->operation;
    if (!e->reason.empty()) out += "; reason=" + e->reason;
  }
  if (auto* e = error.get<protocol::ProtocolError>()) {
    if (auto* f = e->get<protocol::InvalidField>()) {
      out += "; field=";
      out += f->path;
    }
    if (auto* s = e->get<protocol::InvalidState>()) {
      out += "; state=";
      out += s->state;
    }
    if (auto* c = e->get<protocol::UnsupportedCapability>()) out += "; capability=" + c->capability;
  }
  return out;
}

StageError to_stage_error(StageWord stage, const SessionError& error) {
  // Stays empty when no system call failed underneath. The payload has one type at a time, so at
  // most one of the three lookups below fills it.
  std::optional<IoError> cause;
  if (const auto* e = error.get<transport::TransportError>(); e && e->io()) cause = *e->io();
  if (const auto* e = identity_cause(error); e && e->io) cause = e->io;
  if (const auto* e = error.get<IoError>()) cause = *e;
  return StageError(stage, std::string(error.code()), std::move(cause));
}

}  // namespace tarnuvo::connections
