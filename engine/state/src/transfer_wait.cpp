/*
 * Holds a transfer back until it may run, and watches a running one for stalls. The waiting side
 * reads the control state and the background block afresh after each wake, and ends either with
 * permission or with the state that stopped the transfer. The watching side lets the live rate
 * lapse at fixed intervals and has no end of its own.
 */
#include "tarnuvo/state/transfer_wait.hpp"

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"

namespace tarnuvo::state {

TransferControlState transfer_control_state(const EngineContext& context, std::string_view transfer_id) {
  return context.transfer_controls.with([&](const auto& controls) {
    const auto it = controls.find(std::string(transfer_id));
    // A transfer without an entry counts as running, so only exceptions need to be stored.
    return it == controls.end() ? TransferControlState::running : it->second;
  });
}

asio::awaitable<Result<void, TransferStopped>> wait_until_transfer_runnable(std::shared_ptr<EngineContext> context,
                                                                            std::string transfer_id) {
  bool logged = false;
  for (;;) {
    // Listen before reading, so a change between the read and the wait wakes us.
    const async::WakeSignal::Ticket ticket = context->transfer_control_signal->listen();
    const TransferControlState state = transfer_control_state(*context, transfer_id);
    const bool blocked = context->background_blocked.load();
    // Tested before the background block, so a stopped transfer returns at once instead of waiting
    // for the block to lift.
    if (state == TransferControlState::dormant || state == TransferControlState::cancelled) {
      co_return fail(TransferStopped{state});
    }
    if (state == TransferControlState::running && !blocked) co_return Result<void, TransferStopped>{};
    // Logged once per call, so the line shows the first reason for waiting even if later wakes
    // find another.
    if (!logged) {
      logged = true;
      std::string line = "CONTROL waiting transfer_id=";
      line += diagnostic_value(transfer_id);
      line += " state=";
      line += transfer_control_state_name(state);
      line += blocked ? " background_blocked=true" : " background_blocked=false";
      log_engine_event(line);
    }
    co_await ticket.wait();
  }
}

// Runs until its coroutine is cancelled or destroyed. The tracker is held as a plain pointer and
// must outlive it; null means no ticks are sent.
asio::awaitable<void> watch_transfer_stall(async::Timers timers, std::string transfer_id,
                                           transport::DetailProgressTracker* details) {
  if (!timers) timers = async::TimerSource::system();
  for (;;) {
    co_await async::sleep_for(timers, kTransferStallCheck);
    (void)lapse_stalled_transfer_rate(transfer_id);
    if (details != nullptr) {
      details->apply_detail_progress_event(transport::SendProgressEvent{transport::kTick, 0, {}},
                                           timers->clock().steady_now());
    }
  }
}

}  // namespace tarnuvo::state
