#pragma once
// The wait with which a session stops while its transfer may not run.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::state {

// A transfer that may not run any more: its state was Dormant or Cancelled.
// Its code is "transfer.cancelled".
struct TransferStopped {
  TransferControlState state = TransferControlState::cancelled;

  std::string_view code() const { return "transfer.cancelled"; }
  bool operator==(const TransferStopped&) const = default;
};

// The transfer's control state; Running without an entry.
TransferControlState transfer_control_state(const EngineContext& context, std::string_view transfer_id);

// Completes when the transfer may run (Running, `background_blocked` clear);
// fails with `TransferStopped` when it is Dormant or Cancelled. While
// paused or blocked it waits on `transfer_control_signal`, logging
// "CONTROL waiting ..." once. Holds no lock while it waits.
asio::awaitable<Result<void, TransferStopped>> wait_until_transfer_runnable(std::shared_ptr<EngineContext> context,
                                                                            std::string transfer_id);

// Watches a running transfer for a stall (`lapse_stalled_transfer_rate`
// every kTransferStallCheck on `timers`) until it is cancelled; run it beside
// the transfer, as in `select(payload, watch_transfer_stall(...))`. With the
// transfer's detail tracker it also gives the tracker a tick at each check,
// so that its details are published while no byte moves and their rates
// fall as the task's does; the tracker must outlive the watch and belong to
// the same task (it takes no lock).
asio::awaitable<void> watch_transfer_stall(async::Timers timers, std::string transfer_id,
                                           transport::DetailProgressTracker* details = nullptr);

}  // namespace tarnuvo::state
