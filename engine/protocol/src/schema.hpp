/*
 * Describes messages as compile-time data, so that generic code can walk their fields without a
 * hand-written routine per message. field() builds one descriptor, TARNUVO_TABLE stores a
 * message's descriptors as a tuple in its Table specialisation, and for_each_field and with_field
 * hand them to a callback. Descriptors differ in type from field to field, so the callback has to
 * be generic. A member left out of its table is not seen by either walker.
 */
#pragma once
// The field tables of every message: field number, field name and member.
// The codec derives the wire type and the encoding of each field from the
// member's C++ type:
//   uint32_t, uint64_t, int64_t, bool     varint
//   enumeration (int32 underlying)        varint of the sign-extended value
//   std::string (UTF-8) and Bytes         length-delimited
//   a message with a table                length-delimited, nested
//   std::optional<X>                      X with explicit presence
//   std::vector<X> (X not a byte)         repeated X
// Fields are listed, and written, in ascending field number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::protocol::schema {

// Keeps the member's C++ type in T, which is what lets a codec choose the encoding at compile
// time. The member is reached as message.*member, for reading and for writing.
template <class Message, class T>
struct Field {
  std::uint32_t number;
  std::string_view name;
  T Message::*member;
};

// Deduces Message and T from the member pointer, so a table row need not spell them out:
// &Hello::display_name makes Message Hello and T the type of that member.
template <class Message, class T>
constexpr Field<Message, T> field(std::uint32_t number, std::string_view name, T Message::*member) {
  return {number, name, member};
}

// Specialised for every message: `name` (schema name) and `fields`.
template <class Message>
struct Table;

// True for types with a TARNUVO_TABLE, since the primary Table is declared but not defined and
// naming its fields fails quietly here. The answer for a type must not change within a program, so
// test a type after its table, not before.
template <class T>
concept TableMessage = requires { Table<T>::fields; };

// The arguments are variadic because the rows are separated by commas. #Type gives the C++ name,
// so Table<Hello>::name is "Hello", while message_type_name gives "hello" for the same message.
// The semicolon after each use closes the struct.
#define TARNUVO_TABLE(Type, ...)                                   \
  template <>                                                      \
  struct Table<Type> {                                             \
    static constexpr std::string_view name = #Type;                \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);   \
  }

// Serves as a payload of its own and also nested in TransferDecision, AuthDecision, FileResult and
// RelayRegisterAck, so a change here alters those messages too.
TARNUVO_TABLE(ErrorDetail,
              field(1, "code", &ErrorDetail::code),
              field(2, "message_key", &ErrorDetail::message_key),
              field(3, "retryable", &ErrorDetail::retryable),
              field(4, "related_message_id", &ErrorDetail::related_message_id),
              field(5, "file_id", &ErrorDetail::file_id),
              field(6, "range_offset", &ErrorDetail::range_offset),
              field(7, "range_length", &ErrorDetail::range_length));

// Numbers are what with_field looks up, so giving an existing field another number breaks exchange
// with peers that hold the earlier table. Add new fields under unused numbers at the end.
TARNUVO_TABLE(Hello,
              field(1, "device_id", &Hello::device_id),
              field(2, "display_name", &Hello::display_name),
              field(3, "capabilities", &Hello::capabilities),
              field(4, "nonce", &Hello::nonce),
              field(5, "minimum_protocol_version", &Hello::minimum_protocol_version),
              field(6, "maximum_protocol_version", &Hello::maximum_protocol_version),
              field(7, "required_capabilities", &Hello::required_capabilities),
              field(8, "listen_port", &Hello::listen_port));

// manifest_digest and file_count are stored in the session when the offer arrives, and the later
// manifest messages are compared with them.
TARNUVO_TABLE(TransferOffer,
              field(1, "manifest_digest", &TransferOffer::manifest_digest),
              field(2, "file_count", &TransferOffer::file_count),
              field(3, "total_size", &TransferOffer::total_size),
              field(4, "primary_file_name", &TransferOffer::primary_file_name),
              field(5, "is_text", &TransferOffer::is_text),
              field(6, "text_preview", &TransferOffer::text_preview),
              field(7, "is_clipboard", &TransferOffer::is_clipboard),
              field(8, "send_type", &TransferOffer::send_type));

TARNUVO_TABLE(TransferDecision,
              field(1, "status", &TransferDecision::status),
              field(2, "conflict_policy", &TransferDecision::conflict_policy),
              field(3, "rejection", &TransferDecision::rejection));

