/*
 * Keeps the engine's diagnostics lines in two places: a bounded list in the engine state and a
 * size-limited log file in the support folder. An appended line is cleaned, numbered and timed,
 * offered to a bounded channel and then stored in the state; one writer thread drains the channel
 * in batches, so no disk write happens while a line is being logged. The log must be started
 * before lines reach the file, and stopping it closes the channel and joins the writer. Starting
 * also returns the tail of the earlier files, which can be put in front of the state's lines.
 */
#include "tarnuvo/state/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "tarnuvo/common/thread_group.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/async/thread_name.hpp"
#include "text_util.hpp"

namespace tarnuvo::state {
namespace {

using detail::is_control;
using utf8::next_scalar_lossy;

constexpr std::int64_t kUnrepresentableTime = std::numeric_limits<std::int64_t>::max();

// Bounded channel of lines: many senders, one receiver; sending never waits.
// Closing it lets the writer take what is left and end.
class DiagnosticsChannel {
 public:
  // False means the line was dropped, because the channel is closed or full; a slow disk therefore
  // costs lines, not time in the sender.
  bool try_send(std::string line) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_ || lines_.size() >= kDiagnosticsChannelCapacity) return false;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for at least one line and takes every waiting line; nothing once
  // the channel is closed and empty.
  std::optional<std::deque<std::string>> receive_batch() {
    // Swapping the whole queue out keeps the lock short, and the lines are written after it is
    // released. The closed flag alone does not end the writer: lines still queued are handed out
    // first, and the next call returns nothing.
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    std::deque<std::string> batch;
    batch.swap(lines_);
    return batch;
  }

  void close() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  void reopen() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// The log's one channel and its writer thread. The channel lives as long as
// the process, so the senders read the slot without a lock; the writer runs
// from the engine's start to its stop.
struct DiagnosticsLog {
  std::mutex mutex;
  DiagnosticsChannel channel;
  std::unique_ptr<ThreadGroup> writer;
};

// Allocated once and never destroyed, so that a thread still logging while the process exits finds
// a live channel.
DiagnosticsLog& diagnostics_log() {
  static auto* log = new DiagnosticsLog();
  return *log;
}

// Filled at the first start, read without a lock afterwards.
std::atomic<DiagnosticsChannel*> sender_slot{nullptr};

void run_diagnostics_writer(std::filesystem::path directory, DiagnosticsChannel* channel) {
  (void)async::set_current_thread_name("tarnuvo-diagnostic-log");
  DiagnosticsWriter writer(std::move(directory));
  writer.open();
  // Until the log is stopped: the lines sent before the stop are written.
  while (std::optional<std::deque<std::string>> batch = channel->receive_batch()) {
    for (const std::string& line : *batch) writer.write_line(line);
    writer.flush();
  }
}

// Space and "=" would break up a "key=value" field, and the backslash would make an escape
// ambiguous.
bool must_escape(char32_t c) {
  return is_control(c) || c == U' ' || c == U'=' || c == U'\\' || c == U'\u2028' || c == U'\u2029';
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

// The limit counts characters, not bytes; four bytes is the longest UTF-8 form, hence the
// reservation. Control characters, line breaks among them, become spaces, so one text stays one
// line in the file.
std::string sanitize_diagnostic_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < max_chars; ++count) {
    const char32_t c = next_scalar_lossy(text, pos);
    utf8::append(out, is_control(c) ? U' ' : c);
  }
  return out;
}

// Escapes a value for use in a "key=value" field: "a b" becomes "a\x20b". The limit counts
// characters read, not characters written, so escapes can make the result longer than it. The
// ellipsis appears only when input is left over.
std::string diagnostic_value(std::string_view value) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < value.size(); ++count) {
    if (count == kMaxDiagnosticValueChars) {
      out += "\u2026";
      break;
    }
    const std::size_t start = pos;
    auto scalar = utf8::decode_next(value, pos);
    if (!scalar) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(value[start]), 2);
      // Steps past just the one undecodable byte, so that a valid character right after it is
      // still read.
      pos = start + 1;
    } else if (must_escape(*scalar)) {
      if (*scalar < 0x100) {
        out += "\\x";
        append_hex(out, *scalar, 2);
      } else {
        out += "\\u";
        append_hex(out, *scalar, 4);
      }
    } else {
      utf8::append(out, *scalar);
    }
  }
  return out;
}

