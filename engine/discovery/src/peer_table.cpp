/*
 * Tracks discovered peers, each made of one or more named instances with leases, and reports
 * updates and removals as lists of changes for the caller to pass on. instance_index maps an
 * instance name to its owning peer and must be edited together with peers, since removal and
 * lookup start from it. Peers are not left without instances, because a view is built from the
 * freshest one. Nothing here locks or reads a clock: callers keep other threads off the table and
 * pass the time in.
 */
#include "tarnuvo/discovery/peer_table.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace tarnuvo::discovery {
namespace {

// Ties references to the argument's own fields, so the key must not outlive it. The family is
// missing and has to be compared first.
auto address_key(const SocketAddress& a) { return std::tie(a.ip, a.port, a.flowinfo, a.scope_id); }

// One change per id, the last one standing, in ascending id order.
std::vector<PeerChange> merge_changes(const std::vector<PeerChange>& changes) {
  std::map<DiscoveryId, PeerChange> by_id;
  for (const auto& change : changes) {
    DiscoveryId id = std::holds_alternative<PeerUpdated>(change) ? std::get<PeerUpdated>(change).view.id
                                                                 : std::get<PeerRemoved>(change).id;
    // If a peer is updated and then removed in one batch, the caller sees the removal alone.
    by_id.insert_or_assign(id, change);
  }
  std::vector<PeerChange> out;
  out.reserve(by_id.size());
  for (auto& [id, change] : by_id) out.push_back(std::move(change));
  return out;
}

// The instance with the latest lease end; on ties the last in name order.
template <class Instances>
auto freshest(Instances& instances) {
  auto best = instances.begin();
  for (auto it = instances.begin(); it != instances.end(); ++it) {
    if (it->second.lease_end >= best->second.lease_end) best = it;
  }
  return best;
}

// Name and lease come from the freshest instance, so the peer's lease lasts as long as its longest
// one. `instances` must not be empty.
PeerView view_of(const DiscoveryId& id, const std::map<std::string, PeerInstance>& instances) {
  PeerView view;
  view.id = id;
  auto best = freshest(instances);
  view.display_name = best->second.display_name;
  view.lease_end = best->second.lease_end;
  std::set<std::string> caps;
  for (const auto& [name, instance] : instances) caps.insert(instance.capabilities.begin(), instance.capabilities.end());
  for (const auto& c : caps) {
    if (view.capabilities.size() == kMaxViewCapabilities) break;
    view.capabilities.push_back(c);
  }
  std::vector<const PeerInstance*> order;
  for (const auto& [name, instance] : instances) order.push_back(&instance);
  // Fresh instances put their addresses first and so survive the cut at kMaxAddresses; the stable
  // sort keeps name order among equal leases.
  std::stable_sort(order.begin(), order.end(),
                   [](const PeerInstance* a, const PeerInstance* b) { return a->lease_end > b->lease_end; });
  for (const auto* instance : order) {
    for (const auto& address : instance->addresses) {
      if (view.addresses.size() == kMaxAddresses) return view;
      if (std::find(view.addresses.begin(), view.addresses.end(), address) == view.addresses.end()) {
        view.addresses.push_back(address);
      }
    }
  }
  return view;
}

std::vector<PeerChange> apply_observation(PeerTable& table, const DiscoveryObservation& o, Instant now) {
  std::vector<PeerChange> changes;
  if (auto owner = table.instance_index.find(o.instance);
      owner != table.instance_index.end() && owner->second != o.id) {
    // The name now belongs to another peer. It leaves the old owner first, which may remove that
    // peer and puts a second change in the result.
    auto moved = peer_table_remove(table, o.instance);
    changes.insert(changes.end(), moved.begin(), moved.end());
  }
  auto& instances = table.peers[o.id];
  auto existing = instances.find(o.instance);
  if (existing == instances.end() && instances.size() >= kMaxInstancesPerPeer) {
    // A new name in a full peer pushes out the instance whose lease ends first. The index entry
    // goes before the node, as the key is read from it.
    auto oldest = instances.begin();
    for (auto it = instances.begin(); it != instances.end(); ++it) {
      if (it->second.lease_end < oldest->second.lease_end) oldest = it;
    }
    table.instance_index.erase(oldest->first);
    instances.erase(oldest);
  }

  PeerInstance next;
  next.display_name = o.display_name;
  next.capabilities = o.capabilities;
  std::sort(next.capabilities.begin(), next.capabilities.end());
  next.capabilities.erase(std::unique(next.capabilities.begin(), next.capabilities.end()), next.capabilities.end());
  next.lease_end = now + o.ttl;
  next.addresses = o.addresses;
  for (const auto& a : o.addresses) next.address_leases.emplace(a, next.lease_end);

  existing = instances.find(o.instance);
  if (existing != instances.end()) {
    std::set<std::uint16_t> old_ports;
    std::set<std::uint16_t> new_ports;
    for (const auto& a : existing->second.addresses) old_ports.insert(a.port);
    for (const auto& a : o.addresses) new_ports.insert(a.port);
    // With unchanged ports, addresses missing from this announcement can stay on their own leases.
    // If A:7000 was known and B:7000 is announced, both are kept; if B:7001 is announced, A is
    // dropped.
    if (old_ports == new_ports) {
      for (const auto& [address, lease] : existing->second.address_leases) {
        if (next.address_leases.size() >= kMaxAddresses) break;
        if (lease <= now || next.address_leases.contains(address)) continue;
        // The old lease is carried over, not renewed, so a later announcement drops the address
        // once it has run out.
        next.address_leases.emplace(address, lease);
        next.addresses.push_back(address);
      }
    }
  }
  std::sort(next.addresses.begin(), next.addresses.end(), candidate_less);
  next.addresses.erase(std::unique(next.addresses.begin(), next.addresses.end()), next.addresses.end());
  // Cut after sorting, so the worst-ranked addresses are the ones lost.
  if (next.addresses.size() > kMaxAddresses) next.addresses.resize(kMaxAddresses);
  // The address leases follow the kept addresses.
  for (auto it = next.address_leases.begin(); it != next.address_leases.end();) {
    if (std::find(next.addresses.begin(), next.addresses.end(), it->first) == next.addresses.end()) {
      it = next.address_leases.erase(it);
    } else {
      ++it;
    }
  }
  instances.insert_or_assign(o.instance, std::move(next));
  table.instance_index.insert_or_assign(o.instance, o.id);
  changes.push_back(PeerUpdated{view_of(o.id, instances)});
  return merge_changes(changes);
}

}  // namespace

