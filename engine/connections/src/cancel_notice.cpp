/*
 * Tells the receiver of a transfer that it was cancelled and waits until the receiver confirms
 * with an error message of its own. On a live session the notice goes out directly, one reply is
 * awaited and the connection is closed. Without a session, a retry loop under a single deadline
 * finds a route, dials, authenticates, asks with a resume query whether the receiver still waits,
 * and then runs that same exchange. The loop writes its progress into a record owned by the
 * outermost coroutine, so the final log line can name the last stage even when the deadline cuts
 * the loop off.
 */
#include "tarnuvo/connections/cancel_notice.hpp"

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/runtime/startup_reconciliation.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {

namespace {

constexpr std::string_view kCancelledKey = "transfer.cancelled";

async::Timers timers_or_system(async::Timers timers) {
  return timers ? std::move(timers) : async::TimerSource::system();
}

asio::awaitable<EchoOutcome> read_cancel_echo(transport::TlsConnection& connection, protocol::SessionState& state,
                                              int max_messages) {
  // Messages of other types are skipped, since the peer may still have some under way, but each
  // one counts. A peer that keeps talking therefore uses up max_messages, and a limit of 0 gives
  // too_many_messages without reading. There is no time limit here; the caller sets one around the
  // whole loop.
  for (int read_count = 0; read_count < max_messages; ++read_count) {
    auto reading = receive_envelope(connection, state);
    auto read = co_await std::move(reading);
    if (!read) co_return EchoOutcome::disconnected;
    // The first error message ends the loop, whatever it says. Only the code
    // "transfer.peer_cancelled" confirms the notice; any other code is reported as peer_error.
    if (std::holds_alternative<protocol::ErrorDetail>(read->payload)) {
      co_return peer_response_error(read->payload) == "transfer.peer_cancelled" ? EchoOutcome::echoed
                                                                                 : EchoOutcome::peer_error;
    }
  }
  co_return EchoOutcome::too_many_messages;
}

asio::awaitable<void> close_within(transport::TlsConnection& connection, async::Timers timers,
                                   std::chrono::milliseconds limit) {
  // The result is dropped because the callers have settled their outcome by now: a close that
  // fails and one that runs out of time are treated alike.
  auto closing = transport::close(connection);
  auto bounded = async::timeout(std::move(timers), limit, std::move(closing));
  (void)co_await std::move(bounded);
}

}  // namespace

std::string_view echo_outcome_text(EchoOutcome outcome) {
  switch (outcome) {
    case EchoOutcome::echoed: return "echoed";
    case EchoOutcome::peer_error: return "peer_error";
    case EchoOutcome::disconnected: return "disconnected";
    case EchoOutcome::too_many_messages: return "too_many_messages";
    case EchoOutcome::echo_timeout: return "echo_timeout";
    case EchoOutcome::send_failed: return "send_failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new outcome is added without a text.
  return "send_failed";
}

protocol::ErrorDetail cancel_notice_detail() {
  protocol::ErrorDetail detail;
  detail.code = protocol::ErrorCode::session_error;
  detail.message_key = std::string(kCancelledKey);
  // Marks the cancel as final, so the notice does not invite the peer to try the transfer again.
  detail.retryable = false;
  return detail;
}

asio::awaitable<EchoOutcome> cancel_notice_exchange(transport::TlsConnection& connection,
                                                    protocol::SessionState& state, MessageSequence& sequence,
                                                    std::string transfer_id, std::string path,
                                                    async::Timers timers, EchoLimits limits) {
  timers = timers_or_system(std::move(timers));
  // This starting value covers both ways the send can go wrong, its time limit and its own error,
  // because either one skips the echo block below.
  EchoOutcome outcome = EchoOutcome::send_failed;
  auto envelope = build_envelope(sequence, protocol::Payload(cancel_notice_detail()),
                                 static_cast<std::uint32_t>(protocol::MessageType::error));
  auto sending = send_envelope(connection, state, std::move(envelope));
  auto bounded_send = async::timeout(timers, limits.send, std::move(sending));
  auto sent = co_await std::move(bounded_send);
  // The outer check fails when the time limit ran out, the inner one when the send itself reported
  // an error. Reading for an echo makes sense only after both pass.
  if (sent && *sent) {
    auto echoing = read_cancel_echo(connection, state, limits.max_messages);
    auto bounded_echo = async::timeout(timers, limits.echo, std::move(echoing));
    auto echoed = co_await std::move(bounded_echo);
    outcome = echoed ? *echoed : EchoOutcome::echo_timeout;
  }
  // The close runs on every outcome, also after a failed send, so callers must not use the
  // connection afterwards. Send, echo and close each have their own limit, so the longest wait is
  // roughly the sum of the three.
  auto closing = close_within(connection, timers, limits.close);
  co_await std::move(closing);
  state::log_engine_event("SEND cancel_notice transfer_id=" + transfer_id + " path=" + path +
                          " outcome=" + std::string(echo_outcome_text(outcome)));
  co_return outcome;
}

asio::awaitable<bool> send_cancel_and_await_echo(transport::TlsConnection& connection,
                                                 protocol::SessionState& state, MessageSequence& sequence,
                                                 std::string transfer_id, std::string path,
                                                 async::Timers timers, EchoLimits limits) {
  auto exchanging = cancel_notice_exchange(connection, state, sequence, std::move(transfer_id), std::move(path),
                                           std::move(timers), limits);
  co_return co_await std::move(exchanging) == EchoOutcome::echoed;
}

// Finds the map key under which a device is routed. An entry matches by its device id or, if it
// was only discovered, by the hex text of that id; the first match in key order wins. The key is
// returned by value because it has to outlive the access to the map.
std::optional<std::string> route_key_for_device(state::EngineContext& context, const Bytes32& device_id) {
  const std::string text = encode_id_hex(device_id);
  return context.paired_devices.with([&](const std::map<std::string, state::RouteEntry>& routes)
                                         -> std::optional<std::string> {
    for (const auto& [key, route] : routes) {
      if (const Bytes32* id = route.identity.device(); id && *id == device_id) return key;
      if (const auto* discovered = route.identity.discovered(); discovered && discovered->text == text) return key;
    }
    return std::nullopt;
  });
}

namespace {

struct DeliveryProgress {
  std::uint64_t attempts = 0;
  std::string last_stage = "no_route";
};

enum class AttemptEnd { retry, delivered, refused };

// Ends at the wake signal or after the pause, whichever comes first. Which of the two it was does
// not matter, as the caller's next attempt looks the route up again either way.
asio::awaitable<void> pause_for_route(std::shared_ptr<state::EngineContext> context, async::Timers timers,
                                      std::chrono::milliseconds pause) {
  const async::WakeSignal::Ticket ticket = context->wake_signal->listen();
  auto woken = ticket.wait();
  auto elapsed = async::elapsed_after(std::move(timers), pause);
  (void)co_await async::select(std::move(woken), std::move(elapsed));
}

// Makes one complete delivery attempt. It returns retry where a later try may do better (no route,
// failed dial, lost connection before the answer) and refused where the peer has given an answer
// or the notice has already been tried. Each unsuccessful exit first sets last_stage, which the
// final log line prints.
asio::awaitable<AttemptEnd> notice_attempt(async::TaskScope scope, const CancelNoticeRequest* request,
                                           DeliveryProgress* progress, async::Timers timers) {
  const auto& context = request->context;
  std::optional<std::string> key = request->route_key;
  // A key given in the request is used as it is. Otherwise the lookup is repeated on every
  // attempt, so a route that appears during a pause is found by the next one.
  if (!key) key = route_key_for_device(*context, request->target.receiver_device_id);
  std::optional<state::RouteEntry> route;
  if (key) {
    // The entry is copied out so that the dial and the handshake, which suspend, work on a
    // snapshot and not inside the map access.
    route = context->paired_devices.with(
        [&](const std::map<std::string, state::RouteEntry>& routes) -> std::optional<state::RouteEntry> {
          const auto it = routes.find(*key);
          if (it == routes.end()) return std::nullopt;
          return it->second;
        });
  }
  if (!route) {
    progress->last_stage = "no_route";
    co_return AttemptEnd::retry;
  }
  // Counted only once a route exists: attempts=0 with last_stage=no_route in the log means that
  // nothing was ever dialed.
  ++progress->attempts;
  auto dialing = dial_route(scope, context, request->settings, *route, request->route);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    progress->last_stage = "connect";
    co_return AttemptEnd::retry;
  }
  transport::TlsConnection connection = std::move(dialed->connection);

  // The receiver must prove it is the transfer's device; nothing new is
  // pinned on the way.
  auto handshake = client_handshake(make_handshake_context(context), connection,
                                    ExpectedPeer::device_id(request->target.receiver_device_id),
                                    request->target.transfer_session_id, false);
  auto outcome = co_await std::move(handshake);
  if (!outcome || outcome->peer.device_id != request->target.receiver_device_id) {
    // Only a handshake that broke off through connection loss is worth repeating. A finished
    // handshake with a different device id, or any other handshake error, leaves loss false and
    // ends the delivery as refused.
    const bool loss = !outcome && is_connection_loss(outcome.error().code());
    auto closing = close_within(connection, timers, request->echo.close);
    co_await std::move(closing);
    progress->last_stage = loss ? "auth" : "auth_rejected";
    co_return loss ? AttemptEnd::retry : AttemptEnd::refused;
  }
  HandshakeSession& session = outcome->session;

  // The query goes first because its answer shows whether the receiver still waits for this
  // transfer: a resume map means yes, any other message ends the delivery. The notice then follows
  // on the same session and continues its message sequence.
  auto query = build_resume_query(*context->identity, request->target);
  auto envelope = build_envelope(session.sequence, protocol::Payload(std::move(query)),
                                 static_cast<std::uint32_t>(protocol::MessageType::resume_query));
  auto sending = send_envelope(connection, session.state, std::move(envelope));
  if (auto sent = co_await std::move(sending); !sent) {
    progress->last_stage = "query_send";
    co_return AttemptEnd::retry;
  }
  auto reading = receive_envelope(connection, session.state);
  auto answer = co_await std::move(reading);
  if (!answer) {
    progress->last_stage = "query_response";
    co_return AttemptEnd::retry;
  }
  if (!std::holds_alternative<protocol::ResumeMap>(answer->payload)) {
    auto closing = transport::close(connection);
    (void)co_await std::move(closing);
    progress->last_stage = "receiver_not_waiting";
    co_return AttemptEnd::refused;
  }
  auto exchanging = cancel_notice_exchange(connection, session.state, session.sequence, request->target.label,
                                           "reconnect", timers, request->echo);
  if (co_await std::move(exchanging) == EchoOutcome::echoed) co_return AttemptEnd::delivered;
  // A missing echo is not retried, whatever its cause, since the notice may have reached the
  // receiver before the confirmation was lost.
  progress->last_stage = "unconfirmed";
  co_return AttemptEnd::refused;
}

asio::awaitable<bool> deliver_notice(async::TaskScope scope, const CancelNoticeRequest* request,
                                     DeliveryProgress* progress, async::Timers timers) {
  // The loop has no limit of its own. It runs until an attempt is delivered or refused, or until
  // the deadline around it in cancel_notice_reconnect expires.
  for (;;) {
    auto attempting = notice_attempt(scope, request, progress, timers);
    const AttemptEnd end = co_await std::move(attempting);
    if (end != AttemptEnd::retry) co_return end == AttemptEnd::delivered;
    auto pausing = pause_for_route(request->context, timers, request->pause);
    co_await std::move(pausing);
  }
}

}  // namespace

asio::awaitable<bool> cancel_notice_reconnect(async::TaskScope scope, CancelNoticeRequest request) {
  const async::Timers timers = timers_or_system(scope.runtime().timers());
  DeliveryProgress progress;
  // The loop receives plain pointers to request and progress. Both live in this coroutine, which
  // awaits the loop to its end, so they must stay declared here and must not be moved from while
  // it runs.
  auto delivering = deliver_notice(scope, &request, &progress, timers);
  auto bounding = async::timeout(timers, request.deadline, std::move(delivering));
  auto bounded = co_await std::move(bounding);
  // False both when the deadline expired and when the loop ended with a refusal; last_stage in the
  // log line below tells more about where it stopped.
  const bool delivered = bounded && *bounded;
  state::log_engine_event("SEND cancel_notice_reconnect transfer_id=" + request.target.label +
                          " reason=" + request.reason + " delivered=" + (delivered ? "true" : "false") +
                          " attempts=" + std::to_string(progress.attempts) + " last_stage=" + progress.last_stage);
  co_return delivered;
}

ResumeTarget restored_resume_target(const state::RecoveredTransfer& restored) {
  ResumeTarget target;
  target.label = runtime::recovered_label(restored.transfer.session_id);
  for (const storage::TransferFileRecord& file : restored.files) {
    protocol::ResumeFile entry;
    entry.file_id.assign(file.file_id.begin(), file.file_id.end());
    entry.size = file.size;
    entry.modified_time_ms = file.mtime_ms;
    // A file without a stored hash leaves content_hash unset, so that the query does not claim a
    // hash that was never recorded.
    if (file.expected_hash) entry.content_hash = protocol::Bytes(file.expected_hash->begin(), file.expected_hash->end());
    target.files.push_back(std::move(entry));
  }
  target.transfer_session_id = restored.transfer.session_id;
  target.receiver_device_id = restored.transfer.peer_device_id;
  target.manifest_digest = restored.transfer.manifest_hash;
  return target;
}

asio::awaitable<void> notify_restored_cancel(async::TaskScope scope, std::shared_ptr<state::EngineContext> context,
                                             state::RecoveredTransfer restored, std::chrono::milliseconds deadline) {
  auto settings = session_client_tls_settings(*context);
  // Without TLS settings nothing can be dialed, so the restored cancel ends here without a notice
  // and without the log line of the reconnect.
  if (!settings) co_return;
  CancelNoticeRequest request;
  request.deadline = deadline;
  // The context may be moved only now, because the settings above were built from the object it
  // points to.
  request.context = std::move(context);
  request.target = restored_resume_target(restored);
  request.settings = std::move(*settings);
  request.reason = "restored";
  auto delivering = cancel_notice_reconnect(std::move(scope), std::move(request));
  (void)co_await std::move(delivering);
}

// Gives the next reconnect delay and advances the backoff. The base grows with the attempts and is
// varied by up to 20 percent either way, so that peers do not reconnect in step. Attempt 0 has
// base 200 and gives 160 to 240 ms; attempt 5 has base 8000 and gives 6400 to 9600 ms.
std::chrono::milliseconds next_reconnect_delay(ReconnectBackoff& backoff) {
  static constexpr std::int64_t kBase[] = {200, 500, 1000, 2000, 5000, 8000, 10000};
  const std::int64_t base = kBase[backoff.attempt < 6 ? backoff.attempt : 6];
  // The counter stops at its maximum: a wrap to 0 would bring back the shortest delay.
  if (backoff.attempt != UINT64_MAX) ++backoff.attempt;
  backoff.generator = backoff.generator * 6364136223846793005ULL + 1442695040888963407ULL;
  // The upper half of the state is used because the low bits of such a multiply-and-add generator
  // repeat after short periods. The remainder 0 to 40 minus 20 gives -20 to 20.
  const std::int64_t jitter = static_cast<std::int64_t>((backoff.generator >> 32) % 41) - 20;
  std::int64_t delay = base + base * jitter / 100;
  if (delay < 2) delay = 1;
  // From the seventh attempt on the base is 10000, so a positive jitter is cut off here: 10000
  // plus 20 percent would be 12000, and 10000 is returned.
  if (delay > 10000) delay = 10000;
  return std::chrono::milliseconds(delay);
}

}  // namespace tarnuvo::connections
