#pragma once
// Failure reports: when a transfer fails for good its task is marked failed
// in one locked step with its code, stage and a plain-text report
// ("transfer_failure.v1") naming the code, the stage, the build, the cause
// with file-system paths blanked out, and the engine's call stack without
// addresses or source paths.
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::state {

inline constexpr std::size_t kMaxFailureReportChars = 8192;
inline constexpr std::size_t kMaxFailureCauseChars = 1024;
inline constexpr std::size_t kMaxFailureStageChars = 128;
inline constexpr std::size_t kMaxStackLines = 48;
inline constexpr std::size_t kMaxStackBytes = 5500;
inline constexpr std::string_view kPathRedacted = "<path-redacted>";

struct BuildWords {
  std::string_view profile;  // "release" or "debug"
  std::string_view target;   // the operating system the engine runs on
  std::string_view arch;     // the processor architecture
};

// The words of this build.
BuildWords build_words();

// Whether a cause token names a file-system path: Unix, Windows drive,
// backslash and UNC paths, file URLs and key=path values.
bool is_path_like_token(std::string_view token);

// The cause with control characters as spaces, split at white space, each
// path (also one that continues over spaces) replaced by "<path-redacted>",
// joined by single spaces and cut to 1024 characters.
std::string redact_failure_cause(std::string_view cause);

// The calling thread's call stack, one "index: function" line per frame.
std::string capture_call_stack();

// Keeps at most 48 usable lines and 5500 bytes; "<unavailable>" when none.
std::string sanitize_call_stack(std::string_view rendered);

// The report text from its parts (cause and stack already prepared), cut to
// 8192 characters.
std::string build_failure_report(std::string_view code, std::string_view stage, std::string_view cause_text,
                                 std::string_view stack_text, const BuildWords& build);

// Marks the task failed with its figures frozen, stores code, stage and
// report, logs "FAILURE transfer_id=... stage=... code=..." and publishes.
// An unknown id changes nothing. The caller must not hold the state lock.
void record_transfer_failure(std::string_view transfer_id, std::string code, std::string_view stage,
                             std::string cause, std::optional<SymlinkSummary> symlink_summary = std::nullopt);

}  // namespace tarnuvo::state
