#pragma once
// The route table: what the engine knows of how to reach each device, keyed
// by device key (a discovered id, a "fallback-" key of a typed address or
// link, or a device's "qr" key), and the small address routines its writers
// share. The table itself lives in the engine context (`paired_devices`);
// every writer raises the route generation after it changed the table and
// then wakes the route waiters (`notify_route_change`).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::state {

struct EngineContext;
struct SavedManualDevice;

// One way to reach a device through a relay: the device it leads to and the
// relay device that serves it (none: this device's own relay service).
struct RelayRoute {
  Bytes32 target_device_id{};
  std::optional<Bytes32> relay_device_id;
  bool operator==(const RelayRoute&) const = default;
};

// The 32 lowercase hex digits of a discovered device's id prefix.
struct DiscoveryId {
  std::string text;
  bool operator==(const DiscoveryId&) const = default;
};

// What is known of the device behind an entry: nothing (a typed address),
// its discovered id, or its 32-byte device id.
struct RouteIdentity {
  std::variant<std::monostate, DiscoveryId, Bytes32> value;

  static RouteIdentity none() { return {}; }
  static RouteIdentity discovery_id(std::string text) { return {DiscoveryId{std::move(text)}}; }
  static RouteIdentity device_id(const Bytes32& id) { return {id}; }
  bool is_none() const { return std::holds_alternative<std::monostate>(value); }
  const Bytes32* device() const { return std::get_if<Bytes32>(&value); }
  const DiscoveryId* discovered() const { return std::get_if<DiscoveryId>(&value); }
  bool operator==(const RouteIdentity&) const = default;
};

struct RouteEntry {
  std::vector<identity::SocketAddress> addresses;  // in order of preference
  std::vector<RelayRoute> relay_routes;            // in order of preference
  RouteIdentity identity;
  bool operator==(const RouteEntry&) const = default;
};

inline constexpr std::size_t kMaxMergedAddresses = 16;
inline constexpr std::string_view kFallbackKeyPrefix = "fallback-";

// "fallback-" and 32 hex digits of BLAKE3("transfer-fallback-device-v1" NUL,
// source word, identity bytes): the word "qr" with a 32-byte device id, or
// "manual" with an address text exactly as entered.
std::string fallback_device_key(std::string_view source, std::span<const std::uint8_t> identity);
// The "qr" key of a device.
std::string device_route_key(const Bytes32& device_id);
// The 32 lowercase hex digits of the device id's first 16 bytes.
std::string device_id_prefix_hex(const Bytes32& device_id);

// The texts that parse as numeric socket addresses, in order, duplicates kept.
std::vector<identity::SocketAddress> parse_socket_addrs(const std::vector<std::string>& texts);
// Removes every element equal to `address`; the others keep their order.
void remove_socket_addr(std::vector<identity::SocketAddress>& addresses, const identity::SocketAddress& address);
// Appends each further address the target lacks while it holds fewer than 16.
void extend_unique_addresses(std::vector<identity::SocketAddress>& target,
                             std::span<const identity::SocketAddress> more);
// The addresses as texts joined with ",".
std::string format_socket_addresses(std::span<const identity::SocketAddress> addresses);

// The "qr" key and entry of a saved manual device; none when its id is not
// 64 hex digits or none of its addresses parses.
std::optional<std::pair<std::string, RouteEntry>> manual_device_route_entry(const SavedManualDevice& device);

// Raises the route generation, then wakes the route waiters. Call it after
// releasing the table's lock.
void notify_route_change(EngineContext& context);

// The key of the first entry (in key order) whose identity names the device:
// its 32 bytes, or its id as hex text (the 32-digit prefix or all 64 digits).
std::optional<std::string> find_device_target(EngineContext& context, const Bytes32& device_id);

}  // namespace tarnuvo::state
