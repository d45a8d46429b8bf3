/*
 * Takes an incoming transfer from the offer's manifest to the received payload. The manifest is
 * read and checked against the offer, its entries are turned into a plan of destinations keyed by
 * file id, and the plan is stored before the sender hears which entries to leave out. Conflicts
 * with existing files may be put to the user on the way, within a time budget shared by the
 * planning steps. Once the transfer is allowed to run, the plan goes to the payload loop, which is
 * raced against a stall watch. Further functions store state changes and remove part files by the
 * same transfer id.
 */
#include "tarnuvo/receive/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/files/store.hpp"
#include "tarnuvo/state/peer_trust.hpp"
#include "tarnuvo/protocol/manifest_digest.hpp"
#include "tarnuvo/receive/payload.hpp"
#include "tarnuvo/receive/session.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "waits.hpp"

namespace tarnuvo::receive {
namespace fs = std::filesystem;
using protocol::FileEntry;
using protocol::FileEntryType;

// The value is carried over by number, so the enumerators of both enums have to keep the same
// numbers; a new policy must be added to both alike.
files::ConflictPolicy to_files_policy(state::DashboardConflictPolicy policy) {
  return static_cast<files::ConflictPolicy>(static_cast<std::uint8_t>(policy));
}
state::DashboardConflictPolicy to_dashboard_policy(files::ConflictPolicy policy) {
  return static_cast<state::DashboardConflictPolicy>(static_cast<std::uint8_t>(policy));
}
// The wire numbers lie one above the dashboard's, so a dashboard value of 2 goes out as 3.
protocol::ConflictPolicy to_wire_policy(state::DashboardConflictPolicy policy) {
  return static_cast<protocol::ConflictPolicy>(static_cast<std::int32_t>(policy) + 1);
}
std::string_view policy_word(state::DashboardConflictPolicy policy) {
  switch (policy) {
    case state::DashboardConflictPolicy::ask: return "ask";
    case state::DashboardConflictPolicy::rename: return "rename";
    case state::DashboardConflictPolicy::overwrite: return "overwrite";
    case state::DashboardConflictPolicy::skip: return "skip";
  }
  // Reached for a number outside the enumerators, which the casts above could produce.
  return "ask";
}

// Takes the last path component of the first entry: "photos/a.jpg" gives "a.jpg", a path without a
// slash is returned whole, and an empty manifest gives an empty name. The order of the manifest
// therefore decides the result.
std::string manifest_primary_name(const std::vector<FileEntry>& entries) {
  if (entries.empty()) return {};
  const std::string& path = entries.front().relative_path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets one bit per manifest entry, lowest bit first, for files the plan skips. Ten entries take
// two bytes, and entry 9 is bit 1 of byte 1. It also changes the plan: a file that gets its bit is
// marked complete, so callers that need that mark must call this before they read it.
protocol::Bytes skipped_entries_bitmap(const std::vector<FileEntry>& entries, PlanMap& plan) {
  protocol::Bytes bitmap((entries.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].file_id.size() != 16) continue;
    FileId id{};
    std::copy_n(entries[i].file_id.begin(), 16, id.begin());
    auto it = plan.find(id);
    // A skipped file of size zero gets no bit and is not marked complete here.
    if (it == plan.end() || !it->second.skip || it->second.size == 0) continue;
    bitmap[i / 8] = static_cast<std::uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
    it->second.complete = true;
  }
  return bitmap;
}

namespace {

ReceiveError refused(ReceiveErrorKind kind) { return ReceiveError::of(kind); }

}  // namespace

// Expects one begin message, as many entries as the offer announced, and one end message, and
// gives up at the first deviation. The connection and the session state are held by reference
// across the waits, so the caller must keep both alive until the result is there.
asio::awaitable<Result<std::vector<FileEntry>, ReceiveError>> read_manifest(transport::TlsConnection& connection,
                                                                            protocol::SessionState& state,
                                                                            protocol::TransferOffer offer) {
  using Out = Result<std::vector<FileEntry>, ReceiveError>;
  auto first_pending = connections::receive_envelope(connection, state);
  auto first = co_await std::move(first_pending);
  if (!first) co_return Out(fail(ReceiveError::session(first.error())));
  auto* begin = std::get_if<protocol::ManifestBegin>(&first->payload);
  if (!begin) co_return Out(fail(refused(ReceiveErrorKind::expected_manifest_begin)));
  if (begin->entry_count != offer.file_count) co_return Out(fail(refused(ReceiveErrorKind::count_mismatch)));
  if (offer.manifest_digest.size() != 32 || begin->manifest_digest.size() != 32)
    co_return Out(fail(refused(ReceiveErrorKind::invalid_digest)));
  if (begin->manifest_digest != offer.manifest_digest) co_return Out(fail(refused(ReceiveErrorKind::digest_mismatch)));
  // The count is bounded before the reserve below, so the peer's number cannot ask for more than
  // kMaxManifestEntries slots.
  if (offer.file_count < 1 || offer.file_count > kMaxManifestEntries)
    co_return Out(fail(refused(ReceiveErrorKind::too_many_entries)));
  const protocol::Bytes begin_digest = begin->manifest_digest;

