#pragma once
// Which control message a connection accepts next.
//
// One `SessionState` per control connection, shared by both directions: pass
// every envelope you are about to write, and every envelope you have just
// read, through `advance_session_state` on the same record. A failure means
// the message must not be written, or must not be acted on.
//
// Authentication is not tracked here: "ready" is reached by the first Hello
// and admits TransferOffer, ResumeQuery and RelayRegister. The handshake must
// complete the authentication exchange before it hands the connection to
// code that acts on those messages.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::protocol {

enum class SessionPhase {
  awaiting_hello,
  ready,
  awaiting_resume_map,
  awaiting_decision,
  awaiting_manifest,
  receiving_manifest,
  awaiting_receive_plan,
  transferring,
  relay_registering,
  relay_active,
};

// The word reported in "protocol.invalid_state" errors ("awaiting_hello", ...).
std::string_view session_phase_word(SessionPhase phase);

// The capability word whose presence in the peer's Hello makes a
// ReceivePlan follow every manifest.
inline constexpr std::string_view kReceivePlanCapability = "receive-plan-v1";

struct SessionState {
  SessionPhase state = SessionPhase::awaiting_hello;
  std::optional<Bytes> manifest_digest;  // copy of the open offer's digest
  std::uint64_t expected_entries = 0;  // the offer's file_count
  std::uint64_t received_entries = 0;  // ManifestEntry messages since the offer
  bool receive_plan_expected = false;  // set by the handshake only
  bool operator==(const SessionState&) const = default;
};

// Validates the envelope, checks that its type may come now and moves the
// state on. On failure the record is unchanged, except that a ManifestEntry
// beyond the announced count leaves received_entries one above
// expected_entries. Errors: validation errors, "protocol.invalid_state"
// (message type and state word), "protocol.manifest_mismatch".
Result<void, ProtocolError> advance_session_state(SessionState& session, const Envelope& envelope);

}  // namespace tarnuvo::protocol
