// The per-connection gate that decides which control message may come next.
#include <algorithm>

#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/protocol/validation.hpp"

namespace tarnuvo::protocol {
namespace {

// A session with no stored digest matches nothing, not even an empty one.
bool digest_matches(const SessionState& session, const Bytes& digest) {
  return session.manifest_digest && *session.manifest_digest == digest;
}

// Forgets the offer but leaves state alone; the caller sets the next phase itself.
void clear_transfer(SessionState& session) {
  session.manifest_digest.reset();
  session.expected_entries = 0;
  session.received_entries = 0;
}

}  // namespace

// The word ends up in the invalid_state error that advance_session_state returns.
std::string_view session_phase_word(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::awaiting_hello: return "awaiting_hello";
    case SessionPhase::ready: return "ready";
    case SessionPhase::awaiting_resume_map: return "awaiting_resume_map";
    case SessionPhase::awaiting_decision: return "awaiting_decision";
    case SessionPhase::awaiting_manifest: return "awaiting_manifest";
    case SessionPhase::receiving_manifest: return "receiving_manifest";
    case SessionPhase::awaiting_receive_plan: return "awaiting_receive_plan";
    case SessionPhase::transferring: return "transferring";
    case SessionPhase::relay_registering: return "relay_registering";
    case SessionPhase::relay_active: return "relay_active";
  }
  return "awaiting_hello";
}

// Checks one message against the session's phase and moves the phase on. The envelope is validated
// first, so the code below can rely on a present payload that agrees with message_type. A refused
// or mismatching message leaves the phase as it was; the one thing that can still change on
// failure is received_entries.
Result<void, ProtocolError> advance_session_state(SessionState& session, const Envelope& envelope) {
  if (auto valid = validate_envelope(envelope); !valid) return valid;
  const auto type = static_cast<MessageType>(payload_type(envelope.payload));
  if (envelope.payload.index() == 0) return tarnuvo::fail(ProtocolError::missing_payload());
  // An error message passes in every phase, even before hello, and changes nothing in the session.
  if (type == MessageType::error) return {};

  // Reads session.state when called, not when defined, so it has to run before a new phase is
  // assigned or the error would name the wrong one.
  auto refuse = [&] {
    return tarnuvo::fail(
        ProtocolError::invalid_state(static_cast<std::uint32_t>(type), session_phase_word(session.state)));
  };
  auto mismatch = [] { return tarnuvo::fail(ProtocolError::manifest_mismatch()); };
  const Payload& payload = envelope.payload;

  switch (session.state) {
    case SessionPhase::awaiting_hello:
      if (type != MessageType::hello) return refuse();
      session.state = SessionPhase::ready;
      return {};

    case SessionPhase::ready:
      switch (type) {
        // These three leave the phase at ready, so they may come repeatedly and in any order.
        case MessageType::hello:
        case MessageType::auth_challenge:
        case MessageType::auth_decision:
          return {};
        case MessageType::transfer_offer: {
          const auto& offer = std::get<TransferOffer>(payload);
          // The digest and count stored here are the reference for manifest_begin, manifest_entry,
          // manifest_end and receive_plan.
          session.manifest_digest = offer.manifest_digest;
          session.expected_entries = offer.file_count;
          session.received_entries = 0;
          session.state = SessionPhase::awaiting_decision;
          return {};
        }
        case MessageType::resume_query:
          session.state = SessionPhase::awaiting_resume_map;
          return {};
        case MessageType::relay_register:
          session.state = SessionPhase::relay_registering;
          return {};
        default:
          return refuse();
      }

    case SessionPhase::awaiting_resume_map:
      if (type != MessageType::resume_map) return refuse();
      // A resumed transfer goes straight to chunks, without the offer, decision and manifest
      // phases.
      session.state = SessionPhase::transferring;
      return {};

    case SessionPhase::awaiting_decision: {
      if (type != MessageType::transfer_decision) return refuse();
      const auto& decision = std::get<TransferDecision>(payload);
      // Acceptance keeps the stored digest and count, since the manifest phases compare against
      // them. Rejection clears them before the session can take another offer.
      if (decision.status == DecisionStatus::accepted) {
        session.state = SessionPhase::awaiting_manifest;
      } else if (decision.status == DecisionStatus::rejected) {
        clear_transfer(session);
        session.state = SessionPhase::ready;
      } else {
        return refuse();
      }
      return {};
    }

    case SessionPhase::awaiting_manifest: {
      if (type != MessageType::manifest_begin) return refuse();
      const auto& begin = std::get<ManifestBegin>(payload);
      if (!digest_matches(session, begin.manifest_digest) || begin.entry_count != session.expected_entries) {
        return mismatch();
      }
      session.state = SessionPhase::receiving_manifest;
      return {};
    }

    case SessionPhase::receiving_manifest:
      if (type == MessageType::manifest_entry) {
        // The count grows before the test: the entry that overflows the
        // announced count is still counted.
        if (session.received_entries < UINT64_MAX) ++session.received_entries;
        // With 3 entries announced, the fourth raises the count to 4 and fails. The phase stays
        // receiving_manifest, but a later manifest_end cannot succeed either, because its count
        // would have to equal both 3 and 4.
        if (session.received_entries > session.expected_entries) return mismatch();
        return {};
      }
      if (type == MessageType::manifest_end) {
        const auto& end = std::get<ManifestEnd>(payload);
        // Also catches a manifest that ends early: with 3 announced and 2 received, no entry_count
        // can satisfy both comparisons.
        if (!digest_matches(session, end.manifest_digest) || end.entry_count != session.expected_entries ||
            end.entry_count != session.received_entries) {
          return mismatch();
        }
        // receive_plan_expected is just read here, so it has to be set before manifest_end
        // arrives.
        session.state = session.receive_plan_expected ? SessionPhase::awaiting_receive_plan
                                                      : SessionPhase::transferring;
        return {};
      }
      return refuse();

    case SessionPhase::awaiting_receive_plan: {
      if (type != MessageType::receive_plan) return refuse();
      const auto& plan = std::get<ReceivePlan>(payload);
      if (!digest_matches(session, plan.manifest_digest) || plan.entry_count != session.expected_entries) {
        return mismatch();
      }
      session.state = SessionPhase::transferring;
      return {};
    }

    case SessionPhase::transferring:
      // Any mix and order of these four is accepted, and none of them changes the phase.
      switch (type) {
        case MessageType::chunk_header:
        case MessageType::chunk_ack:
        case MessageType::file_commit:
        case MessageType::file_result:
          return {};
        default:
          return refuse();
      }

    case SessionPhase::relay_registering:
      if (type != MessageType::relay_register_ack) return refuse();
      // A refused registration falls back to ready, from where relay_register may be sent again.
      session.state = std::get<RelayRegisterAck>(payload).accepted ? SessionPhase::relay_active
                                                                   : SessionPhase::ready;
      return {};

    case SessionPhase::relay_active:
      switch (type) {
        case MessageType::relay_register:
        case MessageType::relay_peer_sync:
        case MessageType::relay_tunnel_request:
        case MessageType::relay_tunnel_ready:
        case MessageType::relay_tunnel_offer:
        case MessageType::relay_heartbeat:
          return {};
        default:
          return refuse();
      }
  }
  // Every case above returns, so this is reached just for a state value that is not one of the
  // listed phases.
  return refuse();
}

}  // namespace tarnuvo::protocol
