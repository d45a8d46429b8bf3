/*
 * Names each kind of clipboard failure with a short code and builds the "error:" answer from it,
 * such as "error:too_large".
 */
#include "tarnuvo/host/clipboard/clipboard_error.hpp"

namespace tarnuvo::host {

std::string_view clipboard_error_code(ClipboardErrorKind kind) {
  switch (kind) {
    case ClipboardErrorKind::busy: return "busy";
    case ClipboardErrorKind::too_large: return "too_large";
    case ClipboardErrorKind::invalid_image: return "invalid_image";
    case ClipboardErrorKind::failed: return "failed";
  }
  // Reached only by a value that no case names.
  return "failed";
}

std::string ClipboardError::answer() const { return "error:" + std::string(code()); }

}  // namespace tarnuvo::host