bool SocketAddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const {
  // Of two different families the v4 side is the smaller, so v4 addresses come first.
  if (a.family != b.family) return a.is_v4();
  return address_key(a) < address_key(b);
}

bool candidate_less(const SocketAddress& a, const SocketAddress& b) {
  int ca = classify_address_scope(a);
  int cb = classify_address_scope(b);
  if (ca != cb) return ca < cb;
  return SocketAddressLess{}(a, b);
}

Result<std::vector<PeerChange>, DiscoveryError> apply_discovery_event(PeerTable& table, const DiscoveryEvent& event,
                                                                      Instant now) {
  if (const auto* removal = std::get_if<Removal>(&event)) return peer_table_remove(table, removal->instance);
  if (std::holds_alternative<Clear>(event)) {
    std::vector<PeerChange> out;
    for (const auto& [id, instances] : table.peers) out.push_back(PeerRemoved{id});
    table.peers.clear();
    table.instance_index.clear();
    return out;
  }
  const auto& o = std::get<Observation>(event).observation;
  if (auto valid = validate_observation(o); !valid) return fail(valid.error());
  if (o.id == table.local_id) return std::vector<PeerChange>{};
  // A full table refuses a peer it does not know but still updates the known ones.
  if (!table.peers.contains(o.id) && table.peers.size() >= kMaxPeers) return fail(DiscoveryError::device_limit());
  return apply_observation(table, o, now);
}

// An unknown name yields no change, losing one of several instances yields an update, and losing
// the last one removes the peer. `instance` must not refer to the index's own key, which is erased
// before the last use.
std::vector<PeerChange> peer_table_remove(PeerTable& table, const std::string& instance) {
  auto indexed = table.instance_index.find(instance);
  if (indexed == table.instance_index.end()) return {};
  DiscoveryId id = indexed->second;
  table.instance_index.erase(indexed);
  auto peer = table.peers.find(id);
  if (peer == table.peers.end()) return {PeerRemoved{id}};
  peer->second.erase(instance);
  if (!peer->second.empty()) return {PeerUpdated{view_of(id, peer->second)}};
  table.peers.erase(peer);
  return {PeerRemoved{id}};
}

// `id` is read after the erase, so it must not refer to the map's own key.
std::vector<PeerChange> peer_table_remove_peer(PeerTable& table, const DiscoveryId& id) {
  auto peer = table.peers.find(id);
  if (peer == table.peers.end()) return {};
  for (const auto& [name, instance] : peer->second) table.instance_index.erase(name);
  table.peers.erase(peer);
  return {PeerRemoved{id}};
}

bool peer_table_touch(PeerTable& table, const DiscoveryId& id, Instant instant) {
  auto peer = table.peers.find(id);
  if (peer == table.peers.end() || peer->second.empty()) return false;
  auto best = freshest(peer->second);
  // Only the freshest instance is extended, and never shortened: a lease ending at 30 s touched
  // with 10 s stays at 30 s, and the call still returns true.
  if (instant > best->second.lease_end) best->second.lease_end = instant;
  return true;
}

std::vector<PeerChange> peer_table_expire(PeerTable& table, Instant now) {
  // Names are copied first, because removal erases the nodes this loop walks over.
  std::vector<std::string> due;
  for (const auto& [id, instances] : table.peers) {
    for (const auto& [name, instance] : instances) {
      if (instance.lease_end <= now) due.push_back(name);
    }
  }
  std::vector<PeerChange> changes;
  for (const auto& name : due) {
    auto removed = peer_table_remove(table, name);
    changes.insert(changes.end(), removed.begin(), removed.end());
  }
  return merge_changes(changes);
}

std::optional<PeerView> peer_table_lookup(const PeerTable& table, const std::string& instance) {
  auto indexed = table.instance_index.find(instance);
  if (indexed == table.instance_index.end()) return std::nullopt;
  auto peer = table.peers.find(indexed->second);
  // A peer with other instances left gets no view, so an answer tells the caller that this is the
  // peer's last instance.
  if (peer == table.peers.end() || peer->second.size() != 1) return std::nullopt;
  return view_of(peer->first, peer->second);
}

std::vector<PeerView> peer_table_entries(const PeerTable& table) {
  // Built as copies, so the table may be changed while the result is walked.
  std::vector<PeerView> out;
  out.reserve(table.peers.size());
  for (const auto& [id, instances] : table.peers) out.push_back(view_of(id, instances));
  return out;
}

}  // namespace tarnuvo::discovery