std::string short_device_id(std::string_view device_id) { return utf8::truncate_chars(device_id, kShortDeviceIdChars); }

std::int64_t diagnostic_time_millis(Clock::WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch gets the largest value as a marker instead of a negative number.
  if (since_epoch.count() < 0) return kUnrepresentableTime;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? kUnrepresentableTime : static_cast<std::int64_t>(millis);
}

// Sequence 7 at 1500 ms gives "#0007 t=1500 " and the text. The padding is a minimum: 12345 keeps
// its five digits.
std::string format_diagnostic_line(std::uint64_t sequence, std::int64_t millis, std::string_view text) {
  std::string digits = std::to_string(sequence);
  std::string line;
  line.reserve(text.size() + 32);
  line += '#';
  if (digits.size() < 4) line.append(4 - digits.size(), '0');
  line += digits;
  line += " t=";
  line += std::to_string(millis);
  line += ' ';
  line += text;
  return line;
}

// Works directly on the given state, so the caller must hold its lock when it is the engine's. The
// line number stops at its maximum rather than wrapping to 0.
void append_diagnostic_line(EngineState& state, std::string_view text) {
  const std::string clean = sanitize_diagnostic_text(text);
  const std::int64_t millis = diagnostic_time_millis(state.clock->wall_now());
  std::string line = format_diagnostic_line(state.diagnostic_line_number, millis, clean);
  if (state.diagnostic_line_number != std::numeric_limits<std::uint64_t>::max()) ++state.diagnostic_line_number;
  send_diagnostic_line(line);
  auto& lines = state.diagnostic_lines;
  if (lines.size() >= kMaxDiagnosticLines) {
    // Makes room for exactly one line. The count also covers a list that is over the limit by more
    // than one, as after `restore_previous_run_lines` adds its markers to a full list.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - (kMaxDiagnosticLines - 1)));
  }
  lines.push_back(std::move(line));
}

void log_engine_event(std::string_view text) {
  change_engine_state([&](EngineState& state) {
    append_diagnostic_line(state, text);
    return true;
  });
}

// The first line for a key is logged and opens a window; repeats inside it are only counted. With
// a 60-second window, a key logged at 0 s and tried at 10 s and 20 s is let through at 60 s with a
// suppressed count of 2. Refused calls do not extend the window.
ThrottleDecision LogThrottle::decide(std::string_view key) {
  // The state's clock is read before the throttle's lock is taken: the two
  // locks are never held together.
  const std::shared_ptr<const Clock> clock = clock_ ? clock_ : lock_engine_state()->clock;
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::SteadyTime now = clock->steady_now();
  // A clock reading at or before the last one counts as no time passed, which keeps the key
  // throttled.
  auto elapsed_since = [now](const Entry& entry) {
    return now > entry.last_logged ? now - entry.last_logged : Clock::SteadyTime::duration::zero();
  };
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& entry = it->second;
    if (elapsed_since(entry) < kThrottleWindow) {
      if (entry.suppressed != std::numeric_limits<std::uint32_t>::max()) ++entry.suppressed;
      return {false, 0};
    }
    ThrottleDecision decision{true, entry.suppressed};
    entry.last_logged = now;
    entry.suppressed = 0;
    return decision;
  }
  // Expired keys are swept out only when the table is full, and their pending counts go with them.
  // If it is still full afterwards, the new key is logged but not remembered, so memory stays
  // bounded at the price of throttling.
  if (entries_.size() >= kMaxThrottleKeys) {
    std::erase_if(entries_, [&](const auto& item) { return elapsed_since(item.second) >= kThrottleWindow; });
  }
  if (entries_.size() < kMaxThrottleKeys) entries_.emplace(std::string(key), Entry{now, 0});
  return {true, 0};
}

std::size_t LogThrottle::key_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

LogThrottle& process_log_throttle() {
  static LogThrottle* throttle = new LogThrottle();
  return *throttle;
}

