/*
 * Builds errors that pair a stage with a stable code and, optionally, the I/O failure behind them.
 * The message is composed once, in the constructor, from stage and code alone; the cause's fields
 * are added only by describe().
 */
#include "tarnuvo/common/stage_error.hpp"

#include <array>
#include <utility>

#include "tarnuvo/common/io_kind.hpp"

namespace tarnuvo {

StageError::StageError(StageWord stage, std::string code, std::optional<IoError> cause)
    : stage_(stage), code_(std::move(code)), cause_(std::move(cause)) {
  constexpr std::string_view kLead = "Operation failed during ";
  constexpr std::string_view kMiddle = ". Stable engine code: ";
  // Uses the members because the code parameter has already been moved from. The extra 1 is for
  // the closing full stop.
  message_.reserve(kLead.size() + stage_.text().size() + kMiddle.size() + code_.size() + 1);
  message_ += kLead;
  message_ += stage_.text();
  message_ += kMiddle;
  message_ += code_;
  message_ += '.';
}

std::string StageError::describe() const {
  std::string out = "stage=";
  out += stage_.text();
  out += " code=";
  out += code_;
  if (cause_) {
    out += ' ';
    out += cause_->log_fields();
  }
  return out;
}

StageError stage_error(StageWord stage, std::string_view code) { return StageError(stage, std::string(code)); }

StageError stage_error_with_code(StageWord stage, std::string code) { return StageError(stage, std::move(code)); }

// Matches whole codes, not prefixes: "transport.io" counts, a longer code starting with it does
// not.
bool is_connection_loss(std::string_view code) {
  constexpr std::array<std::string_view, 4> kLoss = {"transport.io", "transport.closed", "transport.timeout",
                                                     "connection.peer_unreachable"};
  for (std::string_view loss : kLoss) {
    if (code == loss) return true;
  }
  return false;
}

}  // namespace tarnuvo
