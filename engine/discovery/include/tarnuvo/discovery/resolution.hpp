#pragma once
// How a resolved service instance becomes an observation.
#include <optional>

#include "tarnuvo/discovery/mdns_events.hpp"
#include "tarnuvo/discovery/records.hpp"

namespace tarnuvo::discovery {

// The observation a resolved service gives, or nothing when any check
// refuses it (version, id, name, caps, port, addresses, validation). TXT
// keys match without regard to letter case; the first entry of a key wins.
std::optional<DiscoveryObservation> observation_from_resolved(const ServiceResolved& resolved);

}  // namespace tarnuvo::discovery
