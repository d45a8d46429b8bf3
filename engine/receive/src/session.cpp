/*
 * Runs the receiving side of one peer session, from its first message to the stored end state of
 * the transfer. A resume query goes straight to receive_resumed_transfer; a new offer passes
 * through run_offer, which checks it, reserves disk space, obtains a decision by rule or by
 * waiting for an answer, sends that decision and then has receive_manifest take in the data. The
 * result ends in conclude, which sets the task status, replies to the peer on failure and persists
 * the final state. Concurrent sessions meet in the shared maps of EngineContext, so the order of
 * steps matters: space is reserved before the wait for an answer, and the session id is registered
 * only after the decision was sent.
 */
#include "tarnuvo/receive/session.hpp"

#include <asio/this_coro.hpp>

#include <limits>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/receive/file_jobs.hpp"
#include "tarnuvo/receive/manifest.hpp"
#include "tarnuvo/receive/reply.hpp"
#include "tarnuvo/receive/resume.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/failure_report.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/transport/breaker.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "waits.hpp"

namespace tarnuvo::receive {
namespace fs = std::filesystem;
using state::DashboardConflictPolicy;

// An explicit send type wins only when it is below 5; otherwise the flags decide. Clipboard is
// tested before text, so an offer with both flags gives 4, while send_type 7 with only is_text set
// gives 3.
std::uint8_t derived_send_type(const protocol::TransferOffer& offer) {
  if (offer.send_type && *offer.send_type < 5) return static_cast<std::uint8_t>(*offer.send_type);
  if (offer.is_clipboard) return 4;
  if (offer.is_text) return 3;
  return 1;
}

// Each addition is checked before it is made, so an overflow yields nullopt instead of a small
// wrapped number. With 300 reserved and an offer of 200 the result is 500 plus kReserveHeadroom;
// with reserved at max - 10 and an offer of 20 there is no result.
std::optional<std::uint64_t> bytes_needed(std::uint64_t reserved, std::uint64_t total_size) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (reserved > max - total_size) return std::nullopt;
  const std::uint64_t sum = reserved + total_size;
  if (sum > max - kReserveHeadroom) return std::nullopt;
  return sum + kReserveHeadroom;
}

// Gives the space back on whichever path the session ends. The erase goes by session id alone, so
// an object may exist only for a session that took its own reservation; otherwise it would free
// another session's entry.
ReceiveReservation::~ReceiveReservation() {
  context_->receive_reservations.with([&](auto& held) { held.erase(session_id_); });
}

// Counting the held reservations and adding the new one happen inside a single with call, so two
// sessions cannot both claim the same free bytes. If 600 bytes are held and an offer of 500
// arrives, free_bytes must cover 1100 plus the headroom. Nothing is added unless the result is
// taken.
Reservation reserve_receive_space(state::EngineContext& context, const connections::SessionId& session_id,
                                  std::uint64_t total_size, std::uint64_t free_bytes) {
  return context.receive_reservations.with([&](auto& held) {
    if (held.contains(session_id)) return Reservation::duplicate;
    std::uint64_t reserved = 0;
    for (const auto& [id, bytes] : held) {
      // A sum that would overflow is treated as a full disk.
      if (reserved > std::numeric_limits<std::uint64_t>::max() - bytes) return Reservation::disk_full;
      reserved += bytes;
    }
    const auto needed = bytes_needed(reserved, total_size);
    if (!needed || *needed > free_bytes) return Reservation::disk_full;
    held.emplace(session_id, total_size);
    return Reservation::taken;
  });
}

// A refusal carries two codes: the specific one goes out as message_key, while rejection_kind maps
// it to the general code and the retryable flag. A refusal without a code becomes
// transfer.offer_rejected. The conflict policy is filled in for refusals too.
asio::awaitable<Result<void, StageError>> send_transfer_decision(transport::TlsConnection& connection,
                                                                 protocol::SessionState& state,
                                                                 connections::MessageSequence& sequence, bool accepted,
                                                                 DashboardConflictPolicy policy,
                                                                 std::optional<std::string> rejection) {
  protocol::TransferDecision decision;
  decision.status = accepted ? protocol::DecisionStatus::accepted : protocol::DecisionStatus::rejected;
  decision.conflict_policy = to_wire_policy(policy);
  if (!accepted) {
    const std::string code = rejection.value_or("transfer.offer_rejected");
    const FailureKind kind = rejection_kind(code);
    protocol::ErrorDetail detail;
    detail.code = kind.code;
    detail.message_key = code;
    detail.retryable = kind.retryable;
    decision.rejection = std::move(detail);
  }
  protocol::Payload payload(std::move(decision));
  // The type is read before the payload is moved. Reading it inside the call below would depend on
  // the unspecified evaluation order of arguments.
  const auto type = protocol::payload_type(payload);
  auto envelope = connections::build_envelope(sequence, std::move(payload), type);
  auto sent_pending = connections::send_envelope(connection, state, std::move(envelope));
  auto sent = co_await std::move(sent_pending);
  if (!sent) co_return fail(stage_error_with_code("offer_response", std::string(sent.error().code())));
  co_return Result<void, StageError>{};
}

