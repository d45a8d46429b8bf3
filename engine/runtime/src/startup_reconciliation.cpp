/*
 * Brings stored transfers into line with what is found on disk. Each transfer gets a decision from
 * its saved state, its direction and, where needed, checks of its source, destination and part
 * files; the decision is written back and returned with the record. A received file whose
 * destination already has the expected digest is marked completed on the way. Its part file is
 * removed only after the batch has committed, and only if no unfinished receive still needs that
 * path.
 */
#include "tarnuvo/runtime/startup_reconciliation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/source.hpp"
#include "tarnuvo/storage/batch.hpp"

namespace tarnuvo::runtime {
namespace {

using storage::TransferFileRecord;
using storage::TransferFileState;
using storage::TransferRecord;
using storage::TransferState;

// Holds either the lstat data or the errno of the failed call. The type tests are false after a
// failure, so callers that care must look at ok as well.
struct Inspection {
  bool ok = false;
  int os_error = 0;
  struct stat info{};
  bool is_link() const { return ok && S_ISLNK(info.st_mode); }
  bool is_directory() const { return ok && S_ISDIR(info.st_mode); }
};

Inspection inspect(const std::filesystem::path& path) {
  Inspection result;
  // lstat describes a link itself and not its target, which is what lets is_link report one.
  if (::lstat(path.c_str(), &result.info) == 0) {
    result.ok = true;
  } else {
    result.os_error = errno;
  }
  return result;
}

// The view borrows the record's bytes and must not outlive them.
std::string_view as_text(const storage::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// These locators are not file system paths, so they must not reach lstat or open.
bool is_platform_uri(std::string_view locator) {
  return locator.starts_with("content://") || locator.starts_with("ios-scoped:v1:");
}

// Whole milliseconds of a modification time; none before 1970 or beyond
// the signed 64-bit range.
std::optional<std::int64_t> mtime_millis(const struct stat& info) {
  const std::int64_t seconds = info.st_mtim.tv_sec;
  if (seconds < 0) return std::nullopt;
  // Guards the multiplication by 1000; the later check guards the addition of up to 999
  // milliseconds.
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
  const std::int64_t millis = seconds * 1000;
  // Nanoseconds are cut off, not rounded: 1 second and 1999999 nanoseconds give 1001.
  const std::int64_t extra = info.st_mtim.tv_nsec / 1000000;
  if (millis > std::numeric_limits<std::int64_t>::max() - extra) return std::nullopt;
  return millis + extra;
}

// The defaults stand for an interrupted transfer with nothing wrong, so returning an empty
// Decision means waiting for the peer without a code.
struct Decision {
  TransferState state = TransferState::waiting_for_peer;
  RecoveryDisposition disposition = RecoveryDisposition::WaitingForPeer;
  std::optional<std::string> code;
};

Decision failed(std::string code) { return {TransferState::failed, RecoveryDisposition::Failed, std::move(code)}; }

// The first file that fails decides for the whole send. A send that passes waits for its peer,
// since only the peer can tell what it already has.
Decision check_send(const std::vector<TransferFileRecord>& files) {
  for (const TransferFileRecord& file : files) {
    if (!file.source_locator) return failed("recovery.source_locator_missing");
    const std::string_view locator = as_text(*file.source_locator);
    if (!utf8::is_valid(locator)) return failed("recovery.source_permission");
    // Platform locators are accepted unchecked here, as lstat cannot inspect them.
    if (is_platform_uri(locator)) continue;
    const std::filesystem::path path{std::string(locator)};
    const Inspection entry = inspect(path);
    if (!entry.ok) return failed("recovery.source_unavailable");
    if (entry.is_directory() || entry.is_link()) return failed("file.source_changed");
    const auto millis = mtime_millis(entry.info);
    // Size and modification time must both match exactly, so a file rewritten with the same
    // content but a new time still counts as changed.
    if (!millis || static_cast<std::uint64_t>(entry.info.st_size) != file.size || *millis != file.mtime_ms) {
      return failed("file.source_changed");
    }
    // Never waits on what stands there now: a FIFO or a device, also one
    // swapped in since the inspection, is a changed source.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW gives ELOOP when the path has become a link since the inspection; other open
    // errors are reported as a permission problem.
    if (!fd) return failed(errno == ELOOP ? "file.source_changed" : "recovery.source_permission");
    struct stat opened{};
    // fstat looks at the file actually opened, so a later swap of the path cannot alter the
    // answer.
    const bool regular = ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode);
    if (!regular) return failed("file.source_changed");
  }
  return {};
}

// Remembers a part file that became needless while deciding. It is acted on only after the commit,
// and the two ids let the cleanup recognise the file in the returned records.
struct FinishedFile {
  std::filesystem::path root;
  std::filesystem::path part_path;
  storage::TransferId transfer_id{};
  storage::FileId file_id{};
};

// Reads the destination to the end and compares its digest.
bool destination_matches(const std::filesystem::path& destination, const TransferFileRecord& file,
                         storage::Digest& digest) {
  // The cheap type and size checks come first, so a destination that cannot match is not read to
  // its end. The caller must have checked that expected_hash is set; digest is filled only when
  // the result is true.
  const Inspection entry = inspect(destination);
  if (!entry.ok || entry.is_directory() || entry.is_link()) return false;
  if (static_cast<std::uint64_t>(entry.info.st_size) != file.size) return false;
  auto source = files::open_source_no_follow(destination);
  if (!source) return false;
  if (!files::read_source_to_end(*source)) return false;
  auto final_digest = files::check_source_final_metadata(std::move(*source));
  if (!final_digest) return false;
  if (*final_digest != *file.expected_hash) return false;
  digest = *final_digest;
  return true;
}

// Works through the files in order and returns at the first failure. For each one a matching
// destination settles it; otherwise the destination must be free or replaceable, and then the
// journal and the part file must agree. Completed marks are written through the connection, so
// they belong to the group the caller has open.
Decision check_receive(storage::Connection& connection, const TransferRecord& transfer,
                       const std::vector<TransferFileRecord>& files, std::vector<FinishedFile>& finished) {
  if (!transfer.destination_root) return failed("recovery.destination_missing");
  const std::filesystem::path root{*transfer.destination_root};
  bool all_complete = true;
  bool unjournaled_tail = false;
  for (const TransferFileRecord& file : files) {
    auto relative = files::validate_relative_path(file.relative_path);
    if (!relative) return failed("file.unsafe_path");
    const std::filesystem::path destination = root / *relative;
    // The path is validated even for files already done, so an unsafe path fails the transfer
    // whatever the file's state.
    if (file.state == TransferFileState::completed || file.state == TransferFileState::skipped) continue;

    // Catches a file that reached its final place without its completed mark being stored. A
    // mismatch is no failure yet, as the destination may be one that is to be replaced.
    if (file.expected_hash) {
      storage::Digest digest{};
      if (destination_matches(destination, file, digest)) {
        if (!storage::update_transfer_file_state(connection, transfer.transfer_id, file.file_id,
                                                 TransferFileState::completed, digest)) {
          return failed("recovery.file_state_unwritable");
        }
        // The part path is resolved now, and continuing leaves all_complete untouched, so this
        // file counts as done.
        finished.push_back({root, locate_part_file(root, *relative, file), transfer.transfer_id, file.file_id});
        continue;
      }
    }

    const Inspection existing = inspect(destination);
    // A directory or link in the way is always a conflict; a plain entry is one only when the
    // record does not allow replacing it.
    if (existing.ok && (existing.is_directory() || existing.is_link() || !file.replace_existing)) {
      return failed("recovery.final_conflict");
    }

    auto ranges = storage::list_verified_ranges(connection, transfer.transfer_id, file.file_id);
    if (!ranges) return failed("recovery.journal_unreadable");
    std::uint64_t journal_end = 0;
    if (!ranges->empty()) {
      const auto& only = ranges->front();
      // Resuming needs one verified prefix. With a boundary of B, a single range 0 to 2B passes,
      // while 0 to B together with 2B to 3B fails. An end off the boundary is accepted only at the
      // file's full size.
      const bool valid = ranges->size() == 1 && only.start_offset == 0 && only.end_offset <= file.size &&
                         (only.end_offset == file.size || only.end_offset % kJournalBoundary == 0);
      if (!valid) return failed("recovery.non_contiguous_journal");
      journal_end = only.end_offset;
    }

    const Inspection part = inspect(locate_part_file(root, *relative, file));
    if (!part.ok) {
      // No part file is fine as long as the journal claims no bytes. Any other failed inspection
      // fails the transfer, with permission problems told apart from the rest.
      if (!(journal_end == 0 && part.os_error == ENOENT)) {
        if (io_error_kind_from_errno(part.os_error) == IoErrorKind::PermissionDenied) {
          return failed("recovery.destination_permission");
        }
        return failed("recovery.part_missing");
      }
    } else {
      if (part.is_directory() || part.is_link()) return failed("recovery.part_invalid");
      const auto length = static_cast<std::uint64_t>(part.info.st_size);
      // The journal must not claim bytes the part file lacks. With a journal end of J, a length of
      // J - 1 fails, J passes, and J + 1 passes but marks a tail.
      if (length < journal_end) return failed("recovery.part_invalid");
      if (length > journal_end) unjournaled_tail = true;
    }
    all_complete = false;
  }
  // Also reached with an empty file list, since no file was found incomplete.
  if (all_complete) return {TransferState::completed, RecoveryDisposition::Completed, std::nullopt};
  // The code here is informative: the transfer still waits for its peer, although part of the data
  // on disk is not covered by the journal.
  if (unjournaled_tail) {
    return {TransferState::waiting_for_peer, RecoveryDisposition::WaitingForPeer, "recovery.unjournaled_tail"};
  }
  return {};
}

Decision decide(storage::Connection& connection, const TransferRecord& transfer,
                const std::vector<TransferFileRecord>& files, std::vector<FinishedFile>& finished) {
  // Wrapped in a lambda so that the disk checks run only for the states that need them.
  auto active = [&]() {
    return transfer.direction == storage::TransferDirection::send ? check_send(files)
                                                         : check_receive(connection, transfer, files, finished);
  };
  switch (transfer.state) {
    case TransferState::paused:
      // A pause caused by expired background time is treated as an interruption and checked again;
      // a pause for another reason stays a pause.
      if (transfer.pause_reason == storage::PauseReason::system_background_expired) return active();
      return {TransferState::paused, RecoveryDisposition::Paused, std::nullopt};
    case TransferState::completed:
      if (transfer.direction == storage::TransferDirection::send) {
        return {TransferState::completed, RecoveryDisposition::Completed, std::nullopt};
      }
      // A completed receive is checked again: files marked completed or skipped pass without a
      // look at the disk, but one left in another state can reopen or fail the transfer.
      return active();
    case TransferState::cancelled:
      return {TransferState::cancelled, RecoveryDisposition::Cancelled, std::nullopt};
    case TransferState::failed:
      // A stored code is kept as it is, which leaves state and code unchanged and so causes no
      // write.
      return failed(transfer.error_code.value_or("recovery.previously_failed"));
    default:
      return active();
  }
}

// Compares two paths component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  return ia == a.end() && ib == b.end();
}

// First gathers the part paths that unfinished receives still rely on, then removes the finished
// ones that are not among them. Two transfers to the same destination can resolve to the same part
// path, and removing it for one would take the other's progress.
void remove_finished_part_files(const std::vector<state::RecoveredTransfer>& recovered,
                                const std::vector<FinishedFile>& finished) {
  if (finished.empty()) return;
  std::vector<std::filesystem::path> needed;
  for (const state::RecoveredTransfer& item : recovered) {
    if (item.transfer.direction != storage::TransferDirection::receive) continue;
    if (item.disposition == RecoveryDisposition::Completed || item.disposition == RecoveryDisposition::Cancelled) {
      continue;
    }
    if (!item.transfer.destination_root) continue;
    const std::filesystem::path root{*item.transfer.destination_root};
    for (const TransferFileRecord& file : item.files) {
      if (file.state == TransferFileState::completed || file.state == TransferFileState::skipped) continue;
      bool was_finished = false;
      for (const FinishedFile& done : finished) {
        // The file records were loaded before the completed marks were written, so their state
        // still looks unfinished; the finished list is what tells them apart.
        if (done.transfer_id == item.transfer.transfer_id && done.file_id == file.file_id) was_finished = true;
      }
      if (was_finished) continue;
      auto relative = files::validate_relative_path(file.relative_path);
      if (!relative) continue;
      needed.push_back(locate_part_file(root, *relative, file));
    }
  }
  for (const FinishedFile& done : finished) {
    bool in_use = false;
    for (const auto& path : needed) in_use = in_use || same_path(path, done.part_path);
    if (in_use) continue;
    // A failed removal is only logged, since the transfer's outcome is already stored.
    auto removed = files::remove_part_file(done.root, done.part_path);
    if (!removed) state::log_engine_event(files::part_file_remove_failed_line(removed.error()));
  }
}

}  // namespace

