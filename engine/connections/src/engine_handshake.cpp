/*
 * Gathers from the running engine what a session needs: the context for the handshake and the TLS
 * connector settings for dialing. The context mostly carries callbacks, so display name, listener
 * port and relay state are read when the handshake asks for them and not when the context is
 * built.
 */
#include "tarnuvo/connections/engine_handshake.hpp"

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::connections {

HandshakeContext make_handshake_context(std::shared_ptr<state::EngineContext> engine) {
  // The callbacks capture this reference and not the shared pointer. The pointer moved into the
  // context as its last member keeps the engine alive, so a callback must not be used after its
  // context is gone.
  state::EngineContext& e = *engine;
  state::PeerTrustContext trust{
      *e.trust_store, *e.database, state::clock_of(e),
      [&e] { return state::reload_auto_receive_rules(e); }, [&e] { return state::reload_blocked_devices(e); }};
  return HandshakeContext{
      *e.identity,
      transport::certificate_digest(*e.tls_certificate),
      std::move(trust),
      [&e] { return state::current_display_name(e); },
      [&e] { return e.listener_port.load(); },
      // "relay-v1" is offered while this engine's relay server is on.
      [&e] {
        const auto& enabled = runtime::services_of(e).relay_server_enabled;
        return enabled && enabled(e);
      },
      [](std::string_view line) { state::log_engine_event(line); },
      std::move(engine)};
}

SessionResult<transport::TransportConnector> session_client_tls_settings(
    const state::EngineContext& engine) {
  // The limits run on the engine runtime's timers, once it runs.
  async::Timers timers;
  if (auto runtime = engine.runtime_handle.get()) timers = runtime->timers();
  Duration io_timeout = kSessionIoTimeout;
  // A limit of zero or less in the environment counts as not set and leaves the default in place.
  if (engine.env && engine.env->session_io_limit.count() > 0) {
    io_timeout = Duration::from_chrono(engine.env->session_io_limit);
  }
  return session_client_tls_settings(*engine.tls_certificate, std::move(timers), io_timeout);
}

}  // namespace tarnuvo::connections
