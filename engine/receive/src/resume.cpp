/*
 * Serves a sender that asks to continue an interrupted transfer. The query is checked against the
 * session and the stored transfer, a lease makes this session the transfer's one holder, and the
 * sender is told which bytes of each file are already verified. The remaining payload is then
 * received and the outcome written to the task and the database. The lease registry is shared by
 * the whole process: a newcomer from the same peer breaks the earlier session's connection and
 * waits for its lease to end before it reads the checkpoints.
 */
#include "tarnuvo/receive/resume.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/receive/payload.hpp"
#include "tarnuvo/receive/file_jobs.hpp"
#include "tarnuvo/receive/manifest.hpp"
#include "tarnuvo/receive/plan.hpp"
#include "tarnuvo/receive/reply.hpp"
#include "tarnuvo/receive/session.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/failure_report.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/transport/breaker.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::receive {

namespace {

// 4194304 bytes: a stored checkpoint ends on a multiple of this or at the end of its file.
constexpr std::uint64_t kCheckpointBoundary = 4 * 1024 * 1024;
// The resumed session's own waits for its error reply and its close.
constexpr std::chrono::seconds kResumeReplyLimit{2};

}  // namespace

// Gives the offset up to which a file is verified, 0 when nothing is stored. The ranges must be a
// single one starting at 0, so even two adjoining ranges are refused. For a file of 10485760 bytes
// an end of 8388608 is accepted as twice the boundary, and 10485760 as the end of the file, while
// 5242880 is refused because it is neither.
Result<std::uint64_t, ReceiveError> check_resume_checkpoint(std::uint64_t size,
                                                            const std::vector<storage::VerifiedRangeRecord>& ranges) {
  if (ranges.empty()) return std::uint64_t{0};
  const storage::VerifiedRangeRecord& range = ranges.front();
  if (ranges.size() > 1 || range.start_offset != 0 || range.end_offset > size)
    return fail(ReceiveError::of(ReceiveErrorKind::non_contiguous_map));
  if (range.end_offset % kCheckpointBoundary != 0 && range.end_offset != size)
    return fail(ReceiveError::of(ReceiveErrorKind::invalid_checkpoint_boundary));
  return range.end_offset;
}

namespace {

// The LiveReceive of every held id, by engine and id: the one place that
// decides who holds an id. The context's live sessions follow it.
struct LiveRegistry {
  std::mutex mutex;
  // The engine's address is part of the key, so two engines in one process can hold the same
  // session id without getting in each other's way.
  std::map<std::pair<const state::EngineContext*, connections::SessionId>, std::shared_ptr<LiveReceive>> held;
};

LiveRegistry& live_registry() {
  static LiveRegistry registry;
  return registry;
}

// Hands out a share of the entry, so the caller can go on reading its flags and waiting on its
// signal after the lock is released and the lease itself is gone.
std::shared_ptr<LiveReceive> live_of(const state::EngineContext& context, const connections::SessionId& session_id) {
  LiveRegistry& registry = live_registry();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.held.find({&context, session_id});
  return it == registry.held.end() ? nullptr : it->second;
}

}  // namespace

// Gives null when the id is already held, and leaves the present holder untouched. The insertion
// under the registry's lock is what decides between two callers; the context's set of active
// sessions is filled afterwards and decides nothing.
std::unique_ptr<ReceiveLease> ReceiveLease::take(std::shared_ptr<state::EngineContext> context,
                                                 const connections::SessionId& session_id,
                                                 std::function<void()> breaker) {
  auto live = std::make_shared<LiveReceive>();
  // Set before the entry enters the registry, because a newcomer that finds the entry reads the
  // breaker without taking the lock.
  live->breaker = std::move(breaker);
  LiveRegistry& registry = live_registry();
  {
    std::lock_guard lock(registry.mutex);
    if (!registry.held.try_emplace({context.get(), session_id}, live).second) return nullptr;
  }
  context->active_sessions.with([&](auto& held) { held.insert(session_id); });
  return std::make_unique<ReceiveLease>(std::move(context), session_id, std::move(live));
}

