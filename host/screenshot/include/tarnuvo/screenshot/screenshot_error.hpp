#pragma once
// The one error value of the screenshot tools: a kind with a stable code
// ("screenshot.styles_unreadable") and the cause it carries. The overlay
// never shows these; they go to the debug log and to tests.
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::screenshot {

enum class ScreenshotErrorKind {
  styles_unreadable,    // "screenshot.styles_unreadable": the styles file could not be read
  styles_malformed,     // "screenshot.styles_malformed": not a JSON object
  styles_write_failed,  // "screenshot.styles_write_failed": the rewrite failed
  no_display,             // "screenshot.no_display": no X connection or no monitor
  capture_failed,         // "screenshot.capture_failed": no monitor could be copied
  encode_failed,          // "screenshot.encode_failed": the PNG could not be made
  png_too_large,          // "screenshot.png_too_large": the PNG is over 32 MiB
  crop_failed,            // "screenshot.crop_failed": no image from the selection
  overlay_init_failed,    // "screenshot.overlay_init_failed": painting or fonts cannot be set up
  overlay_window_failed,  // "screenshot.overlay_window_failed": an overlay window cannot be made or shown
};

std::string_view screenshot_error_code(ScreenshotErrorKind kind);
// The code without its "screenshot." prefix, as a channel answer carries it
// ("capture_failed").
std::string_view screenshot_error_name(ScreenshotErrorKind kind);

// The cause: an I/O or UI error, or a short description of what Qt refused.
struct ScreenshotFault {
  std::string what;
  bool operator==(const ScreenshotFault&) const = default;
};
using ScreenshotErrorData = std::variant<std::monostate, IoError, ui::CoreError, ScreenshotFault>;

struct ScreenshotError {
  ScreenshotErrorKind kind = ScreenshotErrorKind::styles_unreadable;
  ScreenshotErrorData data;

  std::string_view code() const { return screenshot_error_code(kind); }
  // For diagnostics only.
  std::string describe() const;
  bool operator==(const ScreenshotError&) const = default;
};

}  // namespace tarnuvo::screenshot
