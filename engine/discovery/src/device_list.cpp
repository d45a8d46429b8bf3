/*
 * Carries what the peer table knows into two places: the discovered entries of the route map and
 * the dashboard's device list. merge_device_list is the way in. It rebuilds the discovered routes
 * whole from the current views, then edits the list change by change on the locked engine state,
 * and publishes a snapshot if the list moved. The caller's table lock spans all of this and is
 * released before the relay callbacks run. The service slots filled at the end let the engine
 * start and use discovery through callables.
 */
#include "tarnuvo/discovery/device_list.hpp"

#include <map>
#include <set>

#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/discovery/discovery_thread.hpp"
#include "tarnuvo/discovery/observations.hpp"
#include "tarnuvo/discovery/platform_input.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::discovery {

namespace {

using RouteMap = std::map<std::string, state::RouteEntry>;

// Step 2: the discovered routes rebuilt from the views; true when the map
// changed.
bool rebuild_discovered_routes(state::EngineContext& context, const std::vector<PeerView>& views) {
  const bool changed = context.paired_devices.with([&](RouteMap& routes) {
    // This copy is compared with the rebuilt map at the end. Peers that come back with the same
    // addresses give an equal map, and then no route change is announced.
    const RouteMap before = routes;
    // Dropping the discovered entries first is what removes a peer that has left, since no view
    // brings it back. Entries with another kind of identity stay.
    std::erase_if(routes, [](const auto& item) { return item.second.identity.discovered() != nullptr; });
    // The addresses of the linked entries by the discovered id they stand
    // for, in map order, read before any discovered entry replaces a key.
    std::map<std::string, std::vector<std::vector<identity::SocketAddress>>> linked;
    for (const auto& [key, entry] : routes) {
      if (const Bytes32* id = entry.identity.device()) {
        linked[state::device_id_prefix_hex(*id)].push_back(entry.addresses);
      }
    }
    for (const PeerView& view : views) {
      const std::string key = discovered_key(view.id);
      state::RouteEntry entry;
      // The peer's own addresses come first, at most kMaxMergedAddresses of them; those of linked
      // entries are added behind them.
      entry.addresses.assign(view.addresses.begin(),
                             view.addresses.begin() + std::min(view.addresses.size(), state::kMaxMergedAddresses));
      if (auto more = linked.find(key); more != linked.end()) {
        for (const auto& addresses : more->second) state::extend_unique_addresses(entry.addresses, addresses);
      }
      entry.identity = state::RouteIdentity::discovery_id(key);
      // Replaces whatever holds this key, even a linked entry, whose addresses were merged in just
      // above.
      routes.insert_or_assign(key, std::move(entry));
    }
    return routes != before;
  });
  // Announced after the with call has returned, so listeners do not run inside the access to the
  // map.
  if (changed) state::notify_route_change(context);
  return changed;
}

// Step 4: short id text to full id text of the verified devices; a short id
// that two verified devices share maps to nothing.
std::map<std::string, std::optional<std::string>> verified_identities(state::EngineContext& context) {
  // Without a trust store this stays empty and no peer is shown as verified.
  std::vector<Bytes32> ids;
  if (context.trust_store) {
    ids = context.trust_store->with_lock([](identity::TrustStore& store) { return identity::verified_device_ids(store); });
  }
  std::map<std::string, std::optional<std::string>> identities;
  for (const Bytes32& id : ids) {
    auto [it, inserted] = identities.try_emplace(state::device_id_prefix_hex(id), to_hex(id));
    // The key stays, with an empty value. With three devices on one short id, the first inserts,
    // the second empties the value and the third finds the key taken; had the key been erased, the
    // third would go in as if it were unique.
    if (!inserted) it->second.reset();
  }
  return identities;
}

state::DashboardDevice entry_of(const PeerView& view, const std::map<std::string, std::optional<std::string>>& verified,
                                const state::EngineState& state) {
  state::DashboardDevice device;
  device.id = discovered_key(view.id);
  device.name = view.display_name;
  device.platform = commands::fallback_platform_label(view.capabilities);
  for (const SocketAddress& address : view.addresses) device.addresses.push_back(address.to_string());
  // An unknown or ambiguous short id leaves identity empty, which in turn makes verified false
  // below.
  if (auto found = verified.find(device.id); found != verified.end() && found->second) device.identity = *found->second;
  device.verified = !device.identity.empty();
  device.reachable = !view.addresses.empty();
  device.auto_receive = commands::auto_receive_enabled(state, device.identity);
  device.relay_capable = commands::has_capability(view.capabilities, commands::kRelayCapability);
  return device;
}

// Steps 6 and 7 on the locked state; true when the list changed.
bool apply_changes(state::EngineState& state, const std::vector<PeerChange>& changes,
                   const std::map<std::string, std::optional<std::string>>& verified) {
  bool changed = false;
  // The order counts: a removal followed by an update of the same peer leaves it listed, the
  // reverse takes it out.
  for (const PeerChange& change : changes) {
    if (const auto* removed = std::get_if<PeerRemoved>(&change)) {
      const std::string key = discovered_key(removed->id);
      // With |= the erase runs even when changed is already true; a short-circuiting || would skip
      // it. Removing a peer that is not listed is no change.
      changed |= std::erase_if(state.devices, [&](const state::DashboardDevice& d) { return d.id == key; }) > 0;
      continue;
    }
    state::DashboardDevice device = entry_of(std::get<PeerUpdated>(change).view, verified, state);
    // An update equal to the listed entry changes nothing, so a peer that repeats itself does not
    // raise the revision.
    auto found = std::find_if(state.devices.begin(), state.devices.end(),
                              [&](const state::DashboardDevice& d) { return d.id == device.id; });
    if (found == state.devices.end()) {
      state.devices.push_back(std::move(device));
      changed = true;
    } else if (!(*found == device)) {
      *found = std::move(device);
      changed = true;
    }
  }
  // Fallback entries that a listed device now stands for.
  std::set<std::string> covered;
  // The keys are only collected here, because taking entries out of state.devices inside the loop
  // would invalidate the iteration.
  for (const state::DashboardDevice& device : state.devices) {
    if (!commands::is_fallback_key(device.id)) continue;
    std::optional<std::string> linked;
    if (auto link = state.fallback_device_texts.find(device.id); link != state.fallback_device_texts.end()) {
      linked = link->second;
    }
    if (commands::find_device_entry(state.devices, linked, device.addresses)) covered.insert(device.id);
  }
  if (!covered.empty()) {
    commands::remove_listed_devices(state.devices, covered);
    for (const std::string& key : covered) state.fallback_device_texts.erase(key);
    changed = true;
  }
  return changed;
}

}  // namespace

