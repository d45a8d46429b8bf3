#pragma once
// The resume of an interrupted outgoing transfer: it waits a growing,
// jittered pause (cut short by a route change), reaches the receiver again,
// authenticates under the transfer's own session id, asks which bytes the
// receiver holds verified and sends only the rest. It keeps trying until the
// transfer is finished, cancelled, or fails with a code that is not a lost
// connection. A cancellation is told to the receiver before it ends.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/connections/cancel_notice.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/routes.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/send/sources.hpp"

namespace tarnuvo::send {

// The limits of a resume; tests shrink them.
struct ResumeOptions {
  connections::RouteOptions route;
  connections::EchoLimits echo;
  // The delivery of a cancel notice over a new connection.
  std::chrono::milliseconds notice_limit{15000};
  std::chrono::milliseconds notice_pause{1000};
};

// The transfer's files as manifest records, in stored order.
std::vector<ManifestRecord> resume_entries(const runtime::StartupResume& request);

// The transfer as its resume query and cancel notice name it.
connections::ResumeTarget resume_target_of(const runtime::StartupResume& request);

// The seed of the pause jitter: the first 8 bytes of the session id, big-endian.
std::uint64_t resume_backoff_seed(const state::SessionId& session_id);

// Brings the transfer to its end over new sessions; success, or a stable
// code ("transfer.cancelled" after a cancellation) at the stage "resume". Stores only the
// transition to "transferring"; the caller records the end.
asio::awaitable<Result<void, StageError>> resume_outgoing_transfer(async::TaskScope scope,
                                                                   runtime::StartupResume request,
                                                                   ResumeOptions options = {});

// The same as a task of its own on the engine runtime, the form the engine
// services hold: the task ends with its caller.
asio::awaitable<Result<void, StageError>> resume_on_engine_runtime(runtime::StartupResume request,
                                                                   ResumeOptions options = {});

}  // namespace tarnuvo::send
