/*
 * Applies discovery events to the peer table and holds back announcements that bring nothing
 * beyond a route withdrawn as refused. An event takes the table lock first and the refused routes
 * inside it, so the check and the table change act as one step. A changed table goes to
 * merge_device_list together with the lock. Probes can take seconds, so they run on threads of
 * their own and retake the lock afterwards.
 */
#include "tarnuvo/discovery/observations.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::discovery {

namespace {

std::string joined_addresses(std::span<const SocketAddress> addresses) {
  std::string text;
  for (const SocketAddress& address : addresses) {
    if (!text.empty()) text += ',';
    text += address.to_string();
  }
  return text;
}

// With A and B refused, an observation of A alone is covered, while A and C is not. An observation
// without addresses is covered even when no refused address is stored, hence the order of the two
// checks.
bool refused_covers(const state::RefusedRoute& refused, const std::vector<SocketAddress>& observed) {
  if (observed.empty()) return true;
  if (refused.routes.empty()) return false;
  return std::all_of(observed.begin(), observed.end(), [&](const SocketAddress& address) {
    return std::find(refused.routes.begin(), refused.routes.end(), address) != refused.routes.end();
  });
}

enum class HeldBack { no, quiet, probe };

// Step 3 for an observation, under both locks.
HeldBack check_refused(std::map<std::string, state::RefusedRoute>& refused, const std::string& key,
                       const DiscoveryObservation& observation, Instant now) {
  auto entry = refused.find(key);
  if (entry == refused.end()) return HeldBack::no;
  if (!refused_covers(entry->second, observation.addresses)) {
    // An address not refused before makes the old refusal void, so it is dropped and later
    // announcements pass too.
    refused.erase(entry);
    return HeldBack::no;
  }
  state::RefusedRoute& route = entry->second;
  if (route.probing) return HeldBack::quiet;
  if (route.last_probe && now - *route.last_probe < kRouteProbeSpacing) return HeldBack::quiet;
  // Set under the lock so that two announcements cannot both start a probe. Whoever gets `probe`
  // must see the flag cleared again, or the route stays quiet.
  route.probing = true;
  route.last_probe = now;
  return HeldBack::probe;
}

void end_route_probe(state::EngineContext& context, const std::string& key) {
  context.refused_routes.with([&](auto& refused) {
    // The entry may be gone by now through a clear or a new address. last_probe stays, so the
    // spacing counts from the start of the probe even when it failed.
    if (auto entry = refused.find(key); entry != refused.end()) entry->second.probing = false;
  });
}

// The body of a route probe thread.
void restore_refused_route(std::shared_ptr<state::EngineContext> context, DiscoveryObservation observation,
                           std::string key) {
  if (!probe_addresses(*context, observation.addresses)) {
    end_route_probe(*context, key);
    return;
  }
  // Erased before the replay below, which would otherwise find the entry still probing and be held
  // back.
  context->refused_routes.with([&](auto& refused) { refused.erase(key); });
  state::log_engine_event("DISCOVERY refused_route_restored peer_id=" + key);
  (void)apply_discovery_observation(context, Observation{std::move(observation)});
}

// Step 5: a removal of the last instance of the peer `view`; the table is
// locked on entry and released here.
void start_removal_probe(const std::shared_ptr<state::EngineContext>& context, std::unique_lock<std::mutex> lock,
                         const std::string& instance, PeerView view, const std::string& line) {
  PeerTable& table = context->peer_table->table;
  if (context->native_discovery) {
    // Stretch the lease over the probe: at most one second per address.
    const auto stretch = std::chrono::seconds(std::min(view.addresses.size(), kMaxAddresses) + 1);
    // Three addresses give 4 s. The view is then read again because removal_probe compares it with
    // the table and would take the longer lease for newer news.
    peer_table_touch(table, view.id, probe_clock(*context).steady_now() + stretch);
    if (auto stretched = peer_table_lookup(table, instance)) view = std::move(*stretched);
  }
  // Released before the thread start, since the fallback below locks the same mutex again.
  lock.unlock();
  state::log_engine_event(line);
  if (!mark_probing(*context, view.id)) return;  // the running probe decides
  const DiscoveryId id = view.id;
  if (start_probe_thread(*context, kRemovalProbeThread, [context, view] { removal_probe(context, view); })) return;
  // Without a probe the removal is taken as it came.
  unmark_probing(*context, id);
  std::unique_lock<std::mutex> relock(context->peer_table->mutex);
  merge_device_list(*context, std::move(relock), peer_table_remove_peer(context->peer_table->table, id), false,
                    std::nullopt);
}

}  // namespace

