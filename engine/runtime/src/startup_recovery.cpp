/*
 * Puts recovered transfers back into the engine's live state and restarts interrupted sends.
 * Registration gives each transfer a task label and a control state and places unfinished sends in
 * a pending map. The resume pass takes runnable sends out of that map and spawns a coroutine for
 * each; a send whose resume cannot start or fails goes back in as dormant, unless it was
 * cancelled. Registration has to run before the pass for its sends to be found. The label built
 * from the session id ties task, control and stored record together.
 */
#include "tarnuvo/runtime/startup_recovery.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/failure_report.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::runtime {

// The label depends on the session id alone, so registration and resume each rebuild the same key
// instead of passing it along.
std::string recovered_label(const state::SessionId& session_id) {
  return std::string(kRecoveredLabelPrefix) + to_hex(session_id);
}

// Converts a stored file without touching the disk. A missing locator and one that is not valid
// UTF-8 both come back as source_permission.
Result<ResumeSource, EngineError> resume_source_from_file(const storage::TransferFileRecord& file) {
  if (!file.source_locator) return fail(EngineError::of(EngineErrorKind::source_permission));
  std::string text(file.source_locator->begin(), file.source_locator->end());
  if (!utf8::is_valid(text)) return fail(EngineError::of(EngineErrorKind::source_permission));
  ResumeSource source;
  source.relative_path = file.relative_path;
  source.is_platform_uri = text.starts_with("content://") || text.starts_with("ios-scoped:v1:");
  source.source = std::move(text);
  source.size = file.size;
  source.mtime_ms = file.mtime_ms;
  source.file_id = file.file_id;
  source.expected_hash = file.expected_hash;
  return source;
}

// Only a waiting transfer becomes running, the one registered state the resume pass starts.
// Completed shares cancelled with Cancelled, as neither has anything left to run, and Failed
// becomes dormant, which leaves a send pending without starting it.
state::TransferControlState recovered_control_state(RecoveryDisposition disposition) {
  switch (disposition) {
    case RecoveryDisposition::WaitingForPeer: return state::TransferControlState::running;
    case RecoveryDisposition::Paused: return state::TransferControlState::paused;
    case RecoveryDisposition::Completed: return state::TransferControlState::cancelled;
    case RecoveryDisposition::Cancelled: return state::TransferControlState::cancelled;
    case RecoveryDisposition::Failed: return state::TransferControlState::dormant;
  }
  return state::TransferControlState::dormant;
}

// Unlike the control state, the status keeps Completed and Cancelled apart; a transfer waiting for
// its peer shows as retrying.
state::TransferTaskStatus recovered_task_status(RecoveryDisposition disposition) {
  switch (disposition) {
    case RecoveryDisposition::WaitingForPeer: return state::TransferTaskStatus::retrying;
    case RecoveryDisposition::Paused: return state::TransferTaskStatus::paused;
    case RecoveryDisposition::Completed: return state::TransferTaskStatus::completed;
    case RecoveryDisposition::Cancelled: return state::TransferTaskStatus::cancelled;
    case RecoveryDisposition::Failed: return state::TransferTaskStatus::failed;
  }
  return state::TransferTaskStatus::failed;
}