// Tries to take the id and, while someone else holds it, asks that holder to end and waits. On
// success `lease` is filled; when the time runs out it stays empty. `ended_earlier` tells the
// caller that a session ended on the way, so whatever it read from the database before may be out
// of date.
asio::awaitable<ReceiveLease::TakeOver> ReceiveLease::take_over(std::shared_ptr<state::EngineContext> context,
                                                                connections::SessionId session_id,
                                                                std::function<void()> breaker, async::Timers timers,
                                                                std::chrono::nanoseconds limit) {
  TakeOver out;
  // Fixed once before the loop, so all rounds share one limit: if a second holder slips in after
  // the first has ended, just the remaining time is spent on it.
  const Clock::SteadyTime until = async::deadline_after(timers, limit);
  for (;;) {
    // The breaker is copied here and not moved, since a failed attempt is followed by another
    // round that needs it again.
    if (auto lease = take(context, session_id, breaker)) {
      out.lease = std::move(lease);
      co_return out;
    }
    const std::shared_ptr<LiveReceive> earlier = live_of(*context, session_id);
    if (!earlier) continue;  // it ended between the two looks
    // Listening before `ended` is read: an end after the read still wakes us.
    const async::WakeSignal::Ticket ticket = earlier->ended_signal.listen();
    if (!earlier->ended.load()) {
      // The exchange lets a single newcomer call the breaker, even when several wait for the same
      // holder. The flag also reaches the earlier session, whose lease then reports that it was
      // superseded.
      if (!earlier->superseded.exchange(true) && earlier->breaker) earlier->breaker();
      auto ending = ticket.wait();
      auto expiring = async::elapsed_at(timers, until);
      auto waiting = async::select(std::move(ending), std::move(expiring));
      auto woken = co_await std::move(waiting);
      // Index 0 is the end of the earlier session. Waking for another reason means the deadline
      // came first, and the caller gets no lease.
      if (!woken.has<0>()) co_return out;
    }
    out.ended_earlier = true;
  }
}

// Giving up the id follows a fixed order: the context's set, the registry, then the flag and the
// signal.
ReceiveLease::~ReceiveLease() {
  LiveRegistry& registry = live_registry();
  // This has to come before the registry entry goes. The other way round, a new holder could take
  // the id and add itself to the set in between, and this line would then remove the new holder's
  // mark.
  context_->active_sessions.with([&](auto& held) { held.erase(session_id_); });
  {
    std::lock_guard lock(registry.mutex);
    registry.held.erase({context_.get(), session_id_});
  }
  // Set after the id is free, so a woken newcomer can take it at once, and before the signal, so
  // that whoever starts listening too late for the signal still sees the flag.
  live_->ended.store(true);
  live_->ended_signal.notify_all();
}

namespace {

using SessionResult = Result<void, StageError>;

SessionResult ended(std::string code) { return fail(stage_error_with_code("resume", std::move(code))); }

// The lengths are compared first, which keeps the byte comparison from reading past the end of
// `local`.
bool same_bytes(const protocol::Bytes& received, const auto& local) {
  return received.size() == local.size() && std::equal(received.begin(), received.end(), local.begin());
}

// Reads N bytes without checking, so the caller must have verified the length; run() does so for
// the digests and ids of the query before it converts them.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const protocol::Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Carries one resume from query to outcome. The lease is a member, so the transfer stays held for
// as long as this object lives, including the recording of the outcome. The detail tracker is a
// member too, because the payload receives a bare pointer to it.
class IncomingResume {
 public:
  IncomingResume(connections::IncomingSession& session, protocol::ResumeQuery query)
      : s_(session), query_(std::move(query)) {}

