#include "tarnuvo/screenshot/screenshot_error.hpp"

namespace tarnuvo::screenshot {

std::string_view screenshot_error_code(ScreenshotErrorKind kind) {
  switch (kind) {
    case ScreenshotErrorKind::styles_unreadable: return "screenshot.styles_unreadable";
    case ScreenshotErrorKind::styles_malformed: return "screenshot.styles_malformed";
    case ScreenshotErrorKind::styles_write_failed: return "screenshot.styles_write_failed";
  }
  return "screenshot.styles_unreadable";
}

std::string ScreenshotError::describe() const {
  std::string out(code());
  if (const auto* io = std::get_if<IoError>(&data)) {
    out += ": " + io->describe();
  } else if (const auto* core = std::get_if<ui::CoreError>(&data)) {
    out += ": " + core->describe();
  }
  return out;
}

}  // namespace tarnuvo::screenshot