// Repeats are reported only on the next line that gets through, as " suppressed=" and the count; a
// key that falls silent never reports its last ones.
void log_engine_event_throttled(LogThrottle& throttle, std::string_view key, std::string_view text) {
  const ThrottleDecision decision = throttle.decide(key);
  if (!decision.log) return;
  if (decision.suppressed == 0) {
    log_engine_event(text);
    return;
  }
  std::string line(text);
  line += " suppressed=";
  line += std::to_string(decision.suppressed);
  log_engine_event(line);
}

// Without a first start the slot is null and the line skips the disk. After a stop the slot stays
// set, and the closed channel refuses the line instead.
void send_diagnostic_line(std::string_view line) {
  if (DiagnosticsChannel* channel = sender_slot.load(std::memory_order_acquire)) {
    channel->try_send(std::string(line));
  }
}

std::vector<std::string> start_diagnostics_log(const std::filesystem::path& support_folder) {
  DiagnosticsLog& log = diagnostics_log();
  std::lock_guard<std::mutex> guard(log.mutex);
  // Running, or a writer that did not stop in time still holds the channel.
  if (log.writer) return {};

  // Read before the writer starts, since the writer appends to these files and may rotate them.
  std::vector<std::string> result = previous_run_lines(support_folder);
  log.channel.reopen();
  auto writer = std::make_unique<ThreadGroup>();
  if (!writer->start([support_folder, channel = &log.channel] { run_diagnostics_writer(support_folder, channel); })) {
    log.channel.close();  // lines of this run never reach the disk
    return result;
  }
  log.writer = std::move(writer);
  // Published once the writer runs; release pairs with the acquire in `send_diagnostic_line`, so a
  // sender that sees the pointer sees the channel ready.
  sender_slot.store(&log.channel, std::memory_order_release);
  return result;
}

bool stop_diagnostics_log(std::chrono::nanoseconds limit) {
  DiagnosticsLog& log = diagnostics_log();
  std::lock_guard<std::mutex> guard(log.mutex);
  if (!log.writer) return true;
  log.channel.close();
  // On a timeout the writer stays recorded, so a new start does nothing while the old thread may
  // still use the channel. Another stop can finish the join.
  if (!log.writer->stop_and_join(limit)) return false;
  log.writer.reset();
  return true;
}

std::vector<std::string> previous_run_lines(const std::filesystem::path& support_folder) {
  std::vector<std::string> result = read_log_tail(support_folder / kDiagnosticsFileName, kPreviousRunLines);
  if (result.size() < kPreviousRunLines) {
    // The rotated file only fills the shortfall: if the current file is 30 lines short, the last
    // 30 of the rotated one are taken and placed first, as they are older.
    std::vector<std::string> older =
        read_log_tail(support_folder / kDiagnosticsPreviousFileName, kPreviousRunLines - result.size());
    older.insert(older.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
    result = std::move(older);
  }
  return result;
}

// The current run's lines take precedence: with t of them, at most kMaxDiagnosticLines - t - 2 old
// lines fit, the 2 being the markers, and the newest old ones are kept. The markers are added even
// when none fit.
void restore_previous_run_lines(EngineState& state, std::vector<std::string> lines) {
  const std::size_t m = lines.size();
  if (m == 0) return;
  const std::size_t t = state.diagnostic_lines.size();
  std::size_t room = t > kMaxDiagnosticLines ? 0 : kMaxDiagnosticLines - t;
  room = room < 2 ? 0 : room - 2;
  const std::size_t kept = std::min(m, room);
  std::vector<std::string> merged;
  merged.reserve(kept + 2 + t);
  merged.push_back("PREVIOUS_RUN begin lines=" + std::to_string(kept));
  merged.insert(merged.end(), std::make_move_iterator(lines.end() - static_cast<std::ptrdiff_t>(kept)),
                std::make_move_iterator(lines.end()));
  merged.push_back("PREVIOUS_RUN end");
  merged.insert(merged.end(), std::make_move_iterator(state.diagnostic_lines.begin()),
                std::make_move_iterator(state.diagnostic_lines.end()));
  state.diagnostic_lines = std::move(merged);
}

std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::size_t max_lines) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  const std::uint64_t size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  // Only the end of the file is read, so an oversized log cannot demand unbounded memory.
  const std::uint64_t window = std::min<std::uint64_t>(size, kDiagnosticsFileLimit);
  file.seekg(static_cast<std::streamoff>(size - window), std::ios::beg);
  if (!file) return {};
  std::string bytes(window, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(window));
  // A read may return fewer bytes than asked for; what arrived is used, and only a bad stream
  // discards it.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return {};
  const std::string text = utf8::lossy(bytes);

  std::vector<std::string> lines;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end_of_line = text.find('\n', start);
    const bool last = end_of_line == std::string::npos;
    if (last) end_of_line = text.size();
    std::string_view line(text.data() + start, end_of_line - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // When the window starts inside a larger file, its first line is probably cut, so it is left
    // out.
    const bool fragment = first && size > kDiagnosticsFileLimit;
    first = false;
    if (!fragment && !line.empty()) lines.push_back(sanitize_diagnostic_text(line));
    if (last) break;
    start = end_of_line + 1;
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  return lines;
}

