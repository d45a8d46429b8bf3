#pragma once
// Error values of the asynchronous runtime toolkit.
#include <string>
#include <string_view>

#include "tarnuvo/common/stage_error.hpp"

namespace tarnuvo::async {

enum class RuntimeErrorKind {
  stopped,            // "runtime.stopped": the runtime is not running (never started or shut down)
  on_runtime_thread,  // "runtime.on_runtime_thread": a blocking wait was asked of a runtime worker thread
  timed_out,          // "runtime.timed_out": a time limit passed first
  cancelled,          // "runtime.cancelled": the task was aborted before it finished
  task_failed,        // "runtime.task_failed": the task ended with an escaped exception
  job_failed,         // "runtime.job_failed": a blocking job ended with an exception
  closed,             // "runtime.closed": the channel, semaphore or one-shot value is closed
  full,               // "runtime.full": a channel had no room (try_send)
  empty,              // "runtime.empty": nothing to take right now (try_receive, try_acquire)
  start_failed,       // "runtime.start_failed": a runtime thread could not be created
};

// A failed runtime operation. `code()` is stable; `detail` is diagnostic text
// (an exception's message, an operating-system reason) and may be empty.
struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::stopped;
  std::string detail;

  std::string_view code() const;
  // The code, followed by ": " and the detail when there is one.
  std::string describe() const;

  bool operator==(const RuntimeError&) const = default;
};

std::string_view code_of(RuntimeErrorKind kind);

// The failure under `stage` with the runtime code.
StageError to_stage_error(StageWord stage, const RuntimeError& error);

}  // namespace tarnuvo::async