  std::vector<FileEntry> entries;
  entries.reserve(static_cast<std::size_t>(offer.file_count));
  protocol::ManifestDigest digest;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < offer.file_count; ++i) {
    auto next_pending = connections::receive_envelope(connection, state);
    auto next = co_await std::move(next_pending);
    if (!next) co_return Out(fail(ReceiveError::session(next.error())));
    auto* message = std::get_if<protocol::ManifestEntry>(&next->payload);
    if (!message) co_return Out(fail(refused(ReceiveErrorKind::expected_manifest_entry)));
    if (!message->entry) co_return Out(fail(refused(ReceiveErrorKind::missing_entry)));
    // Refers into the received message; the entry is moved out only at the end of the loop, after
    // the digest and the sizes have been taken from it.
    FileEntry& entry = *message->entry;
    // The digest takes the entries as they arrive, so it covers their order as well as their
    // content.
    if (auto fed = digest.add(entry); !fed) {
      co_return Out(fail(refused(fed.error() == protocol::ManifestDigestFault::invalid_file_id
                                     ? ReceiveErrorKind::invalid_file_id
                                     : ReceiveErrorKind::invalid_digest)));
    }
    // Directories add nothing to the total, whatever size they state. The sum is tested by
    // subtraction before the addition, because a sum that had already wrapped round would look
    // small and could match the offer.
    if (entry.type != FileEntryType::directory) {
      if (entry.size > kMaxEntryBytes || total > std::numeric_limits<std::uint64_t>::max() - entry.size)
        co_return Out(fail(refused(ReceiveErrorKind::offer_too_large)));
      total += entry.size;
    }
    entries.push_back(std::move(entry));
  }

  auto last_pending = connections::receive_envelope(connection, state);
  auto last = co_await std::move(last_pending);
  if (!last) co_return Out(fail(ReceiveError::session(last.error())));
  auto* end = std::get_if<protocol::ManifestEnd>(&last->payload);
  if (!end) co_return Out(fail(refused(ReceiveErrorKind::expected_manifest_end)));
  if (end->entry_count != offer.file_count) co_return Out(fail(refused(ReceiveErrorKind::count_mismatch)));
  if (end->manifest_digest.size() != 32) co_return Out(fail(refused(ReceiveErrorKind::invalid_digest)));
  if (end->manifest_digest != begin_digest) co_return Out(fail(refused(ReceiveErrorKind::digest_mismatch)));
  // The begin and end messages only repeat the announced digest; this comparison ties the entries
  // actually received to it.
  const auto computed = digest.finish();
  if (!std::equal(computed.begin(), computed.end(), begin_digest.begin(), begin_digest.end()))
    co_return Out(fail(refused(ReceiveErrorKind::digest_mismatch)));
  // The offer's name and total size are what was announced ahead of the manifest, so both must
  // agree with the entries.
  if (manifest_primary_name(entries) != offer.primary_file_name)
    co_return Out(fail(refused(ReceiveErrorKind::primary_name_mismatch)));
  if (total != offer.total_size) co_return Out(fail(refused(ReceiveErrorKind::total_size_mismatch)));

  // Holds for exactly one entry that is a plain file of 1 to limit bytes. An empty file, or a
  // folder with one file in it, fails.
  auto single_file_within = [&](std::uint64_t limit) {
    return entries.size() == 1 && entries.front().type == FileEntryType::file && entries.front().size >= 1 &&
           entries.front().size <= limit;
  };
  if (offer.is_text && !single_file_within(kMaxTextBytes)) co_return Out(fail(refused(ReceiveErrorKind::text_manifest)));
  // An offer that is both text and clipboard is held to the text limit alone, by the check before
  // this one.
  if (offer.is_clipboard && !offer.is_text && !single_file_within(kMaxClipboardBytes))
    co_return Out(fail(refused(ReceiveErrorKind::clipboard_manifest)));
  co_return Out(std::move(entries));
}

