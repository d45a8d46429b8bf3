/*
 * Keeps the transfer tasks in the engine state up to date and works out their speeds. Most setters
 * find the task by id, change it and let the shared helper publish the result; an unknown id
 * changes nothing. Beside each measured task stands a rate tracker under the same id, which holds
 * the last sample, the smoothed rate and the peak. Status and progress calls first settle the
 * status and the byte counts and then take a rate sample, because the sample reads both. Bytes
 * found already in place are kept out of the speeds.
 */
#include "tarnuvo/state/transfer_tasks.hpp"

#include <cmath>
#include <limits>

#include "tarnuvo/protocol/validation.hpp"

namespace tarnuvo::state {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool is_sticky(TransferTaskStatus status) {
  // Failed and completed are not in this set, so a later call can still move such a task to
  // another status.
  return status == TransferTaskStatus::paused || status == TransferTaskStatus::cancelled;
}

// Paused and cancelled are kept; anything else takes the requested status.
// Answers whether the status changed.
bool apply_status_rule(TransferTask& task, TransferTaskStatus requested) {
  if (is_sticky(task.status)) return false;
  const bool changed = task.status != requested;
  task.status = requested;
  return changed;
}

void clear_error_fields(TransferTask& task) {
  task.error_code.reset();
  task.error_message.reset();
  task.failure_report.reset();
}

double seconds_between(Clock::SteadyTime from, Clock::SteadyTime to) {
  // Equal or reversed times give 0, which callers test before dividing by the result.
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}

std::uint64_t clamp_to_u64(double value) {
  if (!(value > 0.0)) return 0;  // negative and NaN
  // This is 2 to the power of 64, the first value that no longer fits; casting it would be
  // undefined behaviour.
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t elapsed_millis(Clock::SteadyTime from, Clock::SteadyTime to) {
  if (to <= from) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

TransferRateTracker fresh_tracker(Clock::SteadyTime now, std::uint64_t bytes) {
  TransferRateTracker tracker;
  tracker.started_at = now;
  tracker.last_sample_at = now;
  // Starting from the current byte count keeps bytes that were there before the tracker from
  // showing up as speed.
  tracker.last_sample_bytes = bytes;
  tracker.last_moved_at = now;
  return tracker;
}

// Bytes of `bytes` beyond those found in place.
std::uint64_t wire_bytes(const TransferRateTracker& tracker, std::uint64_t bytes) {
  // The subtraction stops at 0 instead of wrapping: 100 bytes with 300 found in place give 0.
  return bytes - std::min(bytes, tracker.present_bytes);
}

// The weight of samples spanning one second (1 - e^(-1/3)), with room for
// the rounding of several samples that add up to it.
const double kPeakSmoothingWeight = (1.0 - std::exp(-1.0 / 3.0)) * (1.0 - 1e-9);

void rate_update(EngineState& state, TransferTask& task, Clock::SteadyTime now) {
  // In other states no sample is taken, and the task's time and rates stay as they were last
  // written.
  if (task.status != TransferTaskStatus::transferring && task.status != TransferTaskStatus::completed) return;
  // An existing tracker is kept; a new one starts at the present moment and byte count.
  auto [it, inserted] = state.transfer_rates.try_emplace(task.transfer_id, fresh_tracker(now, task.transferred_bytes));
  TransferRateTracker& tracker = it->second;
  const bool transferring = task.status == TransferTaskStatus::transferring;
  const std::uint64_t wire = wire_bytes(tracker, task.transferred_bytes);
  // A task that completes before any sample skips this branch, so its only stretch of time is
  // still measured. The flag also outlives a lapse, after which the weight is 0 again but the next
  // sample must count.
  if (transferring && tracker.smoothing_weight == 0.0 && !tracker.sampling_started) {
    tracker.sampling_started = true;  // the first sample only sets the baseline
  } else {
    const double dt = seconds_between(tracker.last_sample_at, now);
    // With no time passed the division has no meaning, and with fewer bytes than before the
    // unsigned difference would wrap. Such a sample adds no rate but still becomes the new
    // baseline below.
    if (dt > 0.0 && wire >= tracker.last_sample_bytes) {
      const double rate = static_cast<double>(wire - tracker.last_sample_bytes) / dt;
      // The smoothing goes by time, not by number of samples, with a constant of three seconds.
      // The weight grows alongside and later divides out the start from zero: 3,000,000 bytes in
      // 0.5 s are 6,000,000 per second, alpha is about 0.154, the smoothed rate about 921,000, and
      // divided by the weight it is 6,000,000 again.
      const double alpha = 1.0 - std::exp(-dt / 3.0);
      tracker.smoothed_rate += alpha * (rate - tracker.smoothed_rate);
      tracker.smoothing_weight += alpha * (1.0 - tracker.smoothing_weight);
    }
  }
  // Has to come before the baseline is overwritten. Reports without new bytes leave this time
  // alone, which is how a stall is recognised.
  if (wire > tracker.last_sample_bytes) tracker.last_moved_at = now;
  tracker.last_sample_at = now;
  tracker.last_sample_bytes = wire;

  const double elapsed = seconds_between(tracker.started_at, now);
  // The average counts verified bytes, not transferred ones, over the whole time since the tracker
  // started, pauses in the flow included.
  const std::uint64_t average =
      elapsed > 0.0 ? clamp_to_u64(static_cast<double>(wire_bytes(tracker, task.verified_bytes)) / elapsed) : 0;
  const std::uint64_t weighted =
      tracker.smoothing_weight > 0.0 ? clamp_to_u64(tracker.smoothed_rate / tracker.smoothing_weight) : 0;
  // Until the samples span a second, the weighted rate is that of one or
  // two reads: after a stall the bytes the kernel held come in one read
  // and would read as a speed the link cannot carry. It is shown live, and
  // kept as the peak only from then on; a shorter transfer's peak is its
  // average.
  if (tracker.smoothing_weight >= kPeakSmoothingWeight) tracker.peak_rate = std::max(tracker.peak_rate, weighted);
  if (task.status == TransferTaskStatus::completed) tracker.peak_rate = std::max(tracker.peak_rate, average);

  task.elapsed_millis = elapsed_millis(tracker.started_at, now);
  task.average_rate = average;
  // A completed task shows no live speed, only its average.
  task.current_rate = transferring ? weighted : 0;
}

// Runs `change` on the task with the id; publishes when it returns true.
template <class F>
void change_task(std::string_view transfer_id, F&& change) {
  change_engine_state([&](EngineState& state) {
    TransferTask* task = state.find_task(transfer_id);
    // Answering false for an unknown id means a late call for a removed task publishes nothing.
    return task != nullptr && change(state, *task);
  });
}

void apply_verified_count(TransferTask& task, std::uint64_t count, bool status_changed) {
  // A status change pulls the transferred count back to the verified one; otherwise it never
  // drops. With a total of 100, 60 transferred and a count of 50, the task ends at 50 verified and
  // 60 transferred, or 50 and 50 if the status changed.
  task.verified_bytes = std::min(count, task.total_bytes);
  task.transferred_bytes =
      status_changed ? task.verified_bytes : std::max(task.verified_bytes, task.transferred_bytes);
}

}  // namespace

std::string_view transfer_status_name(TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::awaiting_acceptance: return "AwaitingAcceptance";
    case TransferTaskStatus::preparing: return "Preparing";
    case TransferTaskStatus::transferring: return "Transferring";
    case TransferTaskStatus::retrying: return "Retrying";
    case TransferTaskStatus::paused: return "Paused";
    case TransferTaskStatus::failed: return "Failed";
    case TransferTaskStatus::completed: return "Completed";
    case TransferTaskStatus::cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new status lacks a name.
  return "Unknown";
}

void set_transfer_status(std::string_view transfer_id, TransferTaskStatus status, std::optional<std::uint64_t> bytes,
                         std::optional<std::string> error_code) {
  change_task(transfer_id, [&](EngineState& state, TransferTask& task) {
    const Clock::SteadyTime now = state.clock->steady_now();
    const TransferTaskStatus before = task.status;
    // A paused or cancelled task refuses only the status; the byte count and the error code given
    // with the call are still applied.
    const bool changed = apply_status_rule(task, status);
    if (bytes) apply_verified_count(task, *bytes, changed);
    // A task still preparing or retrying keeps its waiting code when the call brings no code of
    // its own, so a repeated status does not wipe it. Once it is transferring, the same call
    // clears it.
    const bool keep_waiting_code = !error_code &&
                                   (task.status == TransferTaskStatus::preparing ||
                                    task.status == TransferTaskStatus::retrying) &&
                                   task.error_code == kWaitingForReceiverCode;
    if (!keep_waiting_code) {
      if (error_code) {
        task.error_code = std::move(error_code);
      } else {
        clear_error_fields(task);
      }
    }
    if (changed && task.status == TransferTaskStatus::preparing && before != TransferTaskStatus::preparing) {
      // Entering preparation starts a new measurement: the earlier peak, start time and bytes
      // found in place go with the old tracker. The byte count is applied above first, since it
      // becomes the baseline.
      state.transfer_rates.insert_or_assign(task.transfer_id, fresh_tracker(now, task.transferred_bytes));
    }
    rate_update(state, task, now);
    return true;
  });
}

void update_transfer_progress(std::string_view transfer_id, std::uint64_t verified, std::uint64_t transferred) {
  change_task(transfer_id, [&](EngineState& state, TransferTask& task) {
    apply_status_rule(task, TransferTaskStatus::transferring);
    task.verified_bytes = std::min(verified, task.total_bytes);
    // Keeps verified <= transferred <= total. With a total of 100 and 40 verified, a report of 30
    // transferred becomes 40 and one of 130 becomes 100.
    task.transferred_bytes = std::min(task.total_bytes, std::max(transferred, task.verified_bytes));
    clear_error_fields(task);
    rate_update(state, task, state.clock->steady_now());
    return true;
  });
}

void set_transfer_task_total(std::string_view transfer_id, std::uint64_t total) {
  change_task(transfer_id, [&](EngineState&, TransferTask& task) {
    task.total_bytes = total;
    // A smaller total pulls both counts down with it, so neither can exceed it.
    task.verified_bytes = std::min(task.verified_bytes, total);
    task.transferred_bytes = std::min(task.transferred_bytes, total);
    return true;
  });
}

void set_transfer_task_path(std::string_view transfer_id, std::string_view path) {
  // An unusable path is ignored without an error, and the task keeps the path it had.
  if (path.empty() || path.size() > kMaxTaskPathBytes || path.find('\0') != std::string_view::npos) return;
  change_task(transfer_id, [&](EngineState&, TransferTask& task) {
    task.local_path.assign(path);
    return true;
  });
}

void set_transfer_text_preview(std::string_view transfer_id, std::string_view text) {
  const std::optional<std::string> preview = protocol::text_preview_summary(text);
  // Only text that the summary returns unchanged is accepted, so callers pass a finished preview
  // and not the full text.
  if (!preview || *preview != text) return;
  change_task(transfer_id, [&](EngineState&, TransferTask& task) {
    if (!task.is_text) return false;
    task.text_preview = *preview;
    return true;
  });
}

void set_transfer_file_count(std::string_view transfer_id, std::uint64_t count) {
  change_task(transfer_id, [&](EngineState&, TransferTask& task) {
    // An unchanged count answers false, which spares a publication.
    if (task.file_count == count) return false;
    task.file_count = count;
    return true;
  });
}

void mark_transfer_bytes_present(std::string_view transfer_id, std::uint64_t bytes) {
  // Takes the lock directly and publishes nothing, as only the tracker changes here.
  auto state = lock_engine_state();
  TransferTask* task = state->find_task(transfer_id);
  if (task == nullptr) return;
  const Clock::SteadyTime now = state->clock->steady_now();
  auto [it, inserted] = state->transfer_rates.try_emplace(task->transfer_id, fresh_tracker(now, task->transferred_bytes));
  TransferRateTracker& tracker = it->second;
  // The last sample moves with the bytes it is counted beyond.
  const std::uint64_t counted = tracker.last_sample_bytes + std::min(task->transferred_bytes, tracker.present_bytes);
  // The new amount replaces the old one and is not added to it. With 500 transferred, a last
  // sample of 500 and nothing in place before, marking 300 moves the last sample to 200. At 600
  // transferred the wire count is 300, so the next sample sees the 100 bytes that really arrived.
  tracker.present_bytes = bytes;
  tracker.last_sample_bytes = counted - std::min(counted, bytes);
}

bool lapse_stalled_transfer_rate(std::string_view transfer_id, std::chrono::nanoseconds bound) {
  bool lapsed = false;
  change_engine_state([&](EngineState& state) {
    TransferTask* task = state.find_task(transfer_id);
    // A rate already at 0 ends here, so repeated checks during one long stall publish only once.
    if (task == nullptr || task->status != TransferTaskStatus::transferring || task->current_rate == 0) return false;
    const auto found = state.transfer_rates.find(task->transfer_id);
    if (found == state.transfer_rates.end()) return false;
    TransferRateTracker& tracker = found->second;
    const Clock::SteadyTime now = state.clock->steady_now();
    if (now - tracker.last_moved_at < bound) return false;
    // The next sample spans the whole gap: a slow link that delivers a
    // chunk after the bound reads its true average, not a burst.
    tracker.smoothed_rate = 0.0;
    // The peak is left alone; only the live rate starts over.
    tracker.smoothing_weight = 0.0;
    task->current_rate = 0;
    lapsed = true;
    return true;
  });
  return lapsed;
}

void set_transfer_skipped_files(std::string_view transfer_id, std::uint64_t count) {
  change_task(transfer_id, [&](EngineState&, TransferTask& task) {
    task.skipped_file_count = count;
    return true;
  });
}

void set_transfer_peer_device_id(std::string_view transfer_id, const Bytes32& device_id) {
  const std::string text = to_hex(device_id);
  change_task(transfer_id, [&](EngineState&, TransferTask& task) {
    if (task.peer_device_id == text) return false;
    task.peer_device_id = text;
    return true;
  });
}

void prepend_task_from_offer(EngineState& state, const IncomingOffer& offer,
                             std::optional<DashboardConflictPolicy> policy) {
  TransferTask task;
  task.transfer_id = offer.offer_id;
  task.peer_name = offer.peer_name;
  task.peer_device_id = offer.peer_device_id;
  task.file_count = offer.file_count;
  task.is_text = offer.is_text;
  task.is_clipboard = offer.is_clipboard;
  task.send_type = offer.send_type;
  task.text_preview = offer.text_preview;
  task.direction = TransferDirection::receive;
  task.status = TransferTaskStatus::preparing;
  task.total_bytes = offer.total_size;
  task.conflict_policy = policy;
  // Must come before the task is moved into the list, because it reads the id from it. A tracker
  // left under the same id is replaced.
  state.transfer_rates.insert_or_assign(task.transfer_id, fresh_tracker(state.clock->steady_now(), 0));
  // New tasks go to the front. Raising the revision and publishing are left to the caller, which
  // already holds the state.
  state.transfer_tasks.insert(state.transfer_tasks.begin(), std::move(task));
}

void publish_task_from_offer(const IncomingOffer& offer, std::optional<DashboardConflictPolicy> policy) {
  change_engine_state([&](EngineState& state) {
    prepend_task_from_offer(state, offer, policy);
    return true;
  });
}

void mark_transfer_task_completed(std::string_view transfer_id, std::uint64_t verified,
                                  const CompletionHook& before_publish) {
  auto state = lock_engine_state();
  TransferTask* task = state->find_task(transfer_id);
  if (task == nullptr) return;
  const bool changed = apply_status_rule(*task, TransferTaskStatus::completed);
  apply_verified_count(*task, verified, changed);
  clear_error_fields(*task);
  rate_update(*state, *task, state->clock->steady_now());
  // Status and peak are copied while the lock is held, since the task pointer may not be used
  // after it is released. A task that was paused or cancelled hands that status to the hook, not
  // completed.
  const TransferTaskStatus status = task->status;
  const auto tracker = state->transfer_rates.find(task->transfer_id);
  const std::uint64_t peak = tracker == state->transfer_rates.end() ? 0 : tracker->second.peak_rate;
  raise_revision(*state);
  DashboardSnapshot snapshot = snapshot_from_state(*state);
  // The lock is released before the hook runs, so the hook can use functions that take it.
  // Watchers get the snapshot only after the hook returns.
  state.unlock();
  if (before_publish) before_publish(status, peak);
  publish_snapshot(snapshot);
}

std::uint64_t peak_transfer_rate(std::string_view transfer_id) {
  auto state = lock_engine_state();
  const auto it = state->transfer_rates.find(std::string(transfer_id));
  return it == state->transfer_rates.end() ? 0 : it->second.peak_rate;
}

std::optional<Clock::SteadyTime> preparing_since(std::string_view transfer_id) {
  auto state = lock_engine_state();
  const auto it = state->transfer_rates.find(std::string(transfer_id));
  if (it == state->transfer_rates.end()) return std::nullopt;
  // This is the tracker's start: the last entry into preparation, or the first sample if the
  // tracker was made by one.
  return it->second.started_at;
}

std::optional<TransferTaskCounters> transfer_task_counters(std::string_view transfer_id) {
  auto state = lock_engine_state();
  const TransferTask* task = state->find_task(transfer_id);
  if (task == nullptr) return std::nullopt;
  return TransferTaskCounters{task->verified_bytes, task->elapsed_millis, task->average_rate, task->local_path,
                              task->file_count};
}

bool transfer_is_finished(std::string_view transfer_id) {
  auto state = lock_engine_state();
  const TransferTask* task = state->find_task(transfer_id);
  // Paused does not count as finished, and neither does an unknown id.
  return task != nullptr && (task->status == TransferTaskStatus::failed ||
                             task->status == TransferTaskStatus::completed ||
                             task->status == TransferTaskStatus::cancelled);
}

}  // namespace tarnuvo::state
