/*
 * Applies the user's answer to a pending incoming offer or name conflict and passes it on to the
 * session that waits for it. Both commands first take the waiting sender out of the context's map,
 * then update the shared engine state, and send the decision last, so the session wakes to state
 * that is already settled. An offer that is blocked after its session stopped waiting has nobody
 * to record the block, so the trust store and database are updated from here instead.
 */
#include <algorithm>

#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/state/decisions.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"

namespace tarnuvo::commands {
namespace {

constexpr std::string_view kBlockedCode = "identity.device_blocked";

std::string_view incoming_action_word(state::DashboardIncomingAction action) {
  switch (action) {
    case state::DashboardIncomingAction::accept: return "accept";
    case state::DashboardIncomingAction::reject: return "reject";
    case state::DashboardIncomingAction::block: return "block";
  }
  // Reached only by a value outside the three cases; the word goes to the log and decides nothing.
  return "reject";
}

// Text and clipboard offers yield rename whatever policy was asked for; other offers keep the
// asked one. The task and the decision sent to the session both go through here, so an accepted
// offer has the same policy in both.
state::DashboardConflictPolicy offer_policy(const state::IncomingOffer& offer, state::DashboardConflictPolicy asked) {
  return offer.is_text || offer.is_clipboard ? state::DashboardConflictPolicy::rename : asked;
}

// The public key the trust store holds for `device_id`, if any.
std::optional<Bytes32> known_public_key(state::EngineContext& context, const Bytes32& device_id) {
  if (!context.trust_store) return std::nullopt;
  // The key is copied out while the lock is held, so no reference into the store's entries
  // outlives it.
  return context.trust_store->with_lock([&](identity::TrustStore& store) -> std::optional<Bytes32> {
    const auto it = store.entries.find(device_id);
    if (it == store.entries.end()) return std::nullopt;
    return it->second.public_key;
  });
}

// A block whose session no longer waits: recorded here, as the session
// would have (trust store, device row, blocked list).
void apply_block_directly(state::EngineContext& context, const state::IncomingOffer& offer) {
  // An id that does not parse, or a missing store or database, ends here with a log line and
  // nothing recorded.
  const auto device_id = parse_hex32(offer.peer_device_id);
  if (!device_id || !context.trust_store || !context.database) {
    state::log_engine_event("RECV offer_block_failed transfer_id=" + state::diagnostic_value(offer.offer_id) +
                            " code=identity.unknown_device");
    return;
  }
  // Without a known key the entry blocks the id; any key it later shows
  // is then refused as well.
  const identity::PeerKey peer{*device_id, known_public_key(context, *device_id).value_or(Bytes32{})};
  state::PeerTrustContext trust{*context.trust_store, *context.database, state::clock_of(context), {},
                                [&context] { return state::reload_blocked_devices(context); }};
  // The outcome goes only to the log; the caller's command result was fixed before this ran.
  auto recorded = state::record_peer_trust(trust, peer, offer.peer_name, false, identity::PeerDecision::block);
  state::log_engine_event("RECV offer_block_applied transfer_id=" + state::diagnostic_value(offer.offer_id) +
                          " ok=" + (recorded ? "true" : "false"));
}

}  // namespace

state::DashboardCommandResult decide_incoming(std::shared_ptr<state::EngineContext> context,
                                              state::DecideIncomingCommand command) {
  state::log_engine_event("RECV offer_decision transfer_id=" + state::diagnostic_value(command.offer_id) +
                          " decision=" + std::string(incoming_action_word(command.action)));
  // The waiting session's entry is taken first: a decision whose session
  // stopped waiting must not leave a task that nobody moves on.
  std::shared_ptr<state::OfferDecisionSender> waiter;
  if (context) {
    waiter = context->pending_offer_decisions.with([&](auto& pending) -> std::shared_ptr<state::OfferDecisionSender> {
      // Extracting removes the entry, so of two decisions for one offer only one gets the sender.
      // With a null context there is no sender, and an offer that is still listed is then answered
      // as unavailable.
      auto node = pending.extract(command.offer_id);
      return node.empty() ? nullptr : std::move(node.mapped());
    });
  }
  const bool accept = command.action == state::DashboardIncomingAction::accept;
  std::optional<state::IncomingOffer> taken;
  auto result = state::run_state_command([&](state::EngineState& engine) -> state::CommandChange {
    auto& offers = engine.incoming_offers;
    const auto it = std::find_if(offers.begin(), offers.end(),
                                 [&](const auto& offer) { return offer.offer_id == command.offer_id; });
    if (it == offers.end()) return {false, state::DashboardErrorCode::offer_unavailable, true};
    // Copied before the erase, because the policy, the task and a direct block still need the
    // offer afterwards.
    taken = *it;
    offers.erase(it);
    // With no session waiting the offer still leaves the list, but the answer is an error and no
    // task is created, even for an accept.
    if (!waiter) return {true, state::DashboardErrorCode::offer_unavailable};
    if (accept) state::prepend_task_from_offer(engine, *taken, offer_policy(*taken, command.conflict_policy));
    return {true, std::nullopt};
  });
  if (!taken) {
    // Nothing listed under this id: a session that waits keeps waiting.
    if (waiter) {
      // `try_emplace` leaves a sender registered under the same id in the meantime untouched. A
      // waiter exists only when the context does, so the pointer needs no check here.
      context->pending_offer_decisions.with([&](auto& pending) { pending.try_emplace(command.offer_id, waiter); });
    }
    return result;
  }

  if (!waiter) {
    if (context && command.action == state::DashboardIncomingAction::block) apply_block_directly(*context, *taken);
    return result;
  }
  if (accept) {
    // Set before the decision is sent, so the running entry is already there when the session
    // wakes.
    context->transfer_controls.with(
        [&](auto& controls) { controls[command.offer_id] = state::TransferControlState::running; });
  }
  state::OfferDecision decision;
  decision.accepted = accept;
  // Only an accepted text or clipboard offer is received under rename.
  decision.policy = accept ? offer_policy(*taken, command.conflict_policy) : command.conflict_policy;
  // A block reaches the session as a refusal with this code; a plain reject leaves the code unset
  // here.
  if (command.action == state::DashboardIncomingAction::block) decision.rejection_code = std::string(kBlockedCode);
  (void)waiter->sender.send(std::move(decision));
  return result;
}

state::DashboardCommandResult decide_conflict(std::shared_ptr<state::EngineContext> context,
                                              state::DecideConflictCommand command) {
  std::shared_ptr<state::ConflictDecisionSender> waiter;
  if (context) {
    waiter = context->pending_conflict_decisions.with(
        [&](auto& pending) -> std::shared_ptr<state::ConflictDecisionSender> {
          auto node = pending.extract(command.conflict_id);
          return node.empty() ? nullptr : std::move(node.mapped());
        });
  }
  auto engine = state::lock_engine_state();
  auto& requests = engine->conflict_requests;
  const auto before = requests.size();
  std::erase_if(requests, [&](const auto& request) { return request.request_id == command.conflict_id; });
  std::optional<state::DashboardErrorCode> error;
  // Success needs both a listed request and a waiting sender; either one alone answers
  // `conflict_unavailable`.
  if (requests.size() < before && waiter) {
    state::raise_revision(*engine);
  } else {
    error = state::DashboardErrorCode::conflict_unavailable;
  }
  // The snapshot is built under the lock so that it matches the change just made. The lock is
  // released before the send and the publication, so neither runs while the engine state is held.
  state::DashboardCommandResult result{state::snapshot_from_state(*engine), error};
  engine.unlock();
  // Sent even when no request was listed: the sender has already left the map, so no later call
  // could reach that session.
  if (waiter) (void)waiter->sender.send(command.decision);
  state::publish_snapshot(result.snapshot);
  return result;
}

}  // namespace tarnuvo::commands
