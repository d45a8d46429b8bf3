#pragma once
// Control frames: a 4-byte big-endian body length and one Protocol Buffers
// encoded `Envelope`.
//
// `encode_control_frame` and `decode_control_frame` are the only way bytes
// become envelopes and back on a connection; both validate the envelope.
// Neither touches the connection's `SessionState`: run
// `advance_session_state` before encoding (send path) and after decoding
// (receive path).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::protocol {

// Largest body a control frame may carry (1 MiB, itself allowed).
inline constexpr std::uint32_t kMaxFrameBodyLength = 1'048'576;
inline constexpr std::size_t kFramePrefixLength = 4;

// Validates the envelope, then returns the whole frame (prefix included) in a
// buffer of exactly body length + 4 bytes. Errors: validation errors,
// "protocol.invalid_field" for a string field that is not UTF-8 (reason
// "must be valid UTF-8"), "protocol.frame_too_large".
Result<std::vector<std::uint8_t>, ProtocolError> encode_control_frame(const Envelope& envelope);

// Decodes one complete frame, prefix included, and validates the envelope.
// Errors: "protocol.truncated_frame", "protocol.frame_too_large",
// "protocol.trailing_frame_bytes", "protocol.decode_failed" and validation
// errors. The result owns all its data.
Result<Envelope, ProtocolError> decode_control_frame(std::span<const std::uint8_t> frame);

// Body length of a frame from its 4-byte prefix (for readers that read the
// prefix first); check it against kMaxFrameBodyLength before reading the body.
std::uint32_t frame_body_length(std::span<const std::uint8_t, 4> prefix);

// ---- Lower-level body codec (no framing, no validation) ----

// Exact number of bytes `encode_envelope` appends.
std::size_t encoded_length(const Envelope& envelope);

// Appends the Protocol Buffers encoding of the envelope.
void encode_envelope(const Envelope& envelope, std::vector<std::uint8_t>& out);

// Decodes an envelope body by the strict rules of the protocol (wire types
// checked, unknown fields skipped, nesting budget of 100). Not validated.
Result<Envelope, DecodeFailure> decode_envelope(std::span<const std::uint8_t> body);

}  // namespace tarnuvo::protocol
