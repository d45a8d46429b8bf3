#pragma once
// The control messages of the peer protocol (package "tarnuvo.v1").
//
// Every control frame carries one `Envelope`; the envelope holds exactly one
// of 23 payload messages. These are plain values: build them in memory, pass
// them through `advance_session_state` (session_state.hpp) and turn them into
// frame bytes with `encode_control_frame` (codec.hpp), or the other way round
// with `decode_control_frame`.
//
// Field conventions, shared by every message:
// - A plain member has implicit presence: zero, false, an empty string or
//   byte string and enumeration value 0 are not written and read back as
//   that zero value.
// - `std::optional` members have explicit presence: when set they travel
//   even when zero or empty (an empty `text_preview`, a `listen_port` of 0).
// - `std::vector` members other than `Bytes` are repeated fields, kept in
//   order.
// - `std::string` members are UTF-8 text; `Bytes` members are raw bytes.
//   The fixed byte lengths noted below (16 B ids, 32 B digests and keys) are
//   enforced by `validate_envelope`, not by the types.
// - Enumerations may hold any 32-bit value after decoding; validation
//   rejects 0 and values outside the listed ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnuvo::protocol {

using Bytes = std::vector<std::uint8_t>;

// The only protocol version.
inline constexpr std::uint32_t kProtocolVersion = 1;

enum class DecisionStatus : std::int32_t { unspecified = 0, accepted = 1, rejected = 2 };

// The receiver's conflict policy ("ask", "rename", "overwrite", "skip") plus one.
enum class ConflictPolicy : std::int32_t {
  unspecified = 0,
  ask = 1,
  rename = 2,
  overwrite = 3,
  skip = 4,
};

enum class AuthStatus : std::int32_t { unspecified = 0, accepted = 1, rejected = 2, blocked = 3 };

enum class FileEntryType : std::int32_t { unspecified = 0, file = 1, directory = 2 };

// 1 and 4 are successes, 2 and 3 failures (which carry `error`).
enum class FileResultStatus : std::int32_t {
  unspecified = 0,
  committed = 1,  // written, verified and committed
  failed = 2,
  refused = 3,
  skipped = 4,    // verified and discarded by the receiver
};

// Error class of an `ErrorDetail`; `message_key` carries the exact code.
enum class ErrorCode : std::int32_t {
  unspecified = 0,
  unassigned_1 = 1,
  unsupported_capability = 2,   // "clipboard.peer_unsupported"
  invalid_request = 3,          // "manifest.*", "file.unsafe_path", "relay.self_tunnel"
  session_error = 4,            // a standalone session error
  offer_rejected = 5,           // default key "transfer.offer_rejected"
  digest_mismatch = 6,          // "file.chunk_digest_mismatch", "file.final_digest_mismatch"
  other_error = 7,              // any other file or session code
  destination_unavailable = 8,  // "file.destination_unavailable", "file.permission_denied"
  disk_full = 9,                // "file.disk_full"
  unassigned_10 = 10,
  unassigned_11 = 11,
  confirmation_rejected = 12,   // "identity.confirmation_rejected"
  blocked = 13,                 // "identity.device_blocked", "relay.blocked"
  relay_policy = 14,            // "relay.rate_limited", "relay.join_code_*", "relay.server_disabled"
  relay_busy = 15,              // "relay.busy", "relay.capacity_full"
  relay_peer_offline = 16,      // "relay.peer_offline"
};

struct ErrorDetail {
  ErrorCode code = ErrorCode::unspecified;
  std::string message_key;  // stable error code text, 1..=128 bytes
  bool retryable = false;
  std::optional<Bytes> related_message_id;  // 16 B
  std::optional<Bytes> file_id;             // 16 B
  std::optional<std::uint64_t> range_offset;
  std::optional<std::uint32_t> range_length;  // together with range_offset
  bool operator==(const ErrorDetail&) const = default;
};

struct Hello {
  Bytes device_id;  // 32 B
  std::string display_name;
  std::vector<std::string> capabilities;
  Bytes nonce;  // 32 B
  std::uint32_t minimum_protocol_version = 0;
  std::uint32_t maximum_protocol_version = 0;
  std::vector<std::string> required_capabilities;
  std::optional<std::uint32_t> listen_port;
  bool operator==(const Hello&) const = default;
};

struct TransferOffer {
  Bytes manifest_digest;  // 32 B
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::string primary_file_name;
  bool is_text = false;
  std::optional<std::string> text_preview;  // see text_preview_summary
  bool is_clipboard = false;
  std::optional<std::uint32_t> send_type;  // 0..4
  bool operator==(const TransferOffer&) const = default;
};

