#pragma once
// Classifiers on which a session's next step depends.
#include <string_view>

namespace tarnuvo::connections {

// The connection was lost: "transport.io", "transport.closed",
// "transport.timeout" or "connection.peer_unreachable", byte for byte. Such a
// transfer stays resumable instead of failing.
bool is_connection_loss(std::string_view code);

// The same, and also a failed TLS handshake ("transport.tls_handshake"),
// for the outgoing route's retries.
bool is_connection_loss_or_tls(std::string_view code);

}  // namespace tarnuvo::connections