namespace {

// The question about one conflict, from its publication to its answer; the
// waiter and the published request go with it however the wait ends.
class ConflictQuestion {
 public:
  // Takes over a question whose waiter is already registered; it registers and publishes nothing
  // itself, it only remembers what to withdraw.
  ConflictQuestion(std::shared_ptr<state::EngineContext> context, std::string id)
      : context_(std::move(context)), id_(std::move(id)) {}
  ~ConflictQuestion() {
    context_->pending_conflict_decisions.with([&](auto& waiting) { waiting.erase(id_); });
    state::remove_conflict_request(id_);
  }
  // A copy would withdraw the question when it is destroyed, while the original is still waiting
  // for its answer.
  ConflictQuestion(const ConflictQuestion&) = delete;
  ConflictQuestion& operator=(const ConflictQuestion&) = delete;

 private:
  std::shared_ptr<state::EngineContext> context_;
  std::string id_;
};

// Writes the answer into the planned file and, for a rename, the new name into the claimed names.
// Its reference parameters live in the frame of prepare_destinations, which awaits it before going
// on; it must not be spawned as a task of its own.
asio::awaitable<Result<void, ReceiveError>> decide_conflict(const DestinationRequest& request,
                                                            const std::string& sender_path, PlannedFile& file,
                                                            ClaimedNames& claimed) {
  const std::string id = state::next_conflict_request_id(*request.context);
  auto channel = async::make_oneshot<state::DashboardConflictDecision>();
  // The sender is registered before the request is published, so that an answer given at once
  // already finds its waiter.
  request.context->pending_conflict_decisions.with([&](auto& waiting) {
    waiting[id] = std::make_shared<state::ConflictDecisionSender>(state::ConflictDecisionSender{std::move(channel.sender)});
  });
  // From here on every way out of the coroutine, errors included, withdraws the waiter and the
  // request.
  ConflictQuestion question(request.context, id);
  state::push_conflict_request(state::ConflictRequest{id, request.transfer_id, sender_path,
                                                      file.existing_unreadable ? 1 : 0});
  // The question waits its own limit, or less when the plan's budget ends first.
  const auto timers = request.runtime.timers();
  std::chrono::nanoseconds limit = kConflictDecisionLimit;
  bool budget_bound = false;
  if (request.budget_end) {
    const auto left = *request.budget_end - timers->clock().steady_now();
    // With 5 seconds of budget left and a longer question limit, the wait is 5 seconds and running
    // out is reported as plan_budget. A budget already past gives a negative remainder, which is
    // raised to zero. On a tie the budget counts as the cause.
    if (left <= limit) {
      limit = std::max(left, std::chrono::nanoseconds(0));
      budget_bound = true;
    }
  }
  auto answer_pending = detail::await_answer(channel.receiver, timers, limit, request.watched);
  auto answer = co_await std::move(answer_pending);
  // Tested before the missing value, since a lost peer also leaves no answer and would otherwise
  // be reported as a timeout.
  if (answer.peer_gone) co_return fail(ReceiveError::peer(std::move(*answer.peer_gone)));
  if (!answer.value) {
    co_return fail(refused(budget_bound ? ReceiveErrorKind::plan_budget : ReceiveErrorKind::conflict_decision_timeout));
  }
  switch (*answer.value) {
    case state::DashboardConflictDecision::overwrite: file.replace_existing = true; break;
    case state::DashboardConflictDecision::skip: file.skip = true; break;
    case state::DashboardConflictDecision::rename: {
      // The claimed names travel into the job by move and are put back below before the name is
      // examined. If the job itself fails they are not restored, which is why the caller must stop
      // on an error.
      auto named_pending = unique_name_job(request.runtime, file.destination_root, file.relative_path, std::move(claimed));
      auto named = co_await std::move(named_pending);
      if (!named) co_return fail(named.error());
      claimed = std::move(named->claimed);
      if (!named->name) co_return fail(named->name.error());
      file.relative_path = std::move(*named->name);
      // file_name has to stay the last component of relative_path: "docs/b (1).txt" gives "b
      // (1).txt".
      const auto slash = file.relative_path.rfind('/');
      file.file_name = slash == std::string::npos ? file.relative_path : file.relative_path.substr(slash + 1);
      break;
    }
  }
  // Cleared last, once the answer has fully taken effect.
  file.needs_decision = false;
  co_return Result<void, ReceiveError>{};
}

}  // namespace

