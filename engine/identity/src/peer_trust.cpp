/*
 * Applies a decision about a peer to the locked trust store and to the device's row in the
 * database. When both are written, record_peer_trust updates the store first, so the check in
 * save_device_trust sees the entry just recorded. Failures come back as error code strings, and
 * the optional reload callbacks run only after the writes before them have succeeded.
 */
#include "tarnuvo/identity/peer_trust.hpp"

#include <limits>

#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::identity {

// A clock set before 1970 gives the largest value. The sign is tested before the cast because
// duration_cast truncates toward zero: one microsecond before the epoch would otherwise become 0
// ms.
std::int64_t unix_millis_or_max(const Clock& clock) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch < decltype(since_epoch)::zero()) return kMax;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? kMax : static_cast<std::int64_t>(millis);
}

// Only the verified state is checked against the store: a blocked entry or a different stored key
// stops it before the database is touched. An unknown peer passes, so an accept without pinning
// still gets its row.
Result<void, std::string> save_device_trust(PeerTrustContext& context, const PeerKey& peer,
                                            std::string_view display_name, TrustState state) {
  if (state == TrustState::verified) {
    const auto decision =
        context.trust_store.with_lock([&](TrustStore& store) { return trust_decision(store, peer); });
    if (decision == TrustDecision::blocked) {
      return fail(std::string(identity_error_kind_code(IdentityErrorKind::blocked)));
    }
    if (decision == TrustDecision::mismatch) {
      return fail(std::string(identity_error_kind_code(IdentityErrorKind::key_changed)));
    }
  }

  storage::DeviceRecord row;
  row.device_id = peer.device_id;
  row.display_name = std::string(display_name);
  row.public_key = peer.public_key;
  row.trust_state = state == TrustState::verified ? storage::DeviceTrustState::verified
                                                  : storage::DeviceTrustState::blocked;
  row.last_seen_at = unix_millis_or_max(*context.clock);
  row.last_addresses = std::string(storage::kEmptyJsonList);
  row.capabilities = std::string(storage::kEmptyJsonList);
  auto stored = context.database.with(
      [&](storage::Connection& connection) { return storage::upsert_device(connection, row); });
  if (!stored) return fail(std::string(stored.error().code()));

  // An unset callback counts as success; a set one decides the result, with the row already
  // stored.
  if (!context.reload_auto_receive_rules) return {};
  return context.reload_auto_receive_rules();
}

Result<void, std::string> record_peer_trust(PeerTrustContext& context, const PeerKey& peer,
                                            std::string_view display_name, bool pin_in_trust_store,
                                            PeerDecision decision) {
  if (decision == PeerDecision::reject) {
    return fail(std::string(identity_error_kind_code(IdentityErrorKind::rejected)));
  }
  // A block goes into the store even when pin_in_trust_store is false; an accept does so only when
  // it is true.
  if (pin_in_trust_store || decision == PeerDecision::block) {
    auto recorded = context.trust_store.with_lock(
        [&](TrustStore& store) { return record_trust_decision(store, peer, decision); });
    // A saved block answers with kind blocked: that is the expected outcome.
    if (!recorded && !(decision == PeerDecision::block && recorded.error().kind == IdentityErrorKind::blocked)) {
      return fail(std::string(recorded.error().code()));
    }
  }
  if (decision == PeerDecision::accept) return save_device_trust(context, peer, display_name, TrustState::verified);

  if (auto saved = save_device_trust(context, peer, display_name, TrustState::blocked); !saved) return saved;
  if (!context.reload_blocked_devices) return {};
  return context.reload_blocked_devices();
}

}  // namespace tarnuvo::identity
