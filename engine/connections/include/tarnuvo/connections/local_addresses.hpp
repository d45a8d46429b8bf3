#pragma once
// This device's own IPv4 addresses, with a port, for the texts handed to
// other devices: the connection details, the check whether a target is this
// device, and the relay server's advertisement.
//
// The adapter list comes from getifaddrs: an adapter counts as up when it is
// up and running, as point-to-point when it carries IFF_POINTOPOINT or its
// link type is PPP, a tunnel or has no hardware header (WireGuard, tun); its
// interface name stands for its friendly name. The rules run on any adapter
// list, so tests hand in their own.
#include <cstdint>
#include <string>
#include <vector>

#include "tarnuvo/connections/error.hpp"
#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::connections {

inline constexpr std::size_t kMaxLocalAddresses = 8;

// One address of one network adapter as the system lists it.
struct AdapterAddress {
  std::string name;
  bool up = false;
  bool point_to_point = false;
  identity::SocketAddress address;  // port 0
};

// 0: an ordinary adapter; 2: a virtual, tunnel or VPN adapter (relay list
// only); 255: left out of the connection list.
struct InterfaceAddress {
  identity::SocketAddress address;
  std::uint8_t rank = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

// The system's adapter addresses; "connection.interfaces_unavailable" with
// the failed call when the list cannot be read.
Result<std::vector<AdapterAddress>, SessionError> read_adapter_addresses();

// Every usable IPv4 address (up, not loopback, unspecified or multicast) with
// `port`, in the list's order; rank 255 for a point-to-point adapter or one
// whose name begins with "vethernet" (any case), else 0.
std::vector<InterfaceAddress> interface_addresses_of(const std::vector<AdapterAddress>& adapters,
                                                     std::uint16_t port);
// The enumeration without rank 255, sorted by rank, private before other
// addresses, then by address; duplicates dropped, at most 8;
// "connection.no_local_address" when empty.
Result<std::vector<InterfaceAddress>, SessionError> connection_addresses_of(
    const std::vector<AdapterAddress>& adapters, std::uint16_t port);
// Private and shared (100.64.0.0/10) addresses of up adapters, not
// link-local; rank 2 for an adapter whose name marks it as virtual, tunnel or
// VPN, other point-to-point adapters left out; sorted by rank and address,
// duplicates dropped, at most 8; "connection.no_local_address" when empty.
Result<std::vector<InterfaceAddress>, SessionError> relay_addresses_of(
    const std::vector<AdapterAddress>& adapters, std::uint16_t port);

// The same three over the system's adapters, read afresh on every call.
Result<std::vector<InterfaceAddress>, SessionError> list_interface_addresses(std::uint16_t port);
Result<std::vector<InterfaceAddress>, SessionError> local_connection_addresses(std::uint16_t port);
Result<std::vector<InterfaceAddress>, SessionError> relay_local_addresses(std::uint16_t port);

}  // namespace tarnuvo::connections
