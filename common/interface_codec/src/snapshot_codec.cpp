/*
 * Turns the engine's records into a flat run of bytes and reads them back. Encoders append fields
 * to a WireWriter, and decoders pull the same fields in the same order from a WireReader, with
 * small templates handling lists and optionals. The bytes carry no field names or tags, so an
 * encoder and its decoder must change together, field for field. Reading state sits in the
 * WireReader: its position and its first error. Decoders do not report failure themselves but
 * carry on with empty values, so a caller must check ok() or finish() before using a record.
 */
#include "tarnuvo/interface_codec/snapshot_codec.hpp"

#include <algorithm>
#include <string>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::interface_codec {
namespace {

void encode_text(WireWriter& out, const std::string& value) { out.text(value); }

// Lets encode_list serve lists of texts and lists of records alike. A record type needs an encode
// overload declared before this point, which the header provides.
template <class T>
void encode_item(WireWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.text(value);
  } else {
    encode(out, value);
  }
}

// The count goes first even when the list is empty, giving four zero bytes. The texts "a" and "bc"
// take 15 bytes: 4 for the count, 4 + 1 for the first and 4 + 2 for the second.
template <class T>
void encode_list(WireWriter& out, const std::vector<T>& values) {
  out.count(values.size());
  for (const T& value : values) encode_item(out, value);
}

// Keeps an absent text apart from an empty one: absent is the single byte 0, while a present empty
// text is the byte 1 followed by four zero bytes of length.
void encode_optional_text(WireWriter& out, const std::optional<std::string>& value) {
  out.boolean(value.has_value());
  if (value) encode_text(out, *value);
}

// For optional records only, since it needs an encode overload for T. Optional enumerations and
// ports have none, so their encoders write the presence byte by hand.
template <class T>
void encode_optional(WireWriter& out, const std::optional<T>& value) {
  out.boolean(value.has_value());
  if (value) encode(out, *value);
}

template <class T>
void decode_item(WireReader& in, T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    value = in.text();
  } else {
    decode(in, value);
  }
}

// Reserves no more items than the remaining bytes could hold (every item
// takes at least one byte), and no more than a small first batch, so a large
// count in a short buffer fails as a short read instead of asking for memory;
// the list grows past the batch only as items actually decode.
inline constexpr std::size_t kFirstListBatch = 256;

// Replaces whatever `values` held before. After a failure the list keeps the items that decoded
// fully, so it can be shorter than the count that was read.
template <class T>
void decode_list(WireReader& in, std::vector<T>& values) {
  const std::size_t count = in.count();
  values.clear();
  // A count of 1,000,000 with 10 bytes left reserves 10 slots; a count of 1,000 with 5,000 bytes
  // left reserves 256.
  values.reserve(std::min({count, in.remaining(), kFirstListBatch}));
  // The ok() test ends the loop at the first bad item. Without it, a large count would keep the
  // loop turning on empty values, as reads after an error still return.
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    T item{};
    decode_item(in, item);
    // An item that failed partway is only partly filled, so it is left out of the list.
    if (in.ok()) values.push_back(std::move(item));
  }
}

// A reader that has already failed answers 0 for the presence byte, so the result is then nullopt
// without a separate check.
std::optional<std::string> decode_optional_text(WireReader& in) {
  if (!in.present()) return std::nullopt;
  std::string text = in.text();
  // Turns a failed read into an absent value; otherwise the empty string that text() returns on
  // failure would look like a present, empty text.
  if (!in.ok()) return std::nullopt;
  return text;
}

// Needs a decode overload for T. A record cut short is dropped whole instead of being returned
// half filled.
template <class T>
std::optional<T> decode_optional(WireReader& in) {
  if (!in.present()) return std::nullopt;
  T value{};
  decode(in, value);
  if (!in.ok()) return std::nullopt;
  return value;
}

