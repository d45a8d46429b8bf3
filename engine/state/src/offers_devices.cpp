/*
 * Applies changes to the offers, conflict requests, device entries, rules and blocked list held in
 * the engine state. Each of these edits runs as a callback of change_engine_state and returns
 * whether it counts as a change; several compare first, so that repeating a call reports none. The
 * two reload functions gather their rows from storage before they enter the state, so a failed
 * read leaves the shown list untouched. Restoring paired devices works on the context's route
 * table instead and then announces the route change.
 */
#include "tarnuvo/state/offers_devices.hpp"

#include <algorithm>
#include <set>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "text_util.hpp"

namespace tarnuvo::state {

void push_incoming_offer(IncomingOffer offer) {
  change_engine_state([&](EngineState& state) {
    state.incoming_offers.push_back(std::move(offer));
    return true;
  });
}

void remove_incoming_offer(std::string_view offer_id) {
  change_engine_state([&](EngineState& state) {
    // An unknown id erases nothing and so reports no change.
    return std::erase_if(state.incoming_offers, [&](const IncomingOffer& o) { return o.offer_id == offer_id; }) > 0;
  });
}

std::string missed_offer_key(std::string_view peer_device_id) {
  // Peers whose ids agree in the first kMissedOfferKeyChars characters share a key, and with it a
  // single missed offer.
  return utf8::truncate_chars(peer_device_id, kMissedOfferKeyChars);
}

void remember_incoming_offer(std::string key, IncomingOffer offer) {
  change_engine_state([&](EngineState& state) {
    auto& missed = state.rejected_offers;
    // The first offer kept under a key stays; later ones with the same key are dropped until it
    // has left the list.
    if (std::any_of(missed.begin(), missed.end(), [&](const MissedOffer& m) { return m.key == key; })) return false;
    // New entries go to the back, so the front holds the oldest. If the limit were 3 and the list
    // held 3, the range would end 2 before the end: one entry goes, and the push below brings the
    // list back to 3.
    if (missed.size() >= kMaxMissedOffers) missed.erase(missed.begin(), missed.end() - (kMaxMissedOffers - 1));
    missed.push_back(MissedOffer{std::move(key), std::move(offer)});
    return true;
  });
}

void push_conflict_request(ConflictRequest request) {
  change_engine_state([&](EngineState& state) {
    state.conflict_requests.push_back(std::move(request));
    return true;
  });
}

void remove_conflict_request(std::string_view request_id) {
  change_engine_state([&](EngineState& state) {
    return std::erase_if(state.conflict_requests,
                         [&](const ConflictRequest& r) { return r.request_id == request_id; }) > 0;
  });
}

void record_peer_identity(std::string_view entry_id, std::string_view name, const Bytes32& device_id) {
  const std::string id_text = to_hex(device_id);
  // An empty or overlong name, or one with a NUL byte, is ignored, but the identity is still
  // recorded and the entry keeps its old name.
  const bool name_ok = !name.empty() && name.size() <= kMaxPeerNameBytes && name.find('\0') == std::string_view::npos;
  change_engine_state([&](EngineState& state) {
    auto device = std::find_if(state.devices.begin(), state.devices.end(),
                               [&](const DashboardDevice& d) { return d.id == entry_id; });
    if (device == state.devices.end()) return false;
    const bool covered = std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                                     [&](const DashboardAutoReceiveRule& r) { return r.enabled && r.device_id == id_text; });
    // A name that would not be taken does not count as a change.
    const bool same_name = !name_ok || device->name == name;
    // Skips the update only when the flag, the name, the identity and the rule coverage all agree
    // already; a change in the rules alone is enough to go on.
    if (device->verified && same_name && device->identity == id_text && device->auto_receive == covered) {
      return false;
    }
    device->verified = true;
    device->identity = id_text;
    device->auto_receive = covered;
    if (name_ok) device->name.assign(name);
    return true;
  });
}

void mark_device_entries_verified(const Bytes32& device_id) {
  const std::string id_text = to_hex(device_id);
  const std::string discovered = device_id_prefix_hex(device_id);
  const std::string linked = device_route_key(device_id);
  change_engine_state([&](EngineState& state) {
    const bool covered = std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                                     [&](const DashboardAutoReceiveRule& r) { return r.enabled && r.device_id == id_text; });
    bool changed = false;
    for (DashboardDevice& device : state.devices) {
      const auto proved = state.fallback_device_texts.find(device.id);
      // An entry belongs to the device if its id is the discovery prefix or the route key, if it
      // already carries the full identity, or if its recorded fallback text is that prefix. One
      // device may have several entries, so the loop does not stop at the first match.
      const bool stands_for = device.id == discovered || device.id == linked || device.identity == id_text ||
                              (proved != state.fallback_device_texts.end() && proved->second == discovered);
      if (!stands_for || (device.verified && device.identity == id_text && device.auto_receive == covered)) continue;
      device.verified = true;
      device.identity = id_text;
      device.auto_receive = covered;
      changed = true;
    }
    return changed;
  });
}

