#pragma once
// Whether a device answers at one of its addresses, and whether a target is
// this device itself.
#include <chrono>
#include <span>

#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::commands {

inline constexpr std::chrono::milliseconds kProbeConnectLimit{1000};

// Tries a plain TCP connect to each address in order (at most 1 s each) and
// closes the first that succeeds at once, sending nothing. False for an
// empty list or when every attempt failed. Blocks its thread; takes no lock.
bool probe_addresses_reachable(std::span<const identity::SocketAddress> addresses,
                               std::chrono::milliseconds limit = kProbeConnectLimit);

// The listener port of this device: the context's current one when it lies
// in 1..65535, else the one bound at start-up.
std::uint16_t local_listener_port(const state::EngineContext& context);

// Whether `target` is this device: its identity is this device's id, or one
// of its addresses is a local address (`interface_addresses`, the interface
// addresses of the listener port as the caller listed them, or 127.0.0.1)
// with the listener port. A discovered-id identity is not compared.
bool is_local_device_target(const state::EngineContext& context, const state::RouteEntry& target,
                            std::span<const identity::SocketAddress> interface_addresses);

}  // namespace tarnuvo::commands
