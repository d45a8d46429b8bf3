#pragma once
// Offers, conflicts, devices, rules, blocked devices and the listener port in
// the engine state. Every operation takes only the engine-state lock for its
// change and publishes only when something changed (unless said otherwise).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::state {

inline constexpr std::size_t kMissedOfferKeyChars = 32;
inline constexpr std::size_t kMaxPeerNameBytes = 128;

// Appends an offer that waits for the user; no limit, no duplicate check.
void push_incoming_offer(IncomingOffer offer);

// Removes every offer with this id.
void remove_incoming_offer(std::string_view offer_id);

// The key of a declined offer: the first 32 characters of the sender's id.
std::string missed_offer_key(std::string_view peer_device_id);

// Remembers an offer declined because receiving was unavailable: one entry
// per key, at most 8, the oldest dropped first.
void remember_incoming_offer(std::string key, IncomingOffer offer);

void push_conflict_request(ConflictRequest request);
void remove_conflict_request(std::string_view request_id);

// After an authenticated session: marks the device entry verified with its
// id and rule flag, and takes the name when it is 1 to 128 bytes without NUL.
void record_peer_identity(std::string_view entry_id, std::string_view name, const Bytes32& device_id);

// After the trust store verified a device (a checked session, a confirmed
// pairing): every device-list entry that stands for it, however it was
// learned (discovery, a signed link, a typed address that proved to be it),
// shows verified with its identity and rule flag. Names stay.
void mark_device_entries_verified(const Bytes32& device_id);

// Rebuilds the rules and every device's automatic-receive flag from the
// database. A read failure returns the storage failure and changes nothing;
// a context without a database fails with kind open_failed.
Result<void, storage::StorageError> reload_auto_receive_rules(EngineContext& context);

// Rebuilds the blocked devices from the trust store and the stored names;
// failures as above.
Result<void, storage::StorageError> reload_blocked_devices(EngineContext& context);

// Stores the listener port in the context, the state and the relay section;
// publishes also when unchanged. Port 0 means no listener.
void set_listener_port(EngineContext& context, std::uint16_t port);

// Makes the saved manual devices (as read by the device-list code) known to
// the send and connection code, then wakes the route waiters.
void restore_paired_devices(EngineContext& context, const std::vector<SavedManualDevice>& saved);

// A copy of the local display name.
std::string current_display_name(const EngineContext& context);

}  // namespace tarnuvo::state
