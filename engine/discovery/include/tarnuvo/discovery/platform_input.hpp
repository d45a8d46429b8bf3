#pragma once
// What the platform tells the engine about discovery: services the operating
// system found or lost, the platform's discovery permission and network
// changes. Each call checks that the engine runs (a null context answers
// "dashboard.not_initialized") and feeds the same path as the multicast DNS
// browse.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/error.hpp"
#include "tarnuvo/discovery/records.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::discovery {

// The platform access byte of a status (0 loading or ready, 1 denied, 2
// wireless data denied) and the status shown for a byte.
std::uint8_t platform_access_of(state::DiscoveryStatus status);
state::DiscoveryStatus platform_discovery_status(std::uint8_t access);

// The numeric socket addresses among `texts` with a port and a routable
// address, in socket-address order without duplicates; the rest is skipped.
std::vector<SocketAddress> parse_routable_addresses(std::span<const std::string> texts);

// An observation of the platform: `InvalidField` for an id that is not 32
// lowercase hex digits, `InvalidAddress` when no usable address is left, else
// what `apply_discovery_observation` answers (lengths, ttl 1 to 300 s, the
// device limit).
Result<void, DiscoveryError> ingest_native_discovery(std::shared_ptr<state::EngineContext> context,
                                                     state::NativeDiscoveryObservation observation);
// The platform lost the instance `instance` (taken as given).
Result<void, DiscoveryError> remove_native_discovery(std::shared_ptr<state::EngineContext> context,
                                                     std::string instance);
// Keeps the platform access byte and, when the status changed, shows it (one
// "DISCOVERY platform_access_denied" line for a denial) in a new snapshot.
Result<void, DiscoveryError> set_native_discovery_status(std::shared_ptr<state::EngineContext> context,
                                                         state::DiscoveryStatus status);
// Forgets every discovered peer, wakes the relay clients and shows their
// section anew; answers what forgetting answered.
Result<void, DiscoveryError> native_network_changed(std::shared_ptr<state::EngineContext> context);

}  // namespace tarnuvo::discovery
