/*
 * Turns an error kind into its stable code and into a diagnostic text, which adds the file
 * system's own description when the error carries one.
 */
#include "tarnuvo/ui/sending/send_error.hpp"

namespace tarnuvo::ui {

std::string_view send_error_code(SendErrorKind kind) {
  switch (kind) {
    case SendErrorKind::selection_limit: return "selection_limit";
    case SendErrorKind::text_empty: return "text.empty";
    case SendErrorKind::text_too_large: return "text.too_large";
    case SendErrorKind::name_unavailable: return "text.name_unavailable";
    case SendErrorKind::out_of_range: return "text.out_of_range";
    case SendErrorKind::io: return "text.io";
    case SendErrorKind::clipboard_read: return "clipboard.read_failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled new kind.
  return "text.io";
}

std::string SendError::describe() const {
  if (kind == SendErrorKind::name_unavailable) return "Could not allocate a unique text transfer file.";
  std::string out(code());
  if (const auto* io = std::get_if<IoError>(&data)) out += ": " + io->describe();
  return out;
}

}  // namespace tarnuvo::ui
