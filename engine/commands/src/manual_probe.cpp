/*
 * Checks which saved devices can be reached at their stored addresses and keeps the routes and the
 * device list in step with the answers. A pass loads the saved devices, probes them in groups,
 * updates the routes, then shows or hides rows under the engine lock, publishes a snapshot and
 * reconnects to the rows it has just shown. Passes come from a timer thread or from a request, and
 * a flag in the context lets only one run at a time. Probing and reconnecting can block, so both
 * happen outside the engine lock.
 */
#include "tarnuvo/commands/manual_probe.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include <stop_token>

#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/commands/fallback_connections.hpp"
#include "tarnuvo/connections/pairing.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/discovery/refresh.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::commands {

namespace {

using state::RouteEntry;

// Limit of the wait for one reconnect task; the dial and handshake bound
// themselves well within it.
constexpr std::chrono::seconds kReconnectWaitLimit{120};

// One saved device, ready to probe. The reachable and verified flags of a pass are kept in
// separate vectors with the same index, so the entries must not be reordered or filtered once
// probing has begun.
struct ManualEntry {
  std::string key;
  RouteEntry route;
  std::string name;
  std::string platform;
  Bytes32 device_id{};
};

state::SavedManualDevice saved_of(const storage::ManualDeviceRecord& row) {
  return state::SavedManualDevice{.device_id = to_hex(row.device_id),
                                  .display_name = row.display_name,
                                  .platform = row.platform,
                                  .addresses = row.addresses,
                                  .route_records = {},
                                  .origin = std::string(storage::to_word(row.origin))};
}

// Leaves out a device that yields no route or no device identity, so the result can be shorter
// than `saved` and their indexes do not correspond.
std::vector<ManualEntry> entries_of(const std::vector<state::SavedManualDevice>& saved) {
  std::vector<ManualEntry> entries;
  for (const state::SavedManualDevice& device : saved) {
    auto made = state::manual_device_route_entry(device);
    if (!made) continue;
    const Bytes32* id = made->second.identity.device();
    if (!id) continue;
    entries.push_back(ManualEntry{made->first, made->second, device.display_name, device.platform, *id});
  }
  return entries;
}

// Probes each entry's addresses, at most 16 at a time on probe threads; one
// flag per entry. A probe whose thread cannot start counts as reachable.
std::vector<bool> probe_entries(const std::shared_ptr<state::EngineContext>& context,
                                const std::vector<ManualEntry>& entries) {
  std::vector<bool> reachable(entries.size(), true);
  // A group ends before the next one starts: with groups of 16, 40 entries run as 16, 16 and 8.
  for (std::size_t first = 0; first < entries.size(); first += kManualProbeGroup) {
    const std::size_t end = std::min(entries.size(), first + kManualProbeGroup);
    struct Group {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t pending = 0;
      std::vector<char> answers;
    };
    // Shared with the probe threads, because the last one still has to release the mutex after it
    // has signalled the end of the group.
    auto group = std::make_shared<Group>();
    group->answers.assign(end - first, 1);
    for (std::size_t i = first; i < end; ++i) {
      {
        // Counted before the thread starts. A quick probe could otherwise lower the count from 0,
        // and the unsigned value would wrap.
        std::lock_guard lock(group->mutex);
        ++group->pending;
      }
      const bool started = discovery::start_probe_thread(
          *context, discovery::kRefreshProbeThread, [context, group, i, first, addresses = entries[i].route.addresses] {
        // Probes without the lock, so that the group runs in parallel; only storing the answer is
        // serialized.
        const bool answered = discovery::probe_addresses(*context, addresses);
        std::lock_guard lock(group->mutex);
        group->answers[i - first] = answered ? 1 : 0;
        if (--group->pending == 0) group->done.notify_all();
      });
      if (!started) {
        // No thread will lower the count for this entry, so it is taken back here; otherwise the
        // wait below would not end. The answer keeps its initial 1.
        std::lock_guard lock(group->mutex);
        --group->pending;
      }
    }
    std::unique_lock lock(group->mutex);
    group->done.wait(lock, [&] { return group->pending == 0; });
    for (std::size_t i = first; i < end; ++i) reachable[i] = group->answers[i - first] != 0;
  }
  return reachable;
}

// Only adds or refreshes routes. An entry that did not answer keeps the route it had, since being
// out of reach now does not make the address wrong.
void update_routes(state::EngineContext& context, const std::vector<ManualEntry>& entries,
                   const std::vector<bool>& reachable) {
  bool changed = false;
  context.paired_devices.with([&](std::map<std::string, RouteEntry>& routes) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!reachable[i]) continue;
      const ManualEntry& entry = entries[i];
      auto [it, inserted] = routes.try_emplace(entry.key, entry.route);
      // Only addresses and identity are compared and written; the stored route is not replaced as
      // a whole.
      if (!inserted && (it->second.addresses != entry.route.addresses || it->second.identity != entry.route.identity)) {
        it->second.addresses = entry.route.addresses;
        it->second.identity = entry.route.identity;
        changed = true;
      }
      changed = changed || inserted;
      // The device may also have a route under its discovery id. The saved addresses are added
      // there without removing any, and a grown list is the sign of a change.
      if (auto found = routes.find(state::device_id_prefix_hex(entry.device_id)); found != routes.end()) {
        const std::size_t before = found->second.addresses.size();
        state::extend_unique_addresses(found->second.addresses, entry.route.addresses);
        changed = changed || found->second.addresses.size() != before;
      }
    }
  });
  if (changed) state::notify_route_change(context);
}

