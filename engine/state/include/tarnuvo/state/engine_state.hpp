#pragma once
// The one process-wide engine state behind one lock, the snapshots copied from
// it and the watchers they are published to.
//
// Every change follows the same steps: take the lock, find what is to change
// (nothing to change: release and stop, no revision, no publish), change it,
// raise the revision, copy the snapshot, release the lock, publish the copy.
// `change_engine_state` runs exactly these steps around a caller's change.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::state {

inline constexpr std::size_t kMaxDiagnosticLines = 1024;
inline constexpr std::size_t kMaxMissedOffers = 8;
inline constexpr std::size_t kMaxDashboardWatchers = 16;
inline constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

// Speed bookkeeping of one transfer; times are monotonic readings.
struct TransferRateTracker {
  Clock::SteadyTime started_at{};
  Clock::SteadyTime last_sample_at{};
  std::uint64_t last_sample_bytes = 0;
  double smoothed_rate = 0.0;     // not yet divided by the weight
  double smoothing_weight = 0.0;  // 0 to 1
  std::uint64_t peak_rate = 0;
  bool sampling_started = false;
  // Bytes found in place: part of the progress, never of the rates. The
  // samples above count only the bytes beyond them.
  std::uint64_t present_bytes = 0;
  Clock::SteadyTime last_moved_at{};  // when the counted bytes last rose
};

// A stored manual device as start-up and the probe of manual devices read it.
struct SavedManualDevice {
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::vector<std::string> addresses;
  std::vector<std::string> route_records;
  std::string origin;
  bool operator==(const SavedManualDevice&) const = default;
};

struct MissedOffer {
  std::string key;  // first 32 characters of the sender's device id text
  IncomingOffer offer;
};

struct EngineState {
  std::vector<DashboardDevice> devices;
  std::vector<DashboardAutoReceiveRule> auto_receive_rules;
  std::string receive_directory;
  std::string local_display_name;
  std::string local_device_id;
  std::vector<DashboardBlockedDevice> blocked_devices;
  std::vector<IncomingOffer> incoming_offers;
  std::vector<MissedOffer> rejected_offers;  // oldest first, at most 8
  std::vector<ConflictRequest> conflict_requests;
  std::vector<TransferTask> transfer_tasks;  // newest first
  std::vector<std::string> diagnostic_lines;  // oldest first, at most 1024
  DashboardRelaySnapshot relay;
  std::uint64_t revision = 0;
  std::map<std::string, TransferRateTracker> transfer_rates;
  std::uint64_t diagnostic_line_number = 1;
  // Fallback entry key to the key of the device entry it proved to be.
  std::map<std::string, std::string> fallback_device_texts;
  // Ids of the device entries the relay device view added in its last run.
  std::set<std::string> relay_device_keys;
  std::uint16_t listener_port = 0;
  DiscoveryStatus discovery_status = DiscoveryStatus::ready;
  // What the rates and timings of transfers, the diagnostics lines' stamps
  // and the process's log throttle read; never null. Start-up gives it the
  // clock of the engine's environment; until then it is the system clock.
  std::shared_ptr<const Clock> clock = Clock::system();

  // First task with this id (byte-for-byte), or null.
  TransferTask* find_task(std::string_view transfer_id);
};

// The held lock on the one engine state.
class EngineStateLock {
 public:
  EngineState& operator*() const { return *state_; }
  EngineState* operator->() const { return state_; }
  void unlock() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  friend EngineStateLock lock_engine_state();
  EngineStateLock(std::unique_lock<std::mutex> lock, EngineState* state)
      : lock_(std::move(lock)), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  EngineState* state_;
};

// Takes the lock on the engine state, creating the state on first use. Never
// call it while holding another lock.
EngineStateLock lock_engine_state();

// Raises the revision by one, held at its maximum.
void raise_revision(EngineState& state);

// A copy of what the interface shows; the lock must be held.
DashboardSnapshot snapshot_from_state(const EngineState& state);

// The current snapshot (takes and releases the lock).
DashboardSnapshot dashboard_snapshot();

// Delivers one snapshot to every watcher; call it after releasing the lock.
void publish_snapshot(const DashboardSnapshot& snapshot);

// Whether any watcher is listed; read without the watcher lock.
bool has_dashboard_watchers();

// Runs `change` on the locked state. When it returns true the revision is
// raised, the snapshot copied, the lock released and the snapshot published;
// when it returns false nothing is published. Returns what `change` returned.
template <class F>
bool change_engine_state(F&& change) {
  auto state = lock_engine_state();
  if (!change(*state)) return false;
  raise_revision(*state);
  // Without watchers there is nobody to copy for. A watcher listed after
  // this check takes its first snapshot after the lock is released, so it
  // still sees this change.
  if (!has_dashboard_watchers()) return true;
  DashboardSnapshot snapshot = snapshot_from_state(*state);
  state.unlock();
  publish_snapshot(snapshot);
  return true;
}

// One stream toward the interface. `post` hands over one encoded item (the
// sink copies what it keeps: the same bytes go to every watcher) and
// answers whether it was accepted; `release` lets the stream go (its port sees
// the end of the stream).
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual bool post(std::span<const std::uint8_t> item) = 0;
  virtual void release() {}
};

// Registers a watcher of the snapshot stream. It is listed first, then sent
// the current snapshot, so a change published meanwhile still reaches it; a
// watcher is never sent a snapshot older than one it was already sent. With
// 16 watchers listed a further one gets the current snapshot once and is
// released. A watcher whose post is refused is dropped.
void watch_dashboard(std::shared_ptr<SnapshotSink> sink);

// Number of listed watchers (for diagnostics and tests).
std::size_t dashboard_watcher_count();

}  // namespace tarnuvo::state