namespace {

// The manifest's paths checked and claimed (case-insensitively) and its
// file ids checked unique, in manifest order: the names no "keep both" name
// may take.
Result<ClaimedNames, ReceiveError> claim_manifest_names(const std::vector<FileEntry>& entries) {
  ClaimedNames claimed;
  std::set<FileId> ids;
  for (const auto& entry : entries) {
    // The length is checked first because 16 bytes are copied into the fixed id below.
    if (entry.file_id.size() != 16) return fail(refused(ReceiveErrorKind::invalid_file_id));
    if (auto valid = files::validate_relative_path(entry.relative_path); !valid)
      return fail(ReceiveError::file(valid.error()));
    // "Photo.jpg" and "photo.jpg" are refused as a pair, since on a file system that ignores case
    // they would be the same file.
    if (!claimed.insert(files::lowercase_utf8(entry.relative_path)).second)
      return fail(refused(ReceiveErrorKind::case_collision));
    FileId id{};
    std::copy_n(entry.file_id.begin(), 16, id.begin());
    // The plan is keyed by file id, so a repeated id would let one file replace another there. It
    // is refused with the same kind as a name collision.
    if (!ids.insert(id).second) return fail(refused(ReceiveErrorKind::case_collision));
  }
  return claimed;
}

// The job shares ownership of the entries, so they stay alive while it runs. A failure to run the
// job and a refused manifest both come back as the one error.
asio::awaitable<Result<ClaimedNames, ReceiveError>> claim_manifest_names_job(
    async::RuntimeHandle runtime, std::shared_ptr<const std::vector<FileEntry>> entries) {
  auto r_pending = runtime.run_blocking([entries] { return claim_manifest_names(*entries); }, "claim_manifest_names_job");
  auto r = co_await std::move(r_pending);
  if (!r) co_return fail(ReceiveError::blocking(r.error()));
  co_return std::move(*r);
}

}  // namespace

