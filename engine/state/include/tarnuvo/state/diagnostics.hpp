#pragma once
// The diagnostics log: numbered, time-stamped lines kept in the engine state
// (the last 1024) and appended by a writer thread to "diagnostics.log" in the
// support folder, which is moved to "diagnostics.1.log" before it would grow
// past 1 MiB. Logging never fails and never waits on the disk.
//
// A line is "#" + sequence (at least 4 digits) + " t=" + wall-clock
// milliseconds of the engine state's clock + " " + text. Callers write a
// tag, an event word and key=value fields; values that come from peers or
// the interface go through `diagnostic_value` and device ids through
// `short_device_id`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::state {

inline constexpr std::size_t kMaxDiagnosticTextChars = 8192;
inline constexpr std::size_t kMaxDiagnosticValueChars = 256;
inline constexpr std::size_t kShortDeviceIdChars = 12;
inline constexpr std::size_t kDiagnosticsChannelCapacity = 512;
inline constexpr std::uint64_t kDiagnosticsFileLimit = 1048576;
inline constexpr std::size_t kPreviousRunLines = 400;
inline constexpr std::size_t kMaxThrottleKeys = 64;
inline constexpr std::chrono::seconds kThrottleWindow{60};
inline constexpr std::string_view kDiagnosticsFileName = "diagnostics.log";
inline constexpr std::string_view kDiagnosticsPreviousFileName = "diagnostics.1.log";

// Text as valid UTF-8 (invalid bytes become U+FFFD), at most `max_chars`
// characters, every control character (U+0000-U+001F, U+007F-U+009F)
// replaced by a space.
std::string sanitize_diagnostic_text(std::string_view text, std::size_t max_chars = kMaxDiagnosticTextChars);

// A value from a peer or the interface, escaped so that it stays one field:
// control characters, line and paragraph separators, spaces, "=" and "\" are
// written as \xNN or \uNNNN, invalid UTF-8 bytes as \xNN; more than 256
// characters are cut and end in "…".
std::string diagnostic_value(std::string_view value);

// The first 12 characters of a device id text.
std::string short_device_id(std::string_view device_id);

// Milliseconds since 1970 of a wall-clock reading; 9223372036854775807 for a
// reading before 1970 or beyond the signed 64-bit range.
std::int64_t diagnostic_time_millis(Clock::WallTime now);

// "#0042 t=1700000000000 text" (the text already sanitised).
std::string format_diagnostic_line(std::uint64_t sequence, std::int64_t millis, std::string_view text);

// For callers that hold the engine-state lock and change the state in the
// same step: appends one line and hands it to the writer. Neither raises the
// revision nor publishes; the caller does both.
void append_diagnostic_line(EngineState& state, std::string_view text);
inline void append_diagnostic_line_text(EngineState& state, std::string_view text) {
  append_diagnostic_line(state, text);
}

// Appends one line, raises the revision and publishes. The caller must not
// hold the engine-state lock.
void log_engine_event(std::string_view text);
inline void log_engine_event_text(std::string_view text) { log_engine_event(text); }

// At most one line per key in 60 seconds.
struct ThrottleDecision {
  bool log = false;
  std::uint32_t suppressed = 0;  // lines dropped for the key since its last line
};

class LogThrottle {
 public:
  // Reads `clock`, or the engine state's clock when none is given (then the
  // caller must not hold the engine-state lock).
  explicit LogThrottle(std::shared_ptr<const Clock> clock = nullptr) : clock_(std::move(clock)) {}
  ThrottleDecision decide(std::string_view key);
  std::size_t key_count() const;

 private:
  struct Entry {
    Clock::SteadyTime last_logged;
    std::uint32_t suppressed = 0;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide throttle, on the engine state's clock.
LogThrottle& process_log_throttle();

void log_engine_event_throttled(LogThrottle& throttle, std::string_view key, std::string_view text);
inline void log_engine_event_throttled(std::string_view key, std::string_view text) {
  log_engine_event_throttled(process_log_throttle(), key, text);
}
inline void log_engine_event_throttled_owned(std::string_view key, std::string text) {
  log_engine_event_throttled(process_log_throttle(), key, text);
}

// Offers a copy of a formatted line to the writer without waiting; dropped
// while the log is not started or the channel is full.
void send_diagnostic_line(std::string_view line);

// Starts the writer thread and returns the previous run's last lines (at
// most 400, oldest first); calls while it runs return nothing.
std::vector<std::string> start_diagnostics_log(const std::filesystem::path& support_folder);

// Stops the writer after it wrote every line sent before, waiting at most
// `limit`; lines sent afterwards are dropped until the next start. True when
// no writer runs any more.
bool stop_diagnostics_log(std::chrono::nanoseconds limit);

// The previous run's last lines: the tail of "diagnostics.log", completed
// from "diagnostics.1.log" when it holds fewer than 400 lines.
std::vector<std::string> previous_run_lines(const std::filesystem::path& support_folder);

// Places the previous run's lines between two marker lines at the front of
// the state's lines. The lock must be held; the caller raises the revision.
void restore_previous_run_lines(EngineState& state, std::vector<std::string> lines);

// The last `max_lines` non-empty lines of a file, read from at most its last
// 1 MiB, sanitised; nothing when the file cannot be read.
std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::size_t max_lines);

// The file side of the log, owned by the writer thread alone.
class DiagnosticsWriter {
 public:
  explicit DiagnosticsWriter(std::filesystem::path directory, std::uint64_t size_limit = kDiagnosticsFileLimit);
  ~DiagnosticsWriter();
  DiagnosticsWriter(const DiagnosticsWriter&) = delete;
  DiagnosticsWriter& operator=(const DiagnosticsWriter&) = delete;

  void open();
  void write_line(std::string_view line);
  void flush();
  bool has_file() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

 private:
  void close_file();
  std::filesystem::path directory_;
  std::uint64_t size_limit_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string buffer_;
};

}  // namespace tarnuvo::state