std::string discovered_key(const DiscoveryId& id) { return encode_id_hex(id); }

// Taking over the caller's table lock keeps two merges that hold it from mixing their routes and
// lists; a lock that owns nothing is accepted too. Empty changes still rebuild the routes but
// leave the device list and the status alone.
void merge_device_list(state::EngineContext& context, std::unique_lock<std::mutex> table_lock,
                       std::vector<PeerChange> changes, bool force_log, std::optional<std::string> log_line) {
  const std::vector<PeerView> views =
      context.peer_table ? peer_table_entries(context.peer_table->table) : std::vector<PeerView>{};
  const bool routes_changed = rebuild_discovered_routes(context, views);

  bool list_changed = false;
  if (!changes.empty()) {
    // Read before the engine state is locked, so the two locks are not held together here.
    const auto verified = verified_identities(context);
    auto state = state::lock_engine_state();
    state->discovery_status = platform_discovery_status(context.discovery_access.load());
    list_changed = apply_changes(*state, changes, verified);
    if (list_changed) {
      commands::sort_device_entries(state->devices);
      state::raise_revision(*state);
      // The snapshot is taken under the lock and published after its release, so publishing does
      // not hold up other users of the state.
      if (state::has_dashboard_watchers()) {
        state::DashboardSnapshot snapshot = state::snapshot_from_state(*state);
        state.unlock();
        state::publish_snapshot(snapshot);
      }
    }
  }

  // force_log replaces the need for a change, not the need for a log line.
  if (log_line && (force_log || routes_changed || list_changed)) state::log_engine_event(*log_line);
  // Released first so that the callbacks below do not run under the table lock.
  if (table_lock.owns_lock()) table_lock.unlock();

  const runtime::EngineServices& services = runtime::services_of(context);
  // Empty slots are skipped. The relay view is refreshed on each merge, while routed clients are
  // woken only for a route change.
  if (services.refresh_relay_device_view) services.refresh_relay_device_view(context);
  if (routes_changed && services.wake_routed_relay_clients) services.wake_routed_relay_clients(context);
}

void install_discovery_services(runtime::EngineServices& services) {
  services.make_peer_table = [](const std::array<std::uint8_t, 16>& local) {
    return std::make_shared<SharedPeerTable>(local);
  };
  services.withdraw_refused_route = [](state::EngineContext& context, std::string_view key,
                                       const std::vector<identity::SocketAddress>& addresses, std::string_view reason) {
    (void)withdraw_refused_route(context, key, addresses, reason);
  };
  services.expire_discovery_leases = [](std::shared_ptr<state::EngineContext> context) {
    expire_discovery_leases(std::move(context));
  };
  services.start_discovery_thread = [](std::shared_ptr<state::EngineContext> context,
                                       std::array<std::uint8_t, 16> id) -> Result<void, StageError> {
    auto started = start_discovery_thread(std::move(context), id);
    // The slot reports a StageError, so the discovery error is reduced to its code under the stage
    // "discovery".
    if (!started) return fail(stage_error_with_code("discovery", std::string(started.error().code())));
    return {};
  };
}

}  // namespace tarnuvo::discovery