// Works through the targets in groups and waits for each group before it starts the next, which
// bounds the number of handshakes under way. A task's result, or its running past the limit, is
// ignored.
void reconnect(const std::shared_ptr<state::EngineContext>& context, const std::vector<ManualEntry>& targets) {
  for (std::size_t first = 0; first < targets.size(); first += kManualProbeGroup) {
    const std::size_t end = std::min(targets.size(), first + kManualProbeGroup);
    std::vector<async::Task<void>> tasks;
    for (std::size_t i = first; i < end; ++i) {
      auto task = connections::start_reconnect_pairing(context, targets[i].key, targets[i].route);
      if (!task) return;  // the runtime is gone
      tasks.push_back(std::move(*task));
    }
    for (async::Task<void>& task : tasks) (void)task.wait(kReconnectWaitLimit);
  }
}

void pass_body(const std::shared_ptr<state::EngineContext>& context) {
  auto saved = read_manual_devices(*context);
  if (!saved || saved->empty()) return;
  const std::vector<ManualEntry> entries = entries_of(*saved);
  if (entries.empty()) return;
  const std::vector<bool> reachable = probe_entries(context, entries);
  update_routes(*context, entries, reachable);

  // Read before the engine state is locked, so the two locks are not nested. Without a trust store
  // all entries count as unverified.
  std::vector<bool> verified(entries.size(), false);
  if (context->trust_store) {
    context->trust_store->with_lock([&](const identity::TrustStore& store) {
      for (std::size_t i = 0; i < entries.size(); ++i) verified[i] = identity::is_device_verified(store, entries[i].device_id);
    });
  }

  std::vector<ManualEntry> targets;
  std::size_t shown = 0;
  std::size_t hidden = 0;
  {
    auto engine = state::lock_engine_state();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ManualEntry& entry = entries[i];
      const bool relay_derived = engine->relay_device_keys.contains(entry.key);
      // A row that came from the relay does not count as listed here. A reachable device can thus
      // trade it for a direct row, while an unreachable one keeps its relay row.
      const bool listed = !relay_derived && std::any_of(engine->devices.begin(), engine->devices.end(),
                                                        [&](const state::DashboardDevice& d) { return d.id == entry.key; });
      if (listed) {
        // A row that is shown and still answers needs nothing, and it is not reconnected either.
        // One that no longer answers is hidden together with its id mapping; its saved record
        // stays.
        if (reachable[i]) continue;
        std::erase_if(engine->devices, [&](const state::DashboardDevice& d) { return d.id == entry.key; });
        engine->fallback_device_texts.erase(entry.key);
        ++hidden;
        continue;
      }
      if (!reachable[i]) continue;
      if (relay_derived) {
        // The relay mark and the relay row go before the upsert, so that the new row under this
        // key is no longer treated as the relay's.
        engine->relay_device_keys.erase(entry.key);
        std::erase_if(engine->devices, [&](const state::DashboardDevice& d) { return d.id == entry.key; });
      }
      // The saved name and platform go through the display cleaning before they reach the list.
      // The upsert may still decline when the device has another row, and then it is neither
      // counted nor reconnected.
      const auto upsert = upsert_fallback_device(*engine, entry.key, display_safe_text(entry.name),
                                                           display_safe_text(entry.platform), entry.route,
                                                           verified[i], to_hex(entry.device_id));
      if (upsert.added) {
        ++shown;
        targets.push_back(entry);
      }
    }
    if (shown == 0 && hidden == 0) return;
    state::raise_revision(*engine);
    // Taken under the lock so that it is consistent, but published after the unlock, so that
    // publishing does not hold up the engine state.
    const state::DashboardSnapshot snapshot = state::snapshot_from_state(*engine);
    engine.unlock();
    state::publish_snapshot(snapshot);
  }
  state::log_engine_event("PAIR probe checked=" + std::to_string(entries.size()) + " shown=" + std::to_string(shown) +
                          " hidden=" + std::to_string(hidden));
  // The slot may be empty, so it is tested before the call.
  if (const auto& refresh = runtime::services_of(*context).refresh_relay_device_view) refresh(*context);
  // Last, because it can wait long. The pass still counts as running meanwhile, so requests that
  // arrive now are dropped.
  reconnect(context, targets);
}

}  // namespace

