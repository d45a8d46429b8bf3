/*
 * Sorts transport and session failures into the few groups that callers treat differently, such as
 * lost connections and peers that left early, by comparing code, kind, stage and system error.
 */
#include "tarnuvo/connections/failure.hpp"

namespace tarnuvo::connections {

using transport::TransportErrorKind;

bool is_connection_loss_or_tls(std::string_view code) {
  return is_connection_loss(code) || code == "transport.tls_handshake";
}

bool is_peek_prefix_stage(const transport::TransportError& error) {
  const IoError* io = error.io();
  if (io == nullptr || io->kind() != IoErrorKind::UnexpectedEof) return false;
  if (error.kind == TransportErrorKind::tls_handshake) return true;
  return error.kind == TransportErrorKind::io && error.stage() == "tcp_peek_prefix";
}

// True only if the stream ended while the start of a control message was awaited; an end in the
// middle of a message has another stage.
bool is_closed_after_auth(const SessionError& error) {
  const auto* transport = error.get<transport::TransportError>();
  return transport && transport->kind == TransportErrorKind::io && transport->io() &&
         transport->io()->kind() == IoErrorKind::UnexpectedEof && transport->stage() == "read_control_prefix";
}

}  // namespace tarnuvo::connections
