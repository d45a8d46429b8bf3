// The answering end of a relay tunnel and the session it serves.
#include "tarnuvo/relay/relay_incoming.hpp"

#include "tarnuvo/relay/relay_client.hpp"

#include <algorithm>
#include <utility>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/failure.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/transport/relay.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::relay {

namespace {

// The engine runtime's timers (a test's manual ones), else the system's.
async::Timers responder_timers(const state::EngineContext& context) {
  if (auto runtime = context.runtime_handle.get()) {
    if (auto timers = runtime->timers()) return timers;
  }
  return async::TimerSource::system();
}

std::int64_t responder_elapsed_ms(const async::Timers& timers, Clock::SteadyTime since) {
  const auto elapsed = timers->clock().steady_now() - since;
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0);
}

void log_responder_dial(const std::string& tunnel_id, const std::string& peer, std::int64_t rtt_ms,
                        std::string_view outcome) {
  state::log_engine_event("RELAY_CLI tunnel_dial tunnel_id=" + tunnel_id + " role=responder peer=" + peer +
                          " rtt_ms=" + std::to_string(rtt_ms) + " " + std::string(outcome));
}

void log_relayed_session_failed(const std::string& tunnel_id, std::string_view code) {
  state::log_engine_event("RECV session_failed relayed=true tunnel_id=" + tunnel_id + " code=" + std::string(code));
}

}  // namespace

asio::awaitable<void> accept_relay_tunnel_offer(protocol::Bytes token, protocol::Bytes offered_peer,
                                                std::string tunnel_id, identity::SocketAddress relay_address,
                                                std::shared_ptr<state::EngineContext> context,
                                                std::uint32_t expires_in_ms) {
  if (!context || !context->task_permits) co_return;
  // A relayed offer never waits for a permit: none free (or the pool
  // closed), it is ignored and the tunnel expires on the relay.
  auto taken = context->task_permits->try_acquire();
  if (!taken) co_return;
  async::Permit permit = std::move(*taken);
  if (token.size() != transport::TunnelToken{}.size()) co_return;
  transport::TunnelToken tunnel_token{};
  std::copy(token.begin(), token.end(), tunnel_token.begin());

  std::string peer = "unknown";
  if (offered_peer.size() == Bytes32{}.size()) {
    Bytes32 id{};
    std::copy(offered_peer.begin(), offered_peer.end(), id.begin());
    peer = short_device_id(id);
  }
  // The relay names the tunnel; its text goes into lines as one field.
  const std::string tunnel = state::diagnostic_value(tunnel_id);
  const async::Timers timers = responder_timers(*context);
  const auto started = timers->clock().steady_now();
  const transport::SocketAddress relay_endpoint = connections::to_endpoint(relay_address);

  auto dialing = transport::connect_relay_rendezvous(relay_endpoint, tunnel_token, kRendezvousConnectTimeout,
                                                     Duration::from_chrono(rendezvous_answer_limit(expires_in_ms)), timers);
  auto rendezvous = co_await std::move(dialing);
  if (!rendezvous) {
    log_responder_dial(tunnel, peer, responder_elapsed_ms(timers, started), "ok=false stage=tnr1");
    co_return;
  }

  // Without a server configuration there is nothing to answer with; the
  // tunnel closes without a line.
  if (!context->tls_certificate) co_return;
  auto config = transport::build_server_tls_config(*context->tls_certificate);
  if (!config) co_return;
  auto acceptor =
      transport::new_tls_acceptor(std::move(*config), kTunnelTlsHandshakeTimeout, kTunnelIoTimeout, timers);
  if (!acceptor) co_return;

  auto accepting = transport::accept_tls_server(std::move(*rendezvous), relay_endpoint, std::move(*acceptor));
  auto connection = co_await std::move(accepting);
  if (!connection) {
    log_responder_dial(tunnel, peer, responder_elapsed_ms(timers, started), "ok=false stage=tls");
    co_return;
  }
  log_responder_dial(tunnel, peer, responder_elapsed_ms(timers, started), "ok=true stage=tls skip_reverse_manual=true");
  auto serving = serve_relayed_session(std::move(*connection), tunnel, std::move(permit), std::move(context));
  co_await std::move(serving);
}

asio::awaitable<void> serve_relayed_session(transport::TlsConnection connection, std::string tunnel_id,
                                            async::Permit permit, std::shared_ptr<state::EngineContext> context) {
  // The remote address of a tunnel is the relay's.
  const std::string actual_peer = connections::from_endpoint(connection.peer_address()).to_string();
  state::log_engine_event("RECV tcp_accepted actual_peer=" + actual_peer + " relayed=true");

  // Who the peer is comes from the handshake alone, never from the relay's
  // offer.
  const connections::HandshakeContext handshake_context = connections::make_handshake_context(context);
  auto handshake = connections::server_handshake(handshake_context, connection);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    log_relayed_session_failed(tunnel_id, outcome.error().code());
    co_return;
  }
  state::log_engine_event("RECV authenticated peer_id=" + connections::encode_id_hex(outcome->peer.device_id) +
                          " actual_peer=" + actual_peer + " relayed=true; awaiting offer");

  auto receiving = connections::receive_envelope(connection, outcome->session.state);
  auto first = co_await std::move(receiving);
  if (!first) {
    if (connections::is_closed_after_auth(first.error())) {
      // Unlike a direct peer, a relayed one is not remembered as a manual
      // device: the only address seen is the relay's.
      state::log_engine_event_throttled("RECV closed_after_auth", "RECV closed_after_auth");
    } else {
      log_relayed_session_failed(tunnel_id, first.error().code());
    }
    co_return;
  }

  // A relayed session has no relay registration branch: whatever came first
  // is the receiving session's to judge.
  auto handler = connections::connection_services_of(*context).handle_incoming_session;
  if (!handler) co_return;  // nothing receives: the connection closes
  auto run = handler(connections::IncomingSession{context, std::move(connection), std::move(*outcome),
                                                  std::move(*first), true});
  auto ended = co_await std::move(run);
  if (!ended) log_relayed_session_failed(tunnel_id, ended.error().code());
  permit.release();
}


}  // namespace tarnuvo::relay
