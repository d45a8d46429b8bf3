/*
 * Turns a failed transfer into a bounded plain-text report and writes the failure into the engine
 * state. The path starts in record_transfer_failure, which captures and filters the call stack,
 * replaces path-like parts of the cause with a mark and assembles the report with the build words.
 * It then works out the final figures, updates the task and appends a diagnostic line in a single
 * state change, so a reader of the state sees them together.
 */
#include "tarnuvo/state/failure_report.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <limits>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "text_util.hpp"

namespace tarnuvo::state {
namespace {

using detail::is_control;
using utf8::next_scalar_lossy;

bool is_unicode_space(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      // The range U+2000 to U+200A is inclusive; the zero-width space U+200B lies just outside and
      // does not split a token.
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_separator(std::string_view token) { return contains(token, "/") || contains(token, "\\"); }

std::string demangle(const char* symbol) {
  int status = 0;
  char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  // A symbol that is not a mangled C++ name fails here and is returned unchanged.
  if (status != 0 || plain == nullptr) return symbol;
  std::string out(plain);
  // The demangler allocates its result with malloc, so it must go back through free.
  std::free(plain);
  return out;
}

}  // namespace

BuildWords build_words() {
#ifdef NDEBUG
  constexpr std::string_view profile = "release";
#else
  constexpr std::string_view profile = "debug";
#endif
#if defined(__linux__)
  constexpr std::string_view target = "linux";
#elif defined(_WIN32)
  constexpr std::string_view target = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view target = "macos";
#else
  constexpr std::string_view target = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return {profile, target, arch};
}

// A token counts as a path if it starts like one or holds a telltale marker anywhere. (/tmp/x
// matches once the bracket is stripped and dir=/srv matches through =/, while and/or does not,
// because a slash inside a word is not enough.
bool is_path_like_token(std::string_view token) {
  if (token.empty()) return false;
  // Quotes and brackets in front of a path do not hide it.
  std::string_view bare = token;
  while (!bare.empty() && std::string_view("\"'([{<`").find(bare.front()) != std::string_view::npos) {
    bare.remove_prefix(1);
  }
  if (!bare.empty() && (bare.front() == '/' || bare.front() == '\\')) return true;  // also UNC "\\server"
  if (bare.starts_with("file://") || token.starts_with("file://")) return true;
  if (bare.size() >= 3 && is_ascii_letter(bare[0]) && bare[1] == ':' && bare[2] == '/') return true;
  for (std::string_view marker : {"=/", "=\\", ":\\", "/Users/", "/home/", "/private/", "/var/"}) {
    if (contains(token, marker)) return true;
  }
  return false;
}

std::string redact_failure_cause(std::string_view cause) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t pos = 0; pos < cause.size();) {
    // Decoding moves pos past the bytes it read, which is why the loop has no step of its own.
    char32_t c = next_scalar_lossy(cause, pos);
    if (is_control(c)) c = U' ';
    if (is_unicode_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it is reused.
      current.clear();
    } else {
      utf8::append(current, c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));

  // A path with spaces goes on over several tokens: a quoted path up to its
  // closing quote, an unquoted one while the following tokens still hold a
  // separator. They all fold into the one mark.
  std::string joined;
  bool in_path = false;
  char open_quote = 0;
  // Take the cause: open "/home/a b/c d" failed. The token "/home/a gives the mark and leaves the
  // quote open, b/c is skipped, d" is skipped and closes the quote, and failed is kept, so the
  // result is open, one mark, failed. If the quote never closes, the rest of the cause is dropped.
  for (const std::string& token : tokens) {
    if (open_quote != 0) {
      if (token.find(open_quote) != std::string::npos) open_quote = 0;
      continue;
    }
    // in_path stays true across skipped tokens, so /srv/my files/a b/c yields a single mark.
    if (in_path && has_separator(token)) continue;
    in_path = is_path_like_token(token);
    if (in_path) {
      // Brackets may stand before the quote, as in ("/tmp/a, so the search steps over them.
      const std::size_t first = token.find_first_not_of("([{<");
      const char quote = first == std::string::npos ? 0 : token[first];
      // A quote that also closes within the same token leaves nothing open for the tokens after
      // it.
      if ((quote == '"' || quote == '\'' || quote == '`') && token.find(quote, first + 1) == std::string::npos) {
        open_quote = quote;
      }
    }
    if (!joined.empty()) joined += ' ';
    joined += in_path ? std::string(kPathRedacted) : token;
  }
  // Cut only after the redaction, so the limit cannot split a path before it has been recognised.
  return utf8::truncate_with_ellipsis(joined, kMaxFailureCauseChars);
}

std::string capture_call_stack() {
  void* frames[64];
  // Fills at most 64 entries, innermost call first, and returns how many it wrote; deeper stacks
  // lose their outermost frames.
  const int count = ::backtrace(frames, 64);
  std::string out;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    std::string name = "<unknown>";
    // dladdr knows only dynamic symbols. A frame it cannot name keeps its number and the
    // placeholder, so the numbering has no gaps.
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) name = demangle(info.dli_sname);
    out += std::to_string(i);
    out += ": ";
    out += name;
    out += '\n';
  }
  return out;
}

