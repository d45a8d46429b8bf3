#pragma once
// The one error value of the wire protocol.
//
// Every failure of the frame codec, of validation and of sequencing is a
// `ProtocolError`: a kind plus the data that kind carries. The stable code
// (`code()`, "protocol." plus the kind) is the only text by which a protocol
// error is reported; the data serves diagnosis and tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnuvo/common/stage_error.hpp"

namespace tarnuvo::protocol {

enum class ProtocolErrorKind {
  truncated_frame_prefix,  // "protocol.truncated_frame"
  frame_too_large,         // "protocol.frame_too_large"
  truncated_frame_body,    // "protocol.truncated_frame"
  trailing_frame_bytes,    // "protocol.trailing_frame_bytes"
  decode_failed,           // "protocol.decode_failed"
  encode_failed,           // "protocol.encode_failed"
  incompatible_version,    // "protocol.incompatible_version"
  unknown_message,         // "protocol.unknown_message"
  missing_payload,         // "protocol.missing_payload"
  message_type_mismatch,   // "protocol.message_type_mismatch"
  invalid_field,           // "protocol.invalid_field"
  unsupported_capability,  // "protocol.unsupported_capability"
  invalid_state,           // "protocol.invalid_state"
  manifest_mismatch,       // "protocol.manifest_mismatch"
};

// Stable code text of a kind; the two truncation kinds share one code.
std::string_view protocol_error_code(ProtocolErrorKind kind);

// Protocol Buffers wire types.
enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

enum class DecodeCause {
  invalid_varint,           // over 10 bytes, 10th byte above 1, or cut short
  recursion_limit_reached,  // nesting budget used up
  invalid_wire_type_value,  // wire type 6 or 7
  invalid_key_value,        // key above 4,294,967,295
  invalid_field_number,     // field number 0
  unexpected_wire_type,     // known field with the wrong wire type
  buffer_underflow,         // a value runs past the end of the input
  delimited_length_exceeded,  // nested fields run past the nested length
  unexpected_end_group,     // end-group key outside its group
  invalid_utf8,             // a string field that is not UTF-8
};

// Why and where a body failed to decode. `path` holds (message, field) pairs,
// innermost first, for example {"FileEntry", "relative_path"},
// {"ManifestEntry", "entry"}, {"Envelope", "payload"}.
struct DecodeFailure {
  DecodeCause cause = DecodeCause::buffer_underflow;
  WireType actual_wire_type = WireType::varint;    // unexpected_wire_type only
  WireType expected_wire_type = WireType::varint;  // unexpected_wire_type only
  std::vector<std::pair<std::string_view, std::string_view>> path;
  bool operator==(const DecodeFailure&) const = default;
};

// Data of each kind. Texts held as string_view are fixed texts of this
// library (static storage); nothing refers to input bytes.
struct TruncatedPrefix {
  std::uint64_t available = 0;  // fewer than 4
  bool operator==(const TruncatedPrefix&) const = default;
};
struct FrameLengths {  // frame_too_large, truncated_frame_body, trailing_frame_bytes
  std::uint64_t declared = 0;  // body length (frame_too_large: encoded length)
  std::uint64_t other = 0;     // frame_too_large: the limit; else body bytes available
  bool operator==(const FrameLengths&) const = default;
};
struct EncodeRoom {
  std::uint64_t required = 0;
  std::uint64_t room = 0;
  bool operator==(const EncodeRoom&) const = default;
};
struct VersionMismatch {
  std::uint32_t received = 0;
  std::uint32_t supported = 1;
  bool operator==(const VersionMismatch&) const = default;
};
struct UnknownMessage {
  std::uint32_t message_type = 0;
  bool operator==(const UnknownMessage&) const = default;
};
struct TypeMismatch {
  std::uint32_t declared = 0;
  std::uint32_t implied = 0;
  bool operator==(const TypeMismatch&) const = default;
};
struct InvalidField {
  std::string_view path;    // such as "chunk_ack.length"
  std::string_view reason;  // such as "must be within 1..=MAX_CHUNK_LEN"
  bool operator==(const InvalidField&) const = default;
};
struct UnsupportedCapability {
  std::string capability;
  bool operator==(const UnsupportedCapability&) const = default;
};
struct InvalidState {
  std::uint32_t message_type = 0;
  std::string_view state;  // sequencing state word, such as "awaiting_manifest"
  bool operator==(const InvalidState&) const = default;
};

using ProtocolErrorData =
    std::variant<std::monostate, TruncatedPrefix, FrameLengths, DecodeFailure, EncodeRoom,
                 VersionMismatch, UnknownMessage, TypeMismatch, InvalidField,
                 UnsupportedCapability, InvalidState>;

struct ProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::missing_payload;
  ProtocolErrorData data;

  std::string_view code() const { return protocol_error_code(kind); }
  bool operator==(const ProtocolError&) const = default;

  // Typed access to the data (nullptr when the kind carries other data).
  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  static ProtocolError truncated_prefix(std::uint64_t available);
  static ProtocolError frame_too_large(std::uint64_t length, std::uint64_t limit);
  static ProtocolError truncated_body(std::uint64_t declared, std::uint64_t available);
  static ProtocolError trailing_bytes(std::uint64_t declared, std::uint64_t available);
  static ProtocolError decode_failed(DecodeFailure failure);
  static ProtocolError encode_failed(std::uint64_t required, std::uint64_t room);
  static ProtocolError incompatible_version(std::uint32_t received);
  static ProtocolError unknown_message(std::uint32_t message_type);
  static ProtocolError missing_payload();
  static ProtocolError message_type_mismatch(std::uint32_t declared, std::uint32_t implied);
  static ProtocolError invalid_field(std::string_view path, std::string_view reason);
  static ProtocolError unsupported_capability(std::string capability);
  static ProtocolError invalid_state(std::uint32_t message_type, std::string_view state);
  static ProtocolError manifest_mismatch();
};

// The failure under `stage` with the protocol code.
StageError to_stage_error(StageWord stage, const ProtocolError& error);

}  // namespace tarnuvo::protocol
