#pragma once
// Transfer tasks in the engine state and their speed bookkeeping. Each
// operation finds the first task with the given id; an id without a task
// changes nothing and publishes nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::state {

inline constexpr std::string_view kWaitingForReceiverCode = "transfer.waiting_for_receiver";
inline constexpr std::size_t kMaxTaskPathBytes = 10240;
// How long a running transfer's bytes may stand still before its live rate
// reads 0: a peer that pauses says nothing on the wire, and a rate frozen at
// its last value would claim bytes that are not arriving. Well under the
// 120 s limit after which a silent connection fails.
inline constexpr std::chrono::seconds kTransferStallBound{6};
// How often a watched transfer is looked at for a stall.
inline constexpr std::chrono::seconds kTransferStallCheck{1};

// "AwaitingAcceptance", "Preparing", ... as written in diagnostics lines.
std::string_view transfer_status_name(TransferTaskStatus status);

// Moves a task to a status (paused and cancelled tasks keep theirs). With a
// byte count the verified figure becomes min(count, total).
void set_transfer_status(std::string_view transfer_id, TransferTaskStatus status,
                         std::optional<std::uint64_t> bytes = std::nullopt,
                         std::optional<std::string> error_code = std::nullopt);

// Records progress: verified = min(verified, total), transferred =
// min(total, max(transferred, verified)); the task becomes transferring
// unless paused or cancelled; the error texts are cleared.
void update_transfer_progress(std::string_view transfer_id, std::uint64_t verified, std::uint64_t transferred);

void set_transfer_task_total(std::string_view transfer_id, std::uint64_t total);

// Accepts a path of 1 to 10240 bytes without a NUL byte.
void set_transfer_task_path(std::string_view transfer_id, std::string_view path);

// The preview is taken only for a text task, and only when the text is its
// own preview summary (one line, at most 20 characters).
void set_transfer_text_preview(std::string_view transfer_id, std::string_view text);

// The number of files (never folders) the task shows; publishes only when it
// changes.
void set_transfer_file_count(std::string_view transfer_id, std::uint64_t count);

// Bytes that were already in place when the transfer began moving them
// (files found present, ranges kept from an earlier session): they count
// towards its progress but never towards its rates, which measure only the
// bytes that cross the wire. Call it before the progress that includes them.
void mark_transfer_bytes_present(std::string_view transfer_id, std::uint64_t bytes);

// A transferring task whose bytes have not moved for `bound`: its live rate
// becomes 0 (time left unknown) until they move again; its status and peak
// stay. Answers whether it published.
bool lapse_stalled_transfer_rate(std::string_view transfer_id, std::chrono::nanoseconds bound = kTransferStallBound);

// Publishes even when the count is unchanged.
void set_transfer_skipped_files(std::string_view transfer_id, std::uint64_t count);

// Publishes only when the hex text changes.
void set_transfer_peer_device_id(std::string_view transfer_id, const Bytes32& device_id);

// Inserts the receive task of an accepted offer at the front, with a fresh
// rate record; the caller holds the lock and raises the revision.
void prepend_task_from_offer(EngineState& state, const IncomingOffer& offer,
                             std::optional<DashboardConflictPolicy> policy);

// Inserts the receive task of an accepted offer at the front.
void publish_task_from_offer(const IncomingOffer& offer, std::optional<DashboardConflictPolicy> policy);

// Called after the state lock is released and before the snapshot is
// published, with the task's resulting status and the tracker's peak rate;
// the transfer-details code passes its detail record on from here.
using CompletionHook = std::function<void(TransferTaskStatus status, std::uint64_t peak_rate)>;

// Final step of a successful transfer.
void mark_transfer_task_completed(std::string_view transfer_id, std::uint64_t verified,
                                  const CompletionHook& before_publish = nullptr);

// The tracker's peak rate, 0 without a tracker: the highest weighted rate
// once the samples span a second, raised to the average at completion.
std::uint64_t peak_transfer_rate(std::string_view transfer_id);

// When the transfer last entered preparing; nothing without a tracker.
std::optional<Clock::SteadyTime> preparing_since(std::string_view transfer_id);

struct TransferTaskCounters {
  std::uint64_t verified_bytes = 0;
  std::uint64_t elapsed_millis = 0;
  std::uint64_t average_rate = 0;
  std::string local_path;  // what the card is titled by; may be empty
  std::uint64_t file_count = 0;
};
// The task's verified bytes, elapsed milliseconds, average rate and what its
// card shows; nothing without a task.
std::optional<TransferTaskCounters> transfer_task_counters(std::string_view transfer_id);

// Whether the first task with this id is failed, completed or cancelled.
bool transfer_is_finished(std::string_view transfer_id);

}  // namespace tarnuvo::state
