#pragma once
// The engine's memory of the peers discovery has seen: each peer's service
// instances with their lease ends, merged into one view per peer. Every
// changing operation answers one `PeerChange` per affected peer, in ascending
// id order. The caller serialises access (the table has no lock of its own).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/records.hpp"

namespace tarnuvo::discovery {

using Instant = Clock::SteadyTime;

inline constexpr std::size_t kMaxPeers = 256;
inline constexpr std::size_t kMaxInstancesPerPeer = 8;
inline constexpr std::size_t kMaxAddresses = 16;
inline constexpr std::size_t kMaxViewCapabilities = 32;

// Total order of socket addresses: IPv4 before IPv6, then address bytes,
// port, flow information and scope id.
struct SocketAddressLess {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const;
};
// Candidate (dial) order: scope class, then address bytes, port, flow
// information and scope id.
bool candidate_less(const SocketAddress& a, const SocketAddress& b);

struct PeerInstance {
  std::string display_name;
  std::vector<std::string> capabilities;  // sorted, unique
  std::vector<SocketAddress> addresses;   // candidate order, unique, at most 16
  Instant lease_end{};
  std::map<SocketAddress, Instant, SocketAddressLess> address_leases;
};

struct PeerView {
  DiscoveryId id{};
  std::string display_name;
  std::vector<std::string> capabilities;
  std::vector<SocketAddress> addresses;
  Instant lease_end{};
  bool operator==(const PeerView&) const = default;
};

struct PeerUpdated {
  PeerView view;
  bool operator==(const PeerUpdated&) const = default;
};
struct PeerRemoved {
  DiscoveryId id{};
  bool operator==(const PeerRemoved&) const = default;
};
using PeerChange = std::variant<PeerUpdated, PeerRemoved>;

struct PeerTable {
  explicit PeerTable(DiscoveryId local) : local_id(local) {}

  DiscoveryId local_id{};
  std::map<DiscoveryId, std::map<std::string, PeerInstance>> peers;
  std::map<std::string, DiscoveryId> instance_index;
};

Result<std::vector<PeerChange>, DiscoveryError> apply_discovery_event(PeerTable& table, const DiscoveryEvent& event,
                                                                      Instant now);
std::vector<PeerChange> peer_table_remove(PeerTable& table, const std::string& instance);
std::vector<PeerChange> peer_table_remove_peer(PeerTable& table, const DiscoveryId& id);
bool peer_table_touch(PeerTable& table, const DiscoveryId& id, Instant instant);
std::vector<PeerChange> peer_table_expire(PeerTable& table, Instant now);
std::optional<PeerView> peer_table_lookup(const PeerTable& table, const std::string& instance);
std::vector<PeerView> peer_table_entries(const PeerTable& table);

}  // namespace tarnuvo::discovery