namespace {

using SessionResult = Result<void, StageError>;

// Everything a session keeps while it runs.
struct Incoming {
  std::shared_ptr<state::EngineContext> context;
  async::RuntimeHandle runtime;
  // The connection and peer are references into the IncomingSession held by
  // handle_incoming_session, so this struct must not outlive that coroutine.
  transport::TlsConnection& connection;
  connections::HandshakeOutcome& peer;
  protocol::TransferOffer offer;
  std::string short_id;
  // Identifies the peer in the pending offers and in the key for missed offers; short_id appears
  // in log lines.
  std::string full_id;

  protocol::SessionState& session_state() { return peer.session.state; }
  connections::MessageSequence& sequence() { return peer.session.sequence; }
  const connections::SessionId& session_id() const { return peer.session.session_id; }
};

// The result of the close is dropped because the callers have already settled how the session
// ends.
asio::awaitable<void> close_quietly(transport::TlsConnection& connection) {
  auto closing = transport::close(connection);
  (void)co_await std::move(closing);
}

// A refusal by a check: the decision with its code, then the close.
asio::awaitable<SessionResult> refuse(Incoming& s, std::string code) {
  // The rename policy only fills the field; a refused offer has no files to place.
  auto sent_pending = send_transfer_decision(s.connection, s.session_state(), s.sequence(), false,
                                             DashboardConflictPolicy::rename, std::move(code));
  auto sent = co_await std::move(sent_pending);
  if (!sent) co_return fail(std::move(sent.error()));
  co_await close_quietly(s.connection);
  // A delivered refusal is a regular end of the session. Only a failed send is reported as an
  // error.
  co_return SessionResult{};
}

void log_rejected(std::string_view tag, const Incoming& s, std::string_view code) {
  state::log_engine_event(std::string(tag) + " offer_rejected peer_id=" + s.short_id + " code=" + std::string(code));
}

// Receiving is off, or the offer is beyond the size limit.
std::optional<std::string> unavailable(const Incoming& s) {
  // Size is tested first, so an oversized offer gets its own code even while receiving is off, and
  // note_unavailable then does not remember it as missed.
  if (s.offer.total_size > kMaxOfferBytes) return std::string("transfer.offer_too_large");
  if (s.context->background_blocked.load()) return std::string("lifecycle.receive_unavailable");
  return std::nullopt;
}

// Only an offer that met receiving switched off is remembered. Its key is built from the peer's id
// rather than the offer id, so repeated attempts by one peer share a key.
void note_unavailable(const Incoming& s, const state::IncomingOffer& incoming, const std::string& code) {
  if (code == "lifecycle.receive_unavailable") {
    state::remember_incoming_offer(state::missed_offer_key(s.full_id), incoming);
  }
  log_rejected("AUTO_RECEIVE", s, code);
}

// A failed query looks the same as having no rule, so the offer falls back to waiting for an
// answer instead of being accepted automatically.
std::optional<storage::AutoReceiveRuleRecord> rule_for(state::EngineContext& context, const Bytes32& device_id) {
  auto rules = context.database->with([](storage::Connection& c) { return storage::list_auto_receive_rules(c); });
  if (!rules) return std::nullopt;
  for (auto& rule : *rules) {
    if (rule.device_id == device_id) return rule;
  }
  return std::nullopt;
}

// Enters the pending decision unless the peer has one waiting already or the
// waiting offers are at their limit.
bool enter_pending_offer(state::EngineContext& context, const std::string& offer_id, const std::string& peer_id,
                         async::OneshotSender<state::OfferDecision> sender) {
  return context.pending_offer_decisions.with([&](auto& pending) {
    // Dropping an old entry under the same id first keeps it from counting towards the limit or
    // matching its own peer below.
    pending.erase(offer_id);
    if (pending.size() >= kMaxPendingOffers) return false;
    for (const auto& [id, waiter] : pending) {
      // One waiting offer per peer keeps a single peer from filling the list.
      if (waiter && waiter->peer_device_id == peer_id) return false;
    }
    pending[offer_id] = std::make_shared<state::OfferDecisionSender>(state::OfferDecisionSender{std::move(sender), peer_id});
    return true;
  });
}

// Clears both halves of a waiting offer: the sender that an answer would go through and the entry
// pushed for display.
void withdraw_offer(state::EngineContext& context, const std::string& offer_id) {
  context.pending_offer_decisions.with([&](auto& pending) { pending.erase(offer_id); });
  state::remove_incoming_offer(offer_id);
}

// The end of a session whose offer was accepted.
asio::awaitable<SessionResult> conclude(Incoming& s, SessionResult result, const std::string& offer_id,
                                        runtime::TransferDetailsSession* details, const ReceiveLease& lease) {
  if (!result) {
    // The code below is a reference into this error, so the error is kept alive and handed to fail
    // without being moved.
    const StageError error = std::move(result.error());
    const std::string& code = error.code();
    // A resume of the transfer broke this session's connection and owns
    // the transfer's status from here on.
    if (lease.superseded()) co_return fail(error);
    auto reply = send_failure_detail(s.connection, s.session_state(), s.sequence(), code);
    (void)co_await std::move(reply);
    const bool cancelled = code == "transfer.cancelled";
    const bool lost = is_connection_loss(code);
    // The peer may still be sending after a failure on this side. Closing a TCP socket with unread
    // input can reset the connection and cost the peer the failure detail just sent, so the
    // remaining data is discarded first. After a cancellation or a lost connection this step is
    // skipped.
    if (!cancelled && !lost) {
      auto draining = discard_refused_data(s.connection);
      co_await std::move(draining);
    }
    auto closing = close_quietly(s.connection);
    co_await std::move(closing);
    // A cancellation returns without touching the task status or the stored state here.
    if (cancelled) co_return fail(error);
    // A lost connection is not a final failure: the task shows as retrying and the stored state
    // becomes waiting_for_peer, so the transfer is not closed off as failed.
    if (lost) {
      state::set_transfer_status(offer_id, state::TransferTaskStatus::retrying, std::nullopt, code);
      (void)persist_transfer_transition(*s.context, s.session_id(), storage::TransferState::waiting_for_peer, code);
      co_return fail(error);
    }
    state::record_transfer_failure(offer_id, code, error.stage(), error.message());
    (void)persist_transfer_transition(*s.context, s.session_id(), storage::TransferState::failed, code);
    // Part files are removed here only when the peer cancelled; other failures leave them in
    // place.
    if (code == kPeerCancelledCode) remove_cancelled_part_files(*s.context, s.session_id());
    co_return fail(error);
  }
  // Even with all data received, the control state has the last word. If this wait ends in an
  // error, the transfer is stored as cancelled and never marked completed.
  auto gate_pending = state::wait_until_transfer_runnable(s.context, offer_id);
  auto gate = co_await std::move(gate_pending);
  if (!gate) {
    (void)persist_transfer_transition(*s.context, s.session_id(), storage::TransferState::cancelled, std::nullopt);
    co_return fail(stage_error("control", "transfer.cancelled"));
  }
  // The details session may be null, in which case the task completes without a final publication.
  state::mark_transfer_task_completed(
      offer_id, s.offer.total_size,
      details ? details->final_publication(state::clock_of(*s.context)->steady_now()) : nullptr);
  // Unlike on the failure paths, the result of this write counts: if it fails, the session ends
  // with a persistence error.
  auto stored = persist_transfer_transition(*s.context, s.session_id(), storage::TransferState::completed, std::nullopt);
  if (!stored) co_return fail(to_stage_error("persistence", stored.error()));
  co_return SessionResult{};
}

// Checks that fail before a decision exists answer the peer through refuse with a specific code.
// From the reservation onwards, each return also releases the reserved space.
asio::awaitable<SessionResult> run_offer(Incoming& s) {
  state::EngineContext& context = *s.context;
  const protocol::TransferOffer& offer = s.offer;
  const bool text_or_clipboard = offer.is_text || offer.is_clipboard;

  if (offer.is_clipboard && !s.peer.peer_supports_clipboard) {
    state::log_engine_event("RECV offer_rejected peer_id=" + s.short_id + " code=clipboard.peer_unsupported");
    auto refusing = refuse(s, "clipboard.peer_unsupported");
    co_return co_await std::move(refusing);
  }
  state::log_engine_event("RECV offer_received peer_id=" + s.short_id + " actual_peer=" +
                          s.connection.peer_address().address().to_string() + ":" +
                          std::to_string(s.connection.peer_address().port()) +
                          " files=" + std::to_string(offer.file_count) + " bytes=" + std::to_string(offer.total_size));

  fs::path destination;
  // Text and clipboard content go to fixed folders under the support directory; only files use the
  // configured folder. Text is tested first, so an offer with both flags lands in received-text.
  if (offer.is_text) {
    destination = context.support_directory / "received-text";
  } else if (offer.is_clipboard) {
    destination = context.support_directory / "received-clipboard";
  } else {
    // Reading the setting is file work, so it runs as a blocking job while this coroutine waits.
    // The lambda holds copies of both paths, and a failed read falls back to the default folder.
    auto read_pending = s.runtime.run_blocking(
        [file = context.support_directory / "receive-directory", fallback = context.receive_directory] {
          return files::read_receive_directory_setting(file, fallback);
        },
        "receive_directory_job");
    auto read = co_await std::move(read_pending);
    destination = read ? std::move(*read) : context.receive_directory;
  }

  // fetch_add returns the old value, so a counter at 7 gives incoming-7 and the next session gets
  // incoming-8, even when both arrive together.
  const std::string offer_id = "incoming-" + std::to_string(context.offer_counter.fetch_add(1));
  const bool verified = context.trust_store && context.trust_store->with_lock([&](identity::TrustStore& store) {
    return identity::is_device_verified(store, s.peer.peer.device_id);
  });
  std::optional<std::string> preview;
  // The preview text is withheld from the incoming offer unless the device is verified. After
  // acceptance it is filled in further down.
  if (offer.is_text && verified) preview = offer.text_preview;
  const std::uint8_t send_type = derived_send_type(offer);
  const state::IncomingOffer incoming{offer_id, s.peer.peer_display_name, s.full_id, offer.file_count,
                                      offer.primary_file_name, offer.total_size, offer.is_text, offer.is_clipboard,
                                      send_type, preview};

  if (auto code = unavailable(s)) {
    note_unavailable(s, incoming, *code);
    auto refusing = refuse(s, *code);
    co_return co_await std::move(refusing);
  }

  // A repeated session id can show up in two places: among the sessions registered in memory, or
  // in the database as an already stored transfer.
  const bool registered = context.session_task_ids.with([&](auto& ids) { return ids.contains(s.session_id()); });
  std::optional<std::string> duplicate;
  if (registered) {
    duplicate = "transfer.duplicate_offer";
  } else {
    storage::TransferId id{};
    // Transfers are stored under the first 16 bytes of the session id.
    std::copy_n(s.session_id().begin(), 16, id.begin());
    auto stored = context.database->with([&](storage::Connection& c) { return storage::get_transfer(c, id); });
    // A failed lookup also refuses the offer, since a duplicate cannot be ruled out.
    if (!stored) duplicate = "storage.query_failed";
    else if (*stored) duplicate = "transfer.duplicate_offer";
  }
  if (duplicate) {
    log_rejected("RECV", s, *duplicate);
    auto refusing = refuse(s, *duplicate);
    co_return co_await std::move(refusing);
  }

  auto space_pending = check_receive_folder_job(s.runtime, destination);
  auto space = co_await std::move(space_pending);
  if (!space) {
    const std::string code = space.error().code();
    log_rejected("RECV", s, code);
    auto refusing = refuse(s, code);
    co_return co_await std::move(refusing);
  }
  // This also catches a second session with the same id that is still awaiting its decision,
  // because session_task_ids gets its entry only after the decision was sent.
  const Reservation reserved = reserve_receive_space(context, s.session_id(), offer.total_size, *space);
  if (reserved != Reservation::taken) {
    const std::string code = reserved == Reservation::duplicate ? "transfer.duplicate_offer" : "file.disk_full";
    log_rejected("RECV", s, code);
    auto refusing = refuse(s, code);
    co_return co_await std::move(refusing);
  }
  // Created only once the reservation is taken. It lives until run_offer ends, so the space stays
  // held during the wait for an answer, the transfer itself and conclude.
  ReceiveReservation reservation(s.context, s.session_id());

  const auto rule = rule_for(context, s.peer.peer.device_id);
  // Asked again because receiving may have been switched off during the awaits above.
  if (auto code = unavailable(s)) {
    note_unavailable(s, incoming, *code);
    auto refusing = refuse(s, *code);
    co_return co_await std::move(refusing);
  }

  state::OfferDecision decision;
  // Plain text is not accepted by rule, but clipboard content can be, even with the text flag set.
  // The limits are inclusive: with a rule of 1000 bytes and 10 entries, an offer of exactly that
  // size passes, while 11 files must wait for an answer.
  const bool automatic = rule && (!offer.is_text || offer.is_clipboard) && rule->enabled &&
                         offer.total_size <= rule->max_total_bytes && offer.file_count <= rule->max_entry_count;
  if (automatic) {
    DashboardConflictPolicy policy = DashboardConflictPolicy::rename;
    if (!text_or_clipboard) {
      auto read_pending = s.runtime.run_blocking(
          [file = context.support_directory / "receive-conflict-policy"] {
            return files::read_conflict_policy_setting(file);
          },
          "conflict_policy_job");
      auto read = co_await std::move(read_pending);
      // If the setting cannot be read, conflicts are put to the user instead of being settled by a
      // guess. Clipboard offers skip the read and keep rename.
      policy = read ? to_dashboard_policy(*read) : DashboardConflictPolicy::ask;
    }
    state::log_engine_event("AUTO_RECEIVE offer_accepted peer_id=" + s.short_id + " files=" +
                            std::to_string(offer.file_count) + " bytes=" + std::to_string(offer.total_size) +
                            " policy=" + std::string(policy_word(policy)));
    state::publish_task_from_offer(incoming, policy);
    context.transfer_controls.with([&](auto& controls) { controls[offer_id] = state::TransferControlState::running; });
    decision = state::OfferDecision{std::nullopt, policy, true};
  } else {
    // The sender goes into the pending map, where an answer can find it, while this coroutine
    // waits on the receiver.
    auto channel = async::make_oneshot<state::OfferDecision>();
    if (!enter_pending_offer(context, offer_id, s.full_id, std::move(channel.sender))) {
      log_rejected("RECV", s, "lifecycle.receive_unavailable");
      auto refusing = refuse(s, "lifecycle.receive_unavailable");
    co_return co_await std::move(refusing);
    }
    // The offer is pushed only after its sender is in the map, so an answer that comes at once
    // already has a waiter.
    state::push_incoming_offer(incoming);
    auto answer_pending = detail::await_answer(channel.receiver, s.runtime.timers(),
                                               std::chrono::nanoseconds(kOfferDecisionLimit), &s.connection);
    auto answer = co_await std::move(answer_pending);
    // There is no answer when the time limit passes or the peer goes away. Withdrawing the offer
    // also frees the peer's single slot for a later one.
    if (!answer.value) {
      withdraw_offer(context, offer_id);
      if (answer.peer_gone) co_return fail(stage_error_with_code("offer_decision", std::move(*answer.peer_gone)));
      co_return fail(to_stage_error("offer_decision", ReceiveError::of(ReceiveErrorKind::offer_timeout)));
    }
    decision = std::move(*answer.value);
  }

  // An absent rejection code compares unequal, so an accepted offer is not taken for a block. A
  // block is recorded for known peers too, an acceptance only on first contact. This happens
  // before the decision goes out, so a trust record that cannot be stored ends the session with
  // nothing sent.
  const bool blocked = decision.rejection_code == "identity.device_blocked";
  if (blocked || (decision.accepted && s.peer.first_contact)) {
    auto handshake = connections::make_handshake_context(s.context);
    auto recorded = state::record_peer_trust(handshake.trust, s.peer.peer.key(), s.peer.peer_display_name,
                                                blocked ? s.peer.first_contact : true,
                                                blocked ? identity::PeerDecision::block : identity::PeerDecision::accept);
    if (!recorded) co_return fail(stage_error_with_code("offer_decision", std::string(recorded.error().code())));
  }
  if (decision.accepted && offer.is_text && !preview && offer.text_preview) {
    preview = offer.text_preview;
    state::set_transfer_text_preview(offer_id, *preview);
  }

  auto sent_pending = send_transfer_decision(s.connection, s.session_state(), s.sequence(), decision.accepted,
                                             decision.policy, decision.rejection_code);
  auto sent = co_await std::move(sent_pending);
  if (!sent) {
    // An accepted offer may already have a task, so a failed send must be recorded there as well.
    // A refused one has nothing to mark.
    if (decision.accepted) {
      state::record_transfer_failure(offer_id, sent.error().code(), "offer_response", sent.error().message());
    }
    co_return fail(std::move(sent.error()));
  }
  if (!decision.accepted) {
    co_await close_quietly(s.connection);
    co_return SessionResult{};
  }

  // From here on, the duplicate check above finds this session id in memory.
  context.session_task_ids.with([&](auto& ids) { ids[s.session_id()] = offer_id; });
  // A resume of this transfer breaks this session's connection and waits
  // until it has ended.
  auto executor = co_await asio::this_coro::executor;
  const auto lease = ReceiveLease::take(s.context, s.session_id(), transport::connection_breaker(s.connection, executor));
  // Without a lease this session must not write the transfer, so it ends as a duplicate.
  if (!lease) co_return fail(stage_error_with_code("offer_response", "transfer.duplicate_offer"));
  ManifestSession manifest;
  manifest.context = s.context;
  manifest.runtime = s.runtime;
  // The connection, session state, sequence and details are passed as plain pointers. They stay
  // valid because this coroutine and its caller remain suspended until receive_manifest is done.
  manifest.connection = &s.connection;
  manifest.session_state = &s.session_state();
  manifest.sequence = &s.sequence();
  manifest.offer = offer;
  manifest.transfer_id = offer_id;
  manifest.destination = destination;
  manifest.policy = decision.policy;
  manifest.peer_device_id = s.peer.peer.device_id;
  manifest.peer_public_key = s.peer.peer.public_key;
  manifest.peer_name = s.peer.peer_display_name;
  manifest.session_id = s.session_id();
  manifest.send_type = send_type;
  manifest.text_preview = preview;
  manifest.receive_plan_supported = s.peer.peer_supports_receive_plan;
  manifest.watch_peer = s.peer.peer_supports_receive_plan;
  manifest.peer_platform = s.peer.peer_platform_label;
  // Owned here rather than by the manifest, which is moved away, so that conclude can still take
  // the final publication from it.
  std::unique_ptr<runtime::TransferDetailsSession> details;
  manifest.details = &details;
  auto received_pending = receive_manifest(std::move(manifest));
  auto received = co_await std::move(received_pending);
  auto concluding = conclude(s, std::move(received), offer_id, details.get(), *lease);
  co_return co_await std::move(concluding);
}

}  // namespace

