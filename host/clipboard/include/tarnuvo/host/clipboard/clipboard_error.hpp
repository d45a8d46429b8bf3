#pragma once
// The one error value of the clipboard channel's jobs: a kind with the code
// that `writeClipboard` answers after "error:", and the cause kept for the
// debug log.
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/images/image_error.hpp"

namespace tarnuvo::host {

enum class ClipboardErrorKind {
  busy,           // "busy": 16 jobs were waiting, or the bridge is stopping
  too_large,      // "too_large": over the byte or pixel limit
  invalid_image,  // "invalid_image": the image cannot be decoded or has a side of 0
  failed,         // "failed": bad arguments, an unusable file, invalid text, the clipboard refused
};

std::string_view clipboard_error_code(ClipboardErrorKind kind);

using ClipboardErrorData = std::variant<std::monostate, IoError, ImageError>;

struct ClipboardError {
  ClipboardErrorKind kind = ClipboardErrorKind::failed;
  ClipboardErrorData data;

  std::string_view code() const { return clipboard_error_code(kind); }
  // "error:" + code, the answer of `writeClipboard`.
  std::string answer() const;
  bool operator==(const ClipboardError&) const = default;

  static ClipboardError plain(ClipboardErrorKind kind) { return ClipboardError{kind, {}}; }
  static ClipboardError io(ClipboardErrorKind kind, IoError cause) { return ClipboardError{kind, std::move(cause)}; }
};

}  // namespace tarnuvo::host
