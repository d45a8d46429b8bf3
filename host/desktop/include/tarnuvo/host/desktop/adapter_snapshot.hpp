#pragma once
// The usable local addresses as one comparable text, read from the kernel
// with route netlink dumps (links, then addresses) in the calling thread's
// network namespace.
//
// One entry per address, each followed by ';', unique and in byte order:
//   IPv4:        "<ifindex>|<8 hex digits>"
//   IPv6:        "<ifindex>|<prefix>/<32 hex digits, bits past the prefix 0>"
//   fe80::/10:   "<ifindex>|<32 hex digits>" (the full address)
// Only links that are up (operational state up or unknown) and not loopback
// count; an address whose duplicate detection failed never does. No address
// gives the empty text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnuvo::host {

struct AdapterAddress {
  int interfaceIndex = 0;
  int family = 0;  // AF_INET or AF_INET6
  std::span<const std::uint8_t> bytes;
  int prefixLength = 0;
};

// The entry of one address.
std::string adapterEntry(const AdapterAddress& address);

// The snapshot, or none when the kernel could not be asked or did not
// answer within 2 s.
std::optional<std::string> snapshotAdapters();

}  // namespace tarnuvo::host
