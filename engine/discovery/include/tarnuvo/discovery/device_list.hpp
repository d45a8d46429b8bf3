#pragma once
// The discovered part of the device list and of the route table, brought in
// line with the peer table after every change to it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::runtime {
struct EngineServices;
}  // namespace tarnuvo::runtime

namespace tarnuvo::discovery {

// The peer table behind the lock that also serialises the merges following
// a table change.
struct SharedPeerTable {
  explicit SharedPeerTable(DiscoveryId local) : table(local) {}
  std::mutex mutex;
  PeerTable table;
};

// The hex id of a discovered peer, the key of its entry and route.
std::string discovered_key(const DiscoveryId& id);

// Rebuilds the discovered routes from the table, applies `changes` (as the
// table operation answered them) to the device list, drops the fallback
// entries a listed device now covers, records `log_line` when something
// changed or `force_log`, releases `table_lock` (held on the context's peer
// table), then lays the relay view over the result and, when the routes
// changed, wakes the relay sessions that now have a direct route. Publishes
// one snapshot only when the list changed. Never fails.
void merge_device_list(state::EngineContext& context, std::unique_lock<std::mutex> table_lock,
                       std::vector<PeerChange> changes, bool force_log, std::optional<std::string> log_line);

// Puts discovery's peer table maker, the refused-route withdrawal and the
// lease expiry pass into the engine services.
void install_discovery_services(runtime::EngineServices& services);

}  // namespace tarnuvo::discovery
