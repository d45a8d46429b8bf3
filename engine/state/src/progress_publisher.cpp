/*
 * Gives the transport layer one process-wide publisher object whose progress reports go straight
 * on to the transfer task state.
 */
#include "tarnuvo/state/progress_publisher.hpp"

#include "tarnuvo/state/transfer_tasks.hpp"

namespace tarnuvo::state {

void EngineProgressPublisher::update_transfer_progress(std::string_view transfer_id, std::uint64_t committed,
                                                       std::uint64_t transferred) {
  // The `state::` qualifier selects the free function; the bare name would find this method and
  // recurse.
  state::update_transfer_progress(transfer_id, committed, transferred);
}

transport::TransferProgressPublisher& engine_progress_publisher() {
  static EngineProgressPublisher publisher;
  return publisher;
}

}  // namespace tarnuvo::state
