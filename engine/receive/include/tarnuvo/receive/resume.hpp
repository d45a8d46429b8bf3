#pragma once
// The resume of an incoming transfer: a sender whose connection broke opens a
// new session with a ResumeQuery. The transfer must be one this engine knows,
// has loaded and can still run; the answer tells, per file, how much is
// verified by the stored checkpoints, and the payload goes on from there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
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

// What a running incoming session shows of itself to a later session of
// the same transfer.
struct LiveReceive {
  std::function<void()> breaker;        // breaks the session's connection; any thread
  std::atomic<bool> superseded{false};  // a later session of the transfer broke it
  std::atomic<bool> ended{false};
  async::WakeSignal ended_signal;  // raised once `ended` is set
};

// How long a resume waits for the transfer's earlier session to end once
// its connection is broken; the resume's own sender waits longer for the
// answer.
inline constexpr std::chrono::seconds kEarlierSessionLimit{30};

// Holds a received transfer's session id in the engine's live sessions: one
// session at a time per transfer. Its session's LiveReceive is kept beside
// the id for as long.
class ReceiveLease {
 public:
  struct TakeOver;

  // Empty when another session holds the id. `breaker` breaks this
  // session's connection (transport::connection_breaker).
  static std::unique_ptr<ReceiveLease> take(std::shared_ptr<state::EngineContext> context,
                                            const connections::SessionId& session_id,
                                            std::function<void()> breaker);
  // The id, taken over from an earlier session that still holds it: its
  // connection is broken, it is marked superseded, and its end (its jobs
  // drained) is awaited, at most `limit`; no lease when it is still running
  // then.
  static asio::awaitable<TakeOver> take_over(std::shared_ptr<state::EngineContext> context,
                                             connections::SessionId session_id, std::function<void()> breaker,
                                             async::Timers timers, std::chrono::nanoseconds limit);

  ReceiveLease(std::shared_ptr<state::EngineContext> context, connections::SessionId session_id,
               std::shared_ptr<LiveReceive> live)
      : context_(std::move(context)), session_id_(session_id), live_(std::move(live)) {}
  ~ReceiveLease();
  ReceiveLease(const ReceiveLease&) = delete;
  ReceiveLease& operator=(const ReceiveLease&) = delete;

  // True once a later session of the transfer took over: this one then
  // ends without changing the transfer's status or stored state.
  bool superseded() const { return live_->superseded.load(); }

 private:
  std::shared_ptr<state::EngineContext> context_;
  connections::SessionId session_id_;
  std::shared_ptr<LiveReceive> live_;
};

struct ReceiveLease::TakeOver {
  std::unique_ptr<ReceiveLease> lease;
  bool ended_earlier = false;  // an earlier session held the id and has ended
};

// The session whose first message was `query`, to its stored outcome.
asio::awaitable<Result<void, StageError>> receive_resumed_transfer(connections::IncomingSession& session,
                                                                   protocol::ResumeQuery query);

}  // namespace tarnuvo::receive