DiagnosticsWriter::DiagnosticsWriter(std::filesystem::path directory, std::uint64_t size_limit)
    : directory_(std::move(directory)), size_limit_(size_limit) {}

DiagnosticsWriter::~DiagnosticsWriter() { close_file(); }

// Can be called with no file open; `open` and rotation rely on that. Buffered lines are flushed
// first, as they belong to the old file.
void DiagnosticsWriter::close_file() {
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void DiagnosticsWriter::open() {
  const std::filesystem::path path = directory_ / kDiagnosticsFileName;
  close_file();
  // The log names peers and files: readable by the user alone.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The mode given to open applies only to a file it creates; this also narrows one that already
  // existed.
  if (fd_ >= 0) (void)::fchmod(fd_, 0600);
  struct stat info {};
  // Appending continues an existing file, so its present size counts towards the limit.
  size_ = ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void DiagnosticsWriter::flush() {
  if (fd_ < 0) {
    buffer_.clear();
    return;
  }
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // write errors are ignored; the lines are lost for the disk
    done += static_cast<std::size_t>(n);
  }
  if (done < buffer_.size()) {
    // The disk is full (or failing): the lines it did not take are lost.
    // A line it took only in part is taken back, so that the file holds
    // whole lines and the next line does not continue a cut one.
    const std::size_t line_end = done == 0 ? std::string::npos : buffer_.rfind('\n', done - 1);
    // The bytes after the last newline that was written: if "ab\ncd" of "ab\ncdef\n" got out, done
    // is 5, the newline is at 2, and cut is 5 - 3 = 2, the "cd". With no newline among them, all
    // written bytes go, because the buffer begins at the start of a line.
    const std::size_t cut = done - (line_end == std::string::npos ? 0 : line_end + 1);
    struct stat info {};
    if (::fstat(fd_, &info) == 0) {
      auto end = static_cast<std::uint64_t>(info.st_size);
      if (cut > 0 && cut <= end && ::ftruncate(fd_, static_cast<off_t>(end - cut)) == 0) end -= cut;
      // The size was raised when the lines were buffered, so it is set back to what the file
      // really holds.
      size_ = end;
    }
  }
  buffer_.clear();
}

void DiagnosticsWriter::write_line(std::string_view line) {
  const std::uint64_t n = line.size();
  // The newline counts too: with a limit of 100 and 90 bytes present, a 9-byte line still fits and
  // a 10-byte one rotates. An empty file takes a line of any length, as rotating would not help.
  if (size_ != 0 && size_ + n + 1 > size_limit_) {
    close_file();
    std::error_code ignored;
    // Replaces the earlier rotated file, so two files at most are kept. If the rename fails, the
    // reopened file simply goes on growing.
    std::filesystem::rename(directory_ / kDiagnosticsFileName, directory_ / kDiagnosticsPreviousFileName, ignored);
    open();
  }
  if (fd_ < 0) return;
  buffer_.append(line);
  buffer_.push_back('\n');
  size_ += n + 1;
  // Limits the buffer within a large batch; the writer thread flushes the rest at the batch's end.
  if (buffer_.size() >= 8192) flush();
}

}  // namespace tarnuvo::state
