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
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/error.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::connections {

enum class PairingMode : std::uint8_t { first, reconnect };

// Why a pairing recorded nothing: the dial found no connection, or the
// session settings or the handshake failed.
struct PairingError {
  std::variant<SessionError, DialFailure> cause;

  std::string_view code() const {
    if (const auto* dial = std::get_if<DialFailure>(&cause)) return dial->code;
    return std::get<SessionError>(cause).code();
  }
  template <class T>
  const T* get() const { return std::get_if<T>(&cause); }
};

// Success, or the failure of the step that failed (settings, dial or
// handshake).
asio::awaitable<Result<void, PairingError>> pairing_handshake(async::TaskScope scope,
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
