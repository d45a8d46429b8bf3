#pragma once
// Recording what is decided about an authenticated peer, in the trust store
// and in the devices table.
//
// Locks: the trust-store lock and the storage lock are taken one after the
// other, never together; the engine-state hooks run with neither held.
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::state {

// Why a peer's trust could not be recorded: the trust store's answer (a
// block, a key pinned elsewhere, a rejection, a full or unwritable store) or
// the devices table's failure. The code is the one of the failure inside.
struct PeerTrustError {
  std::variant<identity::IdentityError, storage::StorageError> cause;

  std::string_view code() const {
    return std::visit([](const auto& error) { return error.code(); }, cause);
  }
  template <class T>
  const T* get() const { return std::get_if<T>(&cause); }
  bool operator==(const PeerTrustError&) const = default;
};

// What these operations need of the engine context.
struct PeerTrustContext {
  identity::SharedTrustStore& trust_store;
  storage::SharedConnection& database;
  std::shared_ptr<const Clock> clock;
  // Reloads the enabled automatic-receive rules into the engine state,
  // publishing only when they changed; the storage failure otherwise.
  std::function<Result<void, storage::StorageError>()> reload_auto_receive_rules;
  // Rebuilds the engine state's list of blocked devices; the storage failure otherwise.
  std::function<Result<void, storage::StorageError>()> reload_blocked_devices;
};

// Stores an authenticated peer as a known device (its row in `devices`, last
// seen now, no addresses or capabilities), then reloads the automatic-receive
// rules. A row is never written as verified while the trust store holds the
// device blocked ("identity.blocked") or pinned to another key
// ("identity.key_changed").
Result<void, PeerTrustError> save_device_trust(PeerTrustContext& context, const identity::PeerKey& peer,
                                                std::string_view display_name, identity::TrustState state);

// Records the outcome of an authentication or of the user's decision about a
// peer: with `pin_in_trust_store` or a block, first in the trust store (and
// its file), then the device row; a block also reloads the blocked devices.
// Reject records nothing and answers "identity.rejected".
Result<void, PeerTrustError> record_peer_trust(PeerTrustContext& context, const identity::PeerKey& peer,
                                                std::string_view display_name, bool pin_in_trust_store,
                                                identity::PeerDecision decision);

// Milliseconds since the Unix epoch of the clock's wall time; the largest
// signed 64-bit value before the epoch or when the count does not fit.
std::int64_t unix_millis_or_max(const Clock& clock);

}  // namespace tarnuvo::state
