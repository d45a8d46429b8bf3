#pragma once
// The engine's error value for network and transfer operations.
//
// A `StageError` names the step of a session that failed (a stage word, always
// a fixed text of this program), one stable code ("area.reason") and the fixed
// English sentence built from the two:
//   Operation failed during <stage>. Stable engine code: <code>.
// The code is what the engine acts on; the sentence is for diagnostics only.
// Where a system call failed underneath, its `IoError` travels along as the
// cause so that the log line at the edge can name the operation and errno.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo {

// A stage word. It can only be made from a constant text, so a stage never
// owns or refers to run-time data.
class StageWord {
 public:
  template <std::size_t N>
  consteval StageWord(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit by design
  consteval StageWord(std::string_view text) : text_(text) {}        // NOLINT: implicit by design

  constexpr std::string_view text() const { return text_; }
  bool operator==(const StageWord&) const = default;

 private:
  std::string_view text_;
};

class StageError {
 public:
  // Takes ownership of `code` (a code made at run time or received from a
  // peer is carried unchanged) and builds the message once.
  StageError(StageWord stage, std::string code, std::optional<IoError> cause = std::nullopt);

  std::string_view stage() const { return stage_.text(); }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The system call that failed underneath, when there was one.
  const std::optional<IoError>& cause() const { return cause_; }

  // "stage=<stage> code=<code>", followed by the cause's
  // " operation=<op> kind=<Kind> errno=<n>" when there is one: the fields of
  // a diagnostics line.
  std::string describe() const;

  bool operator==(const StageError&) const = default;

 private:
  StageWord stage_;
  std::string code_;
  std::string message_;
  std::optional<IoError> cause_;
};

// A failure under `stage` with a fixed code text (copied).
StageError stage_error(StageWord stage, std::string_view code);
// The same with a code made at run time; the text is moved, not copied.
StageError stage_error_with_code(StageWord stage, std::string code);

// True exactly for the four codes that mean the connection was lost
// ("transport.io", "transport.closed", "transport.timeout",
// "connection.peer_unreachable"), compared byte for byte.
bool is_connection_loss(std::string_view code);

}  // namespace tarnuvo