// No value means that the database is absent or could not be read; an empty list means that
// nothing is saved. Both failures are logged here, so callers need not do it.
std::optional<std::vector<state::SavedManualDevice>> read_manual_devices(state::EngineContext& context) {
  if (!context.database) {
    state::log_engine_event("PAIR load_failed code=storage.open_failed");
    return std::nullopt;
  }
  auto rows = context.database->with([](storage::Connection& db) { return storage::list_manual_devices(db); });
  if (!rows) {
    state::log_engine_event("PAIR load_failed code=" + std::string(rows.error().code()));
    return std::nullopt;
  }
  std::vector<state::SavedManualDevice> saved;
  saved.reserve(rows->size());
  for (const storage::ManualDeviceRecord& row : *rows) saved.push_back(saved_of(row));
  return saved;
}

// For callers that need no such distinction: a failed read looks like an empty list.
std::vector<state::SavedManualDevice> load_manual_device_list(state::EngineContext& context) {
  auto saved = read_manual_devices(context);
  return saved ? std::move(*saved) : std::vector<state::SavedManualDevice>{};
}

bool manual_probe_running(const state::EngineContext& context) { return context.manual_probe_running.load(); }

void manual_probe_pass(const std::shared_ptr<state::EngineContext>& context) {
  // `exchange` tests and claims the flag in one step, so of two passes that start together only
  // one goes on and the other returns at once.
  if (!context || context->manual_probe_running.exchange(true)) return;
  // Clears the flag however the pass ends, by an early return or an exception too. A flag left set
  // would block all later passes.
  struct Clear {
    state::EngineContext& context;
    ~Clear() { context.manual_probe_running.store(false); }
  } clear{*context};
  pass_body(context);
}

void request_manual_probe_now(const std::shared_ptr<state::EngineContext>& context) {
  // This check only saves a needless thread. Two requests can both get past it; the claim inside
  // the pass then decides.
  if (!context || context->manual_probe_running.load()) return;
  (void)discovery::start_probe_thread(*context, kManualProbeNowThread, [context] { manual_probe_pass(context); });
}

void start_manual_probe_timer(std::shared_ptr<state::EngineContext> context) {
  // Not a counted probe thread: a thread of the engine's group that holds
  // the context only during a pass and waits on the probes' clock between
  // passes, until the engine stops.
  const std::stop_token stop = context->threads->stop_token();
  const bool started = context->threads->start([weak = std::weak_ptr<state::EngineContext>(context), stop] {
    ::pthread_setname_np(::pthread_self(), std::string(kManualProbeThread).substr(0, 15).c_str());
    for (;;) {
      std::shared_ptr<const Clock> clock;
      {
        // The strong pointer lives only in this block. Kept during the sleep, it would hold the
        // engine in memory between passes; the clock is therefore held on its own.
        const std::shared_ptr<state::EngineContext> engine = weak.lock();
        if (!engine) return;
        manual_probe_pass(engine);
        // The probes' clock, as every other probe of the engine waits on.
        clock = discovery::probe_environment_of(*engine).clock;
        if (!clock) clock = state::clock_of(*engine);
      }
      // The interval runs from the end of a pass, so a long pass moves the next one back and
      // passes do not pile up. The first pass runs without waiting.
      if (!clock->sleep_until(clock->steady_now() + kManualProbeInterval, stop)) return;
    }
  });
  // A failed start is only logged; passes can then still be requested.
  if (!started) state::log_engine_event("PAIR probe_timer_start_failed");
}

// Only stores the functions in their slots; the timer starts when its slot is called.
void install_manual_probe_services(runtime::EngineServices& services) {
  services.load_manual_device_list = &load_manual_device_list;
  services.start_manual_probe_timer = &start_manual_probe_timer;
  services.request_manual_probe_now = &request_manual_probe_now;
}

}  // namespace tarnuvo::commands