// Builds the task from the stored record alone and registers nothing. Optional columns have
// fallbacks, so rows without them still give a complete task.
state::TransferTask recovered_transfer_task(const state::RecoveredTransfer& recovered) {
  const storage::TransferRecord& record = recovered.transfer;
  state::TransferTask task;
  task.transfer_id = recovered_label(record.session_id);
  task.peer_name = record.peer_device_name;
  task.peer_device_id = to_hex(record.peer_device_id);
  // The card keeps what it showed before the restart; rows written before
  // that was kept fall back to their files.
  if (record.shown_title) {
    task.local_path = *record.shown_title;
  } else {
    task.local_path = recovered.files.empty() ? std::string() : recovered.files.front().relative_path;
  }
  task.file_count = record.shown_file_count.value_or(recovered.files.size());
  task.skipped_file_count = 0;
  task.is_text = record.is_text;
  task.is_clipboard = record.is_clipboard;
  // Stored values of 5 and above are not passed on but replaced by the fallback. That tests the
  // clipboard flag first, so a record with both flags set gets 4, not 3.
  if (record.send_type && *record.send_type < 5) {
    task.send_type = *record.send_type;
  } else {
    task.send_type = record.is_clipboard ? 4 : record.is_text ? 3 : 1;
  }
  task.text_preview = record.text_preview;
  task.direction = record.direction == storage::TransferDirection::send ? state::TransferDirection::send
                                                                        : state::TransferDirection::receive;
  task.status = recovered_task_status(recovered.disposition);
  task.total_bytes = record.total_bytes;
  task.verified_bytes = record.verified_bytes;
  // Progress restarts from the verified bytes, the only ones the record vouches for.
  task.transferred_bytes = record.verified_bytes;
  task.current_rate = 0;
  task.elapsed_millis = record.elapsed_millis;
  // A stored rate wins over a computed one, and the zero test keeps the division below from
  // dividing by zero.
  if (record.average_rate) {
    task.average_rate = *record.average_rate;
  } else if (record.elapsed_millis == 0) {
    task.average_rate = 0;
  } else {
    // Bytes per millisecond times 1000 gives bytes per second: 5000000 bytes in 2000 ms give
    // 2500000. The product can exceed 64 bits for very large transfers, hence the 128-bit type,
    // and the quotient is capped at the 64-bit maximum.
    const unsigned __int128 quotient =
        static_cast<unsigned __int128>(record.verified_bytes) * 1000u / record.elapsed_millis;
    task.average_rate = quotient > std::numeric_limits<std::uint64_t>::max()
                            ? std::numeric_limits<std::uint64_t>::max()
                            : static_cast<std::uint64_t>(quotient);
  }
  // Set whenever there is a code, also for a transfer that is only waiting, such as one with an
  // unjournaled tail.
  if (recovered.disposition_code) {
    task.error_code = recovered.disposition_code;
    task.error_message = std::string(kStartupReconciliationStage);
    task.failure_report = std::string(kStartupRecoverySentence) + *recovered.disposition_code + ".";
  }
  return task;
}

// Fills plain maps without needing an engine context. If two records share a session id, the later
// one replaces the earlier.
void register_recovered_transfers(RecoveryRegistries& registries, const std::vector<state::RecoveredTransfer>& recovered) {
  for (const state::RecoveredTransfer& item : recovered) {
    const state::SessionId session_id = item.transfer.session_id;
    const std::string task_id = recovered_label(session_id);
    if (item.disposition_code) {
      state::log_engine_event("RECOVERY task=" + task_id + " disposition=" +
                       std::string(recovery_disposition_name(item.disposition)) + " code=" + *item.disposition_code);
    }
    registries.session_task_ids[session_id] = task_id;
    registries.transfer_controls[task_id] = recovered_control_state(item.disposition);
    // Failed sends are kept as well; their dormant control state is what holds the resume pass
    // back. Receives are not entered here.
    if (item.transfer.direction == storage::TransferDirection::send &&
        item.disposition != RecoveryDisposition::Completed && item.disposition != RecoveryDisposition::Cancelled) {
      // The pending map gets its own copy, so it does not depend on the caller's vector.
      registries.pending_recovered_sends[session_id] = std::make_shared<state::RecoveredTransfer>(item);
    }
  }
}

// Collects everything in local maps first and then merges them into the context. Entries already
// there under the same key are overwritten, others stay.
void register_recovered_transfers(state::EngineContext& context, const std::vector<state::RecoveredTransfer>& recovered) {
  RecoveryRegistries registries;
  register_recovered_transfers(registries, recovered);
  context.session_task_ids.with([&](auto& ids) {
    for (auto& [key, value] : registries.session_task_ids) ids[key] = std::move(value);
  });
  context.transfer_controls.with([&](auto& controls) {
    for (auto& [key, value] : registries.transfer_controls) controls[key] = value;
  });
  // Pending sends go in last. The resume pass treats a send without a control state as runnable,
  // so a failed one entered before its dormant mark could be started.
  context.pending_recovered_sends.with([&](auto& pending) {
    for (auto& [key, value] : registries.pending_recovered_sends) pending[key] = std::move(value);
  });
}