// The session is taken by value and stays in this coroutine's frame. Everything below refers into
// it, so run_offer has to be awaited here and not detached.
asio::awaitable<Result<void, StageError>> handle_incoming_session(connections::IncomingSession session) {
  auto context = session.context;
  connections::HandshakeOutcome& peer = session.session;
  // Over a relay the socket address is not the peer's own, so only a direct connection with a
  // known listen port is remembered. The hook itself may be unset.
  if (!session.via_relay && peer.peer_listen_port) {
    if (auto& remember = connections::connection_services_of(*context).remember_reverse_manual_device) {
      remember(*context, peer, session.connection.peer_address());
    }
  }
  if (auto* query = std::get_if<protocol::ResumeQuery>(&session.first.payload)) {
    auto resuming = receive_resumed_transfer(session, std::move(*query));
    co_return co_await std::move(resuming);
  }
  auto* offer = std::get_if<protocol::TransferOffer>(&session.first.payload);
  if (!offer) co_return fail(to_stage_error("receive_offer", ReceiveError::of(ReceiveErrorKind::expected_offer_or_resume)));
  auto runtime = context->runtime_handle.get();
  if (!runtime) co_return fail(stage_error("receive_offer", "session.not_running"));

  // The offer is moved out of the first message here, so later code must read it from Incoming.
  Incoming s{context, *runtime, session.connection, peer, std::move(*offer),
             connections::encode_id_hex(peer.peer.device_id), to_hex(peer.peer.device_id)};
  auto run = run_offer(s);
  co_return co_await std::move(run);
}

// The connection code reaches this receiver through the service table, so this must run before
// incoming sessions are to be handled.
void install_receive_services(connections::ConnectionServices& services) {
  services.handle_incoming_session = &handle_incoming_session;
}

}  // namespace tarnuvo::receive
