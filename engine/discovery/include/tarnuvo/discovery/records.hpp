#pragma once
// The records discovery passes around, the text form of the discovery id,
// the validation of observations, the routable-address test and the scope
// classes of socket addresses.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/error.hpp"
#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::discovery {

using identity::SocketAddress;

// The first 16 bytes of a device id.
using DiscoveryId = std::array<std::uint8_t, 16>;

DiscoveryId discovery_id_of(const Bytes32& device_id);

// 32 lowercase hexadecimal characters, high nibble first.
std::string encode_id_hex(const DiscoveryId& id);
// Exactly that form; `InvalidField` "txt.id" otherwise (upper case refused).
Result<DiscoveryId, DiscoveryError> parse_id_hex(std::string_view text);

// One observed service instance, from our browse or from the platform.
struct DiscoveryObservation {
  std::string instance;                   // full service name
  std::string display_name;
  std::vector<std::string> capabilities;
  std::vector<SocketAddress> addresses;   // IPv6 keeps its scope id
  std::chrono::nanoseconds ttl{};
  DiscoveryId id{};
  bool operator==(const DiscoveryObservation&) const = default;
};

struct Observation {
  DiscoveryObservation observation;
  bool operator==(const Observation&) const = default;
};
struct Removal {
  std::string instance;  // full service name
  bool operator==(const Removal&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
using DiscoveryEvent = std::variant<Observation, Removal, Clear>;

// Ok, or the first failed check as `InvalidField`.
Result<void, DiscoveryError> validate_observation(const DiscoveryObservation& observation);

// True for 0.0.0.0, 127/8, 224/4 (to 239), ::, ::1 and ff00::/8.
bool is_unroutable(const SocketAddress& address);
// True when any address is unroutable or has port 0.
bool has_unroutable_address(const std::vector<SocketAddress>& addresses);

// The scope class of a candidate address (see socket_address.hpp).
using identity::classify_address_scope;

// What the local device announces.
struct Advertisement {
  std::string display_name;
  DiscoveryId id{};
  std::uint16_t port = 0;
  std::vector<std::string> capabilities;
};

inline constexpr std::string_view kServiceType = "_tarnuvo._tcp.local.";

// The names and TXT entries of an advertisement.
struct AdvertisedNames {
  std::string instance_label;  // "-", digits and ASCII letters of the name, at most 32, or "Tarnuvo"
  std::string instance_name;   // "{label}-{8 hex of id}-{8 hex of BLAKE3(name)}"
  std::string host_name;       // "tarnuvo-{12 hex of id}.local."
  std::vector<std::string> txt;  // "v=1", "id=...", "name=...", "caps=...", "port=..."
};

// Ok, or `InvalidField` naming the first refused field.
Result<void, DiscoveryError> validate_advertisement(const Advertisement& advertisement);
AdvertisedNames advertised_names(const Advertisement& advertisement);

}  // namespace tarnuvo::discovery
