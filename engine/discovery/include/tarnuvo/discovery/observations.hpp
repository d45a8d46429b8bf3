#pragma once
// The engine side of every discovery event, and the keeper of refused
// routes.
//
// `apply_discovery_observation` drops the device's own announcement, holds
// back announcements that repeat only refused addresses (starting a route
// probe at most every 10 s per peer), protects a peer's last instance from
// an unproven removal with a removal probe, and applies everything else to
// the peer table and the device list with one diagnostics line per event.
//
// Lock order: the peer table, then `refused_routes`; `device_routes` (the
// route table) is released before `refused_routes` is taken; the probe marks
// are taken without the peer table.
#include <memory>
#include <span>
#include <string_view>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/error.hpp"
#include "tarnuvo/discovery/records.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::discovery {

// Applies one event. Fails only when the peer table refuses it
// (`InvalidField`, which also records "DISCOVERY rejected field=...", or
// `DeviceLimit`); a held-back or own announcement succeeds without effect.
Result<void, DiscoveryError> apply_discovery_observation(std::shared_ptr<state::EngineContext> context,
                                                         DiscoveryEvent event);

// Takes the discovered peer `peer_key` (32-hex id) out of the table when
// its route's addresses equal `candidates` exactly, in order, and remembers
// them as refused. False, and nothing changed, otherwise.
bool withdraw_refused_route(state::EngineContext& context, std::string_view peer_key,
                            std::span<const SocketAddress> candidates, std::string_view reason);

}  // namespace tarnuvo::discovery
