/*
 * Carries out pause, resume, cancel and retry on a transfer task. A command is first checked
 * against the task's status in the shared engine state, then stored in the database if the
 * transfer has a record there, then written to the task, and the resulting snapshot is published.
 * After that the transfer's control value is set and the waiting code is woken. The engine-state
 * lock is held for short scopes and released before database work and publishing, so the status is
 * checked again at the moment it is written.
 */
#include <chrono>
#include <limits>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/connections/cancel_notice.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/runtime/startup_reconciliation.hpp"
#include "tarnuvo/runtime/transfer_leases.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::commands {
namespace {

using state::TransferTaskStatus;

// Gives the action's word for the log line. It runs before the action is checked, so a value
// outside the enumerators still needs the fallback after the switch.
std::string_view action_word(state::DashboardTransferAction action) {
  switch (action) {
    case state::DashboardTransferAction::pause: return "Pause";
    case state::DashboardTransferAction::resume: return "Resume";
    case state::DashboardTransferAction::cancel: return "Cancel";
  }
  return "Cancel";
}

// control_transfer applies this gate twice: before anything is stored, and again under the lock
// just before the status write. Cancel is refused for a completed task alone, so a failed task can
// still be cancelled.
bool action_allowed(state::DashboardTransferAction action, TransferTaskStatus status) {
  switch (action) {
    case state::DashboardTransferAction::pause:
      // Paused is in the list, so a repeated pause succeeds instead of being reported as an error.
      return status == TransferTaskStatus::awaiting_acceptance || status == TransferTaskStatus::preparing ||
             status == TransferTaskStatus::transferring || status == TransferTaskStatus::retrying ||
             status == TransferTaskStatus::paused;
    case state::DashboardTransferAction::resume:
      // Retrying is the status that resume itself writes, so a second resume is accepted as well.
      return status == TransferTaskStatus::retrying || status == TransferTaskStatus::paused;
    case state::DashboardTransferAction::cancel: return status != TransferTaskStatus::completed;
  }
  // Refusing an unknown action here means that control_transfer does not reach the cancel
  // fallbacks of new_status, control_byte and stored_action.
  return false;
}

// Resume leads to retrying, not straight to transferring; these commands do not set the
// transferring status themselves.
TransferTaskStatus new_status(state::DashboardTransferAction action) {
  switch (action) {
    case state::DashboardTransferAction::pause: return TransferTaskStatus::paused;
    case state::DashboardTransferAction::resume: return TransferTaskStatus::retrying;
    case state::DashboardTransferAction::cancel: return TransferTaskStatus::cancelled;
  }
  return TransferTaskStatus::cancelled;
}

// The value kept in transfer_controls under the task id. Unlike the task status, it has a running
// state, which both resume and a successful retry use.
state::TransferControlState control_byte(state::DashboardTransferAction action) {
  switch (action) {
    case state::DashboardTransferAction::pause: return state::TransferControlState::paused;
    case state::DashboardTransferAction::resume: return state::TransferControlState::running;
    case state::DashboardTransferAction::cancel: return state::TransferControlState::cancelled;
  }
  return state::TransferControlState::cancelled;
}

// Maps to the database's own set of transitions. That set also has a retry, which no dashboard
// action maps to; retry_transfer passes it directly.
storage::TransferControl stored_action(state::DashboardTransferAction action) {
  switch (action) {
    case state::DashboardTransferAction::pause: return storage::TransferControl::pause;
    case state::DashboardTransferAction::resume: return storage::TransferControl::resume;
    case state::DashboardTransferAction::cancel: return storage::TransferControl::cancel;
  }
  return storage::TransferControl::cancel;
}

// Creates the entry or overwrites the old value. It wakes nobody, so a caller that wants a waiting
// loop to notice must follow it with wake_both.
void set_control(state::EngineContext& context, const std::string& id, state::TransferControlState control) {
  context.transfer_controls.with([&](auto& controls) { controls[id] = control; });
}

// Call this after the new control value is stored; a waiter woken earlier could still read the old
// value and go back to waiting.
void wake_both(state::EngineContext& context) {
  context.wake_signal->notify_all();
  context.transfer_control_signal->notify_all();
}

// Tells the receiver of an interrupted send that it was cancelled, over a
// new connection; nobody waits for the outcome.
void spawn_cancel_notice(std::shared_ptr<state::EngineContext> context, std::string task_id,
                         std::shared_ptr<state::RecoveredTransfer> record) {
  // Without a running runtime the notice is dropped silently. The cancel itself does not depend on
  // it.
  auto runtime = runtime::engine_runtime(*context);
  if (!runtime || !runtime->running()) return;
  (void)runtime->spawn(
      [context, task_id, record](async::TaskScope scope) -> asio::awaitable<void> {
        const auto& make_settings = runtime::services_of(*context).session_client_tls_settings;
        // A missing settings factory, or one that fails, ends the task without a notice.
        if (!make_settings) co_return;
        auto settings = make_settings(*context);
        if (!settings) co_return;
        connections::CancelNoticeRequest request;
        request.context = context;
        request.settings = std::move(*settings);
        request.reason = "user_cancel";
        request.target.label = task_id;
        request.target.transfer_session_id = record->transfer.session_id;
        request.target.receiver_device_id = record->transfer.peer_device_id;
        request.target.manifest_digest = record->transfer.manifest_hash;
        // The receiver gets the same description of the files as the stored record holds: id,
        // size, modification time and, where known, the hash.
        for (const auto& file : record->files) {
          protocol::ResumeFile resume;
          resume.file_id.assign(file.file_id.begin(), file.file_id.end());
          resume.size = file.size;
          resume.modified_time_ms = file.mtime_ms;
          // A file without an expected hash leaves content_hash at its default.
          if (file.expected_hash) resume.content_hash = storage::Bytes(file.expected_hash->begin(), file.expected_hash->end());
          request.target.files.push_back(std::move(resume));
        }
        auto delivering = connections::cancel_notice_reconnect(scope, std::move(request));
        (void)co_await std::move(delivering);
      },
      "cancel_notice");
}

// The cancel's clean-up of a stored transfer: part files of a receive, the
// staged packages, and the receiver's notice of an interrupted send.
void clean_up_cancelled(const std::shared_ptr<state::EngineContext>& context, const std::string& task_id,
                        const storage::TransferId& stored_id) {
  // Filled together, and just when both reads succeed. If either fails, the part files are left
  // alone, while the package removal and the notice below still run.
  std::optional<storage::TransferRecord> transfer;
  std::vector<storage::TransferFileRecord> files;
  context->database->with([&](storage::Connection& connection) {
    auto record = storage::get_transfer(connection, stored_id);
    auto listed = storage::list_transfer_files(connection, stored_id);
    // Two checks on the record: the first for a failed read, the second for a transfer that does
    // not exist.
    if (record && *record && listed) {
      transfer = std::move(**record);
      files = std::move(*listed);
    }
  });
  if (transfer) {
    // The files are removed after the database callback has returned, so slow disk work does not
    // run inside it.
    for (const auto& [root, path] : ended_receive_leftovers(*transfer, files)) {
      auto removed = files::remove_part_file(root, path, state::file_system_of(*context));
      // A failed removal is logged and the loop goes on to the next file; it does not turn the
      // cancel into a failure.
      if (!removed) state::log_engine_event(files::part_file_remove_failed_line(removed.error()));
    }
  }
  if (const auto& remove = runtime::services_of(*context).remove_transfer_packages) remove(*context, stored_id);
  auto record = context->pending_recovered_sends.with([&](auto& pending) -> std::shared_ptr<state::RecoveredTransfer> {
    // Extracting removes the entry and takes over its record in one step. A second cancel
    // therefore finds nothing and sends no second notice, and a later retry_transfer no longer
    // sees the send as reconnectable.
    auto node = pending.extract(stored_id);
    return node.empty() ? nullptr : std::move(node.mapped());
  });
  if (record) spawn_cancel_notice(context, task_id, std::move(record));
}

}  // namespace

