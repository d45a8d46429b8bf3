/*
 * Turns runtime error kinds into fixed code strings and builds messages and stage errors on them.
 * The enum switch is the single source of the codes, which are string literals, so the returned
 * views stay valid. The stage error receives the code alone; the detail text appears only in the
 * described message.
 */
#include "tarnuvo/async/error.hpp"

namespace tarnuvo::async {

std::string_view code_of(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::stopped: return "runtime.stopped";
    case RuntimeErrorKind::on_runtime_thread: return "runtime.on_runtime_thread";
    case RuntimeErrorKind::timed_out: return "runtime.timed_out";
    case RuntimeErrorKind::cancelled: return "runtime.cancelled";
    case RuntimeErrorKind::task_failed: return "runtime.task_failed";
    case RuntimeErrorKind::job_failed: return "runtime.job_failed";
    case RuntimeErrorKind::closed: return "runtime.closed";
    case RuntimeErrorKind::full: return "runtime.full";
    case RuntimeErrorKind::empty: return "runtime.empty";
    case RuntimeErrorKind::start_failed: return "runtime.start_failed";
  }
  // Reached only when the value matches none of the cases above.
  return "runtime.failed";
}

std::string_view RuntimeError::code() const { return code_of(kind); }

std::string RuntimeError::describe() const {
  std::string out(code());
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

StageError to_stage_error(StageWord stage, const RuntimeError& error) { return stage_error(stage, error.code()); }

}  // namespace tarnuvo::async