  // The steps build on each other: the query is checked before its bytes are copied, the lease is
  // held before the checkpoints are read, and the map is sent before payload is received. Some
  // refusals are sent to the peer through reply(), while others just end the session with a code.
  asio::awaitable<SessionResult> run() {
    state::EngineContext& context = *s_.context;
    const connections::SessionId& session_id = s_.session.session.session_id;
    // The query repeats ids this connection already knows. All three must agree, so a query cannot
    // name another session, another sender than the connected peer, or another receiver than this
    // device.
    if (!same_bytes(query_.transfer_session_id, session_id) ||
        !same_bytes(query_.sender_device_id, s_.session.peer.device_id) ||
        !same_bytes(query_.receiver_device_id, context.identity->device_id())) {
      co_return ended("resume.identity_mismatch");
    }
    if (query_.manifest_digest.size() != 32) co_return ended("protocol.invalid_digest");
    for (const protocol::ResumeFile& file : query_.files) {
      if (file.file_id.size() != 16) co_return ended("manifest.invalid_file_id");
      if (file.content_hash && file.content_hash->size() != 32) co_return ended("protocol.invalid_digest");
    }
    const storage::Digest digest = array_of<32>(query_.manifest_digest);

    const std::optional<std::string> task_id =
        context.session_task_ids.with([&](const auto& ids) -> std::optional<std::string> {
          const auto it = ids.find(session_id);
          if (it == ids.end()) return std::nullopt;
          return it->second;
        });
    storage::TransferId transfer_id{};
    // A transfer is stored under the id of its session, so no separate id has to be looked up.
    std::copy_n(session_id.begin(), 16, transfer_id.begin());
    auto stored = context.database->with([&](storage::Connection& c) { return storage::get_transfer(c, transfer_id); });
    if (!stored) co_return ended(std::string(storage::storage_error_code(stored.error())));
    if (!*stored) {
      auto replying = reply("resume.session_unknown");
      co_return co_await std::move(replying);
    }
    // Tested after the database look on purpose: a transfer nobody knows is answered to the peer
    // as unknown, while one that is stored but has no loaded task ends here without an answer.
    if (!task_id) co_return ended("resume.task_not_loaded");

    // One session at a time per transfer. An earlier session of this
    // transfer from the same peer that is still running has lost its
    // sender (it would not ask again otherwise): its connection is broken
    // and its end awaited, so that its jobs are done with the part files
    // before this one reads the checkpoints. What it stored meanwhile is
    // read again.
    const bool same_peer = (*stored)->direction == storage::TransferDirection::receive &&
                           (*stored)->peer_device_id == s_.session.peer.device_id;
    auto executor = co_await asio::this_coro::executor;
    std::function<void()> breaker = transport::connection_breaker(s_.connection, executor);
    if (same_peer) {
      auto runtime = context.runtime_handle.get();
      // The wait needs a timer even if the engine has no runtime at the moment, or a runtime
      // without timers; the system's source stands in then.
      async::Timers timers = runtime ? runtime->timers() : async::Timers{};
      if (!timers) timers = async::TimerSource::system();
      auto taking = ReceiveLease::take_over(s_.context, session_id, std::move(breaker), std::move(timers),
                                            std::chrono::nanoseconds(kEarlierSessionLimit));
      auto taken = co_await std::move(taking);
      if (!taken.lease) {
        state::log_engine_event("RECV resume_refused transfer_id=" + *task_id + " code=resume.earlier_session_running");
        co_return ended("resume.earlier_session_running");
      }
      lease_ = std::move(taken.lease);
      if (taken.ended_earlier) {
        state::log_engine_event("RECV resume_replaced_session transfer_id=" + *task_id);
        stored = context.database->with([&](storage::Connection& c) { return storage::get_transfer(c, transfer_id); });
        if (!stored) co_return ended(std::string(storage::storage_error_code(stored.error())));
        if (!*stored) co_return ended("resume.session_unknown");
      }
    } else {
      // If the peer does not match the stored one, or the stored transfer is not a receive, a
      // running session is left alone: the id is taken when free, and otherwise this session ends.
      lease_ = ReceiveLease::take(s_.context, session_id, std::move(breaker));
      if (!lease_) co_return ended("transport.closed");
    }

    // Refers into `stored`, so it is bound after the last point where that variable may be read
    // anew, and `stored` must not be assigned again below.
    const storage::TransferRecord& transfer = **stored;
    const bool same_transfer = same_peer && transfer.manifest_hash == digest;
    // The sender may have missed the final confirmation and ask once more. It is told that the
    // transfer is complete, and this session ends as a success, unlike the other replies here.
    if (same_transfer && transfer.state == storage::TransferState::completed) {
      auto replying = reply("resume.already_completed");
      auto replied = co_await std::move(replying);
      if (!replied) co_return replied;
      auto closing = transport::close(s_.connection);
      (void)co_await std::move(closing);
      co_return SessionResult{};
    }
    // A transfer that was cancelled or failed here stays ended.
    if (transfer.state == storage::TransferState::cancelled) {
      auto replying = reply("transfer.cancelled");
      co_return co_await std::move(replying);
    }
    if (transfer.state == storage::TransferState::failed) {
      auto replying = reply("recovery.previously_failed");
      co_return co_await std::move(replying);
    }

    // Waits until the task may run. A refusal by the gate is answered as a cancellation.
    auto gating = state::wait_until_transfer_runnable(s_.context, *task_id);
    if (auto gate = co_await std::move(gating); !gate) {
      auto replying = reply("transfer.cancelled");
      co_return co_await std::move(replying);
    }

    std::vector<storage::ResumeRequestFile> wanted;
    wanted.reserve(query_.files.size());
    for (const protocol::ResumeFile& file : query_.files) {
      storage::ResumeRequestFile request;
      request.file_id = array_of<16>(file.file_id);
      request.size = file.size;
      request.modified_time_ms = file.modified_time_ms;
      if (file.content_hash) request.content_hash = array_of<32>(*file.content_hash);
      wanted.push_back(request);
    }
    auto loaded = context.database->with([&](storage::Connection& c) {
      return storage::load_resume_transfer(c, s_.session.peer.device_id, session_id, digest, wanted);
    });
    if (!loaded) co_return ended(std::string(storage::storage_error_code(loaded.error())));
    if (!transfer.destination_root) co_return ended("recovery.destination_missing");
    const std::filesystem::path root(*transfer.destination_root);
    auto blocking = context.runtime_handle.get();
    if (!blocking) co_return ended("session.not_running");

    // A file whose commit put it under its name before the engine stopped,
    // while its record was not stored yet (files become durable in groups),
    // counts as received: its record is stored now rather than the file
    // refused as an occupied name.
    for (storage::ResumeTransferFile& file : loaded->files) {
      // A file without an expected hash cannot be recognised on the disk by its content, so it is
      // left to the normal resume.
      if (file.state == storage::TransferFileState::completed || file.state == storage::TransferFileState::skipped ||
          !file.expected_hash)
        continue;
      auto check = [root, relative = file.relative_path, size = file.size, expected = *file.expected_hash] {
        return committed_before_record(root, relative, size, expected);
      };
      auto checking = blocking->run_blocking(std::move(check), "committed_before_record");
      auto committed = co_await std::move(checking);
      // A check that could not be run counts as not committed: the file is then simply resumed
      // from its checkpoint.
      if (!committed || !*committed) continue;
      // The database is updated before the state in memory, so a file is not reported to the
      // sender as received when storing its record failed.
      auto stored = context.database->with([&](storage::Connection& c) {
        return storage::update_transfer_file_state(c, loaded->transfer_id, file.file_id,
                                                   storage::TransferFileState::completed, file.expected_hash);
      });
      if (!stored) co_return ended(std::string(storage::storage_error_code(stored.error())));
      file.state = storage::TransferFileState::completed;
      state::log_engine_event_throttled("RECV resume_adopted", "RECV resume_adopted_committed_file");
    }

    protocol::ResumeMap map;
    map.transfer_session_id = query_.transfer_session_id;
    map.manifest_digest = query_.manifest_digest;
    PlanMap plan;
    std::vector<runtime::DetailSourceFile> detail_files;
    std::uint64_t verified_total = 0;
    std::uint64_t total = 0;
    // Builds three views of the same files in step: the map for the sender, the plan for the
    // receiver, and the entries for the detail tracker. The verified amount must be the same in
    // all three, or the sender would continue at another offset than the one the file is opened
    // at.
    for (const storage::ResumeTransferFile& file : loaded->files) {
      const bool finished = file.state == storage::TransferFileState::completed ||
                            file.state == storage::TransferFileState::skipped;
      // Finished files are checked too, so a malformed range ends the resume even where its offset
      // would not be used.
      auto checked = check_resume_checkpoint(file.size, file.verified_ranges);
      if (!checked) co_return ended(checked.error().code());
      // A finished file counts in full whatever its ranges say. An unfinished one of 10485760
      // bytes with a checkpoint at 8388608 counts 8388608, leaving 2097152 to come.
      const std::uint64_t verified = finished ? file.size : *checked;
      verified_total = add_saturating(verified_total, verified);
      total = add_saturating(total, file.size);

      protocol::ResumeFileMap entry;
      entry.file_id.assign(file.file_id.begin(), file.file_id.end());
      entry.size = file.size;
      // A file without verified bytes still gets its entry in the map, with no range in it; an
      // empty range from 0 to 0 is not sent.
      if (verified > 0) {
        // Generation 1 is used for a finished file that has no stored range. An unfinished file
        // that gets here always has one, because its verified amount came from it.
        const std::uint64_t generation = file.verified_ranges.empty() ? 1 : file.verified_ranges.front().checkpoint_generation;
        entry.verified_ranges.push_back(protocol::VerifiedRange{0, verified, generation});
      }
      map.files.push_back(std::move(entry));

      PlannedFile planned;
      planned.file_id = file.file_id;
      // An unfinished file is reopened even when its checkpoint is 0. A finished one gets the
      // create mode and offset 0, but is marked to be skipped, with its next offset already at its
      // size.
      planned.open_mode = finished ? OpenMode::create : OpenMode::reopen;
      planned.checkpoint_offset = finished ? 0 : verified;
      planned.destination_root = root;
      planned.relative_path = file.relative_path;
      planned.size = file.size;
      // Taken from the query and not from the loaded record, by matching the file id.
      planned.modified_time_ms = modified_time_of(file.file_id);
      planned.next_offset = verified;
      planned.expected_hash = file.expected_hash;
      planned.replace_existing = file.replace_existing;
      planned.skip = finished;
      planned.digest_waived = finished;
      plan.emplace(file.file_id, std::move(planned));

      runtime::DetailSourceFile detail;
      detail.relative_path = file.relative_path;
      detail.size = file.size;
      detail.file_id = file.file_id;
      detail.done = verified;
      detail.finished = finished;
      detail_files.push_back(std::move(detail));
    }

    // A map beyond one control frame could never be sent: the sender is told
    // so, rather than losing the connection and asking again.
    connections::MessageSequence probe = s_.session.session.sequence;
    const auto measured = connections::build_envelope(probe, protocol::Payload(map),
                                                      static_cast<std::uint32_t>(protocol::MessageType::resume_map));
    if (protocol::encoded_length(measured) > protocol::kMaxFrameBodyLength) {
      auto replying = reply("protocol.frame_too_large");
      co_return co_await std::move(replying);
    }
    // The map is moved away here, so the measuring above had to work on a copy. This envelope
    // takes its number from the session's real sequence.
    auto envelope = connections::build_envelope(s_.session.session.sequence, protocol::Payload(std::move(map)),
                                                static_cast<std::uint32_t>(protocol::MessageType::resume_map));
    auto sending = connections::send_envelope(s_.connection, s_.session.session.state, std::move(envelope));
    if (auto sent = co_await std::move(sending); !sent) co_return ended(std::string(sent.error().code()));
    state::log_engine_event("RECV resume_accepted transfer_id=" + *task_id + " files=" +
                            std::to_string(plan.size()) + " verified_bytes=" + std::to_string(verified_total));

    // Progress starts at the verified amount and not at 0, and just after the sender has been
    // given the map.
    state::set_transfer_status(*task_id, state::TransferTaskStatus::transferring, verified_total);
    if (auto persisted = persist_transfer_transition(context, session_id, storage::TransferState::transferring,
                                                     std::nullopt);
        !persisted) {
      co_return fail(to_stage_error("persistence", persisted.error()));
    }

    // Asked for again, because the engine may have stopped during the waits since the last look.
    auto runtime = context.runtime_handle.get();
    if (!runtime) co_return ended("session.not_running");
    PayloadContext payload;
    payload.engine = s_.context;
    payload.runtime = *runtime;
    payload.connection = &s_.connection;
    payload.session_state = &s_.session.session.state;
    payload.sequence = &s_.session.session.sequence;
    payload.transfer_id_text = *task_id;
    payload.transfer_id = session_id;
    // Bytes counted in this session are added to what was verified before: with 8388608 of
    // 10485760 already there, the display starts at 8388608 and not at the beginning.
    payload.base_bytes = verified_total;
    payload.total_bytes = total;
    payload.text_or_clipboard = transfer.is_text || transfer.is_clipboard;
    start_details(*task_id, std::move(detail_files));
    // Read after start_details has run, since that call fills the member; null when the engine
    // keeps no details.
    payload.detail_tracker = details_.get();
    auto receiving = receive_watched_payload(std::move(payload), std::move(plan));
    auto received = co_await std::move(receiving);
    // A failed receive is not returned directly but passed on, so that each outcome is recorded in
    // one place.
    auto concluding = conclude(*task_id, total, std::move(received), *runtime);
    co_return co_await std::move(concluding);
  }