// Builds the plan in two phases: preparation of the entries in parallel, then planning in manifest
// order, where the claimed names are handed from batch to batch. Any error ends the whole plan.
// The folders are created after the last conflict has been decided, so a plan that fails on a
// question does not reach that step.
asio::awaitable<Result<PlanMap, ReceiveError>> prepare_destinations(DestinationRequest request) {
  // The jobs running side by side share this one list and none may change it. The request's own
  // entries are empty from here on.
  const auto entries = std::make_shared<const std::vector<FileEntry>>(std::move(request.entries));
  const std::size_t count = entries->size();
  // Off the session's strand and side by side on the blocking pool: the
  // names claimed, the album flag, and the entries prepared in slices (each
  // looked up on the disk alone). What only the manifest order can settle
  // (stale part files, conflicts, free names) is planned after, batch by
  // batch in that order.
  auto claiming = request.runtime.spawn(claim_manifest_names_job(request.runtime, entries), "claim_manifest_names_job");
  std::vector<async::Task<std::vector<PreparedEntry>>> preparing;
  for (std::size_t start = 0; start < count; start += kPrepareSliceSize) {
    // The end handed over is not cut to the count, so for the last slice it can lie beyond the
    // list.
    auto job = prepare_receive_entries_job(request.runtime, request.destination, entries, start,
                                           start + kPrepareSliceSize);
    preparing.push_back(request.runtime.spawn(std::move(job), "prepare_receive_entries_job"));
  }
  bool album = false;
  if (!request.text_or_clipboard) {
    auto asked_pending = request.runtime.run_blocking(
        [support = request.context->support_directory] { return files::album_adapter_available(support); },
        "album_flag_job");
    auto asked = co_await std::move(asked_pending);
    // A failed lookup counts as no album and does not end the transfer.
    album = asked && *asked;
  }
  auto claimed_joined = co_await claiming.join();
  std::vector<PreparedEntry> prepared;
  prepared.reserve(count);
  // Joined in the order they were started, whichever finishes first, so that position i of
  // prepared belongs to manifest entry i.
  for (auto& slice : preparing) {
    auto joined = co_await slice.join();
    if (joined) {
      for (auto& one : *joined) prepared.push_back(std::move(one));
    } else {
      // A failed slice is filled up with as many error entries as it had files and folders, or all
      // later positions would shift. With slices of 4 and 10 entries, a failed last slice adds 2.
      const std::size_t length = std::min(kPrepareSliceSize, count - prepared.size());
      for (std::size_t i = 0; i < length; ++i) {
        prepared.emplace_back();
        prepared.back().error = ReceiveError::blocking(joined.error());
      }
    }
  }
  // Looked at after all slices were joined, so a refused manifest leaves no preparing task behind.
  // It also takes precedence over errors of single entries, which are still held in prepared.
  if (!claimed_joined) co_return fail(ReceiveError::blocking(claimed_joined.error()));
  if (!*claimed_joined) co_return fail(std::move(claimed_joined->error()));
  ClaimedNames claimed = std::move(**claimed_joined);
  const PlanSwitches switches{album, request.text_or_clipboard, to_files_policy(request.policy)};

  PlanMap plan;
  std::vector<std::string> directories;
  // The batches run strictly one after another, because a name chosen in one must already be
  // claimed when the next is planned.
  for (std::size_t start = 0; start < count; start += kPlanBatchSize) {
    const std::size_t end = std::min(count, start + kPlanBatchSize);
    const auto first = entries->begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = entries->begin() + static_cast<std::ptrdiff_t>(end);
    std::vector<PreparedEntry> batch_prepared(std::make_move_iterator(prepared.begin() + static_cast<std::ptrdiff_t>(start)),
                                              std::make_move_iterator(prepared.begin() + static_cast<std::ptrdiff_t>(end)));
    // The paths as the sender wrote them, without the directories, so that they line up with
    // planned.files; planning may already have changed the path in the planned file.
    std::vector<std::string> sender_paths;
    for (auto it = first; it != last; ++it) {
      if (it->type != FileEntryType::directory) sender_paths.push_back(it->relative_path);
    }
    PlannedBatch planned;
    if (needs_planning(batch_prepared)) {
      auto planned_pending = plan_prepared_entries_job(request.runtime, request.destination,
                                                       std::vector<FileEntry>(first, last), std::move(batch_prepared),
                                                       request.context->database, std::move(claimed), switches);
      auto done = co_await std::move(planned_pending);
      if (!done) co_return fail(done.error());
      planned = std::move(*done);
    } else {
      // Every entry is a folder or a fresh file: its plan is final already.
      for (auto& one : batch_prepared) {
        if (one.directory) {
          planned.directories.push_back(std::move(*one.directory));
        } else {
          planned.files.push_back(std::move(one.file));
        }
      }
      planned.claimed = std::move(claimed);
    }
    // Taken back before the conflicts are decided, since a rename needs the names claimed up to
    // and including this batch.
    claimed = std::move(planned.claimed);
    directories.insert(directories.end(), planned.directories.begin(), planned.directories.end());
    for (std::size_t i = 0; i < planned.files.size(); ++i) {
      PlannedFile& file = planned.files[i];
      if (file.needs_decision) {
        // The user is asked about the sender's path; the planned path stands in if the lists do
        // not match in length.
        const std::string& named = i < sender_paths.size() ? sender_paths[i] : file.relative_path;
        auto decided_pending = decide_conflict(request, named, file, claimed);
        auto decided = co_await std::move(decided_pending);
        if (!decided) co_return fail(decided.error());
      }
      // Copied out first, so that the key does not refer into the file that is moved into the map.
      const FileId id = file.file_id;
      plan.insert_or_assign(id, std::move(file));
    }
  }
  // The list may be long and touches the disk, so it goes to a job, with the paths gathered from
  // all batches at once.
  auto created_pending = create_directories_job(request.runtime, request.destination, std::move(directories),
                                                &state::file_system_of(*request.context));
  auto created = co_await std::move(created_pending);
  if (!created) co_return fail(created.error());
  co_return plan;
}

