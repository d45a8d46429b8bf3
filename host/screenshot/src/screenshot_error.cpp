/*
 * Turns a screenshot failure into text: a dotted code for its kind, a short name cut from that
 * code, and a description that adds whatever detail the error carries. The strings live in one
 * switch, so names follow when a code changes.
 */
#include "tarnuvo/screenshot/screenshot_error.hpp"

namespace tarnuvo::screenshot {

std::string_view screenshot_error_code(ScreenshotErrorKind kind) {
  switch (kind) {
    case ScreenshotErrorKind::styles_unreadable: return "screenshot.styles_unreadable";
    case ScreenshotErrorKind::styles_malformed: return "screenshot.styles_malformed";
    case ScreenshotErrorKind::styles_write_failed: return "screenshot.styles_write_failed";
    case ScreenshotErrorKind::no_display: return "screenshot.no_display";
    case ScreenshotErrorKind::capture_failed: return "screenshot.capture_failed";
    case ScreenshotErrorKind::encode_failed: return "screenshot.encode_failed";
    case ScreenshotErrorKind::png_too_large: return "screenshot.png_too_large";
    case ScreenshotErrorKind::crop_failed: return "screenshot.crop_failed";
    case ScreenshotErrorKind::overlay_init_failed: return "screenshot.overlay_init_failed";
    case ScreenshotErrorKind::overlay_window_failed: return "screenshot.overlay_window_failed";
  }
  // Reached only when kind holds a value that matches none of the cases.
  return "screenshot.styles_unreadable";
}

std::string_view screenshot_error_name(ScreenshotErrorKind kind) {
  std::string_view code = screenshot_error_code(kind);
  // The dot in "screenshot.no_display" is at index 10, so the view starts at 11 and gives
  // "no_display".
  return code.substr(code.find('.') + 1);
}

std::string ScreenshotError::describe() const {
  std::string out(code());
  // The variant holds one alternative, so at most one detail is appended; another alternative
  // leaves the bare code.
  if (const auto* io = std::get_if<IoError>(&data)) {
    out += ": " + io->describe();
  } else if (const auto* core = std::get_if<ui::CoreError>(&data)) {
    out += ": " + core->describe();
  } else if (const auto* fault = std::get_if<ScreenshotFault>(&data)) {
    out += ": " + fault->what;
  }
  return out;
}

}  // namespace tarnuvo::screenshot
