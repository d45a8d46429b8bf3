/*
 * Carries an interrupted outgoing transfer on over new connections until it is finished, cancelled
 * or ended by an error that is not a connection loss. resume_outgoing_transfer gives the request
 * to an OutgoingResume, whose run loop waits at the control gate, pauses and makes an attempt. An
 * attempt finds a route, dials, checks the peer, asks which ranges the receiver still lacks and
 * sends those; its empty result means try again, a filled one is final. The back-off state lives
 * across attempts. resume_on_engine_runtime does the same as a task on the engine's runtime and
 * waits for it.
 */
#include "tarnuvo/send/resume_transfer.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/send/payload.hpp"
#include "tarnuvo/send/resume.hpp"
#include "tarnuvo/send/session.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/state/progress_publisher.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::send {

// One record comes out for one source, in the same order. resume_target_of turns such records into
// the file list of the query, and entries_ keeps them to check the receiver's answer, so both have
// to come from the same request.
std::vector<ManifestRecord> resume_entries(const runtime::StartupResume& request) {
  std::vector<ManifestRecord> entries;
  entries.reserve(request.sources.size());
  for (const runtime::ResumeSource& source : request.sources) {
    // Made whole in one place: a record filled member by member after its
    // default construction leaves GCC 12 unsure of the optional's string.
    std::optional<std::string> from;
    // An empty locator stands for no source, which is how SendRun::resume_request writes a record
    // without one.
    if (!source.source.empty()) from = source.source;
    entries.push_back(ManifestRecord{{.relative_path = source.relative_path, .source = std::move(from), .size = source.size},
                                     source.file_id,
                                     source.mtime_ms,
                                     source.expected_hash});
  }
  return entries;
}

// Built anew from the request at each use, for the query and for the cancel notice, so both
// describe the same transfer to the receiver.
connections::ResumeTarget resume_target_of(const runtime::StartupResume& request) {
  connections::ResumeTarget target;
  target.label = request.task_id;
  target.files = build_resume_files(resume_entries(request));
  target.transfer_session_id = request.session_id;
  target.receiver_device_id = request.peer_device_id;
  target.manifest_digest = request.manifest_hash;
  return target;
}

// Reads the first eight bytes of the id, most significant first: the bytes 0, 0, 0, 0, 0, 0, 1, 2
// give 1 * 256 + 2 = 258. A session gets the same seed each time it is resumed.
std::uint64_t resume_backoff_seed(const state::SessionId& session_id) {
  std::uint64_t seed = 0;
  for (std::size_t i = 0; i < 8; ++i) seed = (seed << 8) | session_id[i];
  return seed;
}

namespace {

using ResumeOutcome = Result<void, StageError>;

// The code is what callers act on: attempt compares it with the connection losses, and
// SendRun::handle_interrupted_send keeps it while replacing the stage.
ResumeOutcome ended_with(std::string code) { return fail(stage_error_with_code("resume", std::move(code))); }

// One resume: the request, the back-off and the borrowed runtime.
class OutgoingResume {
 public:
  // The request must carry a context, because the body dereferences it; resume_outgoing_transfer
  // checks that first.
  OutgoingResume(async::TaskScope scope, runtime::StartupResume request, ResumeOptions options)
      : scope_(std::move(scope)), request_(std::move(request)), options_(std::move(options)) {
    timers_ = scope_.runtime().timers();
    // A runtime without timers of its own leaves the pauses and the wait for the cancel echo to
    // the system source.
    if (!timers_) timers_ = async::TimerSource::system();
    entries_ = resume_entries(request_);
    backoff_.generator = resume_backoff_seed(request_.session_id);
    // Noted now, so a route change from before this resume does not cut the first pause short.
    backoff_.route_generation = context().device_generation.load();
  }

  // Goes round until an attempt is final or the gate reports a cancel. The loop itself sets no
  // limit on the number of attempts, so a peer that stays away is tried again after each pause.
  asio::awaitable<ResumeOutcome> run() {
    for (;;) {
      auto gating = state::wait_until_transfer_runnable(request_.context, request_.task_id);
      if (auto gate = co_await std::move(gating); !gate) {
        // No connection is open at the top of the loop, so the receiver has to be told over a new
        // one.
        auto notifying = notify_cancel("no_connection");
        co_await std::move(notifying);
        co_return ended_with("transfer.cancelled");
      }
      // Set ahead of the pause, so the task shows as retrying while it waits, from the first round
      // on.
      state::set_transfer_status(request_.task_id, state::TransferTaskStatus::retrying, std::nullopt,
                                 std::string("connection.interrupted"));
      auto pausing = pause_before_attempt();
      if (!co_await std::move(pausing)) continue;  // cancelled: the gate ends it

      auto attempting = attempt();
      auto attempted = co_await std::move(attempting);
      if (attempted) co_return std::move(*attempted);
    }
  }

