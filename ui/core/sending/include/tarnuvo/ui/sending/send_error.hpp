#pragma once
// The one error value of the send selection, the text drafts and the
// clipboard loader: a kind with a stable code and the data it carries.
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::ui {

enum class SendErrorKind {
  selection_limit,   // "selection_limit": the selection would pass 1000 groups
  text_empty,        // "text.empty": a text of no bytes
  text_too_large,    // "text.too_large": a text over 1 MiB of UTF-8
  name_unavailable,  // "text.name_unavailable": every draft name tried was taken
  out_of_range,      // "text.out_of_range": a random suffix outside 32 bits
  io,                // "text.io": the file system failed
  clipboard_read,    // "clipboard.read_failed": the clipboard's text could not be read
};

std::string_view send_error_code(SendErrorKind kind);

using SendErrorData = std::variant<std::monostate, IoError>;

struct SendError {
  SendErrorKind kind = SendErrorKind::io;
  SendErrorData data;

  std::string_view code() const { return send_error_code(kind); }
  // For diagnostics only ("Could not allocate a unique text transfer file."
  // for the name allocation); never shown to users.
  std::string describe() const;
  bool operator==(const SendError&) const = default;

  static SendError plain(SendErrorKind kind) { return SendError{kind, {}}; }
  static SendError io(IoError error) { return SendError{SendErrorKind::io, std::move(error)}; }
};

}  // namespace tarnuvo::ui
