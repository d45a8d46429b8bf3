#pragma once
// The relay commands of the engine interface: join a relay, remove a saved
// relay, revoke a client of this device's relay server. Each answers a fresh
// snapshot with an optional error code; failures publish it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/relay/relay_join.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::relay {

inline constexpr std::string_view kFallbackRelayName = "Relay";

// A connect or relay link that failed its checks, as a command's answer:
// expired, tampered, or not a connection at all.
state::DashboardErrorCode link_error_answer(const identity::LinkError& error);

// Joins the relay a text names: a relay link (surrounding white space
// ignored), the key of a known device with a direct address, or one socket
// address. Blocks the calling thread for the join attempt, at most 8 s.
state::DashboardCommandResult join_relay(std::shared_ptr<state::EngineContext> context, std::string_view text);

// Stores a joined relay (its addresses merged with those it had, at most 8)
// and brings its session entry up to date. The outcome's connection is
// closed when the store fails.
state::DashboardCommandResult save_joined_relay(std::shared_ptr<state::EngineContext> context,
                                                const Bytes32& relay_id, std::string name,
                                                std::vector<identity::SocketAddress> addresses,
                                                RelayJoinOutcome outcome);

// Forgets a saved relay given by its 64 hex digits. The row goes first: on a
// storage failure the answer is relayUnavailable and the session keeps
// running.
state::DashboardCommandResult remove_saved_relay(std::shared_ptr<state::EngineContext> context,
                                                 std::string_view relay_id_text);

// Withdraws a client's authorization and ends its connection. On a storage
// failure the answer is relayUnavailable and nobody is disconnected.
state::DashboardCommandResult revoke_authorized_client(std::shared_ptr<state::EngineContext> context,
                                                       std::string_view client_id_text);

// Why no relay link could be made: its stable text ("relay.server_disabled",
// "dashboard.listener_unavailable", a local-address or link code).
struct RelayLinkFailure {
  std::string code;
  bool operator==(const RelayLinkFailure&) const = default;
};

// The signed link other devices join this device's relay with: this
// device's addresses on the listener port, the current join code, valid for
// 600 s from now.
Result<std::string, RelayLinkFailure> build_relay_qr_payload(state::EngineContext& context);

// The addresses to keep: `first`, then each of `more` not yet listed, at
// most `limit`.
std::vector<identity::SocketAddress> merge_relay_addresses(const std::vector<identity::SocketAddress>& first,
                                                           const std::vector<identity::SocketAddress>& more,
                                                           std::size_t limit);

}  // namespace tarnuvo::relay