 private:
  state::EngineContext& context() { return *request_.context; }

  // False when the transfer was cancelled during the pause.
  asio::awaitable<bool> pause_before_attempt() {
    // Asked for before the route check. When that check finds a change, this delay is dropped and
    // the attempt count goes back to 0.
    const std::chrono::milliseconds delay = connections::next_reconnect_delay(backoff_);
    // Listening before the generation is read: a change after the read
    // still ends the pause.
    const async::WakeSignal::Ticket ticket = context().wake_signal->listen();
    // The routes changed since the last look, possibly during the attempt before, so they are
    // tried without a pause.
    if (take_route_change()) co_return true;
    auto elapsed = async::elapsed_after(timers_, delay);
    auto route_change = ticket.wait();
    auto cancelled = wait_for_transfer_cancel(request_.context, request_.task_id);
    // The results are told apart by position: 0 is the elapsed delay, 1 the wake signal, 2 the
    // cancel. A change in the order here has to be made in the checks below as well.
    auto woken = co_await async::select(std::move(elapsed), std::move(route_change), std::move(cancelled));
    if (woken.has<2>()) co_return false;
    // A wake ends the pause even when the generation stands still; the attempt count starts over
    // only if it moved.
    if (woken.has<1>()) (void)take_route_change();
    co_return true;
  }

  // A changed route table starts the pauses again from the shortest.
  bool take_route_change() {
    const std::uint64_t now = context().device_generation.load();
    // Several changes between two looks count as one. With 7 noted and 9 current, 9 is stored and
    // the result is true; the next call finds 9 again and returns false.
    if (now == backoff_.route_generation) return false;
    backoff_.route_generation = now;
    backoff_.attempt = 0;
    return true;
  }

  // Tries the key the transfer was started with, then the key under which the peer's device id is
  // listed now. Finding neither is no failure: attempt takes nullopt as a reason to pause and look
  // again.
  std::optional<state::RouteEntry> find_route() {
    std::optional<std::string> key = request_.target_id;
    const auto lookup = [&](const std::string& wanted) {
      return context().paired_devices.with([&](const auto& routes) -> std::optional<state::RouteEntry> {
        const auto it = routes.find(wanted);
        if (it == routes.end()) return std::nullopt;
        // The entry is copied out of the table, because attempt goes on using it across
        // suspensions.
        return it->second;
      });
    };
    if (auto route = lookup(request_.target_id)) return route;
    if (auto other = connections::route_key_for_device(context(), request_.peer_device_id)) return lookup(*other);
    return std::nullopt;
  }

  // One attempt; nothing when the next one is to follow.
  asio::awaitable<std::optional<ResumeOutcome>> attempt() {
    std::optional<state::RouteEntry> route = find_route();
    if (!route) co_return std::nullopt;
    auto dialing = connections::dial_route(scope_, request_.context, request_.settings, *route, options_.route);
    auto dialed = co_await std::move(dialing);
    // A failed dial leads to another attempt whatever its error was. Errors are told apart from
    // the handshake on.
    if (!dialed) co_return std::nullopt;
    transport::TlsConnection connection = std::move(dialed->connection);
    if (dialed->relay_label) {
      state::log_engine_event("RELAY_ROUTE resume_via_relay peer=" + to_hex(request_.peer_device_id).substr(0, 12) +
                              " relay=" + *dialed->relay_label + " transfer_id=" + request_.task_id);
    }

    // Nothing is pinned before the peer proved to be the transfer's device.
    auto handshaking = connections::client_handshake(connections::make_handshake_context(request_.context),
                                                     connection, connections::expected_peer_of(route->identity),
                                                     request_.session_id, false);
    auto outcome = co_await std::move(handshaking);
    if (!outcome) {
      std::string code(outcome.error().code());
      if (is_connection_loss(code)) co_return std::nullopt;
      co_return ended_with(std::move(code));
    }
    // The handshake was given the identity stored with the route, while this compares with the
    // device the transfer belongs to. A mismatch is final and is found before the trust record
    // below is written.
    if (outcome->peer.device_id != request_.peer_device_id) co_return ended_with("identity.peer_changed");
    connections::HandshakeContext handshake = connections::make_handshake_context(request_.context);
    auto recorded = state::record_peer_trust(handshake.trust, outcome->peer.key(), outcome->peer_display_name,
                                             outcome->first_contact, identity::PeerDecision::accept);
    if (!recorded) co_return ended_with(std::string(recorded.error().code()));
    // The tracker is borrowed and may be null. In a request made by SendRun it belongs to details_
    // there, which has to outlive the resume.
    if (request_.details) {
      request_.details->set_peer(outcome->peer_platform_label, outcome->peer.device_id,
                                 connections::from_endpoint(connection.peer_address()),
                                 state::clock_of(context())->steady_now());
    }

    // This refers into outcome, which therefore stays in the frame until the session steps and a
    // possible cancel exchange are over.
    connections::HandshakeSession& session = outcome->session;
    auto stepping = session_steps(connection, session);
    auto stepped = co_await std::move(stepping);
    if (stepped) co_return ResumeOutcome{};
    const std::string code = stepped.error().code();
    if (code == "transfer.cancelled") {
      // The open connection is tried first. Without an echo the receiver may not know of the
      // cancel, so the notice is sent again over a new connection.
      auto echoing = connections::send_cancel_and_await_echo(connection, session.state, session.sequence,
                                                             request_.task_id, "resume", timers_, options_.echo);
      if (!co_await std::move(echoing)) {
        auto notifying = notify_cancel("unconfirmed");
        co_await std::move(notifying);
      }
      co_return fail(std::move(stepped.error()));
    }
    // The next attempt asks the receiver again, so its plan starts from what has been verified by
    // then.
    if (is_connection_loss(code)) co_return std::nullopt;
    co_return fail(std::move(stepped.error()));
  }