 private:
  // Gives 0 when the query does not name the file.
  std::int64_t modified_time_of(const storage::FileId& id) const {
    for (const protocol::ResumeFile& file : query_.files) {
      if (same_bytes(file.file_id, id)) return file.modified_time_ms;
    }
    return 0;
  }

  // The transfer's detail tracker, each file at its checkpoint and the
  // finished ones done, when the engine keeps details.
  void start_details(std::string task_id, std::vector<runtime::DetailSourceFile> files) {
    // The maker may be unset, or may give nothing back; `details_` stays null in both cases, and
    // the code that uses it has to allow for that.
    const auto& make = runtime::services_of(*s_.context).make_transfer_details;
    if (!make) return;
    details_ = make(*s_.context, std::move(task_id), std::move(files), false);
    if (!details_) return;
    details_->set_peer(s_.session.peer_platform_label, s_.session.peer.device_id,
                       connections::from_endpoint(s_.connection.peer_address()), state::clock_of(*s_.context)->steady_now());
  }

  // The error reply, then the session ends with the same code.
  asio::awaitable<SessionResult> reply(std::string code) {
    auto replying = send_error_detail(code);
    if (auto sent = co_await std::move(replying); !sent) co_return sent;
    // The one code that is no failure: the caller goes on to close the connection in good order.
    if (code == "resume.already_completed") co_return SessionResult{};
    co_return ended(std::move(code));
  }