TARNUVO_TABLE(ManifestBegin,
              field(1, "manifest_digest", &ManifestBegin::manifest_digest),
              field(2, "entry_count", &ManifestBegin::entry_count));

// The manifest digest covers file_id, relative_path, size and content_hash. A change in
// modified_time_ms, type or unix_mode alone leaves that digest the same.
TARNUVO_TABLE(FileEntry,
              field(1, "file_id", &FileEntry::file_id),
              field(2, "relative_path", &FileEntry::relative_path),
              field(3, "size", &FileEntry::size),
              field(4, "modified_time_ms", &FileEntry::modified_time_ms),
              field(5, "type", &FileEntry::type),
              field(6, "unix_mode", &FileEntry::unix_mode),
              field(7, "content_hash", &FileEntry::content_hash));

// The nested entry can be absent, which the validation rules refuse as "is required".
TARNUVO_TABLE(ManifestEntry, field(1, "entry", &ManifestEntry::entry));

TARNUVO_TABLE(ManifestEnd,
              field(1, "manifest_digest", &ManifestEnd::manifest_digest),
              field(2, "entry_count", &ManifestEnd::entry_count));

// Holds the place, length and digest of a chunk; none of its fields carries the chunk's bytes.
TARNUVO_TABLE(ChunkHeader,
              field(1, "file_id", &ChunkHeader::file_id),
              field(2, "offset", &ChunkHeader::offset),
              field(3, "length", &ChunkHeader::length),
              field(4, "chunk_digest", &ChunkHeader::chunk_digest));

TARNUVO_TABLE(ChunkAck,
              field(1, "file_id", &ChunkAck::file_id),
              field(2, "offset", &ChunkAck::offset),
              field(3, "length", &ChunkAck::length),
              field(4, "checkpoint_generation", &ChunkAck::checkpoint_generation));

TARNUVO_TABLE(FileCommit,
              field(1, "file_id", &FileCommit::file_id),
              field(2, "size", &FileCommit::size),
              field(3, "final_digest", &FileCommit::final_digest));

TARNUVO_TABLE(FileResult,
              field(1, "file_id", &FileResult::file_id),
              field(2, "status", &FileResult::status),
              field(3, "error", &FileResult::error));

TARNUVO_TABLE(AuthChallenge,
              field(1, "device_public_key", &AuthChallenge::device_public_key),
              field(2, "tls_certificate_digest", &AuthChallenge::tls_certificate_digest),
              field(3, "local_nonce", &AuthChallenge::local_nonce),
              field(4, "peer_nonce", &AuthChallenge::peer_nonce),
              field(5, "signature", &AuthChallenge::signature));

TARNUVO_TABLE(AuthDecision,
              field(1, "status", &AuthDecision::status),
              field(2, "rejection", &AuthDecision::rejection));

// Appears just as an element of ResumeQuery::files and has no message type number of its own.
TARNUVO_TABLE(ResumeFile,
              field(1, "file_id", &ResumeFile::file_id),
              field(2, "size", &ResumeFile::size),
              field(3, "modified_time_ms", &ResumeFile::modified_time_ms),
              field(4, "content_hash", &ResumeFile::content_hash));

TARNUVO_TABLE(ResumeQuery,
              field(1, "transfer_session_id", &ResumeQuery::transfer_session_id),
              field(2, "manifest_digest", &ResumeQuery::manifest_digest),
              field(3, "sender_device_id", &ResumeQuery::sender_device_id),
              field(4, "receiver_device_id", &ResumeQuery::receiver_device_id),
              field(5, "files", &ResumeQuery::files));

// The end is exclusive: a fully verified file of 100 bytes is the single range 0 to 100.
TARNUVO_TABLE(VerifiedRange,
              field(1, "start_offset", &VerifiedRange::start_offset),
              field(2, "end_offset", &VerifiedRange::end_offset),
              field(3, "checkpoint_generation", &VerifiedRange::checkpoint_generation));

TARNUVO_TABLE(ResumeFileMap,
              field(1, "file_id", &ResumeFileMap::file_id),
              field(2, "size", &ResumeFileMap::size),
              field(3, "verified_ranges", &ResumeFileMap::verified_ranges));

TARNUVO_TABLE(ResumeMap,
              field(1, "transfer_session_id", &ResumeMap::transfer_session_id),
              field(2, "manifest_digest", &ResumeMap::manifest_digest),
              field(3, "files", &ResumeMap::files));