// The ok() check matters because enumeration() answers E{} for a bad index, which would otherwise
// pass as a real, present choice.
template <class E>
std::optional<E> decode_optional_enumeration(WireReader& in) {
  if (!in.present()) return std::nullopt;
  const E value = in.enumeration<E>();
  if (!in.ok()) return std::nullopt;
  return value;
}

}  // namespace

// The length counts bytes, not characters: "é" in UTF-8 is written as 02 00 00 00 C3 A9. The bytes
// go out unchanged and unchecked; the UTF-8 test happens in WireReader::text().
void WireWriter::text(std::string_view value) {
  count(value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void encode(WireWriter& out, const DashboardDevice& value) {
  out.text(value.id);
  out.text(value.name);
  out.text(value.platform);
  encode_list(out, value.addresses);
  out.boolean(value.reachable);
  out.boolean(value.verified);
  out.text(value.identity);
  out.boolean(value.auto_receive);
  out.text(value.relay_name);
  out.boolean(value.relay_capable);
}

void encode(WireWriter& out, const DashboardAutoReceiveRule& value) {
  out.text(value.device_id);
  out.text(value.display_name);
  out.boolean(value.enabled);
  out.u64(value.max_total_bytes);
  out.u64(value.max_entry_count);
}

// Both fields are texts, so swapping them on one side only would still decode without an error and
// put each value in the wrong field.
void encode(WireWriter& out, const DashboardBlockedDevice& value) {
  out.text(value.device_id);
  out.text(value.display_name);
}

void encode(WireWriter& out, const IncomingOffer& value) {
  out.text(value.offer_id);
  out.text(value.peer_name);
  out.text(value.peer_device_id);
  out.u64(value.file_count);
  out.text(value.primary_file_name);
  out.u64(value.total_size);
  out.boolean(value.is_text);
  out.boolean(value.is_clipboard);
  // Written as a plain byte, not as an enumeration, so the decoder does no range check and passes
  // on any value from 0 to 255.
  out.u8(value.send_type);
  encode_optional_text(out, value.text_preview);
}

void encode(WireWriter& out, const ConflictRequest& value) {
  out.text(value.request_id);
  out.text(value.peer_platform);
  out.text(value.file_name);
  // A plain signed number, not an enumeration index: the codec accepts any 32-bit value here,
  // negative ones included.
  out.i32(value.kind);
}

// Each list carries its own count, so the reader knows where packages end and loose links begin.
// With both lists empty the record is 12 bytes.
void encode(WireWriter& out, const SymlinkSummary& value) {
  encode_list(out, value.packages);
  encode_list(out, value.loose_links);
  out.u32(value.omitted_count);
}

void encode(WireWriter& out, const TransferTask& value) {
  out.text(value.transfer_id);
  out.text(value.peer_name);
  out.text(value.peer_device_id);
  out.text(value.local_path);
  out.u64(value.file_count);
  out.u64(value.skipped_file_count);
  out.boolean(value.is_text);
  out.boolean(value.is_clipboard);
  out.u8(value.send_type);
  encode_optional_text(out, value.text_preview);
  out.enumeration(value.direction);
  out.enumeration(value.status);
  out.u64(value.total_bytes);
  out.u64(value.verified_bytes);
  out.u64(value.transferred_bytes);
  out.u64(value.current_rate);
  out.u64(value.elapsed_millis);
  out.u64(value.average_rate);
  // Written by hand because the value is an enumeration, which has no encode overload. The layout
  // matches decode_optional_enumeration: 1 byte when absent, 5 when present.
  out.boolean(value.conflict_policy.has_value());
  if (value.conflict_policy) out.enumeration(*value.conflict_policy);
  encode_optional_text(out, value.error_code);
  encode_optional_text(out, value.error_message);
  encode_optional_text(out, value.failure_report);
  // Gives the same bytes as encode_optional, and is read back with decode_optional.
  out.boolean(value.symlink_summary.has_value());
  if (value.symlink_summary) encode(out, *value.symlink_summary);
}

void encode(WireWriter& out, const DashboardRelayClient& value) {
  out.text(value.device_id);
  out.text(value.name);
  out.text(value.platform);
  out.boolean(value.online);
}

void encode(WireWriter& out, const DashboardSavedRelay& value) {
  out.text(value.relay_id);
  out.text(value.name);
  encode_list(out, value.addresses);
  out.boolean(value.connected);
  out.text(value.status);
}

// The optional port changes the record's length: with empty lists it takes 21 bytes without a
// fixed port and 23 with one. The reader relies on the presence byte to find port_conflict.
void encode(WireWriter& out, const DashboardRelaySnapshot& value) {
  out.boolean(value.enabled);
  out.boolean(value.fixed_port.has_value());
  if (value.fixed_port) out.u16(*value.fixed_port);
  out.boolean(value.port_conflict);
  out.u16(value.port);
  encode_list(out, value.addresses);
  encode_list(out, value.online_clients);
  encode_list(out, value.authorized_clients);
  encode_list(out, value.saved_relays);
}

// The relay record comes last and has no length or presence byte in front of it; its fields simply
// follow the diagnostic lines.
void encode(WireWriter& out, const DashboardSnapshot& value) {
  out.u64(value.revision);
  out.enumeration(value.discovery_status);
  encode_list(out, value.devices);
  encode_list(out, value.auto_receive_rules);
  out.text(value.receive_directory);
  out.text(value.local_display_name);
  out.text(value.local_device_id);
  out.u16(value.listener_port);
  encode_list(out, value.blocked_devices);
  encode_list(out, value.incoming_offers);
  encode_list(out, value.missed_offers);
  encode_list(out, value.conflict_requests);
  encode_list(out, value.transfer_tasks);
  encode_list(out, value.diagnostic_lines);
  encode(out, value.relay);
}

void encode(WireWriter& out, const SelectedFileMetadata& value) {
  out.text(value.path);
  out.text(value.name);
  out.u64(value.size);
  out.boolean(value.is_directory);
  out.boolean(value.is_text);
  out.boolean(value.is_clipboard);
}

void encode(WireWriter& out, const DashboardEngineConfig& value) {
  out.text(value.support_directory);
  out.text(value.receive_directory);
  out.text(value.default_display_name);
  out.boolean(value.native_discovery);
  out.boolean(value.prefer_relay);
}

void encode(WireWriter& out, const DashboardEngineInitialization& value) {
  out.text(value.local_device_id);
  out.text(value.display_name);
  out.u16(value.listener_port);
}

void encode(WireWriter& out, const StartSendCommand& value) {
  out.text(value.peer_id);
  encode_list(out, value.items);
  // A raw byte like send_type, so the codec does not check its range.
  out.u8(value.content_kind);
}

void encode(WireWriter& out, const DecideIncomingCommand& value) {
  out.text(value.offer_id);
  out.enumeration(value.action);
  out.enumeration(value.conflict_policy);
}

void encode(WireWriter& out, const DecideConflictCommand& value) {
  out.text(value.conflict_id);
  out.enumeration(value.decision);
}

void encode(WireWriter& out, const SetAutoReceiveRuleCommand& value) {
  out.text(value.device_id);
  out.boolean(value.enabled);
}

void encode(WireWriter& out, const AddFallbackConnectionCommand& value) { out.text(value.connection_text); }

void encode(WireWriter& out, const NativeDiscoveryObservation& value) {
  out.text(value.instance);
  out.text(value.id);
  out.text(value.name);
  encode_list(out, value.addresses);
  encode_list(out, value.capabilities);
  out.u32(value.ttl_seconds);
}

void encode(WireWriter& out, const FallbackConnectionDetails& value) {
  encode_list(out, value.addresses);
  out.text(value.connection_text);
  out.u64(value.expires_at);
}

void encode(WireWriter& out, const TransferActiveChild& value) {
  out.text(value.name);
  out.u64(value.total_bytes);
  out.u64(value.transferred_bytes);
}

void encode(WireWriter& out, const TransferDetailItem& value) {
  out.text(value.name);
  out.boolean(value.is_directory);
  out.u64(value.file_count);
  out.u64(value.completed_file_count);
  out.u64(value.total_bytes);
  out.u64(value.transferred_bytes);
  out.u64(value.bytes_per_second);
  out.u64(value.duration_ms);
  out.enumeration(value.status);
  encode_optional(out, value.active_child);
}

// item_count is a field of its own, separate from the count that encode_list writes for items; the
// codec never compares the two.
void encode(WireWriter& out, const TransferDetailSnapshot& value) {
  out.text(value.transfer_id);
  encode_optional_text(out, value.peer_code);
  encode_optional_text(out, value.peer_address);
  out.text(value.peer_platform);
  out.u64(value.peak_bytes_per_second);
  out.u64(value.item_count);
  out.u64(value.file_count);
  out.u64(value.completed_item_count);
  out.u64(value.transferring_item_count);
  out.u64(value.waiting_item_count);
  encode_list(out, value.items);
  out.u32(value.omitted_item_count);
}

void encode(WireWriter& out, const EngineCommandEvent& value) {
  out.u32(value.sequence);
  out.enumeration(value.kind);
  out.text(value.command);
  out.text(value.engine_version);
  out.u32(value.first_value);
  out.u32(value.second_value);
}

// The snapshot is written whether or not there is an error. The error adds 1 byte when absent and
// 5 when present.
void encode(WireWriter& out, const DashboardCommandResult& value) {
  encode(out, value.snapshot);
  out.boolean(value.error.has_value());
  if (value.error) out.enumeration(*value.error);
}

// The leading 0 is not part of the record, and the snapshot decoder does not read it. It must be
// cut off before the rest goes to decode_exactly, or every field would be read one byte too early.
std::vector<std::uint8_t> encode_snapshot_item(const DashboardSnapshot& snapshot) {
  WireWriter out;
  out.u8(0);
  encode(out, snapshot);
  return out.take();
}

// The views point at string literals, so they stay valid after the error object is gone.
std::string_view WireDecodeError::code() const {
  switch (kind) {
    case WireDecodeKind::short_read: return "wire.short_read";
    case WireDecodeKind::negative_length: return "wire.negative_length";
    case WireDecodeKind::invalid_utf8: return "wire.invalid_utf8";
    case WireDecodeKind::invalid_variant: return "wire.invalid_variant";
    case WireDecodeKind::trailing_bytes: return "wire.trailing_bytes";
    case WireDecodeKind::invalid_stream_port: return "wire.invalid_stream_port";
  }
  // Reached only if kind holds a value outside the enumeration. Leaving out a default case lets
  // compilers warn when a new kind has no code of its own.
  return "wire.short_read";
}

std::string WireDecodeError::message() const {
  // A bad enumeration index has its own wording and returns here, so this text does not contain
  // the "wire." code.
  if (const auto* variant = std::get_if<InvalidVariant>(&data)) {
    return "internal error: entered unreachable code: Invalid variant for " + std::string(variant->enumeration) +
           ": " + std::to_string(variant->index);
  }
  // Every other kind starts with its code, and detail follows only if `data` holds some. Invalid
  // UTF-8 carries none, so its message is the bare code.
  std::string text(code());
  if (const auto* short_read = std::get_if<ShortRead>(&data)) {
    // Reading a u64 at position 10 of a 12-byte buffer gives "wire.short_read: 8 bytes needed at
    // position 10, 2 left".
    text += ": " + std::to_string(short_read->needed) + " bytes needed at position " +
            std::to_string(short_read->position) + ", " + std::to_string(short_read->available) + " left";
  } else if (const auto* negative = std::get_if<NegativeLength>(&data)) {
    text += ": length " + std::to_string(negative->value);
  } else if (const auto* end = std::get_if<EndMismatch>(&data)) {
    text += ": arguments end at " + std::to_string(end->position) + ", data length " +
            std::to_string(end->data_length);
  }
  return text;
}

// The first error wins because later ones could only be consequences of it. The position is moved
// even when an error is already stored, so remaining() is 0 after any failure.
void WireReader::fail(WireDecodeError error) {
  if (!error_) error_ = std::move(error);
  position_ = bytes_.size();
}

// Only checks that `width` bytes can be read; the callers advance position_ themselves. A failed
// reader is refused even for width 0, which is how text() tells a failed count from an empty text.
bool WireReader::take(std::size_t width) {
  if (!ok()) return false;
  // Compares with what is left instead of adding width to position_, a sum that could wrap around.
  // position_ never passes the buffer's end, so remaining() cannot wrap either.
  if (width > remaining()) {
    // The position and the bytes left are copied into the error before fail() moves the position
    // to the end.
    fail({WireDecodeKind::short_read, ShortRead{position_, width, remaining()}});
    return false;
  }
  return true;
}

std::uint64_t WireReader::little_endian(std::size_t width) {
  if (!take(width)) return 0;
  std::uint64_t value = 0;
  // The lowest byte comes first: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. Each byte is widened to 64
  // bits before the shift, because shifting a promoted int by 32 or more is undefined.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
  position_ += width;
  return value;
}

// Answers 0 after a failure, so boolean() is then false and present() reports an absent value.
std::uint8_t WireReader::u8() { return static_cast<std::uint8_t>(little_endian(1)); }

// Rejects negative values before the cast, which would turn -1 into a huge size. The upper end is
// not compared with the remaining bytes here; text() and decode_list() deal with that themselves.
std::size_t WireReader::count() {
  const std::int32_t value = i32();
  if (!ok()) return 0;
  if (value < 0) {
    fail({WireDecodeKind::negative_length, NegativeLength{value}});
    return 0;
  }
  return static_cast<std::size_t>(value);
}

std::string WireReader::text() {
  const std::size_t length = count();
  // Bounds the length before any copy, so a text claiming 2,000,000,000 bytes in a short buffer
  // fails without allocating.
  if (!take(length)) return {};
  std::string value(reinterpret_cast<const char*>(bytes_.data() + position_), length);
  // An invalid text fails the reader as a whole, so the fields after it are not read either.
  if (!utf8::is_valid(value)) {
    fail({WireDecodeKind::invalid_utf8, std::monostate{}});
    return {};
  }
  position_ += length;
  return value;
}

Result<void, WireDecodeError> WireReader::finish(std::size_t data_length) {
  // Must come before the position test: fail() leaves the position at the buffer's end, so a
  // failed read of the whole buffer would otherwise pass as complete. The qualified name is needed
  // because the member fail() hides the free function.
  if (error_) return tarnuvo::fail(*error_);
  // A record that ends at 10 in 12 bytes of data gives "wire.trailing_bytes: arguments end at 10,
  // data length 12".
  if (position_ != data_length) {
    return tarnuvo::fail(WireDecodeError{WireDecodeKind::trailing_bytes, EndMismatch{position_, data_length}});
  }
  return {};
}

// Any non-zero byte reads as true, while the writer only produces 0 and 1, so a flag read from the
// byte 2 is written back as 1.
void decode(WireReader& in, SelectedFileMetadata& value) {
  value.path = in.text();
  value.name = in.text();
  value.size = in.u64();
  value.is_directory = in.boolean();
  value.is_text = in.boolean();
  value.is_clipboard = in.boolean();
}

void decode(WireReader& in, StartSendCommand& value) {
  value.peer_id = in.text();
  decode_list(in, value.items);
  value.content_kind = in.u8();
}

// If both indexes are out of range, the error names the action, since the reader keeps only its
// first failure.
void decode(WireReader& in, DecideIncomingCommand& value) {
  value.offer_id = in.text();
  value.action = in.enumeration<DashboardIncomingAction>();
  value.conflict_policy = in.enumeration<DashboardConflictPolicy>();
}

void decode(WireReader& in, DecideConflictCommand& value) {
  value.conflict_id = in.text();
  value.decision = in.enumeration<DashboardConflictDecision>();
}

void decode(WireReader& in, SetAutoReceiveRuleCommand& value) {
  value.device_id = in.text();
  value.enabled = in.boolean();
}

void decode(WireReader& in, AddFallbackConnectionCommand& value) { value.connection_text = in.text(); }

void decode(WireReader& in, NativeDiscoveryObservation& value) {
  value.instance = in.text();
  value.id = in.text();
  value.name = in.text();
  decode_list(in, value.addresses);
  decode_list(in, value.capabilities);
  value.ttl_seconds = in.u32();
}

void decode(WireReader& in, DashboardEngineConfig& value) {
  value.support_directory = in.text();
  value.receive_directory = in.text();
  value.default_display_name = in.text();
  value.native_discovery = in.boolean();
  value.prefer_relay = in.boolean();
}

void decode(WireReader& in, DashboardDevice& value) {
  value.id = in.text();
  value.name = in.text();
  value.platform = in.text();
  decode_list(in, value.addresses);
  value.reachable = in.boolean();
  value.verified = in.boolean();
  value.identity = in.text();
  value.auto_receive = in.boolean();
  value.relay_name = in.text();
  value.relay_capable = in.boolean();
}

void decode(WireReader& in, DashboardAutoReceiveRule& value) {
  value.device_id = in.text();
  value.display_name = in.text();
  value.enabled = in.boolean();
  value.max_total_bytes = in.u64();
  value.max_entry_count = in.u64();
}

void decode(WireReader& in, DashboardBlockedDevice& value) {
  value.device_id = in.text();
  value.display_name = in.text();
}

void decode(WireReader& in, IncomingOffer& value) {
  value.offer_id = in.text();
  value.peer_name = in.text();
  value.peer_device_id = in.text();
  value.file_count = in.u64();
  value.primary_file_name = in.text();
  value.total_size = in.u64();
  value.is_text = in.boolean();
  value.is_clipboard = in.boolean();
  value.send_type = in.u8();
  value.text_preview = decode_optional_text(in);
}

void decode(WireReader& in, ConflictRequest& value) {
  value.request_id = in.text();
  value.peer_platform = in.text();
  value.file_name = in.text();
  value.kind = in.i32();
}

void decode(WireReader& in, SymlinkSummary& value) {
  decode_list(in, value.packages);
  decode_list(in, value.loose_links);
  value.omitted_count = in.u32();
}

// The optional fields shift everything after them, so each presence byte has to be read at its
// exact place. After a failure the remaining numbers become 0 and the optionals absent.
void decode(WireReader& in, TransferTask& value) {
  value.transfer_id = in.text();
  value.peer_name = in.text();
  value.peer_device_id = in.text();
  value.local_path = in.text();
  value.file_count = in.u64();
  value.skipped_file_count = in.u64();
  value.is_text = in.boolean();
  value.is_clipboard = in.boolean();
  value.send_type = in.u8();
  value.text_preview = decode_optional_text(in);
  value.direction = in.enumeration<TransferDirection>();
  value.status = in.enumeration<TransferTaskStatus>();
  value.total_bytes = in.u64();
  value.verified_bytes = in.u64();
  value.transferred_bytes = in.u64();
  value.current_rate = in.u64();
  value.elapsed_millis = in.u64();
  value.average_rate = in.u64();
  value.conflict_policy = decode_optional_enumeration<DashboardConflictPolicy>(in);
  value.error_code = decode_optional_text(in);
  value.error_message = decode_optional_text(in);
  value.failure_report = decode_optional_text(in);
  value.symlink_summary = decode_optional<SymlinkSummary>(in);
}

void decode(WireReader& in, DashboardRelayClient& value) {
  value.device_id = in.text();
  value.name = in.text();
  value.platform = in.text();
  value.online = in.boolean();
}

void decode(WireReader& in, DashboardSavedRelay& value) {
  value.relay_id = in.text();
  value.name = in.text();
  decode_list(in, value.addresses);
  value.connected = in.boolean();
  value.status = in.text();
}

void decode(WireReader& in, DashboardRelaySnapshot& value) {
  value.enabled = in.boolean();
  // Clears a port left from earlier use of the same object; without this, an absent port would
  // leave the old one standing.
  value.fixed_port = std::nullopt;
  if (in.present()) {
    const std::uint16_t port = in.u16();
    // A port cut short reads as 0, and the check keeps that 0 from being stored as a fixed port.
    if (in.ok()) value.fixed_port = port;
  }
  value.port_conflict = in.boolean();
  value.port = in.u16();
  decode_list(in, value.addresses);
  decode_list(in, value.online_clients);
  decode_list(in, value.authorized_clients);
  decode_list(in, value.saved_relays);
}

// All nested records share one reader, so a fault deep in one device or task fails the entire
// snapshot. Lists that come after the fault end up empty, even if `value` held items before.
void decode(WireReader& in, DashboardSnapshot& value) {
  value.revision = in.u64();
  value.discovery_status = in.enumeration<DiscoveryStatus>();
  decode_list(in, value.devices);
  decode_list(in, value.auto_receive_rules);
  value.receive_directory = in.text();
  value.local_display_name = in.text();
  value.local_device_id = in.text();
  value.listener_port = in.u16();
  decode_list(in, value.blocked_devices);
  decode_list(in, value.incoming_offers);
  decode_list(in, value.missed_offers);
  decode_list(in, value.conflict_requests);
  decode_list(in, value.transfer_tasks);
  decode_list(in, value.diagnostic_lines);
  decode(in, value.relay);
}

// An error index outside DashboardErrorCode fails the reader, which makes the whole result
// unusable and not just the error field.
void decode(WireReader& in, DashboardCommandResult& value) {
  decode(in, value.snapshot);
  value.error = decode_optional_enumeration<DashboardErrorCode>(in);
}

void decode(WireReader& in, FallbackConnectionDetails& value) {
  decode_list(in, value.addresses);
  value.connection_text = in.text();
  value.expires_at = in.u64();
}

void decode(WireReader& in, TransferActiveChild& value) {
  value.name = in.text();
  value.total_bytes = in.u64();
  value.transferred_bytes = in.u64();
}

void decode(WireReader& in, TransferDetailItem& value) {
  value.name = in.text();
  value.is_directory = in.boolean();
  value.file_count = in.u64();
  value.completed_file_count = in.u64();
  value.total_bytes = in.u64();
  value.transferred_bytes = in.u64();
  value.bytes_per_second = in.u64();
  value.duration_ms = in.u64();
  value.status = in.enumeration<TransferDetailItemStatus>();
  value.active_child = decode_optional<TransferActiveChild>(in);
}

// The list must be read to its last item before omitted_item_count can be found, because nothing
// in the bytes gives the list's total length.
void decode(WireReader& in, TransferDetailSnapshot& value) {
  value.transfer_id = in.text();
  value.peer_code = decode_optional_text(in);
  value.peer_address = decode_optional_text(in);
  value.peer_platform = in.text();
  value.peak_bytes_per_second = in.u64();
  value.item_count = in.u64();
  value.file_count = in.u64();
  value.completed_item_count = in.u64();
  value.transferring_item_count = in.u64();
  value.waiting_item_count = in.u64();
  decode_list(in, value.items);
  value.omitted_item_count = in.u32();
}

void decode(WireReader& in, DashboardEngineInitialization& value) {
  value.local_device_id = in.text();
  value.display_name = in.text();
  value.listener_port = in.u16();
}

}  // namespace tarnuvo::interface_codec
