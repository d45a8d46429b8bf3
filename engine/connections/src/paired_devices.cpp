/*
 * Keeps a paired device's addresses in step between its database row and the in-memory route
 * table. Saving merges the new address with those already known, writes the row, updates the
 * routes, and then tells listeners and the log. Forgetting first resolves a route key to a device
 * id, then removes the address from the row and from the routes. In both paths a storage failure
 * is only logged, and the in-memory change still takes place. Fallback entries live separately in
 * the engine state and are hidden by their key.
 */
#include "tarnuvo/connections/paired_devices.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::connections {

namespace {

using identity::SocketAddress;
using state::RouteEntry;
using state::RouteIdentity;
using RouteMap = std::map<std::string, RouteEntry>;

// Once the list is full, further addresses are dropped silently, so callers must add the most
// important ones first.
void add_unique(std::vector<SocketAddress>& list, const SocketAddress& address) {
  if (list.size() >= storage::kMaxDeviceAddresses) return;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

std::vector<std::string> address_texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const SocketAddress& address : addresses) texts.push_back(address.to_string());
  return texts;
}

}  // namespace

void save_paired_device(state::EngineContext& context, std::string_view key, const Bytes32& device_id,
                        std::string_view display_name, std::string_view platform, const SocketAddress& address,
                        PairingSource source) {
  const std::string qr_key = state::device_route_key(device_id);
  const std::vector<SocketAddress> known = context.paired_devices.with([&](const RouteMap& routes) {
    std::vector<SocketAddress> collected;
    // Looks under the device's own key first, then under the key the caller used. When both are
    // the same the addresses are collected twice, and add_unique() removes the repeats later.
    for (const std::string_view k : {std::string_view(qr_key), key}) {
      if (auto it = routes.find(std::string(k)); it != routes.end()) {
        collected.insert(collected.end(), it->second.addresses.begin(), it->second.addresses.end());
      }
    }
    return collected;
  });

  // Stays empty when there is no database, the read fails or the device has no row; saving goes on
  // in each case.
  std::optional<storage::ManualDeviceRecord> row;
  if (context.database) {
    auto read = context.database->with([&](storage::Connection& db) { return storage::get_manual_device(db, device_id); });
    if (read && *read) row = std::move(**read);
  }

  std::vector<SocketAddress> addresses;
  // The address just used goes first, then those from the routes, then those from the row. At the
  // size limit it is therefore stored addresses that fall out first.
  add_unique(addresses, address);
  for (const SocketAddress& a : known) add_unique(addresses, a);
  if (row) {
    for (const SocketAddress& a : state::parse_socket_addrs(row->addresses)) add_unique(addresses, a);
  }

  storage::ManualDeviceOrigin origin = storage::ManualDeviceOrigin::added;
  if (source == PairingSource::reverse) origin = storage::ManualDeviceOrigin::reverse;
  // A kept origin needs an existing row; without one, the origin stays "added".
  if (source == PairingSource::keep && row) origin = row->origin;

  storage::ManualDeviceRecord record;
  record.device_id = device_id;
  record.addresses = address_texts(addresses);
  record.display_name = std::string(display_name);
  record.platform = std::string(platform);
  record.origin = origin;
  record.last_connected_at = state::diagnostic_time_millis(state::clock_of(context)->wall_now());

  // Storing a record can push other devices out of the table. Their ids are needed below to remove
  // their routes as well.
  std::vector<Bytes32> evicted;
  std::optional<std::string> failure;
  if (!context.database) {
    failure = "storage.open_failed";
  } else {
    auto stored = context.database->with([&](storage::Connection& db) { return storage::upsert_manual_device(db, record); });
    if (stored) {
      evicted = std::move(*stored);
    } else {
      failure = std::string(stored.error().code());
    }
  }
  std::vector<std::string> evicted_keys;
  for (const Bytes32& id : evicted) evicted_keys.push_back(state::device_route_key(id));

  const RouteEntry entry{.addresses = addresses, .identity = RouteIdentity::device_id(device_id)};
  context.paired_devices.with([&](RouteMap& routes) {
    // Evicted keys go first, so the entries written below cannot be erased by this step.
    for (const std::string& k : evicted_keys) routes.erase(k);
    if (key != qr_key) {
      // The caller's key is updated only if it already has a route; no new entry is made under it.
      // The whole entry is replaced, so it now carries the device id as its identity.
      if (auto it = routes.find(std::string(key)); it != routes.end()) it->second = entry;
    }
    routes.insert_or_assign(qr_key, entry);
    // An entry under the bare id prefix keeps its identity and its own addresses; new ones are
    // appended until the merge limit is reached.
    if (auto it = routes.find(state::device_id_prefix_hex(device_id)); it != routes.end()) {
      for (const SocketAddress& a : addresses) {
        auto& held = it->second.addresses;
        if (held.size() >= state::kMaxMergedAddresses) break;
        if (std::find(held.begin(), held.end(), a) == held.end()) held.push_back(a);
      }
    }
  });
  state::notify_route_change(context);

  // The callback is optional. It runs after the route table has been updated and receives the
  // evicted keys, so a display can drop those devices too.
  if (const auto& show = runtime::services_of(context).show_paired_device) {
    show(context, runtime::PairedDeviceShown{.given_key = std::string(key),
                                             .device_key = qr_key,
                                             .evicted_keys = evicted_keys,
                                             .device_id = device_id,
                                             .display_name = std::string(display_name),
                                             .platform = std::string(platform),
                                             .route = entry});
  }

  const std::string peer = state::device_id_prefix_hex(device_id);
  if (failure) {
    state::log_engine_event("PAIR save_failed peer_id=" + peer + " code=" + *failure);
  } else {
    state::log_engine_event("PAIR saved peer_id=" + peer + " addresses=" + std::to_string(addresses.size()) +
                            " evicted=" + std::to_string(evicted.size()));
  }
}