// skipped_entries is a bitmap with one bit per manifest entry, lowest bit first, so 10 entries
// take 2 bytes.
TARNUVO_TABLE(ReceivePlan,
              field(1, "manifest_digest", &ReceivePlan::manifest_digest),
              field(2, "entry_count", &ReceivePlan::entry_count),
              field(3, "skipped_entries", &ReceivePlan::skipped_entries));

TARNUVO_TABLE(RelayRegister,
              field(1, "join_code", &RelayRegister::join_code),
              field(2, "display_name", &RelayRegister::display_name),
              field(3, "platform", &RelayRegister::platform),
              field(4, "capabilities", &RelayRegister::capabilities));

// Fields 2 to 4 match those of RelayRegister; field 1 is the device id here and the join code
// there.
TARNUVO_TABLE(RelayPeerInfo,
              field(1, "device_id", &RelayPeerInfo::device_id),
              field(2, "display_name", &RelayPeerInfo::display_name),
              field(3, "platform", &RelayPeerInfo::platform),
              field(4, "capabilities", &RelayPeerInfo::capabilities));

TARNUVO_TABLE(RelayRegisterAck,
              field(1, "accepted", &RelayRegisterAck::accepted),
              field(2, "error", &RelayRegisterAck::error),
              field(3, "peers", &RelayRegisterAck::peers));

TARNUVO_TABLE(RelayPeerSync, field(1, "peers", &RelayPeerSync::peers));

TARNUVO_TABLE(RelayTunnelRequest,
              field(1, "target_device_id", &RelayTunnelRequest::target_device_id));

// Same members and numbers as RelayTunnelOffer. One validation template reads both by member name,
// so keep the two in step.
TARNUVO_TABLE(RelayTunnelReady,
              field(1, "token", &RelayTunnelReady::token),
              field(2, "peer_device_id", &RelayTunnelReady::peer_device_id),
              field(3, "expires_in_ms", &RelayTunnelReady::expires_in_ms),
              field(4, "tunnel_id", &RelayTunnelReady::tunnel_id));

TARNUVO_TABLE(RelayTunnelOffer,
              field(1, "token", &RelayTunnelOffer::token),
              field(2, "peer_device_id", &RelayTunnelOffer::peer_device_id),
              field(3, "expires_in_ms", &RelayTunnelOffer::expires_in_ms),
              field(4, "tunnel_id", &RelayTunnelOffer::tunnel_id));

TARNUVO_TABLE(RelayHeartbeat, field(1, "timestamp_ms", &RelayHeartbeat::timestamp_ms));

// The envelope's own fields 1 to 5; the payload members follow on fields
// 10 to 32 (field number = 9 + Payload alternative index).
TARNUVO_TABLE(Envelope,
              field(1, "protocol_version", &Envelope::protocol_version),
              field(2, "message_id", &Envelope::message_id),
              field(3, "session_id", &Envelope::session_id),
              field(4, "message_type", &Envelope::message_type),
              field(5, "in_reply_to", &Envelope::in_reply_to));

#undef TARNUVO_TABLE

// Payload alternative 1 lands on field 10 and alternative 23 on field 32. New envelope fields of
// its own must stay below 10.
inline constexpr std::uint32_t kFirstPayloadField = 10;
// Stands in for a row name, as the Envelope table has no row for its payload.
inline constexpr std::string_view kPayloadFieldName = "payload";

// Calls f(field) for every field of the table, in order.
template <class Message, class F>
constexpr void for_each_field(F&& f) {
  // The comma fold calls f from left to right, which yields the ascending order of the table.
  // Whatever f returns is dropped and the walk cannot be cut short, so a callback that can fail
  // has to record that in a captured variable.
  std::apply([&](const auto&... fields) { (f(fields), ...); }, Table<Message>::fields);
}

// Calls f(field) for the field with the given number; false when none has it.
template <class Message, class F>
constexpr bool with_field(std::uint32_t number, F&& f) {
  // The fold over || stops at the first match: for number 3 in Hello's table, rows 1 and 2 compare
  // unequal, row 3 calls f, and rows 4 to 8 are not looked at. True means the field was found, not
  // that f succeeded, since f's result is ignored.
  return std::apply(
      [&](const auto&... fields) { return ((fields.number == number ? (f(fields), true) : false) || ...); },
      Table<Message>::fields);
}

}  // namespace tarnuvo::protocol::schema
