/*
 * Maps each error kind to its stable code and renders an error as one line: the code, then the
 * detail its data carries.
 */
#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui {

std::string_view core_error_code(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::not_found: return "ui.not_found";
    case CoreErrorKind::io: return "ui.io";
    case CoreErrorKind::not_regular_file: return "ui.not_regular_file";
    case CoreErrorKind::too_large: return "ui.too_large";
    case CoreErrorKind::malformed_json: return "ui.malformed_json";
    case CoreErrorKind::request_failed: return "ui.request_failed";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "ui.io";
}

// The detail follows the alternative held in `data`, not `kind`, so an error without data gives
// the bare code. With too_large and SizeLimit{100} the text is "ui.too_large: over 100 bytes".
std::string CoreError::describe() const {
  std::string out(code());
  if (const auto* io = std::get_if<IoError>(&data)) {
    out += ": " + io->describe();
  } else if (const auto* size = std::get_if<SizeLimit>(&data)) {
    out += ": over " + std::to_string(size->limit) + " bytes";
  } else if (const auto* json = std::get_if<JsonFault>(&data)) {
    out += ": " + json->reason + " (byte " + std::to_string(json->offset) + ")";
  } else if (const auto* http = std::get_if<HttpStatus>(&data)) {
    out += http->status == 0 ? std::string(": no answer") : ": status " + std::to_string(http->status);
  }
  return out;
}

}  // namespace tarnuvo::ui