Result<void, storage::StorageError> reload_auto_receive_rules(EngineContext& context) {
  if (!context.database) return fail(storage::storage_error(storage::StorageErrorKind::open_failed));
  auto rows = context.database->with(
      [](storage::Connection& connection) { return storage::list_auto_receive_rules(connection); });
  if (!rows) return fail(std::move(rows.error()));

  std::vector<DashboardAutoReceiveRule> rules;
  std::set<std::string> covered_ids;
  rules.reserve(rows->size());
  for (const storage::AutoReceiveRuleRecord& row : *rows) {
    rules.push_back(DashboardAutoReceiveRule{to_hex(row.device_id), row.display_name, row.enabled,
                                             row.max_total_bytes, row.max_entry_count});
    covered_ids.insert(rules.back().device_id);
  }
  change_engine_state([&](EngineState& state) {
    // Compared before the move below, since rules has no dependable content afterwards.
    bool changed = state.auto_receive_rules != rules;
    state.auto_receive_rules = std::move(rules);
    for (DashboardDevice& device : state.devices) {
      const bool covered = covered_ids.contains(device.identity);
      changed = changed || device.auto_receive != covered;
      device.auto_receive = covered;
    }
    return changed;
  });
  return {};
}

Result<void, storage::StorageError> reload_blocked_devices(EngineContext& context) {
  // Trust store, database and engine state are locked one after another.
  std::vector<Bytes32> ids;
  if (context.trust_store) {
    ids = context.trust_store->with_lock([](identity::TrustStore& store) { return identity::blocked_device_ids(store); });
  }
  std::vector<DashboardBlockedDevice> blocked;
  blocked.reserve(ids.size());
  // With nothing blocked the database is not needed, so an empty list can be published even when
  // the context has none.
  if (!ids.empty()) {
    if (!context.database) return fail(storage::storage_error(storage::StorageErrorKind::open_failed));
    auto read = context.database->with([&](storage::Connection& connection) -> Result<void, storage::StorageError> {
      for (const Bytes32& id : ids) {
        auto stored = storage::get_device_display_name(connection, id);
        if (!stored) return fail(std::move(stored.error()));
        // A device without a stored name is still listed, with an empty name; only a failed read
        // ends the reload, and then the previous list stays.
        blocked.push_back(DashboardBlockedDevice{to_hex(id), stored->value_or(std::string())});
      }
      return {};
    });
    if (!read) return fail(std::move(read.error()));
  }
  change_engine_state([&](EngineState& state) {
    // The comparison includes the order, so the same devices in a different order count as a
    // change.
    if (state.blocked_devices == blocked) return false;
    state.blocked_devices = std::move(blocked);
    return true;
  });
  return {};
}

void set_listener_port(EngineContext& context, std::uint16_t port) {
  // Stored before the state changes, so whoever learns of the new port from the state already
  // finds it in the context. The state carries the port twice, for the listener and for the relay,
  // and both are set together.
  context.listener_port.store(port);
  change_engine_state([&](EngineState& state) {
    state.listener_port = port;
    state.relay.port = port;
    return true;
  });
}

void restore_paired_devices(EngineContext& context, const std::vector<SavedManualDevice>& saved) {
  if (saved.empty()) return;
  context.paired_devices.with([&](std::map<std::string, RouteEntry>& routes) {
    for (const SavedManualDevice& device : saved) {
      // A record that gives no route entry is skipped. try_emplace leaves an existing key alone,
      // so a route that is already in the table is not overwritten by saved data.
      if (auto made = manual_device_route_entry(device)) routes.try_emplace(std::move(made->first), std::move(made->second));
    }
  });
  // Called after the callback has returned, so the table is complete and no longer in use here
  // when the change is announced.
  notify_route_change(context);
  log_engine_event("PAIR restored count=" + std::to_string(saved.size()));
}

std::string current_display_name(const EngineContext& context) { return context.display_name.get(); }

}  // namespace tarnuvo::state
