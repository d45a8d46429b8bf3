#pragma once
// The engine state behind the transport's progress interface: what sessions
// report about a transfer's bytes lands on its dashboard task.
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::state {

class EngineProgressPublisher final : public transport::TransferProgressPublisher {
 public:
  // update_transfer_progress of the transfer's task (transfer_tasks.hpp).
  void update_transfer_progress(std::string_view transfer_id, std::uint64_t committed,
                                std::uint64_t transferred) override;
};

// The process's one publisher; sending and receiving sessions both use it.
transport::TransferProgressPublisher& engine_progress_publisher();

}  // namespace tarnuvo::state
