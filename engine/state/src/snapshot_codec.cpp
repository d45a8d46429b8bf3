/*
 * Turns a dashboard snapshot into a flat run of bytes. Values are written one after another with
 * no names or tags, so the order of the calls is the format, and a reader has to take the fields
 * in the same order. Lists start with their count and optional values with a presence flag. The
 * nested types go through their own `encode` overloads, all appending to the one writer that the
 * entry point creates and finally empties.
 */
#include "tarnuvo/state/snapshot_codec.hpp"

#include <string>

namespace tarnuvo::state {
namespace {

void encode_text(WireWriter& out, const std::string& value) { out.text(value); }

template <class T>
void encode_item(WireWriter& out, const T& value) {
  // Strings have no `encode` overload and go to the writer directly; other item types pick their
  // overload by type.
  if constexpr (std::is_same_v<T, std::string>) {
    out.text(value);
  } else {
    encode(out, value);
  }
}

template <class T>
void encode_list(WireWriter& out, const std::vector<T>& values) {
  // The count goes first because nothing marks the end of a list; an empty list is the count
  // alone.
  out.count(values.size());
  for (const T& value : values) encode_item(out, value);
}

void encode_optional_text(WireWriter& out, const std::optional<std::string>& value) {
  // The flag keeps a missing text apart from an empty one: missing is just false, empty is true
  // followed by a count of 0, and "hi" is true, a count of 2 and two bytes.
  out.boolean(value.has_value());
  if (value) encode_text(out, *value);
}

}  // namespace

void WireWriter::text(std::string_view value) {
  // The length is in bytes, not characters, and no terminator follows, so text with a NUL inside
  // passes through whole.
  count(value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

// Adding, removing or moving a line here shifts everything written after it, including the devices
// that follow in the list.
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
  out.u8(value.send_type);
  // The preview comes last and is the one field here that may be absent.
  encode_optional_text(out, value.text_preview);
}

void encode(WireWriter& out, const ConflictRequest& value) {
  out.text(value.request_id);
  out.text(value.peer_platform);
  out.text(value.file_name);
  out.i32(value.kind);
}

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
  // Enumerations and nested records follow the same rule as optional text: the flag is always
  // written, the value only when it is there.
  out.boolean(value.conflict_policy.has_value());
  if (value.conflict_policy) out.enumeration(*value.conflict_policy);
  encode_optional_text(out, value.error_code);
  encode_optional_text(out, value.error_message);
  encode_optional_text(out, value.failure_report);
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

void encode(WireWriter& out, const DashboardRelaySnapshot& value) {
  out.boolean(value.enabled);
  out.boolean(value.fixed_port.has_value());
  // Without a fixed port nothing is written after the false flag, while the port further down is
  // written in either case, even when it is 0.
  if (value.fixed_port) out.u16(*value.fixed_port);
  out.boolean(value.port_conflict);
  out.u16(value.port);
  encode_list(out, value.addresses);
  encode_list(out, value.online_clients);
  encode_list(out, value.authorized_clients);
  encode_list(out, value.saved_relays);
}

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
  // The relay part is a single nested record, so it has neither a count nor a flag before it.
  encode(out, value.relay);
}

std::vector<std::uint8_t> encode_snapshot_item(const DashboardSnapshot& snapshot) {
  WireWriter out;
  // This byte stands before the snapshot, so the revision begins at the second byte of the result.
  out.u8(0);
  encode(out, snapshot);
  return out.take();
}

}  // namespace tarnuvo::state