namespace {

using SettingsService = std::function<Result<transport::TransportConnector, StageError>(state::EngineContext&)>;
using ResumeService = std::function<asio::awaitable<Result<void, StageError>>(StartupResume)>;

// Stores a resumed send's outcome; the result of the write is not looked at.
void persist_resume_outcome(state::EngineContext& context, const storage::TransferId& transfer_id,
                            storage::TransferState state, std::optional<std::string> code) {
  // Without a database the outcome lives only in memory.
  if (!context.database) return;
  context.database->with([&](storage::Connection& connection) {
    (void)storage::record_transfer_outcome(connection, transfer_id, state, code, wall_clock_millis(), std::nullopt);
  });
}

// A resume that could not start or failed: the send goes back to the pending
// set as Dormant (no later pass starts it again on its own), the failure is
// recorded on the task and stored.
void give_back(state::EngineContext& context, const state::RecoveredTransfer& record, const std::string& task_id,
               const std::string& code) {
  // Marked dormant before it returns to the pending map; in the other order a pass running in
  // between could find it pending and still running, and start it again.
  context.transfer_controls.with(
      [&](auto& controls) { controls[task_id] = state::TransferControlState::dormant; });
  context.pending_recovered_sends.with([&](auto& pending) {
    pending[record.transfer.session_id] = std::make_shared<state::RecoveredTransfer>(record);
  });
  // The task shows the same code that is stored below, so the failure reads the same after a
  // restart.
  state::record_transfer_failure(task_id, code, kStartupResumeStage,
                                 std::string(kStartupRecoverySentence) + code + ".");
  persist_resume_outcome(context, record.transfer.transfer_id, storage::TransferState::failed, code);
}

// The detail tracker of a resumed send: its stored files, none of them
// measured, as nothing saw their earlier progress.
std::unique_ptr<TransferDetailsSession> recovered_transfer_details(const state::EngineContext& context,
                                                                   const std::string& task_id,
                                                                   const state::RecoveredTransfer& record) {
  // Without a factory there is no tracker, and the caller has to cope with a null pointer.
  const auto& make = services_of(context).make_transfer_details;
  if (!make) return nullptr;
  std::vector<DetailSourceFile> files;
  files.reserve(record.files.size());
  for (const storage::TransferFileRecord& file : record.files) {
    DetailSourceFile entry;
    entry.relative_path = file.relative_path;
    entry.size = file.size;
    entry.file_id = file.file_id;
    files.push_back(std::move(entry));
  }
  return make(context, task_id, std::move(files), true);
}

// Carries one send from settings to stored outcome. The parameters are taken by value because the
// coroutine outlives the call that spawned it. The send must already be out of the pending map, as
// each failure path here puts it back through give_back.
asio::awaitable<void> resume_recovered_send(std::shared_ptr<state::EngineContext> context,
                                            state::RecoveredTransfer record, std::string target_id,
                                            SettingsService settings_of, ResumeService resume) {
  const std::string task_id = recovered_label(record.transfer.session_id);
  // Settings are fetched before any source is prepared, so a failure here costs nothing else.
  auto settings = settings_of(*context);
  if (!settings) {
    give_back(*context, record, task_id, settings.error().code());
    co_return;
  }
  std::vector<ResumeSource> sources;
  sources.reserve(record.files.size());
  for (const storage::TransferFileRecord& file : record.files) {
    auto source = resume_source_from_file(file);
    // One file without a usable source gives back the whole send; none of it is started in part.
    if (!source) {
      give_back(*context, record, task_id, std::string(source.error().code()));
      co_return;
    }
    sources.push_back(std::move(*source));
  }
  // This frame owns the tracker and the request carries only a raw pointer to it. The frame stays
  // alive across the co_await, so the tracker must not be moved into a narrower scope.
  std::unique_ptr<TransferDetailsSession> details = recovered_transfer_details(*context, task_id, record);
  StartupResume request{context,
                        task_id,
                        std::move(*settings),
                        std::move(target_id),
                        record.transfer.session_id,
                        record.transfer.peer_device_id,
                        record.transfer.manifest_hash,
                        record.transfer.total_bytes,
                        std::move(sources),
                        details.get()};
  Result<void, StageError> outcome = co_await resume(std::move(request));
  if (outcome) {
    // The task is marked completed before the database write, and the final details are included
    // only when a tracker exists.
    state::mark_transfer_task_completed(
        task_id, record.transfer.total_bytes,
        details ? details->final_publication(state::clock_of(*context)->steady_now()) : nullptr);
    persist_resume_outcome(*context, record.transfer.transfer_id, storage::TransferState::completed, std::nullopt);
    co_return;
  }
  // A cancellation was already published and stored by whoever cancelled.
  if (outcome.error().code() == "transfer.cancelled") co_return;
  // Any other failure leaves the send pending but dormant, with the error's own code on the task
  // and in the database.
  give_back(*context, record, task_id, outcome.error().code());
}

}  // namespace