  // These replies share one error code and are marked as not retryable, so the message key is what
  // tells the sender the reason.
  asio::awaitable<SessionResult> send_error_detail(std::string code) {
    protocol::ErrorDetail detail;
    detail.code = protocol::ErrorCode::session_error;
    detail.message_key = std::move(code);
    detail.retryable = false;
    auto envelope = connections::build_envelope(s_.session.session.sequence, protocol::Payload(std::move(detail)),
                                                static_cast<std::uint32_t>(protocol::MessageType::error));
    auto sending = connections::send_envelope(s_.connection, s_.session.session.state, std::move(envelope));
    if (auto sent = co_await std::move(sending); !sent) co_return ended(std::string(sent.error().code()));
    co_return SessionResult{};
  }

  // The order of the tests matters: a cancellation, a takeover and a lost connection each leave
  // early, so what reaches the failure branch is a failure that ends the transfer for good.
  // Results of storing a state are ignored on the failing paths, where the original error is the
  // one to report.
  asio::awaitable<SessionResult> conclude(std::string task_id, std::uint64_t total,
                                          Result<void, ReceiveError> received, async::RuntimeHandle runtime) {
    state::EngineContext& context = *s_.context;
    const connections::SessionId& session_id = s_.session.session.session_id;
    if (!received) {
      const std::string code(received.error().code());
      if (code == "transfer.cancelled") co_return ended(code);
      // A later session took the transfer over; it owns the status now.
      if (lease_->superseded()) co_return fail(stage_error_with_code("payload_receive", code));
      // A lost connection keeps the transfer open: it is stored as waiting for its peer and not as
      // failed, because run() turns away a query for a failed transfer.
      if (is_connection_loss(code)) {
        state::set_transfer_status(task_id, state::TransferTaskStatus::retrying, std::nullopt, code);
        (void)persist_transfer_transition(context, session_id, storage::TransferState::waiting_for_peer, code);
        co_return fail(stage_error_with_code("payload_receive", code));
      }
      // Recorded before the peer is told, so the failure stands even if the reply does not get
      // through. A later query for this transfer is then answered with
      // "recovery.previously_failed".
      state::record_transfer_failure(task_id, code, "payload_receive",
                                     "Operation failed during payload_receive. Stable engine code: " + code + ".");
      (void)persist_transfer_transition(context, session_id, storage::TransferState::failed, code);
      if (code == kPeerCancelledCode) remove_cancelled_part_files(context, session_id);
      async::Timers timers = runtime.timers();
      if (!timers) timers = async::TimerSource::system();
      // The reply goes first, then data still arriving is read off, then the connection is closed.
      // Reply and close have a limit of 2 seconds each, and the draining has its own, so an
      // unresponsive peer cannot hold the lease for long.
      auto replying = send_failure_detail(s_.connection, s_.session.session.state, s_.session.session.sequence, code);
      auto bounded_reply = async::timeout(timers, kResumeReplyLimit, std::move(replying));
      (void)co_await std::move(bounded_reply);
      auto draining = discard_refused_data(s_.connection);
      co_await std::move(draining);
      auto closing = transport::close(s_.connection);
      auto bounded_close = async::timeout(timers, kResumeReplyLimit, std::move(closing));
      (void)co_await std::move(bounded_close);
      co_return fail(stage_error_with_code("payload_receive", code));
    }
    // The gate is asked once more after the last byte: a transfer stopped at this point is stored
    // as cancelled even though its payload arrived in full.
    auto gating = state::wait_until_transfer_runnable(s_.context, task_id);
    if (auto gate = co_await std::move(gating); !gate) {
      (void)persist_transfer_transition(context, session_id, storage::TransferState::cancelled, std::nullopt);
      co_return fail(stage_error("control", "transfer.cancelled"));
    }
    // The task shows as completed before the record is stored. If storing fails, the session still
    // ends with a persistence error.
    state::mark_transfer_task_completed(
        task_id, total, details_ ? details_->final_publication(state::clock_of(*s_.context)->steady_now()) : nullptr);
    auto persisted = persist_transfer_transition(context, session_id, storage::TransferState::completed, std::nullopt);
    if (!persisted) co_return fail(to_stage_error("persistence", persisted.error()));
    co_return SessionResult{};
  }

  // Stops at the largest value where a plain sum would wrap round to a small one. The test
  // subtracts before comparing, so it cannot overflow itself: with b = 10, an `a` that is 5 below
  // the maximum is greater than the maximum less 10, and the maximum is returned.
  static std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  // A reference, so the session has to outlive this object and each coroutine started from it.
  connections::IncomingSession& s_;
  protocol::ResumeQuery query_;
  std::unique_ptr<ReceiveLease> lease_;
  std::unique_ptr<runtime::TransferDetailsSession> details_;
};

}  // namespace

// The object lives in this coroutine's frame until run() has finished, so the lease is given up
// after the outcome is recorded, and a session waiting to take over then reads the final state.
asio::awaitable<Result<void, StageError>> receive_resumed_transfer(connections::IncomingSession& session,
                                                                   protocol::ResumeQuery query) {
  IncomingResume resume(session, std::move(query));
  auto running = resume.run();
  co_return co_await std::move(running);
}

}  // namespace tarnuvo::receive