Result<void, DiscoveryError> apply_discovery_observation(std::shared_ptr<state::EngineContext> context,
                                                         DiscoveryEvent event) {
  if (!context || !context->peer_table) return {};
  const auto* observed = std::get_if<Observation>(&event);
  if (observed && observed->observation.id == context->local_discovery_id) return {};

  std::string line;
  std::string key;
  if (observed) {
    key = encode_id_hex(observed->observation.id);
    line = "DISCOVERY resolved peer_id=" + key + " candidates=" + joined_addresses(observed->observation.addresses);
  } else if (const auto* removal = std::get_if<Removal>(&event)) {
    line = "DISCOVERY removed instance=" + state::diagnostic_value(removal->instance);
  } else {
    line = "DISCOVERY network_changed";
  }
  const bool is_clear = std::holds_alternative<Clear>(event);

  std::unique_lock<std::mutex> lock(context->peer_table->mutex);
  const Instant now = probe_clock(*context).steady_now();
  const HeldBack held = context->refused_routes.with([&](auto& refused) {
    if (is_clear) refused.clear();
    return observed ? check_refused(refused, key, observed->observation, now) : HeldBack::no;
  });
  // A held-back announcement leaves the table alone and still counts as success.
  if (held != HeldBack::no) {
    lock.unlock();
    if (held == HeldBack::probe &&
        !start_probe_thread(*context, kRouteProbeThread, [context, observation = observed->observation, key] {
          restore_refused_route(context, observation, key);
        })) {
      // No thread will clear the flag, and left set it would silence the peer's covered
      // announcements.
      end_route_probe(*context, key);
    }
    return {};
  }

  // The lookup answers only for a peer's sole instance, so losing one of several instances skips
  // the probe and goes straight to the table.
  if (const auto* removal = std::get_if<Removal>(&event)) {
    if (auto view = peer_table_lookup(context->peer_table->table, removal->instance)) {
      start_removal_probe(context, std::move(lock), removal->instance, std::move(*view), line);
      return {};
    }
  }

  auto changes = apply_discovery_event(context->peer_table->table, event, now);
  if (!changes) {
    lock.unlock();
    if (const auto* invalid = changes.error().template get<InvalidField>()) {
      state::log_engine_event("DISCOVERY rejected field=" + std::string(invalid->path));
    }
    return fail(changes.error());
  }
  merge_device_list(*context, std::move(lock), std::move(*changes), is_clear, std::move(line));
  if (is_clear) {
    if (const auto& probe_now = runtime::services_of(*context).request_manual_probe_now) probe_now(context);
  }
  return {};
}

bool withdraw_refused_route(state::EngineContext& context, std::string_view peer_key,
                            std::span<const SocketAddress> candidates, std::string_view reason) {
  auto id = parse_id_hex(peer_key);
  if (!id || !context.peer_table) return false;
  const std::string key(peer_key);
  std::unique_lock<std::mutex> lock(context.peer_table->mutex);
  const std::optional<state::RouteEntry> route = context.paired_devices.with(
      [&](const auto& routes) -> std::optional<state::RouteEntry> {
        auto found = routes.find(key);
        if (found == routes.end()) return std::nullopt;
        return found->second;
      });
  // Withdraws only a discovered route whose addresses still equal the refused candidates, order
  // included. If A was refused but A and B are stored by now, the newer route stays.
  if (!route || route->identity.discovered() == nullptr ||
      !std::equal(route->addresses.begin(), route->addresses.end(), candidates.begin(), candidates.end())) {
    return false;
  }
  std::vector<PeerChange> changes = peer_table_remove_peer(context.peer_table->table, *id);
  const Instant now = probe_clock(context).steady_now();
  context.refused_routes.with([&](auto& refused) {
    // Only a new key needs room; a peer refused again replaces its own entry. When full, the
    // longest-standing refusal gives way.
    if (!refused.contains(key) && refused.size() >= state::kMaxRefusedRoutes) {
      auto oldest = refused.begin();
      for (auto entry = refused.begin(); entry != refused.end(); ++entry) {
        if (entry->second.withdrawn_at < oldest->second.withdrawn_at) oldest = entry;
      }
      refused.erase(oldest);
    }
    // No last probe is noted, so the next covered announcement may probe at once instead of
    // waiting out the spacing.
    refused.insert_or_assign(key, state::RefusedRoute{{candidates.begin(), candidates.end()}, now, std::nullopt, false});
  });
  std::string line = "DISCOVERY refused_route_withdrawn reason=" + std::string(reason) + " peer_id=" + key +
                     " candidates=" + joined_addresses(candidates);
  merge_device_list(context, std::move(lock), std::move(changes), true, std::move(line));
  return true;
}

}  // namespace tarnuvo::discovery
