/*
 * Turns protocol failures into values that can be passed up and reported. The factories pair a
 * ProtocolErrorKind with the detail record that belongs to it, and protocol_error_code maps a kind
 * to a dotted text code. to_stage_error then keeps just the stage and the error's code, so the
 * numbers, paths and reasons in the detail record do not travel further that way.
 */
#include "tarnuvo/protocol/error.hpp"

#include <utility>

namespace tarnuvo::protocol {

// Two kinds can share a code: a cut-off prefix and a cut-off body both give
// "protocol.truncated_frame", so code that must tell them apart has to look at the kind. The
// switch has no default, which lets a compiler warn when a new kind has no case.
std::string_view protocol_error_code(ProtocolErrorKind kind) {
  switch (kind) {
    case ProtocolErrorKind::truncated_frame_prefix:
    case ProtocolErrorKind::truncated_frame_body:
      return "protocol.truncated_frame";
    case ProtocolErrorKind::frame_too_large:
      return "protocol.frame_too_large";
    case ProtocolErrorKind::trailing_frame_bytes:
      return "protocol.trailing_frame_bytes";
    case ProtocolErrorKind::decode_failed:
      return "protocol.decode_failed";
    case ProtocolErrorKind::encode_failed:
      return "protocol.encode_failed";
    case ProtocolErrorKind::incompatible_version:
      return "protocol.incompatible_version";
    case ProtocolErrorKind::unknown_message:
      return "protocol.unknown_message";
    case ProtocolErrorKind::missing_payload:
      return "protocol.missing_payload";
    case ProtocolErrorKind::message_type_mismatch:
      return "protocol.message_type_mismatch";
    case ProtocolErrorKind::invalid_field:
      return "protocol.invalid_field";
    case ProtocolErrorKind::unsupported_capability:
      return "protocol.unsupported_capability";
    case ProtocolErrorKind::invalid_state:
      return "protocol.invalid_state";
    case ProtocolErrorKind::manifest_mismatch:
      return "protocol.manifest_mismatch";
  }
  // Reached for a value that matches no case, such as an integer cast to the enum.
  return "protocol.decode_failed";
}

ProtocolError ProtocolError::truncated_prefix(std::uint64_t available) {
  return {ProtocolErrorKind::truncated_frame_prefix, TruncatedPrefix{available}};
}
// FrameLengths serves three kinds, and its second number changes meaning: here it is the limit,
// while in truncated_body and trailing_bytes it is the count of bytes available. Read it together
// with the kind.
ProtocolError ProtocolError::frame_too_large(std::uint64_t length, std::uint64_t limit) {
  return {ProtocolErrorKind::frame_too_large, FrameLengths{length, limit}};
}
ProtocolError ProtocolError::truncated_body(std::uint64_t declared, std::uint64_t available) {
  return {ProtocolErrorKind::truncated_frame_body, FrameLengths{declared, available}};
}
ProtocolError ProtocolError::trailing_bytes(std::uint64_t declared, std::uint64_t available) {
  return {ProtocolErrorKind::trailing_frame_bytes, FrameLengths{declared, available}};
}
ProtocolError ProtocolError::decode_failed(DecodeFailure failure) {
  return {ProtocolErrorKind::decode_failed, std::move(failure)};
}
ProtocolError ProtocolError::encode_failed(std::uint64_t required, std::uint64_t room) {
  return {ProtocolErrorKind::encode_failed, EncodeRoom{required, room}};
}
// received comes from two places: validate_envelope passes the envelope's protocol_version, and
// the hello rule passes the peer's maximum_protocol_version.
ProtocolError ProtocolError::incompatible_version(std::uint32_t received) {
  return {ProtocolErrorKind::incompatible_version, VersionMismatch{received, 1}};
}
ProtocolError ProtocolError::unknown_message(std::uint32_t message_type) {
  return {ProtocolErrorKind::unknown_message, UnknownMessage{message_type}};
}
ProtocolError ProtocolError::missing_payload() { return {ProtocolErrorKind::missing_payload, std::monostate{}}; }
ProtocolError ProtocolError::message_type_mismatch(std::uint32_t declared, std::uint32_t implied) {
  return {ProtocolErrorKind::message_type_mismatch, TypeMismatch{declared, implied}};
}
// The rules in validation.cpp pass string literals and constants for both views, so the text lives
// as long as the program.
ProtocolError ProtocolError::invalid_field(std::string_view path, std::string_view reason) {
  return {ProtocolErrorKind::invalid_field, InvalidField{path, reason}};
}
ProtocolError ProtocolError::unsupported_capability(std::string capability) {
  return {ProtocolErrorKind::unsupported_capability, UnsupportedCapability{std::move(capability)}};
}
ProtocolError ProtocolError::invalid_state(std::uint32_t message_type, std::string_view state) {
  return {ProtocolErrorKind::invalid_state, InvalidState{message_type, state}};
}
ProtocolError ProtocolError::manifest_mismatch() { return {ProtocolErrorKind::manifest_mismatch, std::monostate{}}; }

StageError to_stage_error(StageWord stage, const ProtocolError& error) {
  return stage_error(stage, error.code());
}

}  // namespace tarnuvo::protocol
