/*
 * Builds the small maps sent as answers; image_error_result chooses the status word and hands it
 * on with the error's code.
 */
#include "tarnuvo/host/images/status_map.hpp"

namespace tarnuvo::host {

ui::Value make_status_result(std::string_view status) { return ui::ValueMap{{"status", ui::Value(status)}}; }

ui::Value make_status_code_result(std::string_view status, std::string_view code) {
  return ui::ValueMap{{"status", ui::Value(status)}, {"code", ui::Value(code)}};
}

ui::Value image_error_result(const ImageError& error) {
  // Both kinds share one status word, and the code still tells them apart.
  const bool too_large =
      error.kind == ImageErrorKind::dimensions_exceeded || error.kind == ImageErrorKind::too_large;
  return make_status_code_result(too_large ? "too_large" : "error", error.code());
}

}  // namespace tarnuvo::host