std::string sanitize_call_stack(std::string_view rendered) {
  std::string out;
  std::size_t kept = 0;
  std::size_t total = 0;
  std::size_t start = 0;
  // start may equal the size: empty input or a trailing line break then gives one last empty line,
  // which is skipped before last ends the loop.
  while (start <= rendered.size()) {
    std::size_t end = rendered.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = rendered.size();
    std::string_view line = rendered.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::string_view(" \t\r\v\f").find(line.front()) != std::string_view::npos) line.remove_prefix(1);
    while (!line.empty() && std::string_view(" \t\r\v\f").find(line.back()) != std::string_view::npos) line.remove_suffix(1);
    // Lines that begin with "at " or a slash are left out, which keeps source locations from the
    // report while numbered frames such as "0: main" pass.
    if (!line.empty() && !line.starts_with("at ") && line.front() != '/' && line.front() != '\\') {
      std::string clean;
      for (std::size_t pos = 0; pos < line.size();) {
        const char32_t c = next_scalar_lossy(line, pos);
        utf8::append(clean, is_control(c) ? U' ' : c);
      }
      // The extra 1 counts the line break. The first line that does not fit ends the output, even
      // if a shorter one follows, so the kept lines are the first eligible ones.
      if (kept >= kMaxStackLines || total + clean.size() + 1 > kMaxStackBytes) break;
      if (kept > 0) out += '\n';
      out += clean;
      total += clean.size() + 1;
      ++kept;
    }
    if (last) break;
  }
  return kept == 0 ? std::string("<unavailable>") : out;
}

std::string build_failure_report(std::string_view code, std::string_view stage, std::string_view cause_text,
                                 std::string_view stack_text, const BuildWords& build) {
  // Control characters in the words would start lines of their own.
  std::string report = "Failure report: transfer_failure.v1\n";
  report += "Stable code: ";
  report += sanitize_diagnostic_text(code, kMaxFailureReportChars);
  report += "\nFailure stage: ";
  report += sanitize_diagnostic_text(stage, kMaxFailureReportChars);
  report += "\nBuild: profile=";
  report += build.profile;
  report += " target=";
  report += build.target;
  report += "/";
  report += build.arch;
  report += "\nCause: ";
  // The cause and the stack go in as given, so callers must pass text that is already redacted and
  // sanitised.
  report += cause_text;
  report += "\nCall stack (sanitized):\n";
  report += stack_text;
  // The stack comes last, so it is the first part to lose text to the limit.
  return utf8::truncate_with_ellipsis(report, kMaxFailureReportChars);
}

void record_transfer_failure(std::string_view transfer_id, std::string code, std::string_view stage, std::string cause,
                             std::optional<SymlinkSummary> symlink_summary) {
  // The stack is captured and resolved before the state lock is taken.
  const std::string stack_text = sanitize_call_stack(capture_call_stack());
  const std::string cause_text = redact_failure_cause(cause);
  std::string report = build_failure_report(code, stage, cause_text, stack_text, build_words());

  change_engine_state([&](EngineState& state) {
    TransferTask* task = state.find_task(transfer_id);
    // The task may no longer be in the list; then nothing is changed or logged.
    if (task == nullptr) return false;
    const Clock::SteadyTime now = state.clock->steady_now();
    std::uint64_t elapsed_ms = 0;
    std::uint64_t average = 0;
    if (const auto it = state.transfer_rates.find(task->transfer_id); it != state.transfer_rates.end()) {
      // A start time that is not before now counts as zero elapsed, which also keeps the average
      // at 0 and avoids a division by zero.
      const auto elapsed = now > it->second.started_at ? now - it->second.started_at : Clock::SteadyTime::duration::zero();
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      elapsed_ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
      const double seconds = std::chrono::duration<double>(elapsed).count();
      if (seconds > 0.0) {
        // Bytes found in place are not speed.
        const std::uint64_t moved = task->verified_bytes - std::min(task->verified_bytes, it->second.present_bytes);
        // With 900 bytes verified, 300 of them present beforehand, and 2 seconds elapsed, 600
        // moved bytes give a rate of 300. The min above keeps the unsigned subtraction from
        // wrapping.
        const double rate = static_cast<double>(moved) / seconds;
        // The constant is 2 to the power of 64, the first double too large for the type;
        // converting such a value would be undefined, so it is capped instead.
        average = rate >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(rate);
      }
    }
    task->status = TransferTaskStatus::failed;
    task->transferred_bytes = task->verified_bytes;
    task->current_rate = 0;
    task->elapsed_millis = elapsed_ms;
    task->average_rate = average;
    // Copied, not moved, because the diagnostic line below still needs the code.
    task->error_code = code;
    task->error_message = utf8::truncate_chars(stage, kMaxFailureStageChars);
    task->failure_report = std::move(report);
    task->symlink_summary = std::move(symlink_summary);

    // A received transfer's id and a code may come from the peer.
    std::string line = "FAILURE transfer_id=";
    line += diagnostic_value(transfer_id);
    line += " stage=";
    line += stage;
    line += " code=";
    line += diagnostic_value(code);
    append_diagnostic_line(state, line);
    return true;
  });
}

}  // namespace tarnuvo::state
