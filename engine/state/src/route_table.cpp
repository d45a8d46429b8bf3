/*
 * Builds the keys and entries of the device route table and searches it by device id. A saved
 * device becomes an entry whose key is a hash of its id, so the same id leads to the same key each
 * time. The address helpers keep lists in order, and the merging one keeps them free of new
 * duplicates and bounded in length. Whoever changes routes calls the notifier afterwards, so that
 * waiters look again.
 */
#include "tarnuvo/state/route_table.hpp"

#include <algorithm>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::state {

namespace {

// The length is given because the text ends in a NUL that belongs to the hashed bytes: 27
// characters plus the NUL make 28. Changing the text or the length changes every key made here.
constexpr std::string_view kFallbackKeyDomain{"transfer-fallback-device-v1\0", 28};

bool holds(std::span<const identity::SocketAddress> list, const identity::SocketAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

std::string fallback_device_key(std::string_view source, std::span<const std::uint8_t> identity) {
  Blake3Hasher hasher;
  hasher.update(kFallbackKeyDomain).update(source).update(identity);
  const Digest digest = hasher.finalize();
  // Only the first 16 bytes of the digest are used, which gives 32 hex digits after the prefix.
  return std::string(kFallbackKeyPrefix) + to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string device_route_key(const Bytes32& device_id) { return fallback_device_key("qr", device_id); }

std::string device_id_prefix_hex(const Bytes32& device_id) {
  return to_hex(std::span<const std::uint8_t>(device_id.data(), 16));
}

std::vector<identity::SocketAddress> parse_socket_addrs(const std::vector<std::string>& texts) {
  std::vector<identity::SocketAddress> parsed;
  for (const std::string& text : texts) {
    // Texts that do not parse are dropped silently, so the result can be shorter than the input or
    // empty.
    if (auto address = identity::SocketAddress::parse(text)) parsed.push_back(*address);
  }
  return parsed;
}

void remove_socket_addr(std::vector<identity::SocketAddress>& addresses, const identity::SocketAddress& address) {
  std::erase(addresses, address);
}

void extend_unique_addresses(std::vector<identity::SocketAddress>& target,
                             std::span<const identity::SocketAddress> more) {
  for (const identity::SocketAddress& address : more) {
    // Checked before each address, so a target already at the limit takes nothing and a full one
    // stops the merge early.
    if (target.size() >= kMaxMergedAddresses) return;
    if (!holds(target, address)) target.push_back(address);
  }
}

std::string format_socket_addresses(std::span<const identity::SocketAddress> addresses) {
  std::string text;
  for (const identity::SocketAddress& address : addresses) {
    if (!text.empty()) text += ',';
    text += address.to_string();
  }
  return text;
}

std::optional<std::pair<std::string, RouteEntry>> manual_device_route_entry(const SavedManualDevice& device) {
  const std::optional<Bytes32> id = parse_hex32(device.device_id);
  if (!id) return std::nullopt;
  RouteEntry entry;
  entry.addresses = parse_socket_addrs(device.addresses);
  // An entry without one usable address is no route, so the device is left out just as with a
  // malformed id.
  if (entry.addresses.empty()) return std::nullopt;
  entry.identity = RouteIdentity::device_id(*id);
  return std::pair(device_route_key(*id), std::move(entry));
}

void notify_route_change(EngineContext& context) {
  // The generation is raised before the wake, so a woken waiter that compares it already finds the
  // new number.
  context.device_generation.fetch_add(1);
  context.wake_signal->notify_all();
}

std::optional<std::string> find_device_target(EngineContext& context, const Bytes32& device_id) {
  const std::string full = to_hex(device_id);
  const std::string prefix = device_id_prefix_hex(device_id);
  return context.paired_devices.with([&](const std::map<std::string, RouteEntry>& routes) -> std::optional<std::string> {
    for (const auto& [key, entry] : routes) {
      if (const Bytes32* id = entry.identity.device(); id && *id == device_id) return key;
      // A discovered identity is text and may hold either the first 16 bytes of the id in hex or
      // the whole id. The first match in key order wins.
      if (const DiscoveryId* text = entry.identity.discovered(); text && (text->text == prefix || text->text == full)) {
        return key;
      }
    }
    return std::nullopt;
  });
}

}  // namespace tarnuvo::state
