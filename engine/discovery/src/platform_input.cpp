/*
 * Takes in what the platform reports, namely sightings, removals, access status and network
 * changes. Sightings are parsed and filtered before going through apply_discovery_observation,
 * where removals and clears also end up. Access status instead goes to the context as a number and
 * to the locked engine state, from which a snapshot is published. A null context fails with
 * not_initialized at each entry point that takes one.
 */
#include "tarnuvo/discovery/platform_input.hpp"

#include <algorithm>

#include "tarnuvo/discovery/observations.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::discovery {

// Must stay the inverse of platform_discovery_status, as the number is what the context stores.
std::uint8_t platform_access_of(state::DiscoveryStatus status) {
  switch (status) {
    case state::DiscoveryStatus::denied: return 1;
    case state::DiscoveryStatus::wireless_data_denied: return 2;
    case state::DiscoveryStatus::loading: return 3;
    case state::DiscoveryStatus::ready: return 0;
  }
  return 0;
}

state::DiscoveryStatus platform_discovery_status(std::uint8_t access) {
  switch (access) {
    case 1: return state::DiscoveryStatus::denied;
    case 2: return state::DiscoveryStatus::wireless_data_denied;
    case 3: return state::DiscoveryStatus::loading;
    // 0 and any unknown number both read as ready.
    default: return state::DiscoveryStatus::ready;
  }
}

std::vector<SocketAddress> parse_routable_addresses(std::span<const std::string> texts) {
  std::vector<SocketAddress> kept;
  for (const std::string& text : texts) {
    auto address = SocketAddress::parse(text);
    // Bad texts are skipped without an error: from a malformed text, A:0, A:7000 and A:7000 again,
    // at most one A:7000 remains.
    if (!address || address->port == 0 || is_unroutable(*address)) continue;
    kept.push_back(*address);
  }
  std::sort(kept.begin(), kept.end(), SocketAddressLess{});
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

Result<void, DiscoveryError> ingest_native_discovery(std::shared_ptr<state::EngineContext> context,
                                                     state::NativeDiscoveryObservation observation) {
  if (!context) return fail(DiscoveryError::of(DiscoveryErrorKind::not_initialized));
  auto id = parse_id_hex(observation.id);
  if (!id) return fail(std::move(id.error()));
  std::vector<SocketAddress> addresses = parse_routable_addresses(observation.addresses);
  // One usable address is enough; the other fields are checked later, when the observation reaches
  // the table.
  if (addresses.empty()) return fail(DiscoveryError::of(DiscoveryErrorKind::invalid_address));

  DiscoveryObservation observed;
  observed.instance = std::move(observation.instance);
  observed.display_name = std::move(observation.name);
  observed.capabilities = std::move(observation.capabilities);
  observed.addresses = std::move(addresses);
  observed.ttl = std::chrono::seconds(observation.ttl_seconds);
  observed.id = *id;
  return apply_discovery_observation(std::move(context), Observation{std::move(observed)});
}

Result<void, DiscoveryError> remove_native_discovery(std::shared_ptr<state::EngineContext> context,
                                                     std::string instance) {
  if (!context) return fail(DiscoveryError::of(DiscoveryErrorKind::not_initialized));
  return apply_discovery_observation(std::move(context), Removal{std::move(instance)});
}

Result<void, DiscoveryError> set_native_discovery_status(std::shared_ptr<state::EngineContext> context,
                                                         state::DiscoveryStatus status) {
  if (!context) return fail(DiscoveryError::of(DiscoveryErrorKind::not_initialized));
  // Stored before the comparison, so a context gets the status even if the engine state already
  // has it.
  context->discovery_access.store(platform_access_of(status));
  auto state = state::lock_engine_state();
  // A repeated status adds no diagnostic line, raises no revision and publishes nothing.
  if (state->discovery_status == status) return {};
  state->discovery_status = status;
  if (status == state::DiscoveryStatus::denied || status == state::DiscoveryStatus::wireless_data_denied) {
    state::append_diagnostic_line(*state, "DISCOVERY platform_access_denied");
  }
  state::raise_revision(*state);
  // Copied under the lock and published after it is released, so publishing does not hold up the
  // engine state.
  const state::DashboardSnapshot snapshot = state::snapshot_from_state(*state);
  state.unlock();
  state::publish_snapshot(snapshot);
  return {};
}

Result<void, DiscoveryError> native_network_changed(std::shared_ptr<state::EngineContext> context) {
  if (!context) return fail(DiscoveryError::of(DiscoveryErrorKind::not_initialized));
  auto forgotten = apply_discovery_observation(context, Clear{});
  // Runs after the clear, and also when clearing failed; the caller then gets that failure.
  if (const auto& wake = runtime::services_of(*context).wake_relay_clients) wake(*context);
  return forgotten;
}

}  // namespace tarnuvo::discovery