// Removes one address of a device, not the pairing as a whole. The key may belong to the device
// itself, to a discovered entry or to a fallback entry, and the lookup decides which steps follow.
void forget_device_address(state::EngineContext& context, std::string_view key, const SocketAddress& address) {
  struct Found {
    Bytes32 device_id{};
    bool through_discovery = false;
  };
  // hide_only means no route or no identity, so only a fallback entry can be hidden. unknown means
  // a discovered entry matched no paired device, and nothing is changed.
  enum class Lookup { hide_only, unknown, found };
  Found found;
  const Lookup lookup = context.paired_devices.with([&](const RouteMap& routes) {
    const auto it = routes.find(std::string(key));
    if (it == routes.end() || it->second.identity.is_none()) return Lookup::hide_only;
    if (const Bytes32* id = it->second.identity.device()) {
      found.device_id = *id;
      return Lookup::found;
    }
    // A discovered identity carries only a prefix of the device id, so the full id is taken from a
    // paired route.
    const std::string& prefix = it->second.identity.discovered()->text;
    for (const auto& [k, entry] : routes) {
      const Bytes32* id = entry.identity.device();
      if (!id || state::device_id_prefix_hex(*id) != prefix) continue;
      // The prefix alone is not enough: the route must also hold the address being forgotten,
      // which ties the match to the right device.
      if (std::find(entry.addresses.begin(), entry.addresses.end(), address) == entry.addresses.end()) continue;
      found = Found{*id, true};
      return Lookup::found;
    }
    return Lookup::unknown;
  });
  if (lookup == Lookup::hide_only) {
    hide_fallback_device(key);
    return;
  }
  if (lookup == Lookup::unknown) return;

  std::optional<std::string> failure;
  std::size_t remaining = 0;
  if (!context.database) {
    failure = "storage.open_failed";
  } else {
    auto updated = context.database->with([&](storage::Connection& db) {
      return storage::update_manual_device_addresses(db, found.device_id, address.to_string());
    });
    if (updated) {
      // Used only for the log line; on a storage failure it stays 0 and is not printed.
      remaining = updated->size();
    } else {
      failure = std::string(updated.error().code());
    }
  }

  context.paired_devices.with([&](RouteMap& routes) {
    // Walks all keys, since one device can be stored under several. The step forward sits inside
    // the loop because erase() already returns the next element.
    for (auto it = routes.begin(); it != routes.end();) {
      const Bytes32* id = it->second.identity.device();
      if (id && *id == found.device_id) {
        state::remove_socket_addr(it->second.addresses, address);
        // A route without addresses cannot be connected to, so it is removed together with its
        // last address.
        if (it->second.addresses.empty()) {
          it = routes.erase(it);
          continue;
        }
      }
      ++it;
    }
    if (found.through_discovery) {
      // The discovered entry is looked up again because the loop may have erased elements. It
      // loses the address only if another remains: with two addresses one goes, with a single one
      // it stays as it is.
      if (auto it = routes.find(std::string(key)); it != routes.end() && it->second.addresses.size() > 1) {
        state::remove_socket_addr(it->second.addresses, address);
      }
    }
  });
  state::notify_route_change(context);

  const std::string qr_key = state::device_route_key(found.device_id);
  hide_fallback_device(key);
  // The device may be listed under either key; a key without the fallback prefix makes the call do
  // nothing.
  hide_fallback_device(qr_key);

  const std::string peer = state::device_id_prefix_hex(found.device_id);
  if (failure) {
    state::log_engine_event("PAIR address_forget_failed peer_id=" + peer + " code=" + *failure);
  } else {
    state::log_engine_event("PAIR address_forgotten peer_id=" + peer + " remaining=" + std::to_string(remaining));
  }
}

// Removes the device from the engine state's list and leaves the route table and the database
// alone.
void hide_fallback_device(std::string_view key) {
  if (!key.starts_with(state::kFallbackKeyPrefix)) return;
  state::change_engine_state([&](state::EngineState& engine) {
    const std::size_t removed = std::erase_if(engine.devices, [&](const auto& device) { return device.id == key; });
    // Returning false reports that nothing changed; the stored texts are erased only along with a
    // device that was really in the list.
    if (removed == 0) return false;
    engine.fallback_device_texts.erase(std::string(key));
    return true;
  });
}

}  // namespace tarnuvo::connections
