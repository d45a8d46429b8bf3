/*
 * Runs an outgoing transfer session from the connection to the stored completion. run_send_session
 * connects, with a cancel able to end the wait, and then a SendRun stores the transfer, offers it,
 * awaits the decision, sends the manifest, reads the receive plan and sends the payload. These
 * steps share one connection with its session state and message sequence, so their order is fixed
 * by the protocol. A connection lost during plan or payload goes to the resume service. The
 * context's map from sessions to tasks links stored records with shown tasks, and the resume code
 * uses several of these helpers too.
 */
#include "tarnuvo/send/session.hpp"

#include <algorithm>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/connections/cancel_notice.hpp"
#include "tarnuvo/connections/engine_handshake.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/paired_devices.hpp"
#include "tarnuvo/files/store.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/protocol/manifest_digest.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/send/payload.hpp"
#include "tarnuvo/send/staging.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/progress_publisher.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::send {

namespace {

// Wall time is for stored timestamps; the detail tracker is given steady_now of the same clock
// instead.
std::int64_t wall_ms(const state::EngineContext& context) {
  return state::unix_millis_or_max(*state::clock_of(context));
}

// Gives nullopt for a session that supersede_earlier_sessions or another writer has not entered in
// the map. The id is copied out, so it stays valid after the map is released.
std::optional<std::string> task_of_session(state::EngineContext& context, const storage::TransferId& id) {
  return context.session_task_ids.with([&](const auto& ids) -> std::optional<std::string> {
    const auto it = ids.find(id);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

// Writes the state, the code and, where the session has a task with counters, the task's figures.
// Without them the state is stored all the same, with empty progress. A storage failure comes back
// under the stage persistence, and callers for whom the outcome is already settled ignore it.
Result<void, StageError> persist_transfer_transition(state::EngineContext& context,
                                                     const storage::TransferId& transfer_id,
                                                     storage::TransferState to, std::optional<std::string> code) {
  std::optional<storage::TransferProgress> progress;
  if (const auto task = task_of_session(context, transfer_id)) {
    if (const auto counters = state::transfer_task_counters(*task)) {
      // What the card shows goes with every transition, so the record reads
      // the same after a restart.
      progress = storage::TransferProgress{counters->verified_bytes, counters->elapsed_millis, std::nullopt,
                                           counters->file_count, counters->average_rate};
      if (!counters->local_path.empty()) progress->shown_title = counters->local_path;
    }
  }
  const std::int64_t now = wall_ms(context);
  auto stored = context.database->with([&](storage::Connection& connection) {
    return storage::record_transfer_outcome(connection, transfer_id, to, code, now, progress);
  });
  if (!stored) return fail(stage_error_with_code("persistence", std::string(storage::storage_error_code(stored.error()))));
  // Staged packages go only after the final state is stored. A failed or waiting transfer keeps
  // them, since a resume may still have to read its sources. Completion is stored twice by
  // SendRun::run, so this removal also runs twice for one session.
  if (to == storage::TransferState::completed || to == storage::TransferState::cancelled) {
    remove_transfer_packages(context, transfer_id);
  }
  return {};
}

// Goes from the task back to its session by searching the map, and takes the first match. A task
// that has no session yet has no record under one either, so the call then does nothing.
void persist_send_failure(state::EngineContext& context, std::string_view transfer_id, std::string_view code) {
  const auto id = context.session_task_ids.with([&](const auto& ids) -> std::optional<storage::TransferId> {
    for (const auto& [session, task] : ids) {
      if (task == transfer_id) return session;
    }
    return std::nullopt;
  });
  if (!id) return;
  (void)persist_transfer_transition(context, *id, storage::TransferState::failed, std::string(code));
}

// Turns the manifest into storage records and stores them together with the transfer and the peer.
// The records are collected first, so a manifest that storage refuses fails before the database is
// touched.
Result<void, SendError> persist_outgoing_transfer(state::EngineContext& context, const Bytes32& peer_device_id,
                                                  const Bytes32& peer_public_key, std::string_view peer_name,
                                                  const storage::SessionId& session_id,
                                                  const storage::Digest& manifest_digest,
                                                  const OfferSummary& summary,
                                                  const std::vector<ManifestRecord>& records) {
  std::vector<storage::SendManifestFile> entries;
  entries.reserve(records.size());
  for (const auto& record : records) {
    storage::SendManifestFile entry;
    entry.relative_path = record.relative_path;
    entry.is_directory = record.is_directory;
    // Kept apart from the locator, so a record without a source differs from one whose locator is
    // empty.
    entry.has_source = record.source.has_value();
    if (record.source) entry.source_locator = source_locator_bytes(*record.source);
    entry.size = record.size;
    entry.file_id = record.file_id;
    entry.mtime_ms = record.modified_time_ms;
    entry.content_hash = record.content_hash;
    entries.push_back(std::move(entry));
  }
  auto files = storage::collect_transfer_file_records(entries);
  if (!files) return fail(SendError::code_only(std::string(files.error().code())));

  storage::NewTransfer transfer;
  // One id serves as transfer and as session. That is why the later transitions can find this
  // record with the session id.
  transfer.transfer_id = session_id;
  transfer.session_id = session_id;
  transfer.direction = storage::TransferDirection::send;
  transfer.peer_device_id = peer_device_id;
  transfer.peer_device_name = std::string(peer_name);
  transfer.state = storage::TransferState::preparing;
  transfer.manifest_hash = manifest_digest;
  transfer.total_bytes = summary.total_bytes;
  transfer.created_at = wall_ms(context);
  transfer.is_text = summary.is_text;
  transfer.text_preview = summary.text_preview;
  transfer.is_clipboard = summary.is_clipboard;
  transfer.send_type = summary.send_type;
  const files::PeerIdentity peer{peer_device_id, peer_public_key};
  auto stored = files::persist_new_transfer(*context.database, peer, peer_name, transfer, *files);
  if (!stored) return fail(SendError::code_only(std::string(stored.error().code())));
  return {};
}

// Makes session_id the one session of its task. With A and B entered for task t and C as the new
// session, A and B leave the map, C points to t, and the records of A and B are deleted where
// storage allows it. Sessions of other tasks stay as they are.
void supersede_earlier_sessions(state::EngineContext& context, std::string_view transfer_id,
                                const storage::SessionId& session_id) {
  // Search, removal and entry happen in one access to the map, so no other access in between finds
  // the task without a session.
  const auto earlier = context.session_task_ids.with([&](auto& ids) {
    // The sessions are collected first and erased afterwards, because erasing inside the loop
    // would invalidate its iterator.
    std::vector<storage::SessionId> found;
    for (const auto& [session, task] : ids) {
      if (task == transfer_id && session != session_id) found.push_back(session);
    }
    for (const auto& session : found) ids.erase(session);
    ids.insert_or_assign(session_id, std::string(transfer_id));
    return found;
  });
  if (earlier.empty()) return;
  const std::size_t removed = context.database->with([&](storage::Connection& connection) {
    std::size_t count = 0;
    for (const auto& session : earlier) {
      auto deleted = storage::delete_finished_transfer(connection, session);
      // A failed deletion and a record that was not deleted are both passed over. They show only
      // as a difference between count and records_removed in the log.
      if (deleted && *deleted) ++count;
    }
    return count;
  });
  state::log_engine_event("SEND superseded_sessions transfer_id=" + std::string(transfer_id) +
                          " count=" + std::to_string(earlier.size()) + " records_removed=" + std::to_string(removed));
}

// Completes when the transfer is cancelled and otherwise waits without end, so it has to run in a
// select beside other work. Context and id are taken by value and so live in the coroutine's frame
// while the caller goes on.
asio::awaitable<void> wait_for_transfer_cancel(std::shared_ptr<state::EngineContext> context,
                                               std::string transfer_id) {
  for (;;) {
    // Listening comes before the state is read. A cancel between the two still wakes the wait
    // below; in the other order it could be missed. Other control changes wake it as well and just
    // lead to another round.
    const async::WakeSignal::Ticket ticket = context->transfer_control_signal->listen();
    if (state::transfer_control_state(*context, transfer_id) == state::TransferControlState::cancelled) co_return;
    co_await ticket.wait();
  }
}

// Used for the digest as well as for the entries that are sent, so the receiver gets the same
// values the digest was made from. A change here alters both together.
protocol::FileEntry manifest_file_entry(const ManifestRecord& record) {
  protocol::FileEntry entry;
  entry.file_id.assign(record.file_id.begin(), record.file_id.end());
  entry.relative_path = record.relative_path;
  entry.size = record.size;
  entry.modified_time_ms = record.modified_time_ms;
  entry.type = record.is_directory ? protocol::FileEntryType::directory : protocol::FileEntryType::file;
  entry.unix_mode = 0;
  if (record.content_hash) entry.content_hash = protocol::Bytes(record.content_hash->begin(), record.content_hash->end());
  return entry;
}

// Its result goes into the stored record, the offer, both ends of the manifest and the resume
// query. The records must not change between these uses, or the digest no longer describes them.
storage::Digest send_manifest_digest(const std::vector<ManifestRecord>& records) {
  protocol::ManifestDigest digest;
  // Ids of 16 bytes and hashes of 32 bytes, so no entry is refused.
  for (const auto& record : records) (void)digest.add(manifest_file_entry(record));
  return digest.finish();
}

// Takes the last path part of the first record: photos/trip/a.jpg gives a.jpg, and a path without
// a slash is returned whole. An empty list gives an empty name.
std::string derive_primary_file_name(const std::vector<ManifestRecord>& records) {
  if (records.empty()) return {};
  const std::string& path = records.front().relative_path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the receiver's bit map, one bit per record in manifest order with the lowest bit of a byte
// first. Record 10 is byte 10 / 8 = 1, bit 10 % 8 = 2, so it is skipped when that byte has 0x04
// set.
Result<std::set<FileId>, SendError> skipped_by_plan(const std::vector<ManifestRecord>& records,
                                                    const protocol::ReceivePlan& plan) {
  const auto mismatch = [] { return SendError::code_only("session.receive_plan_mismatch"); };
  if (plan.entry_count != records.size()) return fail(mismatch());
  std::set<FileId> skipped;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t byte = i / 8;
    // A map shorter than the records is allowed; the records beyond its end are sent.
    if (byte >= plan.skipped_entries.size() || ((plan.skipped_entries[byte] >> (i % 8)) & 1) == 0) continue;
    // Directories and empty files have no payload to leave out, so a bit set for one of them makes
    // the whole plan invalid.
    if (records[i].is_directory || records[i].size == 0) return fail(mismatch());
    skipped.insert(records[i].file_id);
  }
  return skipped;
}

// Leaves directories out and keeps the order of the rest. SendRun::resume_request filters in the
// same way, so a resume names the same files to the receiver as a cancel notice from the first
// session.
std::vector<protocol::ResumeFile> build_resume_files(const std::vector<ManifestRecord>& records) {
  std::vector<protocol::ResumeFile> files;
  for (const auto& record : records) {
    if (record.is_directory) continue;
    protocol::ResumeFile file;
    file.file_id.assign(record.file_id.begin(), record.file_id.end());
    file.size = record.size;
    file.modified_time_ms = record.modified_time_ms;
    if (record.content_hash) file.content_hash = protocol::Bytes(record.content_hash->begin(), record.content_hash->end());
    files.push_back(std::move(file));
  }
  return files;
}

namespace {

using SessionOutcome = Result<void, StageError>;

std::string address_text(const identity::SocketAddress& address) { return address.to_string(); }

// For places where the outcome is settled before the close, so a failed close cannot change it.
asio::awaitable<void> close_quietly(transport::TlsConnection& connection) {
  auto closing = transport::close(connection);
  (void)co_await std::move(closing);
}

using Connected = Result<connections::AuthenticatedConnection, StageError>;

// The input is a copy in this coroutine's frame. The values handed to the connect call therefore
// last until it ends, whatever the caller does with its own input.
asio::awaitable<Connected> connect_only(SendSessionInput input, transport::TransportConnector connector) {
  auto connecting = connections::connect_and_authenticate(input.scope, input.context, std::move(connector),
                                                          input.transfer_id, input.target, input.route);
  co_return co_await std::move(connecting);
}

}  // namespace

// Connects and authenticates, then records who answered. Nothing of the transfer has been stored
// or offered by the time this returns, so a failure here leaves no stored record of this session.
asio::awaitable<Result<connections::AuthenticatedConnection, StageError>> connect_send_session(SendSessionInput input) {
  transport::TransportConnector connector;
  if (input.connector) {
    connector = *input.connector;
  } else {
    auto settings = connections::session_client_tls_settings(*input.context);
    if (!settings) co_return fail(stage_error_with_code("tls_configuration", std::string(settings.error().code())));
    connector = std::move(*settings);
  }

  auto connecting = connect_only(input, std::move(connector));
  auto cancelling = wait_for_transfer_cancel(input.context, input.transfer_id);
  // Position 0 is the connection, 1 the cancel. If the cancel comes first, the connecting is given
  // up, however long it would still have taken.
  auto raced = co_await async::select(std::move(connecting), std::move(cancelling));
  if (!raced.has<0>()) {
    state::log_engine_event("SEND initial_session_cancelled transfer_id=" + input.transfer_id);
    co_return fail(stage_error("connection", "transfer.cancelled"));
  }
  Connected connected = std::move(raced.get<0>());
  if (!connected) co_return fail(std::move(connected.error()));
  connections::AuthenticatedConnection& peer = *connected;
  const Bytes32& device_id = peer.outcome.peer.device_id;
  const std::string peer_id = connections::encode_id_hex(device_id);
  state::log_engine_event("SEND tls_authenticated transfer_id=" + input.transfer_id + " peer_id=" + peer_id +
                          " actual_peer=" + address_text(peer.remote) +
                          " via_relay=" + (peer.via_relay() ? "true" : "false"));

  // A target under the fallback prefix is saved as a paired device with the address that was
  // reached, but only on a direct connection. Over a relay, and for other targets, just the name
  // and the device id are recorded under the target.
  const bool fallback = input.target.starts_with(state::kFallbackKeyPrefix);
  if (fallback && !peer.via_relay()) {
    connections::save_paired_device(*input.context, input.target, device_id, peer.outcome.peer_display_name,
                                    peer.outcome.peer_platform_label, peer.remote, connections::PairingSource::keep);
  } else {
    state::record_peer_identity(input.target, peer.outcome.peer_display_name, device_id);
  }
  state::set_transfer_peer_device_id(input.transfer_id, device_id);

  // The capability is known only from the handshake, so the check cannot come earlier. Made here,
  // it stops a clipboard transfer before it is stored or offered.
  if (input.prepared->is_clipboard && !peer.outcome.peer_supports_clipboard) {
    state::log_engine_event("SEND clipboard_unsupported transfer_id=" + input.transfer_id + " peer_id=" + peer_id);
    auto closing = close_quietly(peer.connection);
    co_await std::move(closing);
    co_return fail(stage_error("capability", "clipboard.peer_unsupported"));
  }
  // peer and device_id refer into connected, so the move has to be the last use of it.
  co_return std::move(*connected);
}

namespace {

// Manifest entries written together: a few tens of KiB of frames.
constexpr std::size_t kManifestEntriesPerWrite = 256;

// One session after its connection: everything it keeps while it runs.
class SendRun {
 public:
  // Keeps references only; run_send_session holds both objects until run is over.
  SendRun(SendSessionInput& input, connections::AuthenticatedConnection& peer) : in_(input), peer_(peer) {}

  // Failures up to the end of the manifest are returned at once. From the plan on, a failure first
  // goes through handle_interrupted_send, because by then the receiver has accepted and has the
  // file list, which a resume builds on.
  asio::awaitable<SessionOutcome> run() {
    const PreparedSend& prepared = *in_.prepared;
    start_details(prepared);
    digest_ = send_manifest_digest(prepared.records);
    const OfferSummary summary{prepared.text_preview, prepared.total_bytes, prepared.is_text, prepared.is_clipboard,
                               prepared.send_type};
    state::log_engine_event("SEND persist_start transfer_id=" + in_.transfer_id +
                            " bytes=" + std::to_string(prepared.total_bytes));
    // A transaction of one row per file: written on the blocking pool, so
    // the runtime's threads go on with other work meanwhile.
    auto storing = in_.scope.runtime().run_blocking(
        [context = in_.context, device_id = peer_.outcome.peer.device_id, public_key = peer_.outcome.peer.public_key,
         name = peer_.outcome.peer_display_name, session = session_id(), digest = digest_, summary,
         records = prepared.records] {
          return persist_outgoing_transfer(*context, device_id, public_key, name, session, digest, summary, records);
        },
        std::string("persist_outgoing_transfer"));
    auto stored = co_await std::move(storing);
    // The outer result is that of the pool job, the inner one that of the storage call. Both end
    // the session before an offer is made.
    if (!stored) co_return fail(stage_error_with_code("persistence", "session.blocking_task"));
    if (!*stored) co_return fail(stored->error().to_stage_error("persistence"));
    state::log_engine_event("SEND persist_done transfer_id=" + in_.transfer_id);
    // Done after the new record is stored, so a failed store leaves the earlier sessions in place.
    // It also enters this session in the map, without which later transitions would be written
    // without the task's figures.
    supersede_earlier_sessions(*in_.context, in_.transfer_id, session_id());

    // A cancel during the storing ends here, before the receiver is asked.
    auto gating = control_gate();
    if (auto gated = co_await std::move(gating); !gated) co_return gated;

    auto offering = offer();
    if (auto offered = co_await std::move(offering); !offered) co_return offered;
    auto deciding = decision();
    if (auto decided = co_await std::move(deciding); !decided) co_return decided;
    auto listing = manifest();
    if (auto listed = co_await std::move(listing); !listed) co_return listed;

    auto planning = plan();
    auto planned = co_await std::move(planning);
    // Plan and payload failures meet in this one code. Empty means the payload went through on the
    // first connection.
    std::optional<std::string> interruption;
    if (!planned) {
      interruption = planned.error().code();
    } else {
      auto sending = payload(std::move(*planned));
      auto sent = co_await std::move(sending);
      if (!sent) interruption = std::string(sent.error().code());
    }
    if (interruption) {
      auto handling = handle_interrupted_send(std::move(*interruption));
      // A successful resume goes on below like an uninterrupted send, so completion is stored and
      // shown in one place.
      if (auto resumed = co_await std::move(handling); !resumed) co_return resumed;
    }

    auto closing_gate = control_gate();
    if (auto gated = co_await std::move(closing_gate); !gated) co_return gated;
    // After a resume this connection was closed before; the second close has its result ignored
    // like the first.
    auto closing = close_quietly(peer_.connection);
    co_await std::move(closing);
    // Stored first: the task shows completed only once the history says so,
    // so whatever reads the stored transfer on that news finds it completed.
    auto completed = persist_transfer_transition(*in_.context, session_id(), storage::TransferState::completed,
                                                 std::nullopt);
    if (!completed) co_return fail(std::move(completed.error()));
    state::mark_transfer_task_completed(
        in_.transfer_id, prepared.total_bytes,
        details_ ? details_->final_publication(state::clock_of(*in_.context)->steady_now()) : nullptr);
    // The record keeps the figures the finished task shows, not those of
    // the moment before.
    (void)persist_transfer_transition(*in_.context, session_id(), storage::TransferState::completed, std::nullopt);
    co_return Result<void, StageError>{};
  }

 private:
  // The transfer's detail tracker, when the engine keeps details.
  void start_details(const PreparedSend& prepared) {
    const auto& make = runtime::services_of(*in_.context).make_transfer_details;
    // The service may be missing. details_ then stays null, and its later uses check for that or
    // pass the null on.
    if (!make) return;
    std::vector<runtime::DetailSourceFile> files;
    files.reserve(prepared.records.size());
    for (const auto& r : prepared.records) files.push_back({r.relative_path, r.size, r.is_directory, r.file_id});
    details_ = make(*in_.context, in_.transfer_id, std::move(files), false);
    details_->set_peer(peer_.outcome.peer_platform_label, peer_.outcome.peer.device_id, peer_.remote,
                       state::clock_of(*in_.context)->steady_now());
  }

  const storage::SessionId& session_id() const { return peer_.outcome.session.session_id; }
  // State and sequence continue from the handshake. Messages in both directions take the same
  // state by reference; a copy would fall behind the connection.
  protocol::SessionState& session_state() { return peer_.outcome.session.state; }
  connections::MessageSequence& sequence() { return peer_.outcome.session.sequence; }

  // A failure of the plan wait or the payload loop. A cancel is told to the
  // receiver, on this connection when it still answers, else on a new one;
  // a lost connection is stored as waiting for the peer and resumed at once;
  // anything else ends the session. Success: resumed and finished.
  asio::awaitable<SessionOutcome> handle_interrupted_send(std::string code) {
    if (code == "transfer.cancelled") {
      (void)persist_transfer_transition(*in_.context, session_id(), storage::TransferState::cancelled, std::nullopt);
      auto exchanging = connections::send_cancel_and_await_echo(peer_.connection, session_state(), sequence(),
                                                                in_.transfer_id, "initial", timers(), in_.echo);
      if (!co_await std::move(exchanging)) {
        connections::CancelNoticeRequest request;
        // Reached when the echo did not come. The settings and the digest are those of the first
        // session, so the receiver can match the notice to its transfer.
        request.deadline = kCancelNoticeReconnectLimit;
        request.context = in_.context;
        request.target = resume_target();
        request.settings = *in_.connector;
        request.reason = "unconfirmed";
        request.route_key = in_.target;
        request.route = in_.route;
        request.pause = in_.notice_pause;
        request.echo = in_.echo;
        auto delivering = connections::cancel_notice_reconnect(in_.scope, std::move(request));
        (void)co_await std::move(delivering);
      }
      co_return fail(stage_error_with_code("payload_send", std::move(code)));
    }
    // An error that is no connection loss would meet a new connection just the same, so it is
    // returned without a resume and without a stored state.
    if (!is_connection_loss(code)) co_return fail(stage_error_with_code("payload_send", std::move(code)));

    // Written before the resume begins, so the record says that the transfer waits for its peer if
    // the process ends meanwhile. If this cannot be stored, no resume is started.
    auto stored = persist_transfer_transition(*in_.context, session_id(), storage::TransferState::waiting_for_peer, code);
    if (!stored) co_return fail(std::move(stored.error()));
    auto closing = close_quietly(peer_.connection);
    co_await std::move(closing);
    const auto& resume = runtime::services_of(*in_.context).resume_outgoing_transfer;
    // Without the service the session ends here, but the record stays in the waiting state stored
    // above.
    if (!resume) co_return fail(stage_error_with_code("payload_resume", std::move(code)));
    state::log_engine_event("SEND resume_handoff transfer_id=" + in_.transfer_id + " code=" + code);
    auto resuming = resume(resume_request());
    auto resumed = co_await std::move(resuming);
    if (!resumed) {
      // A cancel during the resume leaves nothing to resume later.
      if (resumed.error().code() == "transfer.cancelled") {
        (void)persist_transfer_transition(*in_.context, session_id(), storage::TransferState::cancelled, std::nullopt);
      }
      // The stage becomes payload_resume, while code and cause stay those of the resume.
      co_return fail(StageError("payload_resume", resumed.error().code(), resumed.error().cause()));
    }
    co_return SessionOutcome{};
  }

  async::Timers timers() const { return in_.scope.runtime().timers(); }

  // Needs digest_, which run sets before its first step that can be interrupted.
  connections::ResumeTarget resume_target() const {
    connections::ResumeTarget target;
    target.label = in_.transfer_id;
    target.files = build_resume_files(in_.prepared->records);
    target.transfer_session_id = session_id();
    target.receiver_device_id = peer_.outcome.peer.device_id;
    target.manifest_digest = digest_;
    return target;
  }

  // Holds what a resume needs without the old connection. SendRun dereferences the connector here
  // and in the cancel notice, which is why run_send_session fills it in first.
  runtime::StartupResume resume_request() const {
    runtime::StartupResume request;
    request.context = in_.context;
    request.task_id = in_.transfer_id;
    request.settings = *in_.connector;
    request.target_id = in_.target;
    request.session_id = session_id();
    request.peer_device_id = peer_.outcome.peer.device_id;
    request.manifest_hash = digest_;
    request.total_bytes = in_.prepared->total_bytes;
    // Lent, not handed over: handle_interrupted_send awaits the resume, so details_ is still there
    // while the pointer is in use.
    request.details = details_.get();
    for (const auto& record : in_.prepared->records) {
      if (record.is_directory) continue;
      runtime::ResumeSource source;
      source.relative_path = record.relative_path;
      // A missing source becomes an empty string, and resume_entries turns that back into none.
      source.source = record.source.value_or(std::string());
      // Locators with these prefixes are flagged because they are platform references and not
      // plain file paths.
      source.is_platform_uri =
          source.source.starts_with("content://") || source.source.starts_with("ios-scoped:v1:");
      source.size = record.size;
      source.mtime_ms = record.modified_time_ms;
      source.file_id = record.file_id;
      source.expected_hash = record.content_hash;
      request.sources.push_back(std::move(source));
    }
    return request;
  }

  // Waits while the transfer may not run and fails only for a cancel. The cancel is stored here,
  // so callers just return the failure. A failed store is ignored, since the session ends either
  // way.
  asio::awaitable<SessionOutcome> control_gate() {
    auto gate_pending = state::wait_until_transfer_runnable(in_.context, in_.transfer_id);
    auto gate = co_await std::move(gate_pending);
    if (gate) co_return SessionOutcome{};
    (void)persist_transfer_transition(*in_.context, session_id(), storage::TransferState::cancelled, std::nullopt);
    co_return fail(stage_error("control", "transfer.cancelled"));
  }

  // A single message goes through write_all as a list of one, so sequence and errors are handled
  // in one place.
  asio::awaitable<Result<void, std::string>> write(protocol::Payload payload) {
    std::vector<protocol::Payload> one;
    one.push_back(std::move(payload));
    auto writing = write_all(std::move(one));
    co_return co_await std::move(writing);
  }

  // Several messages with one write (the same frames as one write each).
  asio::awaitable<Result<void, std::string>> write_all(std::vector<protocol::Payload> payloads) {
    std::vector<protocol::Envelope> envelopes;
    envelopes.reserve(payloads.size());
    for (auto& payload : payloads) {
      // Read first, because the payload is moved away in the next statement.
      const auto type = protocol::payload_type(payload);
      // Envelopes draw on the sequence in list order, which has to be the order in which they are
      // sent.
      envelopes.push_back(connections::build_envelope(sequence(), std::move(payload), type));
    }
    auto sending = connections::send_envelopes(peer_.connection, session_state(), std::move(envelopes));
    auto sent = co_await std::move(sending);
    // Only the code is passed on; the calling step adds the name of its own stage.
    if (!sent) co_return fail(std::string(sent.error().code()));
    co_return Result<void, std::string>{};
  }

  asio::awaitable<SessionOutcome> offer() {
    const PreparedSend& prepared = *in_.prepared;
    protocol::TransferOffer message;
    message.manifest_digest.assign(digest_.begin(), digest_.end());
    // Counts manifest records, directories included, so it agrees with entry_count in the manifest
    // and in the receive plan.
    message.file_count = prepared.records.size();
    message.total_size = prepared.total_bytes;
    message.primary_file_name = derive_primary_file_name(prepared.records);
    message.is_text = prepared.is_text;
    message.text_preview = prepared.text_preview;
    message.is_clipboard = prepared.is_clipboard;
    message.send_type = prepared.send_type;
    auto writing = write(protocol::Payload(std::move(message)));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return fail(stage_error_with_code("offer_send", std::move(wrote.error())));
    state::log_engine_event("SEND offer_sent transfer_id=" + in_.transfer_id +
                            " files=" + std::to_string(prepared.records.size()) +
                            " bytes=" + std::to_string(prepared.total_bytes));
    // The task shows as waiting only once the offer was written without an error.
    state::set_transfer_status(in_.transfer_id, state::TransferTaskStatus::awaiting_acceptance, 0);
    co_return SessionOutcome{};
  }

  // Waits for one message, no longer than kDecisionWait. Another message type is an error, and its
  // code is taken from what the peer sent.
  asio::awaitable<SessionOutcome> decision() {
    auto reading = connections::receive_envelope(peer_.connection, session_state(), kDecisionWait);
    auto read = co_await std::move(reading);
    if (!read) co_return fail(stage_error_with_code("offer_response", std::string(read.error().code())));
    const auto* decided = std::get_if<protocol::TransferDecision>(&read->payload);
    if (!decided) {
      co_return fail(stage_error_with_code("offer_response", std::string(connections::peer_response_error(read->payload))));
    }
    const char* status = decided->status == protocol::DecisionStatus::accepted   ? "Accepted"
                         : decided->status == protocol::DecisionStatus::rejected ? "Rejected"
                                                                                 : "Unspecified";
    state::log_engine_event("SEND offer_response transfer_id=" + in_.transfer_id + " status=" + status);
    if (decided->status != protocol::DecisionStatus::accepted) {
      // An unspecified status ends the session just like a rejection. A reason given by the
      // receiver passes through adopt_peer_code; without one the general code is used.
      std::string code = decided->rejection ? std::string(connections::adopt_peer_code(decided->rejection->message_key))
                                            : std::string("transfer.offer_rejected");
      co_return fail(stage_error_with_code("offer_response", std::move(code)));
    }
    state::set_transfer_status(in_.transfer_id, state::TransferTaskStatus::preparing, 0);
    co_return SessionOutcome{};
  }

  // Sends a begin message, the entries in record order and an end message. Both ends carry digest
  // and count. An empty list gives just these two messages.
  asio::awaitable<SessionOutcome> manifest() {
    const auto& records = in_.prepared->records;
    protocol::ManifestBegin begin;
    begin.manifest_digest.assign(digest_.begin(), digest_.end());
    begin.entry_count = records.size();
    auto writing = write(protocol::Payload(std::move(begin)));
    if (auto wrote = co_await std::move(writing); !wrote) {
      co_return fail(stage_error_with_code("manifest_send", std::move(wrote.error())));
    }
    // The entries go out a batch at a time: one write per batch instead of
    // one per entry.
    std::vector<protocol::Payload> batch;
    for (std::size_t i = 0; i < records.size(); ++i) {
      batch.emplace_back(protocol::ManifestEntry{manifest_file_entry(records[i])});
      // Collects until the batch is full or the last record is in it: 600 records go out as 256,
      // 256 and 88. Without the second condition the last 88 would stay behind.
      if (batch.size() < kManifestEntriesPerWrite && i + 1 < records.size()) continue;
      auto entries_writing = write_all(std::move(batch));
      if (auto wrote = co_await std::move(entries_writing); !wrote) {
        co_return fail(stage_error_with_code("manifest_send", std::move(wrote.error())));
      }
      // The batch was moved from, so it is put back into a known empty state before it is filled
      // again.
      batch.clear();
    }
    protocol::ManifestEnd end;
    end.manifest_digest.assign(digest_.begin(), digest_.end());
    end.entry_count = records.size();
    auto end_writing = write(protocol::Payload(std::move(end)));
    if (auto wrote = co_await std::move(end_writing); !wrote) {
      co_return fail(stage_error_with_code("manifest_send", std::move(wrote.error())));
    }
    co_return SessionOutcome{};
  }

  asio::awaitable<Result<std::set<FileId>, SendError>> plan() {
    // A peer without this feature sends no plan, and waiting for one would use up the whole time
    // limit. The empty set means that all files are sent.
    if (!peer_.outcome.peer_supports_receive_plan) co_return std::set<FileId>{};
    auto reading = connections::receive_envelope(peer_.connection, session_state(), kReceivePlanWait);
    auto read = co_await std::move(reading);
    if (!read) {
      const std::string_view code = read.error().code();
      // The receiver may be waiting for someone to settle a file conflict, so a timeout here gets
      // its own code instead of the transport's.
      co_return fail(SendError::code_only(std::string(code == "transport.timeout" ? "file.conflict_decision_timeout" : code)));
    }
    const auto* plan = std::get_if<protocol::ReceivePlan>(&read->payload);
    if (!plan) co_return fail(SendError::code_only(std::string(connections::peer_response_error(read->payload))));
    co_return skipped_by_plan(in_.prepared->records, *plan);
  }

  // Sends the files that are not skipped. Of three files with 10, 20 and 30 bytes where the second
  // is skipped, two enter send_list and progress starts at 20 of 60. Directories went out with the
  // manifest and have no payload.
  asio::awaitable<Result<void, SendError>> payload(std::set<FileId> skipped) {
    const PreparedSend& prepared = *in_.prepared;
    std::vector<ManifestRecord> send_list;
    std::uint64_t skipped_bytes = 0;
    for (const auto& record : prepared.records) {
      if (record.is_directory) continue;
      if (skipped.contains(record.file_id)) {
        skipped_bytes += record.size;
      } else {
        send_list.push_back(record);
      }
    }
    if (!skipped.empty()) {
      state::log_engine_event("SEND receive_plan transfer_id=" + in_.transfer_id +
                              " skipped_files=" + std::to_string(skipped.size()) +
                              " skipped_bytes=" + std::to_string(skipped_bytes));
      state::set_transfer_skipped_files(in_.transfer_id, skipped.size());
    }
    // Files the receiver already holds are progress, not speed.
    state::mark_transfer_bytes_present(in_.transfer_id, skipped_bytes);
    state::set_transfer_status(in_.transfer_id, state::TransferTaskStatus::transferring, skipped_bytes);
    if (details_) {
      details_->skip_files({skipped.begin(), skipped.end()}, state::clock_of(*in_.context)->steady_now());
      progress_.detail_tracker = details_.get();
    }

    progress_.total = prepared.total_bytes;
    // The skipped bytes are in total as well, so they have to be in both counters from the start,
    // or the progress could not reach its end.
    progress_.committed = skipped_bytes;
    progress_.sent = skipped_bytes;
    progress_.transfer_id = in_.transfer_id;
    progress_.publisher = &state::engine_progress_publisher();
    progress_.clock = state::clock_of(*in_.context);

    PayloadInput loop;
    loop.context = in_.context;
    loop.runtime = in_.scope.runtime();
    loop.transfer_id = in_.transfer_id;
    // Plain pointers into peer_ and this object; both last until the select below is over.
    loop.link = PayloadLink{&peer_.connection, &session_state(), &sequence()};
    loop.entries = std::move(send_list);
    loop.kept = prepared.kept;
    loop.progress = &progress_;
    async::Timers timers = in_.scope.runtime().timers();
    if (!timers) timers = async::TimerSource::system();
    auto running = send_payload_loop(std::move(loop));
    auto watching = state::watch_transfer_stall(std::move(timers), in_.transfer_id, details_.get());
    // The payload loop is raced against the stall watcher, and the one that ends second is
    // dropped. If the watcher ends first, the cancelled code leads handle_interrupted_send to
    // store the cancel and tell the receiver.
    auto picked = co_await async::select(std::move(running), std::move(watching));
    // What the loop did not read now waits for a resume, which opens its own.
    if (prepared.kept) prepared.kept->close_kept();
    if (!picked.has<0>()) co_return fail(SendError::code_only("transfer.cancelled"));
    co_return std::move(picked.get<0>());
  }

  SendSessionInput& in_;
  connections::AuthenticatedConnection& peer_;
  // All zero until run computes it, which happens before the first use.
  storage::Digest digest_{};
  // A member and not a local of payload, because the loop works on it through a pointer.
  transport::SendProgressContext progress_;
  // Owned here and lent as a plain pointer to the progress, the stall watcher and the resume, so
  // it must not be replaced while one of them runs.
  std::unique_ptr<runtime::TransferDetailsSession> details_;
};

}  // namespace

// Takes the input by value and keeps it, with the connection, in its own frame for the whole
// session.
asio::awaitable<Result<void, StageError>> run_send_session(SendSessionInput input) {
  // Settled once before connecting, so the first connection, a cancel notice and a resume use the
  // same settings.
  if (!input.connector) {
    auto settings = connections::session_client_tls_settings(*input.context);
    if (!settings) co_return fail(stage_error_with_code("tls_configuration", std::string(settings.error().code())));
    input.connector = std::move(*settings);
  }
  // Passed as a copy, because the run below still needs the input.
  auto connecting = connect_send_session(input);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(std::move(connected.error()));
  connections::AuthenticatedConnection peer = std::move(*connected);
  SendRun run(input, peer);
  // Awaited here and not returned, since run, peer and input end with this frame.
  auto running = run.run();
  co_return co_await std::move(running);
}

}  // namespace tarnuvo::send
