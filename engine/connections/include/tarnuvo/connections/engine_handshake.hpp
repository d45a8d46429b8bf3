#pragma once
// The handshake's view of the running engine.
#include <memory>

#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::connections {

// The identity, the run's certificate digest, the trust store and database,
// the display name, listener port, rule reload and diagnostics log of the
// engine; the context stays alive as long as the result.
HandshakeContext make_handshake_context(std::shared_ptr<state::EngineContext> engine);

// The connector of outgoing sessions from the engine's TLS credential, its
// limits on the engine runtime's timers; the I/O limit is the environment's
// `session_io_limit` when it sets one.
SessionResult<transport::TransportConnector> session_client_tls_settings(
    const state::EngineContext& engine);

}  // namespace tarnuvo::connections
