#pragma once
// The outgoing connection of a send: finds the target's route in the route
// table, reaches it directly, through a relay or both at once, runs the
// client handshake and retries the whole sequence up to four times.
//
// Each attempt looks the route up (waiting up to 5 s for it to appear),
// dials by the route-kind rule below and authenticates. Between attempts it
// pauses 0.5 s, 1.5 s and 3 s, cut short by a route change. The direct and
// relay dials, and the retry pauses, are abandoned with the operation.
//
// Route-kind rule: no relay route: the direct addresses alone; relay routes
// with `prefer_relay` set or no direct address: the relay alone; otherwise
// the direct dial with a 1 s head start, then the relay beside it.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::connections {

inline constexpr int kConnectAttempts = 4;

// A session connection whose handshake both sides accepted.
struct AuthenticatedConnection {
  transport::TlsConnection connection;
  identity::SocketAddress remote;  // the TCP peer the connection reached
  std::optional<std::string> relay_label;  // present when a relay dial made it
  HandshakeOutcome outcome;

  bool via_relay() const { return relay_label.has_value(); }
};

// The durations of the attempt loop; tests shrink them.
struct RouteTimings {
  std::chrono::milliseconds lookup_limit{5000};
  std::array<std::chrono::milliseconds, 3> pauses{std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
                                                   std::chrono::milliseconds(3000)};
  std::chrono::milliseconds direct_head_start{1000};
};

using DirectDial = std::function<asio::awaitable<Result<transport::TlsConnection, DialFailure>>(
    async::TaskScope, std::vector<identity::SocketAddress>, transport::TransportConnector)>;
using RelayDial = std::function<asio::awaitable<Result<runtime::RelayConnection, StageError>>(
    std::shared_ptr<state::EngineContext>, transport::TransportConnector, state::RouteEntry)>;

struct RouteOptions {
  RouteTimings timings;
  // Empty: `dial_candidates`.
  DirectDial direct;
  // Empty: the engine services' `connect_via_relay`.
  RelayDial relay;
};

// What the route-kind rule reached.
struct RouteDialed {
  transport::TlsConnection connection;
  std::optional<std::string> relay_label;
};

// One dial of `route` by the route-kind rule. A relay failure with nothing
// direct left has stage "relay" and the relay's code.
asio::awaitable<Result<RouteDialed, DialFailure>> dial_route(async::TaskScope scope,
                                                             std::shared_ptr<state::EngineContext> context,
                                                             transport::TransportConnector settings,
                                                             state::RouteEntry route, RouteOptions options);

// A copy of the route of `target_key`, waiting on `timers` up to `limit`
// for it to appear; none when it did not.
asio::awaitable<std::optional<state::RouteEntry>> look_up_route(std::shared_ptr<state::EngineContext> context,
                                                                 std::string target_key, async::Timers timers,
                                                                 std::chrono::milliseconds limit);

// What the handshake is told to expect of the peer of a route.
ExpectedPeer expected_peer_of(const state::RouteIdentity& identity);

// The authenticated connection to `target_key` for the send `transfer_id`,
// or the last error.
asio::awaitable<Result<AuthenticatedConnection, StageError>> connect_and_authenticate(
    async::TaskScope scope, std::shared_ptr<state::EngineContext> context, transport::TransportConnector settings,
    std::string transfer_id, std::string target_key, RouteOptions options = {});

}  // namespace tarnuvo::connections