// Milliseconds since the Unix epoch, with fractions cut off: 1,234,567 microseconds give 1234. A
// clock set before the epoch gives the largest value instead of a negative one.
std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Order matters here: check, store, clean up for a cancel, write the status, publish, then signal.
// A refusal before the status write returns transfer_not_controllable and leaves the task's status
// as it was.
state::DashboardCommandResult control_transfer(std::shared_ptr<state::EngineContext> context,
                                               std::string transfer_id, state::DashboardTransferAction action) {
  const auto refused = [] {
    return state::unchanged_command_result(state::DashboardErrorCode::transfer_not_controllable);
  };
  if (!well_formed_task_id(transfer_id) || !context) return refused();
  std::optional<TransferTaskStatus> current;
  {
    // The lock covers just the copy of the status. The task pointer must not be kept past this
    // scope, because the task may change or go once the lock is released.
    auto engine = state::lock_engine_state();
    if (const auto* task = engine->find_task(transfer_id)) current = task->status;
  }
  state::log_engine_event("CONTROL command transfer_id=" + state::diagnostic_value(transfer_id) +
                          " action=" + std::string(action_word(action)) + " current=" +
                          (current ? "Some(" + std::string(state::transfer_status_name(*current)) + ")" : "None"));
  if (!current || !action_allowed(action, *current)) return refused();

  const bool cancel = action == state::DashboardTransferAction::cancel;
  // A task without a stored transfer, or an engine without a database, skips the storing step and
  // is controlled in memory alone.
  const auto stored_id = find_transfer_by_task_id(*context, transfer_id);
  if (stored_id && context->database) {
    state::log_engine_event("CONTROL persist_start transfer_id=" + state::diagnostic_value(transfer_id));
    auto moved = context->database->with([&](storage::Connection& connection) {
      return storage::transfer_state_transition(connection, *stored_id, stored_action(action), unix_millis_now());
    });
    state::log_engine_event("CONTROL persist_done transfer_id=" + state::diagnostic_value(transfer_id) +
                            " ok=" + (moved ? "true" : "false"));
    // The database goes first, so a transition it rejects returns here before the status in memory
    // has changed.
    if (!moved) return refused();
  }
  // Cancel sets its control value before the status write because its clean-up depends on it;
  // pause and resume set theirs after the write.
  if (cancel) {
    // The loop stops writing before its part files are removed.
    set_control(*context, transfer_id, state::TransferControlState::cancelled);
    wake_both(*context);
    if (stored_id && context->database) clean_up_cancelled(context, transfer_id, *stored_id);
    // Applies to a task that had already failed when the command read its status.
    if (*current == TransferTaskStatus::failed) runtime::release_transfer_leases(*context, transfer_id);
  }
  // Runs in the gap between the two status checks with no engine lock held by this function, so a
  // test can change the task there.
  if (const auto& hook = control_test_hooks().before_status_write) hook(transfer_id);

  const TransferTaskStatus target = new_status(action);
  bool applied = false;
  state::DashboardCommandResult result;
  {
    auto engine = state::lock_engine_state();
    // Looked up afresh, since the task may have been removed while the lock was not held.
    auto* task = engine->find_task(transfer_id);
    // The status may have moved on since it was read: a task that completed
    // meanwhile stays completed.
    if (task && action_allowed(action, task->status)) {
      task->status = target;
      task->current_rate = 0;
      // Resume clears what the earlier failure left on the task; pause and cancel keep it.
      if (action == state::DashboardTransferAction::resume) {
        task->error_code.reset();
        task->error_message.reset();
        task->failure_report.reset();
      }
      // Raised before the snapshot is taken, so that the snapshot carries the new revision.
      state::raise_revision(*engine);
      applied = true;
      result = {state::snapshot_from_state(*engine), std::nullopt};
    } else {
      result = {state::snapshot_from_state(*engine), state::DashboardErrorCode::transfer_not_controllable};
    }
  }
  if (!applied) {
    state::log_engine_event("CONTROL not_applied transfer_id=" + state::diagnostic_value(transfer_id));
    return result;
  }
  // Passing no snapshot makes the registry send the last stored details as the final item and let
  // the watchers go.
  if (cancel) transfer_details_registry().publish_transfer_details(transfer_id, std::nullopt);
  state::publish_snapshot(result.snapshot);
  // For a cancel this repeats the value set earlier; for pause and resume it is the first time the
  // value is set.
  set_control(*context, transfer_id, control_byte(action));
  context->task_control_entries.with([&](auto& entries) { entries.erase(transfer_id); });
  wake_both(*context);
  state::log_engine_event("CONTROL applied transfer_id=" + state::diagnostic_value(transfer_id) +
                          " status=" + std::string(state::transfer_status_name(target)));
  return result;
}

