#pragma once
// The resume of an incoming transfer: a sender whose connection broke opens a
// new session with a ResumeQuery. The transfer must be one this engine knows,
// has loaded and can still run; the answer tells, per file, how much is
// verified by the stored checkpoints, and the payload goes on from there.
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/receive/error.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::receive {

// The verified length of a stored file from its checkpoint ranges: 0 without
// one; the end of one range from 0 that lies on a 4 MiB boundary or at the
// size; "resume.non_contiguous_map" for more ranges, a range not from 0 or
// past the size, "resume.invalid_checkpoint_boundary" for another end.
Result<std::uint64_t, ReceiveError> check_resume_checkpoint(std::uint64_t size,
                                                            const std::vector<storage::VerifiedRangeRecord>& ranges);

// Holds a received transfer's session id in the engine's live sessions: one
// session at a time per transfer.
class ReceiveLease {
 public:
  // Empty when another session holds the id.
  static std::unique_ptr<ReceiveLease> take(std::shared_ptr<state::EngineContext> context,
                                            const connections::SessionId& session_id);
  ReceiveLease(std::shared_ptr<state::EngineContext> context, connections::SessionId session_id)
      : context_(std::move(context)), session_id_(session_id) {}
  ~ReceiveLease();
  ReceiveLease(const ReceiveLease&) = delete;
  ReceiveLease& operator=(const ReceiveLease&) = delete;

 private:
  std::shared_ptr<state::EngineContext> context_;
  connections::SessionId session_id_;
};

// The session whose first message was `query`, to its stored outcome.
asio::awaitable<Result<void, StageError>> receive_resumed_transfer(connections::IncomingSession& session,
                                                                   protocol::ResumeQuery query);

}  // namespace tarnuvo::receive
