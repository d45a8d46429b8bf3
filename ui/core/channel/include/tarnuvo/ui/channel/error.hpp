#pragma once
// The one error value of the method channels and of the gateways over them.
//
// A `ChannelError` is a kind plus the data that kind carries. `code()` is the
// stable text by which it is reported. Two kinds are the platform codes the
// callers of the drop and file-selection helpers map to their own texts:
// "selection_limit" and "unsupported_file"; every other code is
// "channel." plus a reason.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::ui {

enum class ChannelErrorKind {
  truncated,          // "channel.truncated": the bytes end inside a value
  unknown_tag,        // "channel.unknown_tag": a value kind this codec does not know
  count_too_large,    // "channel.count_too_large": a count beyond the bytes left
  invalid_utf8,       // "channel.invalid_utf8": a text that is not strict UTF-8
  too_deep,           // "channel.too_deep": lists and maps nested beyond the limit
  duplicate_key,      // "channel.duplicate_key": a map that names one key twice
  trailing_bytes,     // "channel.trailing_bytes": bytes after the message
  invalid_envelope,   // "channel.invalid_envelope": not a call or reply of this codec
  too_large,          // "channel.too_large": a text or container too long to count
  unexpected_reply,   // "channel.unexpected_reply": a reply of the wrong kind
  selection_limit,    // "selection_limit": no path, or more than allowed
  unsupported_file,   // "unsupported_file": not a regular file or folder
  io,                 // "channel.io": the file system failed
  picker_failed,      // "channel.picker_failed": the platform picker could not run
};

std::string_view channel_error_code(ChannelErrorKind kind);

// Where a malformed message failed: the byte offset of the offending value.
struct MalformedAt {
  std::uint64_t offset = 0;
  bool operator==(const MalformedAt&) const = default;
};
// Which reply kind was expected and which value kind came.
struct ReplyMismatch {
  std::string_view expected;  // fixed text, such as "list"
  std::string_view actual;    // value kind name, such as "map"
  bool operator==(const ReplyMismatch&) const = default;
};
struct PickerFailure {
  std::string detail;  // the platform's own words, for diagnosis only
  bool operator==(const PickerFailure&) const = default;
};

using ChannelErrorData =
    std::variant<std::monostate, MalformedAt, ReplyMismatch, IoError, PickerFailure>;

struct ChannelError {
  ChannelErrorKind kind = ChannelErrorKind::invalid_envelope;
  ChannelErrorData data;

  std::string_view code() const { return channel_error_code(kind); }
  bool operator==(const ChannelError&) const = default;

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  static ChannelError malformed(ChannelErrorKind kind, std::uint64_t offset);
  static ChannelError plain(ChannelErrorKind kind);
  static ChannelError unexpected_reply(std::string_view expected, std::string_view actual);
  static ChannelError io(IoError error);
  static ChannelError picker_failed(std::string detail);
};

}  // namespace tarnuvo::ui
