#pragma once
// The whole wire protocol: messages, frames, validation, sequencing, errors.
//
// Sending a control message on a connection:
//
//   using namespace tarnuvo::protocol;
//   Envelope e = make_envelope(message_id, session_id, ChunkAck{file_id, offset, length, generation});
//   if (auto gate = advance_session_state(session, e); !gate) return gate.error();   // not in this state
//   auto frame = encode_control_frame(e);               // validates, then frames
//   if (!frame) return frame.error();
//   write(*frame);                                      // prefix + body, one buffer
//
// Receiving one:
//
//   auto e = decode_control_frame(frame_bytes);         // whole frame, prefix included
//   if (!e) return e.error();                           // e.error().code() is the stable code
//   if (auto gate = advance_session_state(session, *e); !gate) return gate.error();
//   if (auto* ack = std::get_if<ChunkAck>(&e->payload)) { ... }
//
// Reading a frame from a stream: read 4 bytes, take `frame_body_length`,
// refuse lengths above kMaxFrameBodyLength before reading the body, then
// hand prefix and body together to `decode_control_frame`.
//
// Every failure is a `ProtocolError`; report it only by `code()`
// ("protocol.invalid_state", ...). Its data (field path and reason, state
// word, decode failure record) is for diagnostics and tests.
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/protocol/validation.hpp"