namespace {

std::int64_t now_ms(const state::EngineContext& context) {
  return state::unix_millis_or_max(*state::clock_of(context));
}

// The transfer and a row per planned file, stored with the peer's device.
Result<void, storage::StorageError> persist_planned_transfer(storage::SharedConnection& database,
                                                             const files::PeerIdentity& peer,
                                                             const std::string& peer_name,
                                                             const storage::NewTransfer& transfer,
                                                             const PlanMap& plan) {
  std::vector<storage::TransferFileRecord> rows;
  rows.reserve(plan.size());
  for (const auto& [id, file] : plan) {
    storage::TransferFileRecord row;
    row.file_id = id;
    row.relative_path = file.relative_path;
    // Derived from the planned path, thus after any rename. Where no part path results, temp_path
    // stays unset, and remove_cancelled_part_files later passes over the row.
    if (auto part = files::hidden_part_path(file.destination_root / file.relative_path)) row.temp_path = part->string();
    row.size = file.size;
    row.mtime_ms = file.modified_time_ms;
    row.expected_hash = file.expected_hash;
    row.replace_existing = file.replace_existing;
    // Files to be received start as transferring, although no payload has arrived yet.
    row.state = file.skip ? storage::TransferFileState::skipped : storage::TransferFileState::transferring;
    rows.push_back(std::move(row));
  }
  return files::persist_new_transfer(database, peer, peer_name, transfer, rows);
}

// Manifest, destinations, storage and plan: the part bounded by the budget.
asio::awaitable<Result<PlanMap, StageError>> plan_transfer(ManifestSession& s) {
  const bool text_or_clipboard = s.offer.is_text || s.offer.is_clipboard;
  const auto timers = s.runtime.timers();
  // The end is fixed once, before the manifest is read, so time spent on one step is missing from
  // the next. over_budget is asked between steps; the conflict questions get the same end to
  // shorten their waits.
  const Clock::SteadyTime budget_end = async::deadline_after(timers, kPlanBudget);
  auto over_budget = [&] { return timers->clock().steady_now() >= budget_end; };
  const auto budget_spent = [] {
    return to_stage_error("receive_plan", ReceiveError::of(ReceiveErrorKind::plan_budget));
  };
  auto read_pending = read_manifest(*s.connection, *s.session_state, s.offer);
  auto read = co_await std::move(read_pending);
  if (!read) co_return fail(to_stage_error("manifest_receive", read.error()));
  std::vector<FileEntry> entries = std::move(*read);
  if (over_budget()) co_return fail(budget_spent());
  // The task shows the name and the file count as soon as the manifest is accepted, before
  // destinations are looked up.
  state::set_transfer_task_path(s.transfer_id, manifest_primary_name(entries));
  state::set_transfer_file_count(s.transfer_id, manifest_file_count(entries));

  // The entries are copied into the request because the skip bitmap and the details below still
  // need them in manifest order. A null connection means the peer is not watched during questions.
  DestinationRequest request{s.context, s.runtime, entries, s.destination, s.policy, text_or_clipboard,
                             s.transfer_id, s.watch_peer ? s.connection : nullptr, budget_end};
  auto prepared_pending = prepare_destinations(std::move(request));
  auto prepared = co_await std::move(prepared_pending);
  if (!prepared) co_return fail(to_stage_error("destination_preparation", prepared.error()));
  PlanMap plan = std::move(*prepared);
  if (over_budget()) co_return fail(budget_spent());

  // Guards the copy of 32 bytes below.
  if (s.offer.manifest_digest.size() != 32) co_return fail(stage_error("persistence", "protocol.invalid_digest"));
  storage::NewTransfer transfer;
  // The first 16 bytes of the session id serve as the transfer id. persist_transfer_transition and
  // remove_cancelled_part_files derive it in the same way, so the three must change together.
  std::copy_n(s.session_id.begin(), 16, transfer.transfer_id.begin());
  transfer.session_id = transfer.transfer_id;
  transfer.direction = storage::TransferDirection::receive;
  transfer.peer_device_id = s.peer_device_id;
  transfer.peer_device_name = s.peer_name;
  transfer.state = storage::TransferState::transferring;
  std::copy_n(s.offer.manifest_digest.begin(), 32, transfer.manifest_hash.begin());
  transfer.total_bytes = s.offer.total_size;
  transfer.destination_root = destination_root_text(s.destination);
  transfer.created_at = now_ms(*s.context);
  transfer.is_text = s.offer.is_text;
  transfer.is_clipboard = s.offer.is_clipboard;
  transfer.text_preview = s.text_preview;
  transfer.send_type = s.send_type;
  // The rows built and stored on the blocking pool, off the session's
  // strand; the plan goes with the job and comes back with its outcome.
  auto persisting = s.runtime.run_blocking(
      [database = s.context->database, peer = files::PeerIdentity{s.peer_device_id, s.peer_public_key},
       name = s.peer_name, transfer = std::move(transfer), plan = std::move(plan)]() mutable {
        auto stored = persist_planned_transfer(*database, peer, name, transfer, plan);
        // The plan comes back whether or not storing succeeded; it is moved only after the rows
        // were built from it.
        return std::make_pair(std::move(stored), std::move(plan));
      },
      "persist_new_transfer_job");
  auto persisted = co_await std::move(persisting);
  // Two failures are kept apart: this one means the job did not run to its end, the one below that
  // the database refused the rows.
  if (!persisted) co_return fail(to_stage_error("persistence", ReceiveError::blocking(persisted.error())));
  plan = std::move(persisted->second);
  if (!persisted->first) co_return fail(storage::to_stage_error("persistence", persisted->first.error()));

  std::uint64_t skipped = 0;
  for (const auto& [id, file] : plan) {
    // Uses the same condition as the skip bitmap, so empty files are not counted.
    if (file.skip && file.size > 0) ++skipped;
  }
  if (skipped > 0) state::set_transfer_skipped_files(s.transfer_id, skipped);
  // The sender is told after the transfer was stored, so a storage error ends things before it
  // acts on the plan. Building the bitmap also marks skipped files complete; without this message
  // that marking does not take place here.
  if (s.receive_plan_supported) {
    protocol::ReceivePlan message;
    message.manifest_digest = s.offer.manifest_digest;
    message.entry_count = entries.size();
    message.skipped_entries = skipped_entries_bitmap(entries, plan);
    protocol::Payload payload(std::move(message));
    // Read before the payload is moved into the envelope, as the order in which arguments are
    // evaluated is not fixed.
    const auto type = protocol::payload_type(payload);
    auto envelope = connections::build_envelope(*s.sequence, std::move(payload), type);
    auto sent_pending = connections::send_envelope(*s.connection, *s.session_state, std::move(envelope));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(stage_error_with_code("receive_plan", std::string(sent.error().code())));
  }
  // Comes after the bitmap, so that skipped files marked complete there show as finished in the
  // details.
  if (s.details) {
    if (const auto& make = runtime::services_of(*s.context).make_transfer_details) {
      *s.details = make(*s.context, s.transfer_id, detail_files_of_plan(entries, plan), false);
      // The factory may return nothing, and then there is no peer to set.
      if (*s.details) {
        (*s.details)->set_peer(s.peer_platform, s.peer_device_id, connections::from_endpoint(s.connection->peer_address()),
                               state::clock_of(*s.context)->steady_now());
      }
    }
  }
  co_return plan;
}

}  // namespace