struct TransferDecision {
  DecisionStatus status = DecisionStatus::unspecified;
  ConflictPolicy conflict_policy = ConflictPolicy::unspecified;
  std::optional<ErrorDetail> rejection;
  bool operator==(const TransferDecision&) const = default;
};

struct ManifestBegin {
  Bytes manifest_digest;  // 32 B
  std::uint64_t entry_count = 0;
  bool operator==(const ManifestBegin&) const = default;
};

struct ManifestEnd {
  Bytes manifest_digest;  // 32 B
  std::uint64_t entry_count = 0;
  bool operator==(const ManifestEnd&) const = default;
};

struct FileEntry {
  Bytes file_id;  // 16 B
  std::string relative_path;
  std::uint64_t size = 0;
  std::int64_t modified_time_ms = 0;
  FileEntryType type = FileEntryType::unspecified;
  std::uint32_t unix_mode = 0;  // always 0 from this system
  std::optional<Bytes> content_hash;  // 32 B
  bool operator==(const FileEntry&) const = default;
};

struct ManifestEntry {
  std::optional<FileEntry> entry;
  bool operator==(const ManifestEntry&) const = default;
};

struct ChunkHeader {
  Bytes file_id;  // 16 B
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // 1..=kMaxChunkLength
  Bytes chunk_digest;  // 32 B
  bool operator==(const ChunkHeader&) const = default;
};

struct ChunkAck {
  Bytes file_id;  // 16 B
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t checkpoint_generation = 0;
  bool operator==(const ChunkAck&) const = default;
};

struct FileCommit {
  Bytes file_id;  // 16 B
  std::uint64_t size = 0;
  Bytes final_digest;  // 32 B
  bool operator==(const FileCommit&) const = default;
};

struct FileResult {
  Bytes file_id;  // 16 B
  FileResultStatus status = FileResultStatus::unspecified;
  std::optional<ErrorDetail> error;
  bool operator==(const FileResult&) const = default;
};

struct AuthChallenge {
  Bytes device_public_key;       // 32 B
  Bytes tls_certificate_digest;  // 32 B
  Bytes local_nonce;             // 32 B
  Bytes peer_nonce;              // 32 B
  Bytes signature;               // 64 B
  bool operator==(const AuthChallenge&) const = default;
};

struct AuthDecision {
  AuthStatus status = AuthStatus::unspecified;
  std::optional<ErrorDetail> rejection;
  bool operator==(const AuthDecision&) const = default;
};

struct ResumeFile {
  Bytes file_id;  // 16 B
  std::uint64_t size = 0;
  std::int64_t modified_time_ms = 0;
  std::optional<Bytes> content_hash;  // 32 B
  bool operator==(const ResumeFile&) const = default;
};

struct ResumeQuery {
  Bytes transfer_session_id;  // 16 B
  Bytes manifest_digest;      // 32 B
  Bytes sender_device_id;     // 32 B
  Bytes receiver_device_id;   // 32 B
  std::vector<ResumeFile> files;
  bool operator==(const ResumeQuery&) const = default;
};

// Half-open byte range [start_offset, end_offset).
struct VerifiedRange {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t checkpoint_generation = 0;
  bool operator==(const VerifiedRange&) const = default;
};

struct ResumeFileMap {
  Bytes file_id;  // 16 B
  std::uint64_t size = 0;
  std::vector<VerifiedRange> verified_ranges;
  bool operator==(const ResumeFileMap&) const = default;
};

struct ResumeMap {
  Bytes transfer_session_id;  // 16 B
  Bytes manifest_digest;      // 32 B
  std::vector<ResumeFileMap> files;
  bool operator==(const ResumeMap&) const = default;
};

struct ReceivePlan {
  Bytes manifest_digest;  // 32 B
  std::uint64_t entry_count = 0;
  // Entry i is skipped when bit (i % 8) of byte (i / 8) is set (bit 0 is the
  // least significant); exactly ceil(entry_count / 8) bytes.
  Bytes skipped_entries;
  bool operator==(const ReceivePlan&) const = default;
};

struct RelayRegister {
  std::optional<std::string> join_code;
  std::string display_name;
  std::string platform;
  std::vector<std::string> capabilities;
  bool operator==(const RelayRegister&) const = default;
};

struct RelayPeerInfo {
  Bytes device_id;  // 32 B
  std::string display_name;
  std::string platform;
  std::vector<std::string> capabilities;
  bool operator==(const RelayPeerInfo&) const = default;
};

