/*
 * Folds devices reached through relays into the route table and the dashboard. A refresh runs
 * passes one at a time: each gathers records from connected relay sessions and from this device's
 * own relay server, rewrites the routes, then replaces the relay rows in the engine state.
 * relay_route_keys and relay_device_keys remember what the last pass added, so the next can
 * withdraw it without disturbing entries from other sources. The same routes also supply addresses
 * for reaching a relay and tell which disconnected sessions to wake.
 */
#include "tarnuvo/relay/relay_view.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"

namespace tarnuvo::relay {

namespace {

using RouteMap = std::map<std::string, state::RouteEntry>;

// Everything the relays say about one device, merged under its id. An empty platform means that no
// source gave one, and verified is filled in only after the gathering is done.
struct RelayDeviceRecord {
  std::string name;
  std::string platform;
  std::vector<identity::SocketAddress> addresses;
  std::vector<state::RelayRoute> relay_routes;
  // Name of the first relay that listed the device. It stays empty for a relay known only through
  // its own session.
  std::string via_relay;
  bool relay_capable = false;
  bool verified = false;
};


bool is_local_id(const state::EngineContext& context, const Bytes32& id) {
  if (context.identity) return id == context.identity->device_id();
  // Before an identity exists the discovery id stands in, compared over its own length, which must
  // not exceed 32 bytes.
  return std::equal(context.local_discovery_id.begin(), context.local_discovery_id.end(), id.begin());
}

// The label a relay-announced device is shown with; empty when nothing says.
std::string platform_of(std::string_view platform, const std::vector<std::string>& capabilities) {
  if (!platform.empty()) return commands::display_safe_text(relay_platform_label(platform));
  // The fallback label is used only if some word names a platform. Otherwise the empty result lets
  // collect_records keep a label it already has.
  for (const std::string& word : capabilities) {
    if (word.size() > 8 && word.starts_with("platform-")) return commands::fallback_platform_label(capabilities);
  }
  return {};
}

void add_address(std::vector<identity::SocketAddress>& list, const identity::SocketAddress& address) {
  // Once the list is full later addresses are dropped, so callers add the ones they prefer first.
  if (list.size() >= kMaxRelayAddresses) return;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

void add_route(std::vector<state::RelayRoute>& routes, const state::RelayRoute& route) {
  if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
}

// Phases 2 and 3: the records of every device reached through a relay.
std::map<Bytes32, RelayDeviceRecord> collect_records(state::EngineContext& context, RelayState& relay) {
  std::map<Bytes32, RelayDeviceRecord> records;
  relay.clients.with([&](const RelayClientState& clients) {
    for (const auto& [relay_id, session] : clients.sessions) {
      if (!session.connected || is_local_id(context, relay_id)) continue;
      const std::string relay_name = commands::display_safe_text(session.name);
      // The record may already exist because another relay listed this one as a peer. It then
      // keeps that name and only gains addresses and the relay flag.
      auto [own, created] = records.try_emplace(relay_id);
      if (created) own->second.name = relay_name;
      own->second.relay_capable = true;
      // Added ahead of the saved addresses, so the one known to work is not the one lost to the
      // limit.
      if (session.connected_address) add_address(own->second.addresses, *session.connected_address);
      for (const auto& address : session.addresses) add_address(own->second.addresses, address);
      for (const RelayPeer& peer : session.peers) {
        if (is_local_id(context, peer.device_id)) continue;
        const std::string label = platform_of(peer.platform, peer.capabilities);
        const bool capable = commands::has_capability(peer.capabilities, commands::kRelayCapability);
        auto [record, fresh] = records.try_emplace(peer.device_id);
        RelayDeviceRecord& r = record->second;
        if (fresh) {
          r.name = commands::display_safe_text(peer.display_name);
          r.platform = label;
          r.via_relay = relay_name;
          r.relay_capable = capable;
        } else {
          // A later relay overrides the name and platform only when it supplies them, and the flag
          // can only turn on. If relay A lists "Desk" without a platform and relay B then lists
          // "Desk2" with one, the record holds "Desk2", B's platform, A as via_relay and two
          // routes.
          if (!peer.display_name.empty()) r.name = commands::display_safe_text(peer.display_name);
          if (!label.empty()) r.platform = label;
          if (capable) r.relay_capable = true;
          if (r.via_relay.empty()) r.via_relay = relay_name;
        }
        add_route(r.relay_routes, state::RelayRoute{peer.device_id, relay_id});
      }
    }
  });
  const std::string local_name = commands::display_safe_text(state::current_display_name(context));
  relay.server.with([&](const RelayServerState& server) {
    // Clients still listed by a disabled server are not reachable, so they add neither records nor
    // routes.
    if (!server.enabled) return;
    for (const auto& [id, client] : server.online_clients) {
      if (is_local_id(context, id)) continue;
      auto [record, fresh] = records.try_emplace(id);
      RelayDeviceRecord& r = record->second;
      if (fresh) {
        r.name = commands::display_safe_text(client.display_name);
        r.platform = platform_of(client.platform, client.capabilities);
        r.via_relay = local_name;
        r.relay_capable = commands::has_capability(client.capabilities, commands::kRelayCapability);
      } else if (r.via_relay.empty()) {
        r.via_relay = local_name;
      }
      // No relay id means the device is reached through this device's own server.
      add_route(r.relay_routes, state::RelayRoute{id, std::nullopt});
    }
  });
  return records;
}

void run_view_once(state::EngineContext& context, RelayState& relay) {
  const bool relay_only = context.prefer_relay;
  std::map<Bytes32, RelayDeviceRecord> records = collect_records(context, relay);

  if (context.trust_store && !records.empty()) {
    // Looked up after the gathering, so the trust store's lock is not held together with those of
    // the relay state.
    context.trust_store->with_lock([&](identity::TrustStore& store) {
      for (auto& [id, record] : records) record.verified = identity::is_device_verified(store, id);
    });
  }
  const std::set<std::string> previous_route_keys =
      relay.clients.with([](const RelayClientState& clients) { return clients.relay_route_keys; });
  // Ids that some other source put on the dashboard; their routes must survive the cleanup below.
  // The lambda releases the engine state before the routes are locked.
  const std::set<std::string> other_ids = [] {
    auto state = state::lock_engine_state();
    std::set<std::string> ids;
    for (const auto& device : state->devices) {
      if (!state->relay_device_keys.contains(device.id)) ids.insert(device.id);
    }
    return ids;
  }();

  std::set<std::string> route_keys;
  std::map<std::string, std::string> remembered_via;
  std::vector<state::DashboardDevice> prepared;
  const bool routes_changed = context.paired_devices.with([&](RouteMap& routes) {
    // The routes are torn down and rebuilt on each pass, so only a comparison with this copy tells
    // whether anything really changed.
    const RouteMap before = routes;
    for (const std::string& key : previous_route_keys) {
      if (!other_ids.contains(key)) routes.erase(key);
    }
    for (auto& [key, entry] : routes) entry.relay_routes.clear();
    // Runs after the relay routes are cleared: an entry without addresses now has no way left to
    // reach its device. Those still reachable through a relay are added again below.
    std::erase_if(routes, [](const auto& item) { return item.second.addresses.empty(); });
    for (auto& [id, record] : records) {
      const std::string short_key = state::device_id_prefix_hex(id);
      const std::string relay_key = state::device_route_key(id);
      bool placed = false;
      // A device already routed under its prefix key keeps that entry and its addresses. It only
      // gains the relay routes, and no second dashboard row is prepared for it.
      if (auto found = routes.find(short_key); found != routes.end()) {
        found->second.relay_routes = record.relay_routes;
        if (relay_only && !record.via_relay.empty()) remembered_via[short_key] = record.via_relay;
        placed = true;
      }
      // The full key counts as someone else's entry only if another source lists that id;
      // otherwise the entry is written anew below.
      if (other_ids.contains(relay_key)) {
        if (auto found = routes.find(relay_key); found != routes.end()) {
          found->second.relay_routes = record.relay_routes;
          if (relay_only && !record.via_relay.empty()) remembered_via[relay_key] = record.via_relay;
          placed = true;
        }
      }
      if (placed) continue;
      routes.insert_or_assign(relay_key,
                              state::RouteEntry{record.addresses, record.relay_routes, state::RouteIdentity::device_id(id)});
      // Only entries made here are remembered. Those merely given relay routes above belong to
      // another source, and the next pass must not erase them.
      route_keys.insert(relay_key);
      state::DashboardDevice device;
      device.id = relay_key;
      device.name = record.name;
      device.platform = record.platform.empty() ? std::string("Unknown") : record.platform;
      for (const auto& address : record.addresses) device.addresses.push_back(address.to_string());
      // The full id is shown only once the trust store holds it verified.
      device.verified = record.verified;
      if (record.verified) device.identity = to_hex(id);
      device.reachable = !record.addresses.empty() || !record.relay_routes.empty();
      // With a direct address the relay is not named, unless relays are preferred.
      device.relay_name = (record.addresses.empty() || relay_only) ? record.via_relay : std::string();
      device.relay_capable = record.relay_capable;
      prepared.push_back(std::move(device));
    }
    return routes != before;
  });
  relay.clients.with([&](RelayClientState& clients) { clients.relay_route_keys = std::move(route_keys); });
  // Called after the route table is released, so whoever reacts to the change can read it.
  if (routes_changed) state::notify_route_change(context);

  state::DashboardRelaySnapshot section = build_relay_snapshot(context);
  auto state = state::lock_engine_state();
  const std::vector<state::DashboardDevice> devices_before = state->devices;
  // Needs the keys of the previous pass, so it must run before they are cleared.
  commands::remove_listed_devices(state->devices, state->relay_device_keys);
  state->relay_device_keys.clear();
  for (auto& device : state->devices) {
    auto found = remembered_via.find(device.id);
    // Written for every remaining row, so a name left by an earlier pass disappears once it no
    // longer applies.
    device.relay_name = found == remembered_via.end() ? std::string() : found->second;
  }
  for (state::DashboardDevice& device : prepared) {
    device.auto_receive = commands::auto_receive_enabled(*state, device.identity);
    // The id is stored before the device is moved into the list.
    state->relay_device_keys.insert(device.id);
    auto same = std::find_if(state->devices.begin(), state->devices.end(),
                             [&](const state::DashboardDevice& d) { return d.id == device.id; });
    // Replacing a row that another source holds under this id keeps the list at one row per
    // device.
    if (same != state->devices.end()) {
      *same = std::move(device);
    } else {
      state->devices.push_back(std::move(device));
    }
  }
  commands::sort_device_entries(state->devices);
  // Compared after sorting, so a rebuild that ends with the same rows raises no revision and
  // publishes nothing.
  if (state->devices == devices_before && state->relay == section) return;
  state->relay = std::move(section);
  state::raise_revision(*state);
  if (!state::has_dashboard_watchers()) return;
  state::DashboardSnapshot snapshot = state::snapshot_from_state(*state);
  // The snapshot is taken under the lock but published after it, so delivery does not hold up the
  // engine state.
  state.unlock();
  state::publish_snapshot(snapshot);
}

}  // namespace

// Merges overlapping requests: the dirty flag is set before trying to become the runner, so a
// caller that returns early has left its request for the runner to find.
void refresh_relay_device_view(state::EngineContext& context) {
  if (!context.relay) return;
  RelayState& relay = *context.relay;
  relay.view_dirty.store(true);
  for (;;) {
    bool idle = false;
    if (!relay.view_running.compare_exchange_strong(idle, true)) return;  // the runner goes once more
    while (relay.view_dirty.exchange(false)) run_view_once(context, relay);
    relay.view_running.store(false);
    // A caller may set the flag after the last exchange but while view_running is still true, and
    // then return. Checking again after clearing view_running picks up that request; without it
    // the change would wait for the next refresh.
    if (!relay.view_dirty.load()) return;
  }
}

std::vector<identity::SocketAddress> relay_route_addresses(state::EngineContext& context, const Bytes32& relay_id,
                                                           const std::vector<identity::SocketAddress>& stored) {
  std::vector<identity::SocketAddress> addresses;
  context.paired_devices.with([&](const RouteMap& routes) {
    // Prefix key first, then full key, then the stored addresses. Duplicates keep their earliest
    // place, and current routes win over stored addresses when the limit is reached.
    for (const std::string& key : {state::device_id_prefix_hex(relay_id), state::device_route_key(relay_id)}) {
      if (auto found = routes.find(key); found != routes.end()) {
        for (const auto& address : found->second.addresses) add_address(addresses, address);
      }
    }
  });
  for (const auto& address : stored) add_address(addresses, address);
  return addresses;
}

void wake_routed_relay_clients(state::EngineContext& context) {
  if (!context.relay) return;
  const std::set<std::string> keys = context.paired_devices.with([](const RouteMap& routes) {
    std::set<std::string> direct;
    for (const auto& [key, entry] : routes) {
      // Entries with relay routes alone do not count: a relay is worth another try only when a
      // direct address for it is known.
      if (!entry.addresses.empty()) direct.insert(key);
    }
    return direct;
  });
  if (keys.empty()) return;
  std::vector<std::shared_ptr<async::WakeSignal>> wakes;
  context.relay->clients.with([&](const RelayClientState& clients) {
    for (const auto& [id, session] : clients.sessions) {
      // The shared pointer is copied so the signal can be raised after the sessions are released,
      // and stays valid even if the session is removed in between.
      if (session.wake && relay_wake_match(keys, id, session)) wakes.push_back(session.wake);
    }
  });
  for (const auto& wake : wakes) wake->notify_all();
}

}  // namespace tarnuvo::relay
