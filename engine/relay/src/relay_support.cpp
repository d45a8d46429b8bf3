/*
 * Turns relay data into the form its next user needs and decides which saved relay sessions are
 * worth waking. Online clients become a peer list for one recipient, and a received list becomes
 * peers with fixed-size ids. Authorized clients and interface addresses become dashboard text. The
 * functions work only on their arguments and keep no state between calls.
 */
#include "tarnuvo/relay/relay_support.hpp"

#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/protocol/protocol.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::relay {
namespace {

// Whether a peer list holding only this entry encodes: the same length,
// platform, capability and UTF-8 rules every list is sent under.
bool peer_entry_encodes(const protocol::RelayPeerInfo& peer) {
  protocol::RelayPeerSync single;
  single.peers.push_back(peer);
  // The two 16-byte ids are fillers: the frame is encoded only to see whether that succeeds and is
  // then dropped.
  const auto envelope = protocol::make_envelope(protocol::Bytes(16, 1), protocol::Bytes(16, 1), std::move(single));
  return protocol::encode_control_frame(envelope).has_value();
}

}  // namespace

std::string short_device_id(const Bytes32& device_id) {
  // Six of the 32 bytes are used, so two devices can share a short id; it cannot serve as a key.
  return to_hex(std::span<const std::uint8_t>(device_id.data(), 6));
}

std::vector<protocol::RelayPeerInfo> relay_peer_list(const std::map<Bytes32, OnlineRelayClient>& online,
                                                     const Bytes32& recipient) {
  std::vector<protocol::RelayPeerInfo> peers;
  for (const auto& [id, client] : online) {
    if (id == recipient) continue;
    // Counts only entries already kept, so the recipient and entries that do not encode use up no
    // place. Past the limit, the clients that come last in id order are left out.
    if (peers.size() == kMaxPeerListEntries) break;
    protocol::RelayPeerInfo peer{protocol::Bytes(id.begin(), id.end()), client.display_name, client.platform,
                                 client.capabilities};
    // An entry the list could not be sent with is left out, so one client's
    // texts never keep the list from every other client.
    if (!peer_entry_encodes(peer)) continue;
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::vector<RelayPeer> relay_peers_from_info(std::vector<protocol::RelayPeerInfo> infos) {
  std::vector<RelayPeer> peers;
  peers.reserve(infos.size());
  for (protocol::RelayPeerInfo& info : infos) {
    // The copy below writes into a fixed 32-byte id: a longer source would run past its end and a
    // shorter one would leave the tail unfilled.
    if (info.device_id.size() != 32) continue;
    RelayPeer peer;
    std::copy(info.device_id.begin(), info.device_id.end(), peer.device_id.begin());
    peer.display_name = std::move(info.display_name);
    peer.platform = std::move(info.platform);
    peer.capabilities = std::move(info.capabilities);
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::vector<state::DashboardRelayClient> relay_client_entries(
    std::vector<storage::RelayAuthorizedClientRecord> rows, const std::map<Bytes32, OnlineRelayClient>& online) {
  std::vector<state::DashboardRelayClient> entries;
  entries.reserve(rows.size());
  for (storage::RelayAuthorizedClientRecord& row : rows) {
    entries.push_back({to_hex(row.device_id), commands::display_safe_text(row.display_name),
                       commands::display_safe_text(relay_platform_label(row.platform)),
                       online.contains(row.device_id)});
  }
  return entries;
}

std::string_view address_class_word(std::uint8_t rank) {
  switch (rank) {
    case 0: return "lan";
    case 1: return "hotspot";
    case 2: return "vpn";
    default: return "other";
  }
}

std::vector<std::string> relay_address_texts(std::vector<connections::InterfaceAddress> candidates) {
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const connections::InterfaceAddress& candidate : candidates) {
    texts.push_back(std::string(address_class_word(candidate.rank)) + " " + candidate.address.to_string());
  }
  return texts;
}

bool relay_wake_match(const std::set<std::string>& keys, const Bytes32& relay_id, const SavedRelaySession& session) {
  // A connected session has nothing to wait for. Otherwise a route under either the full key or
  // the prefix key is enough.
  if (session.connected) return false;
  return keys.contains(state::device_route_key(relay_id)) || keys.contains(state::device_id_prefix_hex(relay_id));
}

}  // namespace tarnuvo::relay