struct RelayRegisterAck {
  bool accepted = false;
  std::optional<ErrorDetail> error;
  std::vector<RelayPeerInfo> peers;
  bool operator==(const RelayRegisterAck&) const = default;
};

struct RelayPeerSync {
  std::vector<RelayPeerInfo> peers;
  bool operator==(const RelayPeerSync&) const = default;
};

struct RelayTunnelRequest {
  Bytes target_device_id;  // 32 B
  bool operator==(const RelayTunnelRequest&) const = default;
};

struct RelayTunnelReady {
  Bytes token;           // 32 B rendezvous token
  Bytes peer_device_id;  // 32 B
  std::uint32_t expires_in_ms = 0;  // 1..=kMaxRelayTunnelExpiryMs
  std::string tunnel_id;            // 1..=16 ASCII letters and digits
  bool operator==(const RelayTunnelReady&) const = default;
};

struct RelayTunnelOffer {
  Bytes token;           // 32 B rendezvous token
  Bytes peer_device_id;  // 32 B
  std::uint32_t expires_in_ms = 0;
  std::string tunnel_id;
  bool operator==(const RelayTunnelOffer&) const = default;
};

struct RelayHeartbeat {
  std::uint64_t timestamp_ms = 0;
  bool operator==(const RelayHeartbeat&) const = default;
};

// The payload oneof. Alternative i (1..=23) is message type i and travels on
// field number 9 + i; alternative 0 means "no payload".
using Payload = std::variant<std::monostate,
                             Hello,               // 1, field 10
                             TransferOffer,       // 2
                             TransferDecision,    // 3
                             ManifestBegin,       // 4
                             ManifestEntry,       // 5
                             ManifestEnd,         // 6
                             ChunkHeader,         // 7
                             ChunkAck,            // 8
                             FileCommit,          // 9
                             FileResult,          // 10
                             ErrorDetail,         // 11
                             AuthChallenge,       // 12
                             AuthDecision,        // 13
                             ResumeQuery,         // 14
                             ResumeMap,           // 15
                             ReceivePlan,         // 16
                             RelayRegister,       // 17
                             RelayRegisterAck,    // 18
                             RelayPeerSync,       // 19
                             RelayTunnelRequest,  // 20
                             RelayTunnelReady,    // 21
                             RelayTunnelOffer,    // 22
                             RelayHeartbeat>;     // 23, field 32

// Message type numbers, the same as the Payload alternative indices.
enum class MessageType : std::uint32_t {
  hello = 1,
  transfer_offer = 2,
  transfer_decision = 3,
  manifest_begin = 4,
  manifest_entry = 5,
  manifest_end = 6,
  chunk_header = 7,
  chunk_ack = 8,
  file_commit = 9,
  file_result = 10,
  error = 11,
  auth_challenge = 12,
  auth_decision = 13,
  resume_query = 14,
  resume_map = 15,
  receive_plan = 16,
  relay_register = 17,
  relay_register_ack = 18,
  relay_peer_sync = 19,
  relay_tunnel_request = 20,
  relay_tunnel_ready = 21,
  relay_tunnel_offer = 22,
  relay_heartbeat = 23,
};

inline constexpr std::uint32_t kMessageTypeCount = 23;

struct Envelope {
  std::uint32_t protocol_version = 0;  // kProtocolVersion
  Bytes message_id;                    // 16 B
  Bytes session_id;                    // 16 B
  std::uint32_t message_type = 0;      // must equal payload_type(payload)
  std::optional<Bytes> in_reply_to;    // 16 B message_id being answered
  Payload payload;
  bool operator==(const Envelope&) const = default;
};

// The message type implied by a payload (0 when there is none).
constexpr std::uint32_t payload_type(const Payload& payload) {
  return static_cast<std::uint32_t>(payload.index());
}

// Builds an envelope of the current version whose message_type matches the
// payload. The ids are taken as given.
template <class Message>
Envelope make_envelope(Bytes message_id, Bytes session_id, Message message,
                       std::optional<Bytes> in_reply_to = std::nullopt) {
  Envelope envelope;
  envelope.protocol_version = kProtocolVersion;
  envelope.message_id = std::move(message_id);
  envelope.session_id = std::move(session_id);
  envelope.in_reply_to = std::move(in_reply_to);
  envelope.payload = std::move(message);
  envelope.message_type = payload_type(envelope.payload);
  return envelope;
}

// Snake-case name of a message type ("chunk_header"); "" outside 1..=23.
std::string_view message_type_name(std::uint32_t message_type);

}  // namespace tarnuvo::protocol