  // Query, answer, payload, last gate and close follow each other on one connection. Failures keep
  // their code, and attempt sorts them into retry, cancel and end.
  asio::awaitable<ResumeOutcome> session_steps(transport::TlsConnection& connection,
                                               connections::HandshakeSession& session) {
    auto query = connections::build_resume_query(*context().identity, resume_target_of(request_));
    auto envelope = connections::build_envelope(session.sequence, protocol::Payload(std::move(query)),
                                                static_cast<std::uint32_t>(protocol::MessageType::resume_query));
    // A query beyond one control frame never goes out; asking again would
    // not make it smaller.
    if (protocol::encoded_length(envelope) > protocol::kMaxFrameBodyLength) co_return ended_with("protocol.frame_too_large");
    auto sending = connections::send_envelope(connection, session.state, std::move(envelope));
    if (auto sent = co_await std::move(sending); !sent) co_return ended_with(std::string(sent.error().code()));

    auto reading = connections::receive_envelope(connection, session.state, connection.io_timeout());
    auto answer = co_await std::move(reading);
    if (!answer) co_return ended_with(std::string(answer.error().code()));
    auto* map = std::get_if<protocol::ResumeMap>(&answer->payload);
    if (!map) {
      // A receiver that already holds the whole transfer says so with an error code. That counts
      // as success: no payload is sent and the result of the close is ignored.
      std::string code(connections::peer_response_error(answer->payload));
      if (code != "resume.already_completed") co_return ended_with(std::move(code));
      auto closing = transport::close(connection);
      (void)co_await std::move(closing);
      co_return ResumeOutcome{};
    }
    auto checked = check_resume_map(request_.session_id, request_.manifest_hash, entries_, std::move(*map));
    if (!checked) co_return ended_with(std::string(checked.error().code()));

    std::vector<ResumePlanItem> plan;
    plan.reserve(checked->size());
    std::uint64_t verified = 0;
    for (const ResumeFilePlan& file : *checked) {
      // For a file of 1000 bytes with pending ranges 200 to 500 and 900 to 1000, missing is 300 +
      // 100 = 400 and verified grows by 600. The comparison keeps the unsigned subtraction from
      // wrapping: ranges that add up to the size or more contribute 0.
      std::uint64_t missing = 0;
      for (const PendingRange& range : file.pending_ranges) missing += range.end - range.start;
      verified += file.file->size > missing ? file.file->size - missing : 0;
      plan.push_back(ResumePlanItem{*file.file, file.pending_ranges});
    }
    state::set_transfer_status(request_.task_id, state::TransferTaskStatus::transferring, verified);
    // Stored before the first payload byte goes out; if storing fails, the resume ends without
    // sending.
    if (auto stored = persist_transfer_transition(context(), request_.session_id, storage::TransferState::transferring,
                                                  std::nullopt);
        !stored) {
      co_return ended_with(stored.error().code());
    }

    const std::shared_ptr<const Clock> clock = state::clock_of(context());
    // The tracker starts again from what the receiver holds verified: bytes
    // sent before the break but never verified count no more.
    if (request_.details) {
      request_.details->restore_progress(detail_restore_files(*checked));
      request_.details->update_transfer_details_progress(clock->steady_now());
    }
    transport::SendProgressContext progress;
    progress.detail_tracker = request_.details;
    progress.total = request_.total_bytes;
    // Both counters start at the verified bytes while total stays that of the whole transfer, so
    // progress goes on from where the receiver stands.
    progress.committed = verified;
    progress.sent = verified;
    progress.transfer_id = request_.task_id;
    progress.publisher = &state::engine_progress_publisher();
    progress.clock = clock;
    SendTiming timing;
    const auto started_at = clock->steady_now();

    ResumePayloadInput loop;
    loop.context = request_.context;
    loop.runtime = scope_.runtime();
    loop.transfer_id = request_.task_id;
    // The loop gets plain pointers to the connection, the session, progress and timing. Awaiting
    // it in this frame keeps them alive for as long as it runs.
    loop.link = PayloadLink{&connection, &session.state, &session.sequence};
    loop.plan = std::move(plan);
    loop.progress = &progress;
    loop.timing = &timing;
    loop.clock = clock;
    auto sending_payload = resume_payload_loop(std::move(loop));
    auto sent = co_await std::move(sending_payload);
    if (!sent || timing.payload_bytes != 0) {
      state::log_engine_event(send_throughput_update(timing, request_.task_id, started_at, *clock));
    }
    if (!sent) co_return ended_with(std::string(sent.error().code()));

    // A cancel that arrives after the last byte still counts: the code goes back to attempt with
    // the connection open, so the receiver can be told over it.
    auto gating = state::wait_until_transfer_runnable(request_.context, request_.task_id);
    if (auto gate = co_await std::move(gating); !gate) co_return ended_with("transfer.cancelled");
    auto closing = transport::close(connection);
    auto closed = co_await std::move(closing);
    // A failed close is not a finished transfer. If it is a connection loss, another attempt
    // follows, in which the receiver can answer that it is already complete.
    if (!closed) co_return ended_with(std::string(closed.error().code()));
    co_return ResumeOutcome{};
  }

