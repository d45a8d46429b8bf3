#pragma once
// The user's answers to a waiting receive: the decision about an incoming
// offer and the decision about one name conflict. A waiting session enters
// the sending half of a one-shot channel in the engine context
// (`pending_offer_decisions`, `pending_conflict_decisions`); the command that
// carries the user's answer takes it out and sends through it.
#include <cstdint>
#include <optional>
#include <string>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::state {

struct OfferDecision {
  std::optional<std::string> rejection_code;  // "identity.device_blocked" for a block
  DashboardConflictPolicy policy = DashboardConflictPolicy::ask;
  bool accepted = false;
  bool operator==(const OfferDecision&) const = default;
};

struct OfferDecisionSender {
  async::OneshotSender<OfferDecision> sender;
  std::string peer_device_id;  // full id text of the offering peer
};

struct ConflictDecisionSender {
  async::OneshotSender<DashboardConflictDecision> sender;
};

}  // namespace tarnuvo::state
