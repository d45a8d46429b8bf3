/*
 * Applies what pairing and probing learn to the engine's device list and route map. Showing a
 * device reads its verified flag from the trust store first, then swaps stale entries for the
 * current one inside one state change, and last asks the relay view to refresh. A device that
 * connected in from the other side is saved only when it came directly and announced a port.
 */
#include "tarnuvo/commands/paired_records.hpp"

#include <algorithm>

#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/commands/fallback_connections.hpp"
#include "tarnuvo/connections/paired_devices.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::commands {

void show_paired_device(state::EngineContext& context, const runtime::PairedDeviceShown& shown) {
  bool verified = false;
  // With no trust store the device is shown as unverified. The lookup ends before the state change
  // begins, so the trust lock is not held during it.
  if (context.trust_store) {
    verified = context.trust_store->with_lock(
        [&](const identity::TrustStore& store) { return identity::is_device_verified(store, shown.device_id); });
  }
  const std::string name = display_safe_text(shown.display_name);
  const std::string platform = display_safe_text(shown.platform);
  state::change_engine_state([&](state::EngineState& engine) {
    std::erase_if(engine.devices, [&](const state::DashboardDevice& device) {
      // The entry under given_key is dropped only when the device now goes by another key. If both
      // keys are equal it stays in the list for the upsert below.
      if (shown.given_key != shown.device_key && device.id == shown.given_key) return true;
      return std::find(shown.evicted_keys.begin(), shown.evicted_keys.end(), device.id) != shown.evicted_keys.end();
    });
    engine.fallback_device_texts.erase(shown.given_key);
    for (const std::string& key : shown.evicted_keys) engine.fallback_device_texts.erase(key);
    (void)upsert_fallback_device(engine, shown.device_key, name, platform, shown.route, verified,
                                 to_hex(shown.device_id));
    return true;
  });
  if (const auto& refresh = runtime::services_of(context).refresh_relay_device_view) refresh(context);
}

void remember_reverse_manual_device(state::EngineContext& context, bool relayed,
                                    const identity::SocketAddress& peer_address, const Bytes32& device_id,
                                    std::optional<std::uint16_t> announced_port, std::string_view name,
                                    std::string_view platform) {
  if (relayed || !announced_port) return;
  identity::SocketAddress address = peer_address;
  // The announced port replaces the one in peer_address, and the flow info and scope are zeroed so
  // that the saved address is just IP and port.
  address.port = *announced_port;
  address.flowinfo = 0;
  address.scope_id = 0;
  connections::save_paired_device(context, state::device_route_key(device_id), device_id, name, platform, address,
                                  connections::PairingSource::reverse);
}

void merge_probed_route_entry(std::map<std::string, state::RouteEntry>& routes, const std::string& key,
                              const state::RouteEntry& probed) {
  // try_emplace leaves a known entry alone, so just its addresses and identity are overwritten and
  // its other fields survive the probe.
  auto [it, inserted] = routes.try_emplace(key, probed);
  if (inserted) return;
  it->second.addresses = probed.addresses;
  it->second.identity = probed.identity;
}

std::vector<Bytes32> device_ids_matching_discovery_id(const std::vector<Bytes32>& device_ids,
                                                      std::string_view discovery_id) {
  std::vector<Bytes32> matching;
  // Different ids can share a prefix, so all matches are returned, in input order.
  for (const Bytes32& id : device_ids) {
    if (state::device_id_prefix_hex(id) == discovery_id) matching.push_back(id);
  }
  return matching;
}

}  // namespace tarnuvo::commands
