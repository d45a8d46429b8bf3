#pragma once
// The devices reached through relays: the peers the saved relays announce
// and the clients online at this device's relay server become relay routes
// in the route table, entries of the device list for devices no other entry
// stands for, and the relay name of the other entries.
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::relay {

// Rebuilds the relay routes and entries and the relay section from the
// current inputs; publishes one snapshot when the list or the section
// changed. Runs alone: a call during a run makes that run go once more.
void refresh_relay_device_view(state::EngineContext& context);

// The addresses a relay session dials: its discovered route's, its "qr"
// route's, then its own; at most 8, no repeats.
std::vector<identity::SocketAddress> relay_route_addresses(state::EngineContext& context, const Bytes32& relay_id,
                                                           const std::vector<identity::SocketAddress>& stored);

// Wakes the sessions of unregistered relays that a route with a direct
// address now reaches.
void wake_routed_relay_clients(state::EngineContext& context);

}  // namespace tarnuvo::relay