  // The cancel notice over a new connection; its outcome changes nothing.
  asio::awaitable<void> notify_cancel(std::string reason) {
    connections::CancelNoticeRequest notice;
    notice.deadline = options_.notice_limit;
    notice.context = request_.context;
    notice.target = resume_target_of(request_);
    notice.settings = request_.settings;
    notice.reason = std::move(reason);
    notice.route_key = request_.target_id;
    notice.route = options_.route;
    notice.pause = options_.notice_pause;
    notice.echo = options_.echo;
    auto delivering = connections::cancel_notice_reconnect(scope_, std::move(notice));
    (void)co_await std::move(delivering);
  }

  async::TaskScope scope_;
  runtime::StartupResume request_;
  ResumeOptions options_;
  async::Timers timers_;
  // Built once and used to check the resume map of each attempt.
  std::vector<ManifestRecord> entries_;
  // Kept between attempts, so the pauses go on from the last one until a route change resets the
  // count.
  connections::ReconnectBackoff backoff_;
};

// A coroutine of its own, so that scope, request and options live in its frame. The lambda given
// to spawn is no coroutine, and its captures are moved from as soon as it is called.
asio::awaitable<ResumeOutcome> resume_task(async::TaskScope scope, runtime::StartupResume request,
                                           ResumeOptions options) {
  auto resuming = resume_outgoing_transfer(std::move(scope), std::move(request), std::move(options));
  co_return co_await std::move(resuming);
}

// Aborts the task when its awaiting caller ends, also when it is dropped.
struct AbortOnExit {
  async::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace

asio::awaitable<Result<void, StageError>> resume_outgoing_transfer(async::TaskScope scope,
                                                                    runtime::StartupResume request,
                                                                    ResumeOptions options) {
  // Checked before the constructor dereferences the context. resume lives in this frame and run
  // works on it, so the awaitable has to be awaited here and cannot be handed to the caller.
  if (!request.context) co_return ended_with("session.not_running");
  OutgoingResume resume(std::move(scope), std::move(request), std::move(options));
  auto running = resume.run();
  co_return co_await std::move(running);
}

asio::awaitable<Result<void, StageError>> resume_on_engine_runtime(runtime::StartupResume request,
                                                                    ResumeOptions options) {
  if (!request.context) co_return ended_with("session.not_running");
  const std::optional<async::RuntimeHandle> runtime = runtime::engine_runtime(*request.context);
  // Without a running engine runtime there is nothing to spawn on, so the request fails at once.
  if (!runtime || !runtime->running()) co_return ended_with("session.not_running");
  auto task = runtime->spawn(
      [request = std::move(request), options = std::move(options)](async::TaskScope scope) mutable {
        return resume_task(std::move(scope), std::move(request), std::move(options));
      },
      "resume_outgoing_transfer");
  const AbortOnExit guard{task.abort_handle()};
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  // Two results are nested: the outer one says whether the task could be joined, the inner one is
  // the resume's own outcome and is passed on unchanged.
  if (!joined) co_return ended_with("session.blocking_task");
  co_return std::move(*joined);
}

}  // namespace tarnuvo::send
