#pragma once
// A pairing connection: finds out which device answers at an address the
// user entered, or at a saved manual device's addresses, and records it.
//
// It dials the route's addresses, runs the whole client handshake without
// remembering the peer, closes the connection, and only then saves the
// device that answered (a first pairing saves it "added", a reconnect keeps
// the stored origin) or, when a reconnect reached another device, forgets
// that address. No other message is sent and no transfer runs on it.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::connections {

enum class PairingMode : std::uint8_t { first, reconnect };

// Success, or the stable code of the step that failed (settings, dial or
// handshake).
asio::awaitable<Result<void, std::string>> pairing_handshake(async::TaskScope scope,
                                                             std::shared_ptr<state::EngineContext> context,
                                                             std::string target_key, state::RouteEntry route,
                                                             PairingMode mode);

// Task bodies: the pairing, then on a failure one "PAIR handshake_failed"
// (first) or "PAIR reconnect_handshake_failed" (reconnect) line.
asio::awaitable<void> first_pairing_task(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                         std::string target_key, state::RouteEntry route);
asio::awaitable<void> reconnect_pairing_task(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                             std::string target_key, state::RouteEntry route);

// Starts a first pairing as a detached task on the engine runtime; false
// (and nothing started) without a running runtime.
bool start_first_pairing(std::shared_ptr<state::EngineContext> context, std::string target_key,
                         state::RouteEntry route);

// Starts a reconnect pairing on the engine runtime for the caller to await;
// none without a running runtime.
std::optional<async::Task<void>> start_reconnect_pairing(std::shared_ptr<state::EngineContext> context,
                                                         std::string target_key, state::RouteEntry route);

}  // namespace tarnuvo::connections