std::string_view recovery_disposition_name(RecoveryDisposition disposition) {
  switch (disposition) {
    case RecoveryDisposition::WaitingForPeer: return "WaitingForPeer";
    case RecoveryDisposition::Paused: return "Paused";
    case RecoveryDisposition::Completed: return "Completed";
    case RecoveryDisposition::Cancelled: return "Cancelled";
    case RecoveryDisposition::Failed: return "Failed";
  }
  // Reached only by a value outside the enumeration.
  return "Failed";
}

std::int64_t wall_clock_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives the largest value instead of a negative time.
  if (millis < 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);
}

// Tries the recorded temporary path, then the hidden name, then the legacy name, and returns the
// first that exists. If none exists, the first candidate comes back, so that the caller's own
// inspection reports the missing file; the path is empty only without candidates.
std::filesystem::path locate_part_file(const std::filesystem::path& destination_root,
                                       const std::filesystem::path& relative_path,
                                       const storage::TransferFileRecord& file) {
  std::vector<std::filesystem::path> candidates;
  if (file.temp_path) candidates.emplace_back(*file.temp_path);
  const std::filesystem::path destination = destination_root / relative_path;
  if (auto hidden = files::hidden_part_path(destination)) candidates.push_back(*hidden);
  if (auto legacy = files::legacy_part_path(destination)) candidates.push_back(*legacy);
  for (const auto& candidate : candidates) {
    struct stat info{};
    if (::lstat(candidate.c_str(), &info) == 0) return candidate;
  }
  return candidates.empty() ? std::filesystem::path{} : candidates.front();
}

