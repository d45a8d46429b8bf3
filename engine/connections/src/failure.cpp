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

}  // namespace tarnuvo::connections
