// This device's adapter addresses and the rules of its two address lists.
#include "tarnuvo/connections/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>

namespace tarnuvo::connections {
namespace {

using Ip4 = std::array<std::uint8_t, 4>;

// Reads the first four bytes without looking at the family, so callers must check is_v4() first;
// usable() does this for the list builders, and the connection sort repeats the check.
Ip4 ip4_of(const identity::SocketAddress& address) {
  return {address.ip[0], address.ip[1], address.ip[2], address.ip[3]};
}

// The mask 0xF0 keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xF0
// is 16, while 32 & 0xF0 is 32 and fails.
bool is_private(const Ip4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}
bool is_link_local(const Ip4& ip) { return ip[0] == 169 && ip[1] == 254; }
// The mask 0xC0 keeps the top two bits, so 100.64 to 100.127 match: 127 & 0xC0 is 64, but 128 &
// 0xC0 is 128.
bool is_shared(const Ip4& ip) { return ip[0] == 100 && (ip[1] & 0xC0) == 64; }

// Up, IPv4, neither loopback nor unspecified nor multicast.
bool usable(const AdapterAddress& adapter) {
  if (!adapter.up || !adapter.address.is_v4()) return false;
  const Ip4 ip = ip4_of(adapter.address);
  if (ip[0] == 127) return false;
  if (ip == Ip4{0, 0, 0, 0}) return false;
  // Clearing the low four bits maps 224 to 239 onto 224. First bytes of 240 and above pass this
  // test.
  return (ip[0] & 0xF0) != 224;
}

// Changes only the bytes A to Z and ignores the locale, so the bytes of a UTF-8 name outside ASCII
// stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches a word anywhere in the name, so "tun" covers both "tun0" and "wintun". The words must
// stay in lower case because the name is lowered before the search.
bool marks_virtual(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "vethernet", "vpn", "wireguard", "tailscale", "zerotier", "wintun",
      "tap-",      "tun", "openvpn",   "vmware",    "virtual",  "hyper-v"};
  const std::string lower = lower_ascii(name);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

InterfaceAddress with_port(const AdapterAddress& adapter, std::uint16_t port, std::uint8_t rank) {
  identity::SocketAddress address = adapter.address;
  address.port = port;
  return {address, rank};
}

// Family, address bytes in network order, port.
bool address_less(const identity::SocketAddress& a, const identity::SocketAddress& b) {
  if (a.family != b.family) return a.is_v4();
  if (a.ip != b.ip) return a.ip < b.ip;
  return a.port < b.port;
}

// Keeps the first of equal addresses, so the input must be sorted with the best entry first. An
// address present with ranks 0 and 2 then survives with rank 0, and the size limit cuts off the
// worst entries.
std::vector<InterfaceAddress> first_unique(std::vector<InterfaceAddress> sorted) {
  std::vector<InterfaceAddress> out;
  for (auto& entry : sorted) {
    // The scan covers only the kept entries, whose number is capped by kMaxLocalAddresses.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const InterfaceAddress& kept) { return kept.address == entry.address; });
    if (seen) continue;
    out.push_back(entry);
    if (out.size() == kMaxLocalAddresses) break;
  }
  return out;
}

// Turns an empty list into an error, so a caller that gets a list can rely on at least one entry.
Result<std::vector<InterfaceAddress>, SessionError> non_empty(std::vector<InterfaceAddress> list) {
  if (list.empty()) return fail(SessionError::of(SessionErrorKind::no_local_address));
  return list;
}

// Link types that carry no Ethernet framing: PPP, tunnels, and devices
// without a hardware header (WireGuard, tun).
bool point_to_point_link(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/type");
  int type = 0;
  // A missing or unreadable entry counts as an ordinary link; the caller's IFF_POINTOPOINT test
  // still applies on its own.
  if (!(in >> type)) return false;
  switch (type) {
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<AdapterAddress>, SessionError> read_adapter_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(SessionError{SessionErrorKind::interfaces_unavailable, IoError::from_errno("getifaddrs", errno)});
  }
  std::vector<AdapterAddress> out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also reports interfaces that have no address, with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    // Packet-level entries share the list with the IP ones and are skipped before a sockaddr
    // length is chosen.
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto address = identity::SocketAddress::from_sockaddr(entry->ifa_addr, length);
    if (!address) continue;
    AdapterAddress adapter;
    adapter.name = entry->ifa_name ? entry->ifa_name : "";
    // IFF_UP tells that the interface is enabled, IFF_RUNNING that it is operational; an enabled
    // port without a link fails the second test.
    adapter.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    // The flag is tested first, so the file under /sys is read only for interfaces that do not set
    // it.
    adapter.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0 || point_to_point_link(adapter.name);
    adapter.address = *address;
    // An adapter address has no port of its own; with_port() fills one in when a list is built.
    adapter.address.port = 0;
    out.push_back(std::move(adapter));
  }
  ::freeifaddrs(list);
  return out;
}

// Keeps the adapter order and marks unwanted adapters with rank 255 instead of dropping them.
// Callers that want only connectable addresses must filter that rank, as connection_addresses_of()
// does.
std::vector<InterfaceAddress> interface_addresses_of(const std::vector<AdapterAddress>& adapters,
                                                     std::uint16_t port) {
  std::vector<InterfaceAddress> out;
  for (const auto& adapter : adapters) {
    if (!usable(adapter)) continue;
    const bool excluded = adapter.point_to_point || lower_ascii(adapter.name).starts_with("vethernet");
    out.push_back(with_port(adapter, port, excluded ? 255 : 0));
  }
  return out;
}

Result<std::vector<InterfaceAddress>, SessionError> connection_addresses_of(
    const std::vector<AdapterAddress>& adapters, std::uint16_t port) {
  auto list = interface_addresses_of(adapters, port);
  // Only rank 0 is left after this, so the sort below is decided by the private test and then by
  // the address.
  std::erase_if(list, [](const InterfaceAddress& entry) { return entry.rank == 255; });
  std::stable_sort(list.begin(), list.end(), [](const InterfaceAddress& a, const InterfaceAddress& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    const bool a_private = a.address.is_v4() && is_private(ip4_of(a.address));
    const bool b_private = b.address.is_v4() && is_private(ip4_of(b.address));
    if (a_private != b_private) return a_private;
    return address_less(a.address, b.address);
  });
  return non_empty(first_unique(std::move(list)));
}

Result<std::vector<InterfaceAddress>, SessionError> relay_addresses_of(
    const std::vector<AdapterAddress>& adapters, std::uint16_t port) {
  std::vector<InterfaceAddress> list;
  for (const auto& adapter : adapters) {
    if (!usable(adapter)) continue;
    const Ip4 ip = ip4_of(adapter.address);
    // Public addresses are dropped here, unlike in the connection list, where they merely sort
    // last.
    if (is_link_local(ip) || !(is_private(ip) || is_shared(ip))) continue;
    // The name is tested before the link type, so a tunnel with a known name stays as a last
    // choice: "tun0" gets rank 2, while a point-to-point "ppp0" gets no entry.
    if (marks_virtual(adapter.name)) {
      list.push_back(with_port(adapter, port, 2));
    } else if (!adapter.point_to_point) {
      list.push_back(with_port(adapter, port, 0));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const InterfaceAddress& a, const InterfaceAddress& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return address_less(a.address, b.address);
  });
  return non_empty(first_unique(std::move(list)));
}

// Reads the adapters anew on each call. An empty list is a valid result here, while the two
// functions below report no_local_address.
Result<std::vector<InterfaceAddress>, SessionError> list_interface_addresses(std::uint16_t port) {
  auto adapters = read_adapter_addresses();
  if (!adapters) return fail(std::move(adapters.error()));
  return interface_addresses_of(*adapters, port);
}

Result<std::vector<InterfaceAddress>, SessionError> local_connection_addresses(std::uint16_t port) {
  auto adapters = read_adapter_addresses();
  if (!adapters) return fail(std::move(adapters.error()));
  return connection_addresses_of(*adapters, port);
}

Result<std::vector<InterfaceAddress>, SessionError> relay_local_addresses(std::uint16_t port) {
  auto adapters = read_adapter_addresses();
  if (!adapters) return fail(std::move(adapters.error()));
  return relay_addresses_of(*adapters, port);
}

}  // namespace tarnuvo::connections
