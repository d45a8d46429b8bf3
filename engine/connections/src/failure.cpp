#include "tarnuvo/connections/failure.hpp"

namespace tarnuvo::connections {

bool is_connection_loss(std::string_view code) {
  return code == "transport.io" || code == "transport.closed" || code == "transport.timeout" ||
         code == "connection.peer_unreachable";
}

bool is_connection_loss_or_tls(std::string_view code) {
  return is_connection_loss(code) || code == "transport.tls_handshake";
}

}  // namespace tarnuvo::connections
