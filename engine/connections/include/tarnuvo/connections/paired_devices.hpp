#pragma once
// What a handshake taught about a device, kept: the manual device row, the
// device's entry under its "qr" key in the route table, and the device list.
//
// Each routine takes the route table lock, the database lock and the engine
// state lock one after the other, never two at once; none reports a failure
// to its caller (a storage failure is logged and the in-memory changes are
// made all the same).
#include <string_view>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::connections {

// The origin a save gives the row: `keep` keeps a stored row's origin and
// gives `added` when there is none.
enum class PairingSource : std::uint8_t { added = 0, reverse = 1, keep = 2 };

// Records the device `device_id` that a handshake found at `address`, known
// to the caller under `key`: the row (the address first, then the addresses
// the route table and the row held, at most 8), the route entries under
// `key`, the "qr" key and the discovered id, the device list, and one
// "PAIR saved" or "PAIR save_failed" line. Devices evicted by the origin caps
// leave the route table and the device list.
void save_paired_device(state::EngineContext& context, std::string_view key, const Bytes32& device_id,
                        std::string_view display_name, std::string_view platform,
                        const identity::SocketAddress& address, PairingSource source);

// Takes `address` from the device known under `key`, which another device
// answered at: from its row (deleted with its last address) and from its
// route entries, then off the device list until it is shown again.
void forget_device_address(state::EngineContext& context, std::string_view key,
                           const identity::SocketAddress& address);

// Takes the entries of a "fallback-" key off the device list.
void hide_fallback_device(std::string_view key);

}  // namespace tarnuvo::connections
