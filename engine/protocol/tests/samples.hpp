/*
 * Builds sample payloads with fixed contents, wraps them in envelopes and turns envelopes into raw
 * bodies or frames. sample_payload maps a type number to a message, wrap adds the header fields,
 * and sample_envelope joins the two. edited makes variations of these samples, while body_of and
 * frame_of_body encode without a validation step, so they also serve for malformed input. The
 * samples repeat ids and digests, so related messages refer to the same values.
 */
#pragma once
// Valid messages of every kind, and small builders the tests share.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol::testing {

// Parentheses matter: they make `size` copies of `value`, while braces would make a list of two
// bytes.
inline Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// Takes ints so that callers can write plain literals. Each is cut to its low eight bits, so 0x101
// would become 0x01.
inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline ErrorDetail sample_error() {
  ErrorDetail e;
  e.code = ErrorCode::offer_rejected;
  e.message_key = "transfer.offer_rejected";
  return e;
}

inline Hello sample_hello() {
  Hello h;
  h.device_id = filled(32, 0xD1);
  h.display_name = "Desk";
  h.capabilities = {"receive-plan-v1"};
  h.nonce = filled(32, 0x4E);
  // Both ends of the version range are 1, which includes the protocol_version that wrap sets.
  h.minimum_protocol_version = 1;
  h.maximum_protocol_version = 1;
  return h;
}

// The default digest is the one used in the manifest, receive plan and resume samples, and a
// caller can pass another to get a mismatch.
inline TransferOffer sample_offer(std::uint64_t files = 2, Bytes digest = filled(32, 0xAB)) {
  TransferOffer o;
  o.manifest_digest = std::move(digest);
  o.file_count = files;
  o.total_size = 1000;
  o.primary_file_name = "report.pdf";
  return o;
}

inline TransferDecision sample_decision(DecisionStatus status = DecisionStatus::accepted) {
  TransferDecision d;
  d.status = status;
  d.conflict_policy = ConflictPolicy::rename;
  // The rejection detail is filled in for the rejected status alone; for other statuses it stays
  // as default-constructed.
  if (status == DecisionStatus::rejected) d.rejection = sample_error();
  return d;
}

inline FileEntry sample_file_entry() {
  FileEntry e;
  e.file_id = filled(16, 0xF1);
  e.relative_path = "docs/report.pdf";
  e.size = 1000;
  e.modified_time_ms = 1'700'000'000'000;
  e.type = FileEntryType::file;
  return e;
}

inline ResumeQuery sample_resume_query() {
  ResumeQuery q;
  q.transfer_session_id = filled(16, 0x51);
  q.manifest_digest = filled(32, 0xAB);
  q.sender_device_id = filled(32, 0xD1);
  q.receiver_device_id = filled(32, 0xD2);
  // The first file leaves its last member empty and the second fills it, so one sample covers both
  // forms. The file ids differ.
  q.files = {ResumeFile{filled(16, 1), 10, 5, std::nullopt}, ResumeFile{filled(16, 2), 20, 6, filled(32, 3)}};
  return q;
}

inline ResumeMap sample_resume_map() {
  // Session id and digest equal those in sample_resume_query, so the two samples belong together.
  ResumeMap m;
  m.transfer_session_id = filled(16, 0x51);
  m.manifest_digest = filled(32, 0xAB);
  m.files = {ResumeFileMap{filled(16, 1), 100, {VerifiedRange{0, 10, 1}, VerifiedRange{11, 20, 2}}}};
  return m;
}

inline RelayPeerInfo sample_peer(std::uint8_t id) {
  // `id` fills all 32 bytes of the first member, so different arguments give peers that can be
  // told apart.
  return RelayPeerInfo{filled(32, id), "Laptop", "windows", {"relay-v1"}};
}

