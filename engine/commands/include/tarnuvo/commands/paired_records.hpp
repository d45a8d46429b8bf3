#pragma once
// The device-list side of paired devices, and the small route routines the
// sessions, discovery and the relay client share: a peer that connected
// directly remembered as a reverse manual device, a probe result merged
// into the route table, the device ids behind a discovered id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::commands {

// Shows a device a pairing saved: under its "qr" key in place of the entry
// of the key it was known by and without the entries of evicted devices,
// verified as the trust store holds it; then the relay entries are laid over
// the list again.
void show_paired_device(state::EngineContext& context, const runtime::PairedDeviceShown& shown);

// A peer that authenticated on a direct connection and announced its
// listening port: saved as a reverse manual device at the connection's IP
// address with that port. Nothing for a relayed session or without a port.
void remember_reverse_manual_device(state::EngineContext& context, bool relayed,
                                    const identity::SocketAddress& peer_address, const Bytes32& device_id,
                                    std::optional<std::uint16_t> announced_port, std::string_view name,
                                    std::string_view platform);

// With the route table's lock held: the entry of `key` takes the probed
// addresses and identity and keeps its relay routes; a key without an entry
// gets the probed entry.
void merge_probed_route_entry(std::map<std::string, state::RouteEntry>& routes, const std::string& key,
                              const state::RouteEntry& probed);

// The ids, in order, whose first 16 bytes as 32 lowercase hex digits equal
// `discovery_id` byte for byte.
std::vector<Bytes32> device_ids_matching_discovery_id(const std::vector<Bytes32>& device_ids,
                                                      std::string_view discovery_id);

}  // namespace tarnuvo::commands