// Gives one item per manifest entry in the same order, with the sender's paths, not the names
// chosen on this device. Directories, and files without a plan, keep the default progress.
std::vector<runtime::DetailSourceFile> detail_files_of_plan(const std::vector<FileEntry>& entries,
                                                            const PlanMap& plan) {
  std::vector<runtime::DetailSourceFile> files;
  files.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    runtime::DetailSourceFile file;
    file.relative_path = entry.relative_path;
    file.size = entry.size;
    file.is_directory = entry.type == protocol::FileEntryType::directory;
    if (!file.is_directory && entry.file_id.size() == file.file_id.size()) {
      std::copy(entry.file_id.begin(), entry.file_id.end(), file.file_id.begin());
      if (const auto planned = plan.find(file.file_id); planned != plan.end()) {
        file.finished = planned->second.complete;
        // A reopened part file already holds data, so its progress starts at the checkpoint: with
        // an offset of 4096, 4096 bytes count as done.
        if (planned->second.open_mode == OpenMode::reopen) file.done = planned->second.checkpoint_offset;
      }
    }
    files.push_back(std::move(file));
  }
  return files;
}

Result<void, ReceiveError> persist_transfer_transition(state::EngineContext& context,
                                                       const connections::SessionId& session_id,
                                                       storage::TransferState to, std::optional<std::string> code) {
  storage::TransferId id{};
  std::copy_n(session_id.begin(), 16, id.begin());
  // What the card shows goes with every transition, so the record reads the
  // same after a restart.
  std::optional<storage::TransferProgress> progress;
  // The task id is copied out under the lock, so the counters are looked up after it was released.
  const auto task = context.session_task_ids.with([&](const auto& ids) -> std::optional<std::string> {
    const auto it = ids.find(id);
    return it == ids.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  if (task) {
    // With no task for this session, or no counters for it, the transition is still recorded, with
    // no progress attached.
    if (const auto counters = state::transfer_task_counters(*task)) {
      progress = storage::TransferProgress{counters->verified_bytes, counters->elapsed_millis, std::nullopt,
                                           counters->file_count, counters->average_rate};
      // Set only when there is a path, so that an empty one does not stand as the title.
      if (!counters->local_path.empty()) progress->shown_title = counters->local_path;
    }
  }
  auto r = context.database->with([&](storage::Connection& c) {
    return storage::record_transfer_outcome(c, id, to, code, now_ms(context), progress);
  });
  if (!r) return fail(ReceiveError::storage(r.error()));
  return {};
}

// Directories are left out: two folders and three files give 3.
std::uint64_t manifest_file_count(const std::vector<FileEntry>& entries) {
  return static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [](const FileEntry& entry) {
    return entry.type != FileEntryType::directory;
  }));
}

