/*
 * Holds the process-wide engine state behind a mutex and sends encoded snapshots of it to
 * registered sinks. A snapshot is a full copy made under the state lock; publishing encodes it and
 * posts it to the watchers that still need it. The state and the watcher list have separate
 * mutexes, and the functions here take them one after the other, not nested. Snapshots can
 * therefore reach the list out of order, and the revision remembered for each watcher filters out
 * the stale ones.
 */
#include "tarnuvo/state/engine_state.hpp"

#include <atomic>
#include <optional>

#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::state {
namespace {

struct StateCell {
  std::mutex mutex;
  EngineState state;
};

// Process-wide and never destroyed: threads that outlive `main` (the
// diagnostics writer, detached engine threads) may still log.
StateCell& state_cell() {
  static StateCell* cell = new StateCell();
  return *cell;
}

struct Watcher {
  std::uint64_t id = 0;
  std::shared_ptr<SnapshotSink> sink;
  // Empty until the first post succeeds, so a new watcher accepts any revision, even 0.
  std::optional<std::uint64_t> last_revision;
};

struct WatcherList {
  std::mutex mutex;
  std::vector<Watcher> watchers;
  std::uint64_t next_id = 1;
  // Lets has_dashboard_watchers answer without the mutex; the answer may be out of date as soon as
  // it is read.
  std::atomic<std::size_t> count{0};  // size of `watchers`, kept under the lock

  void recount() { count.store(watchers.size()); }
};

WatcherList& watcher_list() {
  static WatcherList* list = new WatcherList();
  return *list;
}

// A snapshot older than one already sent is not sent again. Equal revisions
// name the same snapshot, except at the held maximum.
bool already_has_newer(const Watcher& watcher, std::uint64_t revision) {
  if (!watcher.last_revision) return false;
  if (revision < *watcher.last_revision) return true;
  // With 5 already sent, 4 and 5 are held back and 6 passes. At kMaxRevision the counter stands
  // still, so two different snapshots can carry that revision and both are sent.
  return revision == *watcher.last_revision && revision != kMaxRevision;
}

void drop_sink(const std::shared_ptr<SnapshotSink>& sink) {
  if (sink) sink->release();
}

}  // namespace

TransferTask* EngineState::find_task(std::string_view transfer_id) {
  for (TransferTask& task : transfer_tasks) {
    if (task.transfer_id == transfer_id) return &task;
  }
  return nullptr;
}

EngineStateLock lock_engine_state() {
  StateCell& cell = state_cell();
  // The lock travels with the state pointer. The mutex is not recursive, so a thread must let go
  // of this object before it asks for the state again.
  return EngineStateLock(std::unique_lock<std::mutex>(cell.mutex), &cell.state);
}

void raise_revision(EngineState& state) {
  // Stops at the maximum instead of wrapping to 0, which would make later snapshots look older
  // than those already sent.
  if (state.revision != kMaxRevision) ++state.revision;
}

DashboardSnapshot snapshot_from_state(const EngineState& state) {
  DashboardSnapshot snapshot;
  snapshot.revision = state.revision;
  snapshot.discovery_status = state.discovery_status;
  snapshot.devices = state.devices;
  snapshot.auto_receive_rules = state.auto_receive_rules;
  snapshot.receive_directory = state.receive_directory;
  snapshot.local_display_name = state.local_display_name;
  snapshot.local_device_id = state.local_device_id;
  snapshot.listener_port = state.listener_port;
  snapshot.blocked_devices = state.blocked_devices;
  snapshot.incoming_offers = state.incoming_offers;
  snapshot.missed_offers.reserve(state.rejected_offers.size());
  for (const MissedOffer& missed : state.rejected_offers) snapshot.missed_offers.push_back(missed.offer);
  snapshot.conflict_requests = state.conflict_requests;
  snapshot.transfer_tasks = state.transfer_tasks;
  snapshot.diagnostic_lines = state.diagnostic_lines;
  snapshot.relay = state.relay;
  return snapshot;
}

DashboardSnapshot dashboard_snapshot() {
  auto state = lock_engine_state();
  return snapshot_from_state(*state);
}

void publish_snapshot(const DashboardSnapshot& snapshot) {
  // Encoded once per change; each sink copies what it keeps.
  const std::vector<std::uint8_t> item = encode_snapshot_item(snapshot);
  WatcherList& list = watcher_list();
  // Held across the posts, so a sink must not call back into the watcher list from post or
  // release.
  std::lock_guard<std::mutex> guard(list.mutex);
  auto& watchers = list.watchers;
  for (auto it = watchers.begin(); it != watchers.end();) {
    if (already_has_newer(*it, snapshot.revision)) {
      ++it;
      continue;
    }
    // A null sink or a failed post ends the watch; erase then returns the next entry, so the loop
    // does not step again.
    if (it->sink && it->sink->post(item)) {
      it->last_revision = snapshot.revision;
      ++it;
    } else {
      drop_sink(it->sink);
      it = watchers.erase(it);
    }
  }
  list.recount();
}

void watch_dashboard(std::shared_ptr<SnapshotSink> sink) {
  if (!sink) return;
  WatcherList& list = watcher_list();
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(list.mutex);
    if (list.watchers.size() < kMaxDashboardWatchers) {
      // Registered before the snapshot is taken, so a change published in between still reaches
      // this watcher. Ids start at 1, which leaves 0 to mean that there was no room.
      id = list.next_id++;
      list.watchers.push_back(Watcher{id, sink, std::nullopt});
      list.recount();
    }
  }
  const DashboardSnapshot snapshot = dashboard_snapshot();
  const std::vector<std::uint8_t> item = encode_snapshot_item(snapshot);
  if (id == 0) {
    // The list is full: this stream gets the current snapshot and no more.
    sink->post(item);
    sink->release();
    return;
  }
  std::lock_guard<std::mutex> guard(list.mutex);
  auto& watchers = list.watchers;
  auto it = std::find_if(watchers.begin(), watchers.end(), [id](const Watcher& w) { return w.id == id; });
  if (it == watchers.end()) return;  // dropped by a publish meanwhile
  // A publish may have sent this revision or a later one since the registration; posting now would
  // move the stream backwards.
  if (already_has_newer(*it, snapshot.revision)) return;
  if (it->sink->post(item)) {
    it->last_revision = snapshot.revision;
  } else {
    drop_sink(it->sink);
    watchers.erase(it);
    list.recount();
  }
}

bool has_dashboard_watchers() { return watcher_list().count.load() > 0; }

std::size_t dashboard_watcher_count() {
  WatcherList& list = watcher_list();
  std::lock_guard<std::mutex> guard(list.mutex);
  return list.watchers.size();
}

}  // namespace tarnuvo::state
