#pragma once
// The one error value of the clipboard channel's jobs: a kind with the code
// that `writeClipboard` answers after "error:", and the cause kept for the
// debug log.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/images/image_error.hpp"

namespace tarnuvo::host {

enum class ClipboardErrorKind {
  busy,           // "busy": 16 jobs were waiting, the bridge is stopping, or the owner did not answer
  too_large,      // "too_large": over the byte or pixel limit
  invalid_image,  // "invalid_image": the image cannot be decoded or has a side of 0
  failed,         // "failed": bad arguments, an unusable file, invalid text, the clipboard refused
};

std::string_view clipboard_error_code(ClipboardErrorKind kind);

// A transfer from the clipboard's owner that did not complete: the step
// (such as "targets", "image/bmp"), and for one refused by its size the size
// the owner announced (an INCR transfer's announced size is its lower bound).
struct ClipboardTransferFault {
  std::string step;
  std::uint64_t announced = 0;
  bool operator==(const ClipboardTransferFault&) const = default;
};

using ClipboardErrorData = std::variant<std::monostate, IoError, ImageError, ClipboardTransferFault>;

struct ClipboardError {
  ClipboardErrorKind kind = ClipboardErrorKind::failed;
  ClipboardErrorData data;

  std::string_view code() const { return clipboard_error_code(kind); }
  // "error:" + code, the answer of `writeClipboard`.
  std::string answer() const;
  bool operator==(const ClipboardError&) const = default;

  static ClipboardError plain(ClipboardErrorKind kind) { return ClipboardError{kind, {}}; }
  static ClipboardError io(ClipboardErrorKind kind, IoError cause) { return ClipboardError{kind, std::move(cause)}; }
  static ClipboardError transfer(ClipboardErrorKind kind, std::string step, std::uint64_t announced = 0) {
    return ClipboardError{kind, ClipboardTransferFault{std::move(step), announced}};
  }
};

}  // namespace tarnuvo::host
