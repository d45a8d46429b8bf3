#pragma once
// Refuses to encode text fields that are not UTF-8: a peer's decoder would
// reject the whole frame.
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::protocol::detail {

inline constexpr std::string_view kNotUtf8Reason = "must be valid UTF-8";

Result<void, ProtocolError> check_text_fields(const Envelope& envelope);

}  // namespace tarnuvo::protocol::detail
