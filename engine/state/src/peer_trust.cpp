/*
 * Carries a trust decision about a peer through the trust store, the database and the visible
 * engine state. record_peer_trust turns a rejection into an error at once, records the decision in
 * the trust store where needed, and hands accept and block to save_device_trust, which writes the
 * device row. The optional reload callbacks then refresh the rules and the blocked list. The steps
 * run in this order without a rollback, so an error from a late step leaves the earlier ones in
 * place.
 */
#include "tarnuvo/state/peer_trust.hpp"

#include <limits>

#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::state {

std::int64_t unix_millis_or_max(const Clock& clock) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // A wall clock set before 1970 yields the maximum, so the result is never negative; 1.5 seconds
  // after the epoch gives 1500.
  if (since_epoch < decltype(since_epoch)::zero()) return kMax;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? kMax : static_cast<std::int64_t>(millis);
}

Result<void, PeerTrustError> save_device_trust(PeerTrustContext& context, const identity::PeerKey& peer,
                                                std::string_view display_name, identity::TrustState state) {
  // Only verification is checked against the store. A block must go through even when the peer is
  // already blocked or its key has changed.
  if (state == identity::TrustState::verified) {
    const auto decision = context.trust_store.with_lock(
        [&](identity::TrustStore& store) { return identity::trust_decision(store, peer); });
    if (decision == identity::TrustDecision::blocked) {
      return fail(PeerTrustError{identity::IdentityError::of(identity::IdentityErrorKind::blocked)});
    }
    if (decision == identity::TrustDecision::mismatch) {
      return fail(PeerTrustError{identity::IdentityError::of(identity::IdentityErrorKind::key_changed)});
    }
  }

  storage::DeviceRecord row;
  row.device_id = peer.device_id;
  row.display_name = std::string(display_name);
  row.public_key = peer.public_key;
  row.trust_state = state == identity::TrustState::verified ? storage::DeviceTrustState::verified
                                                  : storage::DeviceTrustState::blocked;
  row.last_seen_at = unix_millis_or_max(*context.clock);
  row.last_addresses = std::string(storage::kEmptyJsonList);
  row.capabilities = std::string(storage::kEmptyJsonList);
  auto stored = context.database.with(
      [&](storage::Connection& connection) { return storage::upsert_device(connection, row); });
  if (!stored) return fail(PeerTrustError{std::move(stored.error())});
  // Entries are marked only if the trust store itself holds the device as verified. When an accept
  // was not pinned, the row is saved as verified, but the dashboard entries may stay unmarked.
  if (state == identity::TrustState::verified &&
      context.trust_store.with_lock(
          [&](identity::TrustStore& store) { return identity::is_device_verified(store, peer.device_id); })) {
    mark_device_entries_verified(peer.device_id);
  }

  if (!context.reload_auto_receive_rules) return {};
  // The device row is already saved here, so an error from the reload does not mean that the
  // decision was lost.
  if (auto reloaded = context.reload_auto_receive_rules(); !reloaded) return fail(PeerTrustError{std::move(reloaded.error())});
  return {};
}

Result<void, PeerTrustError> record_peer_trust(PeerTrustContext& context, const identity::PeerKey& peer,
                                                std::string_view display_name, bool pin_in_trust_store,
                                                identity::PeerDecision decision) {
  if (decision == identity::PeerDecision::reject) {
    return fail(PeerTrustError{identity::IdentityError::of(identity::IdentityErrorKind::rejected)});
  }
  // A block goes into the trust store even when the caller did not ask for pinning.
  if (pin_in_trust_store || decision == identity::PeerDecision::block) {
    auto recorded = context.trust_store.with_lock(
        [&](identity::TrustStore& store) { return identity::record_trust_decision(store, peer, decision); });
    // A saved block answers with kind blocked: that is the expected outcome.
    if (!recorded) {
      const bool saved_block = decision == identity::PeerDecision::block &&
                               recorded.error().kind == identity::IdentityErrorKind::blocked;
      if (!saved_block) return fail(PeerTrustError{std::move(recorded.error())});
    }
  }
  if (decision == identity::PeerDecision::accept) {
    return save_device_trust(context, peer, display_name, identity::TrustState::verified);
  }

  // Reject and accept have returned above, so what is left is saved as a block.
  if (auto saved = save_device_trust(context, peer, display_name, identity::TrustState::blocked); !saved) return saved;
  if (!context.reload_blocked_devices) return {};
  if (auto reloaded = context.reload_blocked_devices(); !reloaded) return fail(PeerTrustError{std::move(reloaded.error())});
  return {};
}

}  // namespace tarnuvo::state