inline RelayTunnelOffer sample_tunnel_offer() {
  return RelayTunnelOffer{filled(32, 0x70), filled(32, 0xD2), 30'000, "T0k3n"};
}

// A valid payload of the given message type (1..=23).
inline Payload sample_payload(std::uint32_t type) {
  // A number without a case, such as 0, falls through to std::monostate at the end. The brace
  // lists below fill members in declaration order, so reordering a struct's members changes what
  // these samples mean.
  switch (static_cast<MessageType>(type)) {
    case MessageType::hello: return sample_hello();
    case MessageType::transfer_offer: return sample_offer();
    case MessageType::transfer_decision: return sample_decision();
    case MessageType::manifest_begin: return ManifestBegin{filled(32, 0xAB), 2};
    case MessageType::manifest_entry: return ManifestEntry{sample_file_entry()};
    case MessageType::manifest_end: return ManifestEnd{filled(32, 0xAB), 2};
    case MessageType::chunk_header: return ChunkHeader{filled(16, 0xF1), 0, 4096, filled(32, 0xC0)};
    case MessageType::chunk_ack: return ChunkAck{filled(16, 0xF1), 0, 4096, 1};
    case MessageType::file_commit: return FileCommit{filled(16, 0xF1), 4096, filled(32, 0xC1)};
    case MessageType::file_result: return FileResult{filled(16, 0xF1), FileResultStatus::committed, std::nullopt};
    case MessageType::error: return sample_error();
    case MessageType::auth_challenge:
      return AuthChallenge{filled(32, 1), filled(32, 2), filled(32, 3), filled(32, 4), filled(64, 5)};
    case MessageType::auth_decision: return AuthDecision{AuthStatus::accepted, std::nullopt};
    case MessageType::resume_query: return sample_resume_query();
    case MessageType::resume_map: return sample_resume_map();
    case MessageType::receive_plan: return ReceivePlan{filled(32, 0xAB), 2, bytes({0x01})};
    case MessageType::relay_register: return RelayRegister{"JOIN42", "Desk", "linux", {"relay-v1"}};
    case MessageType::relay_register_ack: return RelayRegisterAck{true, std::nullopt, {sample_peer(1)}};
    case MessageType::relay_peer_sync: return RelayPeerSync{{sample_peer(1), sample_peer(2)}};
    case MessageType::relay_tunnel_request: return RelayTunnelRequest{filled(32, 0xD2)};
    case MessageType::relay_tunnel_ready: return RelayTunnelReady{filled(32, 0x70), filled(32, 0xD2), 30'000, "T0k3n"};
    case MessageType::relay_tunnel_offer: return sample_tunnel_offer();
    case MessageType::relay_heartbeat: return RelayHeartbeat{1234};
  }
  return std::monostate{};
}

inline Envelope wrap(Payload payload) {
  Envelope e;
  e.protocol_version = 1;
  e.message_id = filled(16, 0x01);
  e.session_id = filled(16, 0x02);
  e.payload = std::move(payload);
  // Derived from e.payload after the move, because the parameter no longer holds the message by
  // then. This keeps message_type in step with the payload.
  e.message_type = payload_type(e.payload);
  return e;
}

inline Envelope sample_envelope(std::uint32_t type) { return wrap(sample_payload(type)); }

// A valid envelope of message M, edited by `edit`.
template <class M>
std::function<Envelope()> edited(std::function<void(M&)> edit) {
  // `edit` is captured by copy, as the parameter is gone when the returned function runs. Each
  // call starts from a fresh sample, so edits do not add up.
  return [edit] {
    // The variant index of M doubles as its message type number, so the sample holds an M and
    // std::get succeeds.
    Envelope e = sample_envelope(static_cast<std::uint32_t>(Payload(M{}).index()));
    edit(std::get<M>(e.payload));
    return e;
  };
}

inline std::vector<std::uint8_t> body_of(const Envelope& e) {
  std::vector<std::uint8_t> out;
  encode_envelope(e, out);
  return out;
}

inline std::vector<std::uint8_t> frame_of_body(const std::vector<std::uint8_t>& body) {
  // The prefix is the body length in four bytes, highest first, not counting the prefix itself: a
  // body of 300 bytes gives 00 00 01 2C. No size limit is applied here.
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(body.size() >> 24),
                                     static_cast<std::uint8_t>(body.size() >> 16),
                                     static_cast<std::uint8_t>(body.size() >> 8),
                                     static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace tarnuvo::protocol::testing