Result<std::vector<state::RecoveredTransfer>, storage::StorageError> reconcile_stored_transfers(
    storage::Connection& connection) {
  auto transfers = storage::list_transfers(connection, kReconciledTransferLimit);
  if (!transfers) return fail(std::move(transfers.error()));
  // All writes go into one transaction, each transfer's inside a savepoint of
  // its own: one flush for the whole pass instead of one per changed
  // transfer. A storage failure drops the failing transfer's writes, commits
  // those of the transfers before it and ends the pass.
  auto batch = storage::WriteBatch::begin(connection);
  if (!batch) return fail(std::move(batch.error()));
  // The failing group must be dropped before the commit, or its half-done writes would be stored
  // too. Returning through here also skips the removal of part files.
  auto stop = [&](const storage::StorageError& error) {
    batch->drop_group();
    (void)batch->commit();
    return fail(error);
  };
  std::vector<state::RecoveredTransfer> recovered;
  recovered.reserve(transfers->size());
  std::vector<FinishedFile> finished;
  for (TransferRecord& transfer : *transfers) {
    auto files = storage::list_transfer_files(connection, transfer.transfer_id);
    if (!files) return stop(files.error());
    // Opened before decide, because deciding on a receive may already write completed marks.
    if (auto opened = batch->open_group(); !opened) return stop(opened.error());
    Decision decision = decide(connection, transfer, *files, finished);
    // A transfer whose state and code both stay the same is not written, so it gets no new time
    // either.
    if (decision.state != transfer.state || decision.code != transfer.error_code) {
      auto written = storage::set_transfer_state_with_error(connection, transfer.transfer_id, decision.state,
                                                            decision.code, wall_clock_millis());
      if (!written) return stop(written.error());
    }
    if (auto kept = batch->keep_group(); !kept) return stop(kept.error());
    state::RecoveredTransfer item;
    item.transfer = std::move(transfer);
    // The returned record is patched to match what was just stored, which saves reading it back.
    item.transfer.state = decision.state;
    item.transfer.error_code = decision.code;
    // A transfer no longer paused must not carry its old reason, for instance after expired
    // background time.
    if (decision.disposition != RecoveryDisposition::Paused) item.transfer.pause_reason.reset();
    item.files = std::move(*files);
    // The code is moved only here, after the copy into the transfer record above.
    item.disposition_code = std::move(decision.code);
    item.disposition = decision.disposition;
    recovered.push_back(std::move(item));
  }
  // Part files go only once the completed marks that replace them are stored.
  if (auto committed = batch->commit(); !committed) return fail(std::move(committed.error()));
  remove_finished_part_files(recovered, finished);
  return recovered;
}

}  // namespace tarnuvo::runtime
