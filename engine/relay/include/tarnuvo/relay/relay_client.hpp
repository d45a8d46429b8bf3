#pragma once
// The client end of the relay: one long-lived session per saved relay that
// keeps a registered control connection to it (retries with back-off,
// wake-ups, peer lists, tunnel answers and offers), and the tunnel dial that
// reaches a device through a saved relay or through this device's own relay
// server.
//
// The session owns its entry in `RelayClientState::sessions` only while the
// entry carries the session's generation; it takes the `clients` lock for
// its lookups and updates only, never across a wait. Tunnel requests are
// entered in the entry before they are sent, so an answer never overtakes
// its request; a dial withdraws what it entered on every exit.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/relay/relay_join.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::relay {

// The pause after the n-th failed attempt in a row (n from 0), the last one
// repeating.
inline constexpr std::array<std::chrono::milliseconds, 6> kRelayRetryDelays{
    std::chrono::milliseconds(500),  std::chrono::milliseconds(1000),  std::chrono::milliseconds(2000),
    std::chrono::milliseconds(5000), std::chrono::milliseconds(10000), std::chrono::milliseconds(20000)};
inline constexpr std::chrono::seconds kRegisterAckLimit{10};
// Longest silence of a registered relay (it sends a heartbeat every 20 s).
inline constexpr std::chrono::seconds kRelaySilenceLimit{60};
// The wait for a saved relay's answer to a tunnel request.
inline constexpr std::chrono::seconds kTunnelAnswerLimit{10};
inline constexpr std::chrono::seconds kRendezvousConnectLimit{10};
// The wait for the relay's answer byte: max(10 s, the tunnel's expiry + 1 s),
// at most 60 s, since the relay keeps a half parked until the expiry.
inline constexpr std::chrono::seconds kRendezvousAnswerFloor{10};
inline constexpr std::chrono::seconds kRendezvousAnswerCap{60};

// The pause before the next attempt after `failed_before` failures in a row.
std::chrono::milliseconds relay_retry_delay(std::uint64_t failed_before);

// The wait for the answer byte of a tunnel whose relay announced
// `expires_in_ms`.
std::chrono::milliseconds rendezvous_answer_limit(std::uint32_t expires_in_ms);

// A registered control connection, made by an attempt of the session or by
// a join (which hands it to the new session).
using RelayControlConnection = RelayJoinOutcome;

// A refusal of a tunnel request, by its stable code.
struct TunnelRefused {
  std::string code;
  bool operator==(const TunnelRefused&) const = default;
};
using TunnelReply = std::variant<protocol::RelayTunnelReady, TunnelRefused>;

// A dial's request that waits for the relay's answer.
struct PendingTunnelRequest {
  std::array<std::uint8_t, 16> request_id{};
  async::OneshotSender<TunnelReply> reply;
};

// What the sessions start for every tunnel offer: the responder's task,
// given the offer's token, the device the relay names as the initiator, the
// tunnel id, the relay address of the control connection, the engine and
// the tunnel's expiry.
using TunnelResponder = std::function<asio::awaitable<void>(
    protocol::Bytes token, protocol::Bytes offered_peer, std::string tunnel_id, identity::SocketAddress relay_address,
    std::shared_ptr<state::EngineContext> context, std::uint32_t expires_in_ms)>;

// The answering end of a tunnel, `accept_relay_tunnel_offer`.
TunnelResponder relayed_session_responder();

struct RelayClientServices {
  // The answering end unless replaced; empty: offers are dropped (the
  // tunnel expires at the relay).
  TunnelResponder tunnel_responder = relayed_session_responder();
};

// The client services kept in `services` (its `relay_client` member), made
// with the defaults when it holds none yet; replace members before start-up.
RelayClientServices& relay_client_services_in(runtime::EngineServices& services);
// The client services of the context's engine services, else one fixed
// record of defaults that nobody can change.
const RelayClientServices& relay_client_services_of(const state::EngineContext& context);

// Starts the responder for one offer on the engine runtime and does not
// wait for it; nothing without a responder or a running runtime.
void spawn_tunnel_responder(const std::shared_ptr<state::EngineContext>& context,
                            const identity::SocketAddress& relay_address, protocol::RelayTunnelOffer offer);

// One registered control connection as its reader sees it.
struct RelayControlState {
  std::shared_ptr<state::EngineContext> context;
  Bytes32 relay_id{};
  std::uint64_t generation = 0;
  identity::SocketAddress relay_address;
  protocol::SessionState state;  // relay_active once registered
};

enum class RelayControlStep : std::uint8_t { go_on, leave };

// One message from the relay: the session state must admit it (else the
// connection is left); tunnel answers and refusals go to the waiting
// requests, a peer list replaces the entry's (only while the entry is this
// session's), an offer starts a responder, anything else only shows the
// relay is alive.
RelayControlStep handle_relay_control_message(RelayControlState& control, const protocol::Envelope& message);

// The session of one saved relay, until its entry is removed or taken over
// by a newer session, its stop is raised, or the runtime stops. `first` is a
// join's registered connection, used before any attempt.
asio::awaitable<void> run_relay_client_session(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                               Bytes32 relay_id, std::uint64_t generation,
                                               std::shared_ptr<async::WakeSignal> wake,
                                               std::shared_ptr<async::WakeSignal> stop,
                                               std::optional<RelayControlConnection> first);

// Spawns the session on the engine runtime; false (and `first` closed)
// without a running runtime.
bool spawn_relay_client_session(const std::shared_ptr<state::EngineContext>& context, const Bytes32& relay_id,
                                std::uint64_t generation, std::shared_ptr<async::WakeSignal> wake,
                                std::shared_ptr<async::WakeSignal> stop,
                                std::optional<RelayControlConnection> first = std::nullopt);

// Withdraws a local tunnel registration: the token and the hand-over
// waiter of `tunnel_id` (only the one the token entered).
void cancel_local_tunnel(state::EngineContext& context, const transport::TunnelToken& token,
                         const std::string& tunnel_id);
// Withdraws every waiting request with `request_id` for `target` at `relay`;
// a target whose queue empties goes too.
void cancel_tunnel_request(state::EngineContext& context, const Bytes32& relay, const Bytes32& target,
                           const std::array<std::uint8_t, 16>& request_id);

// A TLS client connection to the device the routes lead to, through the
// first route that works (in order), with the relay label ("local" or the
// relay's short id); else the code of the last route tried, or
// "relay.unavailable" without routes. `peer_label` names the device in the
// route line instead of each route's target. Withdraws everything it
// entered on every exit, cancellation included.
asio::awaitable<Result<runtime::RelayConnection, StageError>> connect_via_relay(
    std::shared_ptr<state::EngineContext> context, transport::TransportConnector connector,
    std::vector<state::RelayRoute> routes, std::optional<Bytes32> peer_label = std::nullopt);

}  // namespace tarnuvo::relay