// Races the payload loop against the stall watch. If the watch is picked, the result is
// transfer_cancelled; otherwise the payload's own outcome is passed on.
asio::awaitable<Result<void, ReceiveError>> receive_watched_payload(PayloadContext context, PlanMap plan) {
  std::uint64_t present = context.base_bytes;
  for (const auto& [id, file] : plan) {
    // Adds up what need not be sent again, stopping at the largest value instead of wrapping
    // round, which would show almost nothing as present.
    if (file.complete) present = present > UINT64_MAX - file.size ? UINT64_MAX : present + file.size;
  }
  state::mark_transfer_bytes_present(context.transfer_id_text, present);
  async::Timers timers = context.runtime.timers();
  if (!timers) timers = async::TimerSource::system();
  // The task id and the tracker are taken out before context is moved into the payload coroutine,
  // because the watch needs them too.
  std::string task = context.transfer_id_text;
  transport::DetailProgressTracker* details = context.detail_tracker;
  auto receiving = receive_payload(std::move(context), std::move(plan));
  auto watching = state::watch_transfer_stall(std::move(timers), std::move(task), details);
  auto picked = co_await async::select(std::move(receiving), std::move(watching));
  if (!picked.has<0>()) co_return fail(ReceiveError::of(ReceiveErrorKind::transfer_cancelled));
  co_return std::move(picked.get<0>());
}

// Works from the stored rows, not from a plan in memory, so it can also run when the plan is gone.
// It does nothing without a database, for a transfer that is not a receive, or where no
// destination root was stored.
void remove_cancelled_part_files(state::EngineContext& context, const connections::SessionId& session_id) {
  if (!context.database) return;
  storage::TransferId id{};
  std::copy_n(session_id.begin(), 16, id.begin());
  std::optional<storage::TransferRecord> transfer;
  std::vector<storage::TransferFileRecord> rows;
  // Both reads share one turn on the connection, and their results are kept only if both succeed.
  // The files are removed afterwards, so the database is not held during disk work.
  context.database->with([&](storage::Connection& c) {
    auto record = storage::get_transfer(c, id);
    auto listed = storage::list_transfer_files(c, id);
    if (record && *record && listed) {
      transfer = std::move(**record);
      rows = std::move(*listed);
    }
  });
  if (!transfer || transfer->direction != storage::TransferDirection::receive || !transfer->destination_root) return;
  const fs::path root(*transfer->destination_root);
  FileSystem& file_system = state::file_system_of(context);
  for (const storage::TransferFileRecord& row : rows) {
    // A completed file has no part file left to give up, and a row without temp_path names none.
    if (!row.temp_path || row.state == storage::TransferFileState::completed) continue;
    // A failed removal is logged and the loop goes on, so one stubborn file does not keep the
    // others on disk.
    auto removed = files::remove_part_file(root, fs::path(*row.temp_path), file_system);
    if (!removed) state::log_engine_event(files::part_file_remove_failed_line(removed.error()));
  }
}

// The session is taken by value and lives in this frame, which plan_transfer relies on, as it
// holds a reference to it across its waits.
asio::awaitable<Result<void, StageError>> receive_manifest(ManifestSession s) {
  auto planned_pending = plan_transfer(s);
  auto planned = co_await std::move(planned_pending);
  if (!planned) co_return fail(std::move(planned.error()));
  PlanMap plan = std::move(*planned);

  // Waits after planning and before any payload is read, so the time spent here does not count
  // against the plan's budget.
  auto gate_pending = state::wait_until_transfer_runnable(s.context, s.transfer_id);
  auto gate = co_await std::move(gate_pending);
  if (!gate) {
    (void)persist_transfer_transition(*s.context, s.session_id, storage::TransferState::cancelled,
                                      std::string(gate.error().code()));
    // The gate's own code is returned even if recording the cancellation failed, since that result
    // is dropped on purpose.
    co_return fail(stage_error_with_code("control", std::string(gate.error().code())));
  }
  state::set_transfer_status(s.transfer_id, state::TransferTaskStatus::transferring);

  PayloadContext payload;
  payload.engine = s.context;
  payload.runtime = s.runtime;
  payload.connection = s.connection;
  payload.session_state = s.session_state;
  payload.sequence = s.sequence;
  payload.transfer_id_text = s.transfer_id;
  payload.transfer_id = s.session_id;
  payload.total_bytes = s.offer.total_size;
  payload.text_or_clipboard = s.offer.is_text || s.offer.is_clipboard;
  // The payload only borrows the tracker; its owner, reached through s.details, has to outlive the
  // receive.
  payload.detail_tracker = s.details ? s.details->get() : nullptr;
  auto received_pending = receive_watched_payload(std::move(payload), std::move(plan));
  auto received = co_await std::move(received_pending);
  // The stage name tells the caller that the plan was already stored when this failed, unlike the
  // errors of plan_transfer's earlier stages.
  if (!received) co_return fail(to_stage_error("payload_receive", received.error()));
  co_return Result<void, StageError>{};
}

}  // namespace tarnuvo::receive
