#pragma once
// Small routines of the relay: how a relay names devices in its log lines,
// the peer list one client is sent, the intake of an announced peer list,
// the client entries and address texts of the relay section, and which
// saved relays a route change wakes.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/local_addresses.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/storage/relay.hpp"

namespace tarnuvo::relay {

inline constexpr std::size_t kMaxPeerListEntries = 32;

// The first 6 bytes as 12 lowercase hex characters.
std::string short_device_id(const Bytes32& device_id);

// The other online clients, in id order, at most 32; a client whose entry
// would not pass the protocol's rules is left out.
std::vector<protocol::RelayPeerInfo> relay_peer_list(const std::map<Bytes32, OnlineRelayClient>& online,
                                                     const Bytes32& recipient);

// Entries with a 32-byte id, in the order received; others dropped.
std::vector<RelayPeer> relay_peers_from_info(std::vector<protocol::RelayPeerInfo> infos);

// One entry per stored row, in row order, online when the client is.
std::vector<state::DashboardRelayClient> relay_client_entries(
    std::vector<storage::RelayAuthorizedClientRecord> rows, const std::map<Bytes32, OnlineRelayClient>& online);

// "lan 192.168.1.20:40123": the class word, a space and the address.
std::vector<std::string> relay_address_texts(std::vector<connections::InterfaceAddress> candidates);
// "lan", "hotspot", "vpn" or "other" for a local address's class.
std::string_view address_class_word(std::uint8_t rank);

// Whether a route change should wake this session: not while registered;
// yes when `keys` holds its relay's "qr" key or its 32-digit discovered id.
bool relay_wake_match(const std::set<std::string>& keys, const Bytes32& relay_id, const SavedRelaySession& session);

}  // namespace tarnuvo::relay