// Resumes a single send for a target the caller has already chosen. It copies both services out
// before awaiting, so the coroutine works with its own copies.
asio::awaitable<void> run_startup_resume(std::shared_ptr<state::EngineContext> context,
                                         state::RecoveredTransfer record, std::string target_id) {
  const EngineServices& services = services_of(*context);
  SettingsService settings_of = services.session_client_tls_settings;
  ResumeService resume = services.resume_outgoing_transfer;
  if (!settings_of || !resume) {
    // Nothing can resume it yet: the send stays pending as it was.
    context->pending_recovered_sends.with([&](auto& pending) {
      // The control state is left alone here, unlike in give_back, so a later pass may still start
      // this send.
      pending[record.transfer.session_id] = std::make_shared<state::RecoveredTransfer>(record);
    });
    co_return;
  }
  co_await resume_recovered_send(std::move(context), std::move(record), std::move(target_id), std::move(settings_of),
                                 std::move(resume));
}

// Can be called repeatedly, for example whenever another device is found. A send starts only if it
// is pending, not held by its control state and has a known target; the others stay in the map for
// a later pass.
void resume_pending_recovered_sends(const std::shared_ptr<state::EngineContext>& context) {
  if (!context) return;
  const EngineServices& services = services_of(*context);
  // Nothing can resume a send yet: every pending send stays where it is.
  if (!services.resume_outgoing_transfer || !services.session_client_tls_settings) return;
  const std::optional<async::RuntimeHandle> runtime = engine_runtime(*context);
  // Checked before anything is taken out, since a send removed from the map without a running
  // runtime would be lost to later passes.
  if (!runtime || !runtime->running()) return;
  // Works on a snapshot, because the loop below erases from the map and would otherwise invalidate
  // its own iteration.
  std::vector<std::shared_ptr<state::RecoveredTransfer>> pending = context->pending_recovered_sends.with([](auto& map) {
    std::vector<std::shared_ptr<state::RecoveredTransfer>> copies;
    for (const auto& [key, value] : map) copies.push_back(value);
    return copies;
  });
  for (const auto& record : pending) {
    if (!record) continue;
    const state::SessionId session_id = record->transfer.session_id;
    const std::string task_id = recovered_label(session_id);
    const bool runnable = context->transfer_controls.with([&](const auto& controls) {
      const auto it = controls.find(task_id);
      // A send without a control entry counts as runnable; paused, cancelled and dormant ones are
      // passed over.
      return it == controls.end() || it->second == state::TransferControlState::running;
    });
    if (!runnable) continue;
    if (!services.find_device_target) continue;
    std::optional<std::string> target = services.find_device_target(*context, record->transfer.peer_device_id);
    // No target for the peer yet: the send has not been taken out, so it simply stays pending.
    if (!target) continue;
    // Erasing is the claim on the send. If another pass removed the entry after the snapshot,
    // erase returns 0 and this pass moves on, so the send is not started twice.
    const bool taken =
        context->pending_recovered_sends.with([&](auto& map) { return map.erase(session_id) > 0; });
    if (!taken) continue;
    // One task per send, awaited by nobody; the pass goes on at once.
    (void)runtime->spawn(resume_recovered_send(context, *record, *target, services.session_client_tls_settings,
                                               services.resume_outgoing_transfer),
                         "startup_resume");
  }
}

}  // namespace tarnuvo::runtime
