/*
 * Builds ChannelError values and gives each kind its text code. The factories pair a kind with the
 * detail that goes with it: an offset, two mismatched names, an I/O error, a picker's message or
 * nothing. The codes also leave the process side that made them, as the method channel puts them
 * into error replies.
 */
#include "tarnuvo/ui/channel/error.hpp"

#include <utility>

namespace tarnuvo::ui {

// The switch has no default, so a compiler that warns of unhandled enumerators can point out a new
// kind without a code. The returned views refer to string literals and never dangle.
std::string_view channel_error_code(ChannelErrorKind kind) {
  switch (kind) {
    case ChannelErrorKind::truncated: return "channel.truncated";
    case ChannelErrorKind::unknown_tag: return "channel.unknown_tag";
    case ChannelErrorKind::count_too_large: return "channel.count_too_large";
    case ChannelErrorKind::invalid_utf8: return "channel.invalid_utf8";
    case ChannelErrorKind::too_deep: return "channel.too_deep";
    case ChannelErrorKind::duplicate_key: return "channel.duplicate_key";
    case ChannelErrorKind::trailing_bytes: return "channel.trailing_bytes";
    case ChannelErrorKind::invalid_envelope: return "channel.invalid_envelope";
    case ChannelErrorKind::too_large: return "channel.too_large";
    case ChannelErrorKind::unexpected_reply: return "channel.unexpected_reply";
    case ChannelErrorKind::selection_limit: return "selection_limit";
    case ChannelErrorKind::unsupported_file: return "unsupported_file";
    case ChannelErrorKind::io: return "channel.io";
    case ChannelErrorKind::picker_failed: return "channel.picker_failed";
  }
  return "channel.invalid_envelope";
}

ChannelError ChannelError::malformed(ChannelErrorKind kind, std::uint64_t offset) {
  return ChannelError{kind, MalformedAt{offset}};
}
ChannelError ChannelError::plain(ChannelErrorKind kind) { return ChannelError{kind, {}}; }
ChannelError ChannelError::unexpected_reply(std::string_view expected, std::string_view actual) {
  return ChannelError{ChannelErrorKind::unexpected_reply, ReplyMismatch{expected, actual}};
}
ChannelError ChannelError::io(IoError error) {
  return ChannelError{ChannelErrorKind::io, std::move(error)};
}
ChannelError ChannelError::picker_failed(std::string detail) {
  return ChannelError{ChannelErrorKind::picker_failed, PickerFailure{std::move(detail)}};
}

}  // namespace tarnuvo::ui