// Takes no lock itself, so the caller must hold the engine-state lock. It accepts a failed send
// and nothing else, and returns a snapshot either way.
state::DashboardCommandResult mark_transfer_retrying(state::EngineState& engine, std::string_view transfer_id) {
  auto* task = engine.find_task(transfer_id);
  if (!task || task->status != TransferTaskStatus::failed || task->direction != state::TransferDirection::send) {
    return {state::snapshot_from_state(engine), state::DashboardErrorCode::transfer_not_retryable};
  }
  task->status = TransferTaskStatus::retrying;
  // Progress starts again from nothing: a send that failed at 60 of 100 bytes shows 0 after the
  // retry.
  task->skipped_file_count = 0;
  task->verified_bytes = 0;
  task->transferred_bytes = 0;
  task->current_rate = 0;
  task->elapsed_millis = 0;
  task->average_rate = 0;
  task->error_code.reset();
  task->error_message.reset();
  task->failure_report.reset();
  task->symlink_summary.reset();
  engine.transfer_rates.erase(std::string(transfer_id));
  state::raise_revision(engine);
  return {state::snapshot_from_state(engine), std::nullopt};
}

// Two routes lead back to retrying. If the send command is still retained, a new worker is started
// with it; otherwise the transfer must be stored and still pending as a recovered send, and the
// waiting code is woken to carry on.
state::DashboardCommandResult retry_transfer(std::shared_ptr<state::EngineContext> context, std::string transfer_id,
                                             std::optional<bool> link_policy) {
  const auto refused = [] {
    return state::unchanged_command_result(state::DashboardErrorCode::transfer_not_retryable);
  };
  if (!well_formed_task_id(transfer_id)) return refused();
  {
    auto engine = state::lock_engine_state();
    const auto* task = engine->find_task(transfer_id);
    // A repeated retry is answered as a success without change, so it does not start a second
    // worker.
    if (task && task->status == TransferTaskStatus::retrying) {
      return {state::snapshot_from_state(*engine), std::nullopt};
    }
  }
  if (!context) return refused();

  std::optional<state::RetainedSendCommand> retained = context->retained_sources.with(
      [&](auto& map) -> std::optional<state::RetainedSendCommand> {
        const auto it = map.find(transfer_id);
        if (it == map.end() || !it->second) return std::nullopt;
        // The choice is written to the retained command itself, so later retries keep it: true
        // stores 2, false stores 1, and no value leaves the earlier choice.
        if (link_policy) it->second->link_policy = *link_policy ? 2 : 1;
        return *it->second;
      });
  // The link policy has an effect on a retained command alone, so a request that sets one is
  // refused on the other route.
  if (!retained && link_policy) return refused();

  if (retained) {
    state::DashboardCommandResult result;
    {
      auto engine = state::lock_engine_state();
      result = mark_transfer_retrying(*engine, transfer_id);
    }
    const bool ok = !result.error;
    state::log_engine_event("CONTROL retry transfer_id=" + state::diagnostic_value(transfer_id) +
                            " source=retained ok=" + (ok ? "true" : "false"));
    state::publish_snapshot(result.snapshot);
    if (ok) {
      // Set before the worker starts, so the new run does not meet a paused or cancelled value
      // left from the earlier one.
      set_control(*context, transfer_id, state::TransferControlState::running);
      start_send_worker(context, transfer_id, command_from_retained(*retained));
    }
    return result;
  }

  const auto stored_id = find_transfer_by_task_id(*context, transfer_id);
  if (!stored_id || !context->database) {
    state::log_engine_event("CONTROL retry_rejected transfer_id=" + state::diagnostic_value(transfer_id) +
                            " reason=no_session");
    return refused();
  }
  // Without a pending record there is nothing left to reconnect with, even though the transfer is
  // still in the database.
  const bool reconnectable =
      context->pending_recovered_sends.with([&](const auto& pending) { return pending.contains(*stored_id); });
  if (!reconnectable) {
    state::log_engine_event("CONTROL retry_rejected transfer_id=" + state::diagnostic_value(transfer_id) +
                            " reason=sources_released");
    return refused();
  }
  // Only a failed send goes back to its peer: nothing is stored otherwise.
  {
    auto engine = state::lock_engine_state();
    const auto* task = engine->find_task(transfer_id);
    if (!task || task->status != TransferTaskStatus::failed || task->direction != state::TransferDirection::send) {
      state::DashboardCommandResult result{state::snapshot_from_state(*engine),
                                           state::DashboardErrorCode::transfer_not_retryable};
      // Released by hand because the guard would otherwise last until the return, and the snapshot
      // would be published under the lock.
      engine.unlock();
      state::publish_snapshot(result.snapshot);
      return result;
    }
  }
  auto moved = context->database->with([&](storage::Connection& connection) {
    return storage::transfer_state_transition(connection, *stored_id, storage::TransferControl::retry,
                                              unix_millis_now());
  });
  if (!moved) return refused();
  state::DashboardCommandResult result;
  {
    auto engine = state::lock_engine_state();
    // The lock was released for the database call, so the task's state is checked once more inside
    // this call.
    result = mark_transfer_retrying(*engine, transfer_id);
  }
  const bool ok = !result.error;
  state::log_engine_event("CONTROL retry transfer_id=" + state::diagnostic_value(transfer_id) +
                          " source=restored ok=" + (ok ? "true" : "false"));
  if (ok) {
    // This route starts no worker; the running value and the wake-up are what set the pending send
    // going.
    set_control(*context, transfer_id, state::TransferControlState::running);
    wake_both(*context);
  }
  state::publish_snapshot(result.snapshot);
  return result;
}

// The hooks are created on the first call and returned by reference, so a test can set them for
// the whole process.
ControlTestHooks& control_test_hooks() {
  static ControlTestHooks hooks;
  return hooks;
}

}  // namespace tarnuvo::commands
