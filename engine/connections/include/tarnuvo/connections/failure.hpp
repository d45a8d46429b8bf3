#pragma once
// Classifiers on which a session's next step depends.
#include <string_view>

#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/error.hpp"
#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::connections {

// The connection was lost ("transport.io", "transport.closed",
// "transport.timeout" or "connection.peer_unreachable", byte for byte): such a
// transfer stays resumable instead of failing.
using tarnuvo::is_connection_loss;

// The same, and also a failed TLS handshake ("transport.tls_handshake"),
// for the outgoing route's retries.
bool is_connection_loss_or_tls(std::string_view code);

// An inbound connection that the peer closed before TLS was established: the
// I/O failure it carries is an early end of input, during the TLS handshake
// (at any step) or during the look at the first bytes ("tcp_peek_prefix").
// The listener logs such a connection as closed, not as a failed accept.
bool is_peek_prefix_stage(const transport::TransportError& error);

// The peer closed cleanly where the first message after authentication was
// due (an early end of input while reading a control frame's length).
bool is_closed_after_auth(const SessionError& error);

}  // namespace tarnuvo::connections
