// Field-by-field validation of envelopes. The rules run in a fixed order and
// stop at the first failure, so two peers report the same path and reason
// for the same bad message.
#include "tarnuvo/protocol/validation.hpp"

#include <string_view>
#include <unordered_set>

#include "tarnuvo/common/utf8.hpp"
#include "text_check.hpp"

namespace tarnuvo::protocol {
namespace {

using Check = Result<void, ProtocolError>;

// These texts are sent to the caller as they stand; names inside them, such as MAX_CHUNK_LEN, are
// not replaced by a number. Rewording one changes what this side reports compared with a peer.
constexpr std::string_view kBadLength = "has an invalid byte length";
constexpr std::string_view kEmpty = "must not be empty";
constexpr std::string_view kTooLong = "exceeds its byte-length limit";
constexpr std::string_view kUnspecified = "must be specified";
constexpr std::string_view kUnknownEnum = "contains an unknown enum value";
constexpr std::string_view kEntryLimit = "exceeds the manifest entry limit";
constexpr std::string_view kChunkLength = "must be within 1..=MAX_CHUNK_LEN";
constexpr std::string_view kTooManyEntries = "contains too many entries";
constexpr std::string_view kBadCapability = "contains an empty or oversized capability";
constexpr std::string_view kBadPlatform = "exceeds platform length limit or contains NUL";
constexpr std::string_view kDuplicateFiles = "contains duplicate file identifiers";
constexpr std::string_view kDuplicateDevices = "contains duplicate device identifiers";

Check invalid(std::string_view path, std::string_view reason) {
  return tarnuvo::fail(ProtocolError::invalid_field(path, reason));
}

// Returns the first failure from the enclosing function or lambda. The expression is evaluated
// once, and the do/while makes the macro a single statement, so it also works as the body of a for
// or if without braces.
#define TARNUVO_CHECK(expr)                 \
  do {                                      \
    if (auto check_ = (expr); !check_) {    \
      return check_;                        \
    }                                       \
  } while (false)

Check exact_length(const Bytes& value, std::size_t length, std::string_view path) {
  if (value.size() != length) return invalid(path, kBadLength);
  return {};
}

// An absent value passes. A present one must have the exact length, so present but empty is not
// treated as absent.
Check optional_length(const std::optional<Bytes>& value, std::size_t length, std::string_view path) {
  if (value && value->size() != length) return invalid(path, kBadLength);
  return {};
}

// The limit counts bytes, not characters: "é" in UTF-8 uses 2 of them. Empty text is refused with
// a reason of its own.
Check text_length(const std::string& value, std::size_t limit, std::string_view path) {
  if (value.empty()) return invalid(path, kEmpty);
  if (value.size() > limit) return invalid(path, kTooLong);
  return {};
}

// 0 is "not specified"; anything outside 1..=last is unknown.
template <class E>
Check enumeration(E value, std::int32_t last, std::string_view path) {
  // An enum with a fixed underlying type can hold numbers that have no enumerator, so a received
  // value is compared as a plain integer. With last = 2, 1 and 2 pass, 0 is unspecified, and 3 and
  // -1 are unknown.
  const auto raw = static_cast<std::int32_t>(value);
  if (raw == 0) return invalid(path, kUnspecified);
  if (raw < 1 || raw > last) return invalid(path, kUnknownEnum);
  return {};
}

// An empty list passes and repeated words are not refused. The error names the list, not the
// position of the bad word.
Check capability_list(const std::vector<std::string>& list, std::string_view path) {
  if (list.size() > kMaxCapabilityCount) return invalid(path, kTooManyEntries);
  for (const auto& word : list) {
    if (word.empty() || word.size() > kMaxCapabilityLength) return invalid(path, kBadCapability);
  }
  return {};
}

// An empty platform passes. find covers the full size of the string, so a NUL in the middle is
// seen as well.
Check platform_text(const std::string& platform, std::string_view path) {
  if (platform.size() > kMaxPlatformLength || platform.find('\0') != std::string::npos) {
    return invalid(path, kBadPlatform);
  }
  return {};
}

// Lets a hash set compare ids by content without copying them. The view points into the message,
// which must outlive the set and stay unchanged while the set is in use.
std::string_view bytes_key(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Covers control characters, the Unicode bidirectional embedding, override and isolate controls,
// and both path separators. Unlike the preview rule it lets U+200E and U+200F through.
bool is_unsafe_in_file_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == U'/' || c == U'\\';
}

// None of these characters is classed as visible by text_preview_summary, so a summary built there
// does not contain them. Keep the two sets in step when changing either.
bool is_forbidden_in_preview(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A text that is not UTF-8 counts as holding a bad character.
template <class Pred>
bool any_scalar(std::string_view text, Pred pred) {
  // decode_next moves pos past each scalar it reads. The scan ends at the first hit, and an empty
  // text gives false, so callers test for empty separately.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scalar = utf8::decode_next(text, pos);
    if (!scalar || pred(*scalar)) return true;
  }
  return false;
}

// ---- Messages ----

Check error_detail(const ErrorDetail& e) {
  // The paths start with "error." even when the detail is nested in another message, so the report
  // does not show which message held it.
  TARNUVO_CHECK(enumeration(e.code, 16, "error.code"));
  TARNUVO_CHECK(text_length(e.message_key, kMaxMessageKeyLength, "error.message_key"));
  TARNUVO_CHECK(optional_length(e.related_message_id, kIdLength, "error.related_message_id"));
  TARNUVO_CHECK(optional_length(e.file_id, kIdLength, "error.file_id"));
  // Bounds are checked just when both halves are there. An offset without a length skips this test
  // and fails in the next one, under "error.range".
  if (e.range_offset && e.range_length && (*e.range_length < 1 || *e.range_length > kMaxChunkLength)) {
    return invalid("error.range_length", kChunkLength);
  }
  if (e.range_offset.has_value() != e.range_length.has_value()) {
    return invalid("error.range", "offset and length must be supplied together");
  }
  return {};
}

Check hello(const Hello& h) {
  TARNUVO_CHECK(exact_length(h.device_id, kDigestLength, "hello.device_id"));
  TARNUVO_CHECK(text_length(h.display_name, kMaxDisplayNameLength, "hello.display_name"));
  TARNUVO_CHECK(exact_length(h.nonce, kDigestLength, "hello.nonce"));
  // Accepts a peer whose range includes version 1. A range of 1 to 3 passes, while 2 to 3 and 0 to
  // 0 fail. What passes has a minimum of at most 1 and a maximum of at least 1, so a reversed
  // range cannot get through. The error carries the maximum even when the minimum is at fault.
  if (h.minimum_protocol_version >= 2 || h.maximum_protocol_version == 0) {
    return tarnuvo::fail(ProtocolError::incompatible_version(h.maximum_protocol_version));
  }
  TARNUVO_CHECK(capability_list(h.capabilities, "hello.capabilities"));
  TARNUVO_CHECK(capability_list(h.required_capabilities, "hello.required_capabilities"));
  return {};
}

// Numbers above 4 agree with any flags, so a peer may send a newer type without being refused.
// Type 4 looks at the clipboard flag alone and so fits clipboard text as well as a clipboard
// image; type 3 is text that is not from the clipboard.
bool send_type_agrees(std::uint32_t send_type, bool is_text, bool is_clipboard) {
  switch (send_type) {
    case 0:
    case 1:
    case 2:
      return !is_text && !is_clipboard;
    case 3:
      return is_text && !is_clipboard;
    case 4:
      return is_clipboard;
    default:
      return true;
  }
}

// The size and count limits run before the rules for text and clipboard, which narrow them
// further. Since the first failure wins, moving a rule changes which path is reported for an offer
// with several faults.
Check transfer_offer(const TransferOffer& o) {
  TARNUVO_CHECK(exact_length(o.manifest_digest, kDigestLength, "transfer_offer.manifest_digest"));
  if (o.file_count > kManifestEntryLimit) return invalid("transfer_offer.file_count", kEntryLimit);
  if (o.file_count == 0) return invalid("transfer_offer.file_count", "must not be zero");
  if (o.total_size > kTransferPayloadLimit) {
    return invalid("transfer_offer.total_size", "exceeds the transfer payload limit");
  }
  // total_size must be at least 1, so an empty text is refused although an ordinary offer of total
  // size 0 is not refused by the limits above.
  if (o.is_text && !(o.file_count == 1 && o.total_size >= 1 && o.total_size <= kMaxTextTransferSize)) {
    return invalid("transfer_offer.is_text", "text must contain one file of at most 1 MiB");
  }
  if (o.text_preview) {
    const std::string& preview = *o.text_preview;
    // Yields no value when the text is not UTF-8, so the !scalars test has to stand before
    // *scalars. The limit is in Unicode scalars, not bytes. A preview on an offer without is_text
    // is refused here too.
    const auto scalars = utf8::count_scalars(preview);
    if (preview.empty() || !o.is_text || !scalars || *scalars > kMaxTextPreviewScalars ||
        any_scalar(preview, is_forbidden_in_preview)) {
      return invalid("transfer_offer.text_preview", "must be a short single-line text summary");
    }
  }
  const std::string& name = o.primary_file_name;
  if (name.empty()) return invalid("transfer_offer.primary_file_name", kEmpty);
  if (name.size() > kMaxPrimaryFileNameLength) return invalid("transfer_offer.primary_file_name", kTooLong);
  // "." and ".." hold no forbidden character and need a test of their own; "a/b" fails through the
  // separator.
  if (name == "." || name == ".." || any_scalar(name, is_unsafe_in_file_name)) {
    return invalid("transfer_offer.primary_file_name", "must be a safe file name");
  }
  if (o.is_clipboard && !(o.file_count == 1 && o.total_size > 0)) {
    return invalid("transfer_offer.is_clipboard", "clipboard offer must contain one non-empty file");
  }
  // A clipboard offer without is_text is treated as an image and gets a size limit and a file
  // extension rule. Clipboard text needs neither, because the is_text rule has already bounded it.
  if (o.is_clipboard && !o.is_text) {
    if (o.total_size > kMaxClipboardImageSize) {
      return invalid("transfer_offer.is_clipboard", "clipboard image exceeds 32 MiB limit");
    }
    if (!has_png_extension(name)) {
      return invalid("transfer_offer.primary_file_name", "clipboard image file name must end with .png");
    }
  }
  // An offer without send_type skips this test, so it rests on the two flags alone.
  if (o.send_type && !send_type_agrees(*o.send_type, o.is_text, o.is_clipboard)) {
    return invalid("transfer_offer.send_type", "send_type disagrees with is_text/is_clipboard flags");
  }
  return {};
}

// Both enumerations must be specified, so a rejection needs a conflict_policy as well. A rejection
// detail sent with an accepted status is not refused, but it still has to be well formed.
Check transfer_decision(const TransferDecision& d) {
  TARNUVO_CHECK(enumeration(d.status, 2, "transfer_decision.status"));
  TARNUVO_CHECK(enumeration(d.conflict_policy, 4, "transfer_decision.conflict_policy"));
  if (d.status == DecisionStatus::rejected && !d.rejection) {
    return invalid("transfer_decision.rejection", "is required for a rejected offer");
  }
  if (d.rejection) return error_detail(*d.rejection);
  return {};
}

// Shared by manifest_begin, manifest_end and receive_plan, which pass their own paths. A count of
// 0 passes here, unlike in the offer; for a session with an offer, advance_session_state then
// finds it unequal to the offered count.
Check manifest_bounds(const Bytes& digest, std::uint64_t entry_count, std::string_view digest_path,
                      std::string_view count_path) {
  TARNUVO_CHECK(exact_length(digest, kDigestLength, digest_path));
  if (entry_count > kManifestEntryLimit) return invalid(count_path, kEntryLimit);
  return {};
}

Check file_entry(const FileEntry& e) {
  TARNUVO_CHECK(exact_length(e.file_id, kIdLength, "file_entry.file_id"));
  TARNUVO_CHECK(text_length(e.relative_path, kMaxRelativePathLength, "file_entry.relative_path"));
  TARNUVO_CHECK(enumeration(e.type, 2, "file_entry.type"));
  TARNUVO_CHECK(optional_length(e.content_hash, kDigestLength, "file_entry.content_hash"));
  return {};
}

// Zero is refused, so a chunk header or acknowledgement stands for at least one byte.
Check chunk_length(std::uint32_t length, std::string_view path) {
  if (length < 1 || length > kMaxChunkLength) return invalid(path, kChunkLength);
  return {};
}

// An error is required for failed and refused. With the other statuses it may be present, and is
// then checked in the same way.
Check file_result(const FileResult& r) {
  TARNUVO_CHECK(exact_length(r.file_id, kIdLength, "file_result.file_id"));
  TARNUVO_CHECK(enumeration(r.status, 4, "file_result.status"));
  if ((r.status == FileResultStatus::failed || r.status == FileResultStatus::refused) && !r.error) {
    return invalid("file_result.error", "is required for a failed file result");
  }
  if (r.error) return error_detail(*r.error);
  return {};
}

// Checks the sizes of the five values and nothing else: whether the signature verifies or the
// nonces fit this connection is not decided here.
Check auth_challenge(const AuthChallenge& a) {
  TARNUVO_CHECK(exact_length(a.device_public_key, kDigestLength, "auth_challenge.device_public_key"));
  TARNUVO_CHECK(exact_length(a.tls_certificate_digest, kDigestLength, "auth_challenge.tls_certificate_digest"));
  TARNUVO_CHECK(exact_length(a.local_nonce, kDigestLength, "auth_challenge.local_nonce"));
  TARNUVO_CHECK(exact_length(a.peer_nonce, kDigestLength, "auth_challenge.peer_nonce"));
  TARNUVO_CHECK(exact_length(a.signature, kSignatureLength, "auth_challenge.signature"));
  return {};
}

// Rejected and blocked both need a detail; with another status it is optional but still checked
// when present.
Check auth_decision(const AuthDecision& d) {
  TARNUVO_CHECK(enumeration(d.status, 3, "auth_decision.status"));
  if ((d.status == AuthStatus::rejected || d.status == AuthStatus::blocked) && !d.rejection) {
    return invalid("auth_decision.rejection", "is required for a rejected or blocked peer");
  }
  if (d.rejection) return error_detail(*d.rejection);
  return {};
}

Check resume_query(const ResumeQuery& q) {
  TARNUVO_CHECK(exact_length(q.transfer_session_id, kIdLength, "resume_query.transfer_session_id"));
  TARNUVO_CHECK(exact_length(q.manifest_digest, kDigestLength, "resume_query.manifest_digest"));
  TARNUVO_CHECK(exact_length(q.sender_device_id, kDigestLength, "resume_query.sender_device_id"));
  TARNUVO_CHECK(exact_length(q.receiver_device_id, kDigestLength, "resume_query.receiver_device_id"));
  // The limit comes before the set is built, because the set reserves room by the number of files.
  if (q.files.size() > kManifestEntryLimit) return invalid("resume_query.files", kEntryLimit);
  std::unordered_set<std::string_view> seen(q.files.size());
  for (const auto& file : q.files) {
    TARNUVO_CHECK(exact_length(file.file_id, kIdLength, "resume_file.file_id"));
    TARNUVO_CHECK(optional_length(file.content_hash, kDigestLength, "resume_file.content_hash"));
    // insert reports false in .second when the same id bytes are already there. The id's length
    // has been checked by then, so a malformed id is reported as such and not as a duplicate.
    if (!seen.insert(bytes_key(file.file_id)).second) return invalid("resume_query.files", kDuplicateFiles);
  }
  return {};
}

Check resume_map(const ResumeMap& m) {
  TARNUVO_CHECK(exact_length(m.transfer_session_id, kIdLength, "resume_map.transfer_session_id"));
  TARNUVO_CHECK(exact_length(m.manifest_digest, kDigestLength, "resume_map.manifest_digest"));
  if (m.files.size() > kManifestEntryLimit) return invalid("resume_map.files", kEntryLimit);
  std::unordered_set<std::string_view> seen(m.files.size());
  for (const auto& file : m.files) {
    TARNUVO_CHECK(exact_length(file.file_id, kIdLength, "resume_file_map.file_id"));
    if (file.verified_ranges.size() > kMaxVerifiedRanges) {
      return invalid("resume_file_map.verified_ranges", "contains too many ranges");
    }
    // Starts again at null for each file, so the first range of a file is not compared with the
    // last range of the file before it.
    const VerifiedRange* previous = nullptr;
    for (const auto& range : file.verified_ranges) {
      // Start must lie below end, and end may equal the file size because it is exclusive. For a
      // size of 100, 90 to 100 passes, while 50 to 50 and 90 to 101 fail.
      if (range.start_offset >= range.end_offset || range.end_offset > file.size) {
        return invalid("resume_file_map.verified_ranges", "contains an empty or out-of-bounds range");
      }
      // With <=, touching ranges are refused as well as overlapping or unsorted ones: after 0 to
      // 10, a range starting at 10 fails and one starting at 11 passes. A set of verified bytes
      // therefore has one valid form.
      if (previous && range.start_offset <= previous->end_offset) {
        return invalid("resume_file_map.verified_ranges", "ranges must be sorted, disjoint, and non-adjacent");
      }
      previous = &range;
    }
    if (!seen.insert(bytes_key(file.file_id)).second) return invalid("resume_map.files", kDuplicateFiles);
  }
  return {};
}

Check receive_plan(const ReceivePlan& p) {
  TARNUVO_CHECK(manifest_bounds(p.manifest_digest, p.entry_count, "receive_plan.manifest_digest",
                                "receive_plan.entry_count"));
  // Rounds up to whole bytes: 0 entries need 0 bytes, 8 need 1 and 10 need 2. manifest_bounds has
  // limited entry_count before this sum.
  if (p.skipped_entries.size() != (p.entry_count + 7) / 8) {
    return invalid("receive_plan.skipped_entries", "length does not match entry_count");
  }
  const std::uint64_t used_bits = p.entry_count % 8;
  // back() needs a non-empty vector, which holds here: a remainder means entry_count is at least
  // 1, and the length test above then demands a byte. With 10 entries, 2 bits of the last byte are
  // in use; 0x03 >> 2 is 0 and passes, 0x04 >> 2 is 1 and fails.
  if (used_bits != 0 && (p.skipped_entries.back() >> used_bits) != 0) {
    return invalid("receive_plan.skipped_entries", "sets bits beyond entry_count");
  }
  return {};
}

// A missing join_code is accepted, but a present one must not be empty.
Check relay_register(const RelayRegister& r) {
  if (r.join_code) {
    if (r.join_code->empty()) return invalid("relay_register.join_code", kEmpty);
    if (r.join_code->size() > kMaxJoinCodeLength) return invalid("relay_register.join_code", kTooLong);
  }
  TARNUVO_CHECK(text_length(r.display_name, kMaxDisplayNameLength, "relay_register.display_name"));
  TARNUVO_CHECK(platform_text(r.platform, "relay_register.platform"));
  TARNUVO_CHECK(capability_list(r.capabilities, "relay_register.capabilities"));
  return {};
}

// Used for the acknowledgement and for the peer sync. list_path names the caller's list in faults
// of the list as a whole, such as a duplicate device, while faults inside one peer use the fixed
// relay_peer_info paths.
Check relay_peer_list(const std::vector<RelayPeerInfo>& peers, std::string_view list_path) {
  if (peers.size() > kMaxRelayPeers) return invalid(list_path, "exceeds the maximum relay peer count");
  std::unordered_set<std::string_view> seen(peers.size());
  for (const auto& peer : peers) {
    TARNUVO_CHECK(exact_length(peer.device_id, kDigestLength, "relay_peer_info.device_id"));
    TARNUVO_CHECK(text_length(peer.display_name, kMaxDisplayNameLength, "relay_peer_info.display_name"));
    TARNUVO_CHECK(platform_text(peer.platform, "relay_peer_info.platform"));
    TARNUVO_CHECK(capability_list(peer.capabilities, "relay_peer_info.capabilities"));
    if (!seen.insert(bytes_key(peer.device_id)).second) return invalid(list_path, kDuplicateDevices);
  }
  return {};
}

// error and peers exclude each other: an accepted registration may carry peers but no error, and a
// refused one needs an error and must have no peers. An accepted one with an empty peer list
// passes.
Check relay_register_ack(const RelayRegisterAck& a) {
  if (a.accepted) {
    if (a.error) return invalid("relay_register_ack.error", "must be absent when registration is accepted");
    return relay_peer_list(a.peers, "relay_register_ack.peers");
  }
  if (!a.error) return invalid("relay_register_ack.error", "is required when registration is rejected");
  if (!a.peers.empty()) return invalid("relay_register_ack.peers", "must be empty when registration is rejected");
  return error_detail(*a.error);
}

// The paths for one of the two tunnel messages, so that relay_tunnel can serve both and still name
// the right message in its errors.
struct TunnelPaths {
  std::string_view token, peer_device_id, expires_in_ms, tunnel_id;
};

// Reads members by name, so it works for any type with these four members. The id is tested for
// length before its characters, which is also what refuses an empty id, as the loop below would
// let one pass.
template <class Tunnel>
Check relay_tunnel(const Tunnel& t, const TunnelPaths& paths) {
  TARNUVO_CHECK(exact_length(t.token, kDigestLength, paths.token));
  TARNUVO_CHECK(exact_length(t.peer_device_id, kDigestLength, paths.peer_device_id));
  if (t.expires_in_ms < 1 || t.expires_in_ms > kMaxRelayTunnelExpiryMs) {
    return invalid(paths.expires_in_ms, "must be within 1..=MAX_RELAY_TUNNEL_EXPIRY_MS");
  }
  TARNUVO_CHECK(text_length(t.tunnel_id, kMaxTunnelIdLength, paths.tunnel_id));
  // Explicit ranges keep the test independent of the locale and well defined for negative char
  // values, which std::isalnum is not.
  for (const char c : t.tunnel_id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return invalid(paths.tunnel_id, "must be ASCII alphanumeric");
  }
  return {};
}

// The visitor for the payload variant: the stored type picks the overload. A new payload type
// needs an overload here, or the std::visit in validate_envelope does not compile.
struct PayloadRules {
  // std::visit demands an overload for the empty alternative too; validate_envelope has already
  // returned by the time this could be chosen.
  Check operator()(const std::monostate&) const { return tarnuvo::fail(ProtocolError::missing_payload()); }
  Check operator()(const Hello& m) const { return hello(m); }
  Check operator()(const TransferOffer& m) const { return transfer_offer(m); }
  Check operator()(const TransferDecision& m) const { return transfer_decision(m); }
  Check operator()(const ManifestBegin& m) const {
    return manifest_bounds(m.manifest_digest, m.entry_count, "manifest_begin.manifest_digest",
                           "manifest_begin.entry_count");
  }
  Check operator()(const ManifestEntry& m) const {
    if (!m.entry) return invalid("manifest_entry.entry", "is required");
    return file_entry(*m.entry);
  }
  Check operator()(const ManifestEnd& m) const {
    return manifest_bounds(m.manifest_digest, m.entry_count, "manifest_end.manifest_digest",
                           "manifest_end.entry_count");
  }
  Check operator()(const ChunkHeader& m) const {
    TARNUVO_CHECK(exact_length(m.file_id, kIdLength, "chunk_header.file_id"));
    TARNUVO_CHECK(chunk_length(m.length, "chunk_header.length"));
    return exact_length(m.chunk_digest, kDigestLength, "chunk_header.chunk_digest");
  }
  Check operator()(const ChunkAck& m) const {
    TARNUVO_CHECK(exact_length(m.file_id, kIdLength, "chunk_ack.file_id"));
    return chunk_length(m.length, "chunk_ack.length");
  }
  Check operator()(const FileCommit& m) const {
    TARNUVO_CHECK(exact_length(m.file_id, kIdLength, "file_commit.file_id"));
    return exact_length(m.final_digest, kDigestLength, "file_commit.final_digest");
  }
  Check operator()(const FileResult& m) const { return file_result(m); }
  Check operator()(const ErrorDetail& m) const { return error_detail(m); }
  Check operator()(const AuthChallenge& m) const { return auth_challenge(m); }
  Check operator()(const AuthDecision& m) const { return auth_decision(m); }
  Check operator()(const ResumeQuery& m) const { return resume_query(m); }
  Check operator()(const ResumeMap& m) const { return resume_map(m); }
  Check operator()(const ReceivePlan& m) const { return receive_plan(m); }
  Check operator()(const RelayRegister& m) const { return relay_register(m); }
  Check operator()(const RelayRegisterAck& m) const { return relay_register_ack(m); }
  Check operator()(const RelayPeerSync& m) const { return relay_peer_list(m.peers, "relay_peer_sync.peers"); }
  Check operator()(const RelayTunnelRequest& m) const {
    return exact_length(m.target_device_id, kDigestLength, "relay_tunnel_request.target_device_id");
  }
  Check operator()(const RelayTunnelReady& m) const {
    return relay_tunnel(m, {"relay_tunnel_ready.token", "relay_tunnel_ready.peer_device_id",
                            "relay_tunnel_ready.expires_in_ms", "relay_tunnel_ready.tunnel_id"});
  }
  Check operator()(const RelayTunnelOffer& m) const {
    return relay_tunnel(m, {"relay_tunnel_offer.token", "relay_tunnel_offer.peer_device_id",
                            "relay_tunnel_offer.expires_in_ms", "relay_tunnel_offer.tunnel_id"});
  }
  // A heartbeat has no rule of its own, so any timestamp passes.
  Check operator()(const RelayHeartbeat&) const { return {}; }
};

// ---- UTF-8 of text fields (encode side only) ----

Check utf8_text(const std::string& text, std::string_view path) {
  if (!utf8::is_valid(text)) return invalid(path, detail::kNotUtf8Reason);
  return {};
}

Check utf8_list(const std::vector<std::string>& list, std::string_view path) {
  // Stops at the first bad word. The error names the list's path, not the word's position.
  for (const auto& text : list) TARNUVO_CHECK(utf8_text(text, path));
  return {};
}

Check utf8_peers(const std::vector<RelayPeerInfo>& peers) {
  for (const auto& peer : peers) {
    TARNUVO_CHECK(utf8_text(peer.display_name, "relay_peer_info.display_name"));
    TARNUVO_CHECK(utf8_text(peer.platform, "relay_peer_info.platform"));
    TARNUVO_CHECK(utf8_list(peer.capabilities, "relay_peer_info.capabilities"));
  }
  return {};
}

// An absent error passes. message_key is the text field of ErrorDetail that gets checked, under
// the same path whichever message holds it.
Check utf8_error(const std::optional<ErrorDetail>& error) {
  if (error) return utf8_text(error->message_key, "error.message_key");
  return {};
}

}  // namespace

// Checks the version before anything else, so a peer of another version gets a version error and
// not a complaint about some field. Then come the envelope's ids, the type number, the presence of
// a payload and its agreement with the type, and last the payload's own rules.
// advance_session_state calls this before it looks at its phase.
Result<void, ProtocolError> validate_envelope(const Envelope& envelope) {
  if (envelope.protocol_version != kProtocolVersion) {
    return tarnuvo::fail(ProtocolError::incompatible_version(envelope.protocol_version));
  }
  TARNUVO_CHECK(exact_length(envelope.message_id, kIdLength, "envelope.message_id"));
  TARNUVO_CHECK(exact_length(envelope.session_id, kIdLength, "envelope.session_id"));
  TARNUVO_CHECK(optional_length(envelope.in_reply_to, kIdLength, "envelope.in_reply_to"));
  // A number out of range is reported as unknown even when the payload is missing as well.
  if (envelope.message_type == 0 || envelope.message_type > kMessageTypeCount) {
    return tarnuvo::fail(ProtocolError::unknown_message(envelope.message_type));
  }
  const std::uint32_t implied = payload_type(envelope.payload);
  if (implied == 0) return tarnuvo::fail(ProtocolError::missing_payload());
  // From here on the declared type and the stored payload agree, which is what makes the std::get
  // calls in advance_session_state pick the right alternative.
  if (envelope.message_type != implied) {
    return tarnuvo::fail(ProtocolError::message_type_mismatch(envelope.message_type, implied));
  }
  return std::visit(PayloadRules{}, envelope.payload);
}

bool has_png_extension(std::string_view file_name) {
  // Must stand before the subtraction: size() is unsigned, and for a shorter name size() - 4 would
  // wrap to a huge value and make substr throw.
  if (file_name.size() < 4) return false;
  const std::string_view tail = file_name.substr(file_name.size() - 4);
  // Folds ASCII letters without using the locale, so "A.PNG" and "a.Png" both match.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'p' && lower(tail[2]) == 'n' && lower(tail[3]) == 'g';
}

namespace detail {

// Looks at text encoding alone and does not repeat the rules of validate_envelope. Messages
// without text fall through to the last branch and pass, so a text field added to a message needs
// a line here; the compiler does not point out a missing one.
Result<void, ProtocolError> check_text_fields(const Envelope& envelope) {
  return std::visit(
      [](const auto& m) -> Check {
        using M = std::decay_t<decltype(m)>;
        // if constexpr drops the branches that do not fit M, so m.display_name is compiled just
        // for payloads that have it. A plain if would fail to compile for the others.
        if constexpr (std::is_same_v<M, Hello>) {
          TARNUVO_CHECK(utf8_text(m.display_name, "hello.display_name"));
          TARNUVO_CHECK(utf8_list(m.capabilities, "hello.capabilities"));
          return utf8_list(m.required_capabilities, "hello.required_capabilities");
        } else if constexpr (std::is_same_v<M, TransferOffer>) {
          TARNUVO_CHECK(utf8_text(m.primary_file_name, "transfer_offer.primary_file_name"));
          if (m.text_preview) return utf8_text(*m.text_preview, "transfer_offer.text_preview");
          return {};
        } else if constexpr (std::is_same_v<M, TransferDecision> || std::is_same_v<M, AuthDecision>) {
          return utf8_error(m.rejection);
        } else if constexpr (std::is_same_v<M, FileResult>) {
          return utf8_error(m.error);
        } else if constexpr (std::is_same_v<M, ErrorDetail>) {
          return utf8_text(m.message_key, "error.message_key");
        } else if constexpr (std::is_same_v<M, ManifestEntry>) {
          if (m.entry) return utf8_text(m.entry->relative_path, "file_entry.relative_path");
          return {};
        } else if constexpr (std::is_same_v<M, RelayRegister>) {
          // The join code is optional, and an absent one must not be dereferenced; the remaining
          // fields are checked either way.
          if (m.join_code) TARNUVO_CHECK(utf8_text(*m.join_code, "relay_register.join_code"));
          TARNUVO_CHECK(utf8_text(m.display_name, "relay_register.display_name"));
          TARNUVO_CHECK(utf8_text(m.platform, "relay_register.platform"));
          return utf8_list(m.capabilities, "relay_register.capabilities");
        } else if constexpr (std::is_same_v<M, RelayRegisterAck>) {
          TARNUVO_CHECK(utf8_error(m.error));
          return utf8_peers(m.peers);
        } else if constexpr (std::is_same_v<M, RelayPeerSync>) {
          return utf8_peers(m.peers);
        } else if constexpr (std::is_same_v<M, RelayTunnelReady>) {
          return utf8_text(m.tunnel_id, "relay_tunnel_ready.tunnel_id");
        } else if constexpr (std::is_same_v<M, RelayTunnelOffer>) {
          return utf8_text(m.tunnel_id, "relay_tunnel_offer.tunnel_id");
        } else {
          return {};
        }
      },
      envelope.payload);
}

}  // namespace detail
}  // namespace tarnuvo::protocol
