/*
 * Stores which byte ranges of a transfer's files have been verified, and rebuilds a receiving
 * transfer from those records when it resumes. A checkpoint is validated first; then one
 * transaction merges the new ranges into the stored ones, rewrites the file's rows and raises the
 * transfer's verified_bytes total. That total is raised by differences and not recounted, so the
 * range rows and the total must change in the same transaction. Resuming goes the other way: the
 * transfer is found by session, compared with the request, and answered with each file's stored
 * state and ranges.
 */
#include <algorithm>
#include <string>

#include "rows.hpp"
#include "sqlite.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage {


using detail::Statement;

namespace detail {

// Reads the current row by position, so a query used with it must select start, end and generation
// in the order kRangesQuery does. The sign checks come before the casts because a stored -1 would
// otherwise turn into 18446744073709551615.
Result<VerifiedRangeRecord, DatabaseError> decode_verified_range_row(const Statement& s) {
  auto start = s.column_int(0, "start_offset");
  if (!start) return fail(std::move(start.error()));
  auto end = s.column_int(1, "end_offset");
  if (!end) return fail(std::move(end.error()));
  auto generation = s.column_int(2, "checkpoint_generation");
  if (!generation) return fail(std::move(generation.error()));
  if (*start < 0) return fail(column_error("start_offset", "negative"));
  if (*end < 0) return fail(column_error("end_offset", "negative"));
  if (*generation < 0) return fail(column_error("checkpoint_generation", "negative"));
  return VerifiedRangeRecord{static_cast<std::uint64_t>(*start), static_cast<std::uint64_t>(*end),
                             static_cast<std::uint64_t>(*generation)};
}

}  // namespace detail

// Sorts the ranges and sweeps them once, giving an ordered list whose neighbours neither overlap
// nor touch. Stored [0,100) and [200,300) of generation 1 plus a new [100,150) of generation 2
// become [0,150) of generation 2 and [200,300) of generation 1. Ends are exclusive, and the added
// ranges may come in any order or overlap each other.
std::vector<VerifiedRangeRecord> merge_verified_ranges(std::vector<VerifiedRangeRecord> all,
                                                       const std::vector<ByteRange>& added,
                                                       std::uint64_t generation) {
  all.reserve(all.size() + added.size());
  for (const auto& range : added) all.push_back({range.start, range.end, generation});
  // The sweep below looks back at the last merged range alone, which is enough only because starts
  // never decrease after this sort.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.start_offset != b.start_offset ? a.start_offset < b.start_offset
                                            : a.end_offset < b.end_offset;
  });
  std::vector<VerifiedRangeRecord> merged;
  for (const auto& range : all) {
    // An exclusive end of 100 and a start of 100 leave no gap, so >= joins ranges that merely
    // touch as well as those that overlap.
    if (!merged.empty() && merged.back().end_offset >= range.start_offset) {
      auto& last = merged.back();
      // A range can lie inside the one before it: after [0,100), a [20,50) must not pull the end
      // back to 50.
      last.end_offset = std::max(last.end_offset, range.end_offset);
      // A joined range takes the newest generation of its parts. store_file_ranges compares later
      // checkpoints with this value, so keeping the lower one would let an older checkpoint
      // through.
      last.checkpoint_generation = std::max(last.checkpoint_generation, range.checkpoint_generation);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

namespace {

// Adds up lengths without looking for overlap, so shared bytes would count twice. It needs
// disjoint ranges whose end is not below their start, or the unsigned subtraction wraps.
std::uint64_t covered_bytes(const std::vector<VerifiedRangeRecord>& ranges) {
  std::uint64_t total = 0;
  for (const auto& range : ranges) total += range.end_offset - range.start_offset;
  return total;
}

// Used by both list_verified_ranges and load_resume_transfer. The column order is the one
// decode_verified_range_row indexes, and read_ranges binds the two ids.
constexpr std::string_view kRangesQuery =
    "SELECT start_offset, end_offset, checkpoint_generation FROM verified_ranges "
    "WHERE transfer_id = ?1 AND file_id = ?2 ORDER BY start_offset";

// Reads one file's ranges with a prepared kRangesQuery statement.
Result<std::vector<VerifiedRangeRecord>, StorageError> read_ranges(Statement& stmt,
                                                                   const TransferId& transfer_id,
                                                                   const FileId& file_id) {
  // load_resume_transfer runs one statement for many files, and SQLite refuses new bindings on a
  // statement that has been stepped but not reset.
  sqlite3_reset(stmt.handle());
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
  std::vector<VerifiedRangeRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    // A file without stored ranges ends here at once and gives an empty list, not an error.
    if (!row) break;
    TARNUVO_TRY_DB(range, detail::decode_verified_range_row(stmt));
    out.push_back(range);
  }
  return out;
}

}  // namespace

// Prepares a statement for this one call. Checkpoints read through here too, so within a
// transaction it also sees the rows written earlier in that transaction.
Result<std::vector<VerifiedRangeRecord>, StorageError> list_verified_ranges(
    Connection& connection, const TransferId& transfer_id, const FileId& file_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection, kRangesQuery));
  return read_ranges(stmt, transfer_id, file_id);
}

namespace {

// One file's new ranges checked and merged into its stored ones, inside the
// caller's transaction: its merged ranges and the bytes they add.
struct FileRangesStored {
  std::vector<VerifiedRangeRecord> merged;
  std::uint64_t added = 0;
};

// Holds the checks that can be made without the stored ranges. That a generation may not fall is
// checked later in store_file_ranges, which has those ranges at hand.
Result<void, StorageError> check_checkpoint(Connection& connection, const TransferId& transfer_id,
                                            const FileId& file_id, const std::vector<ByteRange>& ranges,
                                            std::uint64_t generation) {
  if (ranges.empty() || ranges.size() > kMaxCheckpointRanges) {
    return fail(invalid_input("checkpoint range count is out of bounds"));
  }
  auto size = get_transfer_file_size(connection, transfer_id, file_id);
  if (!size) return fail(std::move(size.error()));
  // Generations start at 1 and must fit SQLite's signed 64-bit integer, because they are cast to
  // one when stored.
  if (generation < 1 || !detail::fits_sqlite_integer(generation)) {
    return fail(invalid_input("checkpoint generation is out of bounds"));
  }
  for (const auto& range : ranges) {
    // Bounding the end bounds the start too, since start must be lower. In a file of 100 bytes
    // [90,100) passes, while [90,101) and the empty [90,90) are refused.
    if (range.start >= range.end || !detail::fits_sqlite_integer(range.end) || range.end > *size) {
      return fail(invalid_input("verified range is outside the file"));
    }
  }
  return {};
}

// Replaces all of one file's rows with the merged set, because a single new range can fuse several
// stored rows into one. It must run inside the caller's transaction: between the DELETE and the
// last INSERT the file's stored ranges are incomplete.
Result<FileRangesStored, StorageError> store_file_ranges(Connection& connection, const TransferId& transfer_id,
                                                         const FileId& file_id, const std::vector<ByteRange>& ranges,
                                                         std::uint64_t generation) {
  auto stored = list_verified_ranges(connection, transfer_id, file_id);
  if (!stored) return fail(std::move(stored.error()));
  for (const auto& range : *stored) {
    // An equal generation is accepted, so a checkpoint can be repeated: with 5 stored, 5 passes
    // and 4 is refused. One newer stored range is enough to refuse the file.
    if (range.checkpoint_generation > generation) {
      return fail(invalid_input("checkpoint generation moved backwards"));
    }
  }
  // Counted before the merge, because the stored list is moved into it and cannot be relied on
  // afterwards.
  const std::uint64_t before = covered_bytes(*stored);
  FileRangesStored out;
  out.merged = merge_verified_ranges(std::move(*stored), ranges, generation);
  // Bytes that were already covered do not count again: stored [0,100) plus new [50,150) gives 150
  // - 100 = 50, and repeating a checkpoint gives 0.
  out.added = covered_bytes(out.merged) - before;
  {
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
        "DELETE FROM verified_ranges WHERE transfer_id = ?1 AND file_id = ?2"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
    TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
    TARNUVO_CHECK_DB(stmt.run());
  }
  {
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
        "INSERT INTO verified_ranges (transfer_id, file_id, start_offset, end_offset, "
        "checkpoint_generation) VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (const auto& range : out.merged) {
      TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
      TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
      TARNUVO_CHECK_DB(stmt.bind_int(3, static_cast<std::int64_t>(range.start_offset)));
      TARNUVO_CHECK_DB(stmt.bind_int(4, static_cast<std::int64_t>(range.end_offset)));
      TARNUVO_CHECK_DB(stmt.bind_int(5, static_cast<std::int64_t>(range.checkpoint_generation)));
      TARNUVO_CHECK_DB(stmt.run());
      // Without the reset, the binds for the next range would be refused by SQLite.
      sqlite3_reset(stmt.handle());
    }
  }
  return out;
}

// The transfer's verified bytes are the sum of its files' ranges; they are
// kept as a running total, raised by what a checkpoint adds, so a checkpoint
// costs the same at the end of a transfer of many files or ranges as at its
// start. Merged ranges only grow, so `added` is never negative; a total past
// the transfer's size fails the schema's check and undoes the checkpoint.
Result<void, StorageError> raise_verified_bytes(Connection& connection, const TransferId& transfer_id,
                                                std::uint64_t added, std::int64_t updated_at) {
  // Guards the cast to a signed value below. It also stops the saturated sum that
  // write_transfer_checkpoints passes on after an overflow.
  if (!detail::fits_sqlite_integer(added)) return fail(invalid_input("verified bytes exceed the transfer"));
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE transfers SET verified_bytes = verified_bytes + ?3, updated_at = ?2 "
      "WHERE transfer_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_int(2, updated_at));
  TARNUVO_CHECK_DB(stmt.bind_int(3, static_cast<std::int64_t>(added)));
  TARNUVO_CHECK_DB(stmt.run());
  // SQLite counts a matched row as changed even when its values stay the same, so adding 0 bytes
  // still gives 1. A count of 0 means the id matched no transfer.
  if (sqlite3_changes(connection.native_handle()) != 1) return fail(invalid_input("checkpoint transfer does not exist"));
  return {};
}

}  // namespace

// Records one file's checkpoint and returns all of that file's merged ranges, not just the new
// ones. Each failure returns before the commit.
Result<std::vector<VerifiedRangeRecord>, StorageError> write_transfer_checkpoint(
    Connection& connection, const TransferId& transfer_id, const FileId& file_id,
    const std::vector<ByteRange>& ranges, std::uint64_t generation, std::int64_t updated_at) {
  if (auto checked = check_checkpoint(connection, transfer_id, file_id, ranges, generation); !checked)
    return fail(std::move(checked.error()));
  // Opened before the stored ranges are read, so that the merge, the rewritten rows and the raised
  // total all rest on the same state.
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(connection.native_handle(), detail::BeginMode::deferred));
  auto stored = store_file_ranges(connection, transfer_id, file_id, ranges, generation);
  if (!stored) return fail(std::move(stored.error()));
  if (auto raised = raise_verified_bytes(connection, transfer_id, stored->added, updated_at); !raised)
    return fail(std::move(raised.error()));
  TARNUVO_CHECK_DB(tx.commit());
  return std::move(stored->merged);
}

// Records checkpoints for several files in one transaction, with a single update of the transfer
// row. If a file is listed twice, the second entry merges with what the first wrote, so shared
// bytes are added once and its generation must not be lower.
Result<void, StorageError> write_transfer_checkpoints(Connection& connection, const TransferId& transfer_id,
                                                      std::span<const FileCheckpoint> files,
                                                      std::int64_t updated_at) {
  // An empty batch succeeds without writing, so updated_at stays as it was.
  if (files.empty()) return {};
  // All entries are checked before the transaction opens, so a bad one late in the batch is
  // refused before a row is touched.
  for (const auto& file : files) {
    if (auto checked = check_checkpoint(connection, transfer_id, file.file_id, file.ranges, file.generation);
        !checked)
      return fail(std::move(checked.error()));
  }
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(connection.native_handle(), detail::BeginMode::deferred));
  std::uint64_t added = 0;
  for (const auto& file : files) {
    auto stored = store_file_ranges(connection, transfer_id, file.file_id, file.ranges, file.generation);
    if (!stored) return fail(std::move(stored.error()));
    // Stops at UINT64_MAX where the sum would wrap to a small, believable number.
    // raise_verified_bytes then refuses it as too large for SQLite.
    added = added > UINT64_MAX - stored->added ? UINT64_MAX : added + stored->added;
  }
  if (auto raised = raise_verified_bytes(connection, transfer_id, added, updated_at); !raised)
    return fail(std::move(raised.error()));
  TARNUVO_CHECK_DB(tx.commit());
  return {};
}

namespace {

Result<ResumeFileRecord, DatabaseError> decode_resume_file_row(const Statement& s) {
  // Columns: file_id, size, mtime_ms, expected_hash, relative_path,
  // replace_existing, state.
  using detail::column_error;
  // SQLite can hold a value of another type than its column declares, and its readers convert on
  // request. Testing the stored type first refuses such a value before it is converted. A null
  // hash is allowed, as the column is optional.
  if (s.column_type(1) != SQLITE_INTEGER) return fail(column_error("size", "not an integer"));
  if (s.column_type(3) != SQLITE_BLOB && !s.is_null(3)) return fail(column_error("expected_hash", "not a blob"));
  if (s.column_type(6) != SQLITE_TEXT) return fail(column_error("state", "not text"));
  auto file_id = s.column_fixed_blob<16>(0, "file_id");
  if (!file_id) return fail(std::move(file_id.error()));
  auto mtime = s.column_int(2, "mtime_ms");
  if (!mtime) return fail(std::move(mtime.error()));
  auto size = detail::non_negative(s, 1, "size");
  if (!size) return fail(std::move(size.error()));
  auto hash = s.column_optional_fixed_blob<32>(3, "expected_hash");
  if (!hash) return fail(std::move(hash.error()));
  auto path = s.column_text(4, "relative_path");
  if (!path) return fail(std::move(path.error()));
  auto replace = s.column_int(5, "replace_existing");
  if (!replace) return fail(std::move(replace.error()));
  auto word = s.column_text(6, "state");
  if (!word) return fail(std::move(word.error()));
  auto state = parse_transfer_file_state(*word);
  if (!state) return fail(column_error("state", "unknown word"));
  ResumeFileRecord r;
  r.file_id = *file_id;
  r.size = static_cast<std::uint64_t>(*size);
  r.mtime_ms = *mtime;
  r.expected_hash = *hash;
  r.relative_path = std::move(*path);
  r.replace_existing = *replace != 0;
  r.state = *state;
  return r;
}

// Gives the same error for an unknown session and for each failed comparison, so the caller cannot
// tell from it which part differed.
StorageError mismatch() { return storage_error(StorageErrorKind::resume_mismatch); }

}  // namespace

// The order by file_id is part of the contract: load_resume_transfer walks this list in step with
// its sorted request and later runs a binary search on it.
Result<std::vector<ResumeFileRecord>, StorageError> list_resume_files(Connection& connection,
                                                                      const TransferId& transfer_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT file_id, size, mtime_ms, expected_hash, relative_path, replace_existing, state "
      "FROM transfer_files WHERE transfer_id = ?1 ORDER BY file_id"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  std::vector<ResumeFileRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(record, decode_resume_file_row(stmt));
    out.push_back(std::move(record));
  }
  return out;
}

// Accepts a resume only if the session, direction, peer, manifest hash and complete file set all
// agree with what is stored. A request for some of the files is refused, not partly resumed.
Result<ResumeTransferRecord, StorageError> load_resume_transfer(
    Connection& connection, const DeviceId& expected_peer, const SessionId& session_id,
    const Digest& expected_manifest_hash, const std::vector<ResumeRequestFile>& files) {
  if (files.size() > kMaxManifestFiles) {
    return fail(invalid_input("resume file count exceeds manifest limit"));
  }
  TransferRecord transfer;
  {
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
        "SELECT " + std::string(detail::kTransferColumns) + " FROM transfers WHERE session_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, session_id));
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) return fail(mismatch());
    TARNUVO_TRY_DB(record, detail::decode_transfer_row(stmt));
    transfer = std::move(record);
  }
  if (transfer.direction != TransferDirection::receive || transfer.peer_device_id != expected_peer ||
      transfer.manifest_hash != expected_manifest_hash) {
    return fail(mismatch());
  }
  auto stored = list_resume_files(connection, transfer.transfer_id);
  if (!stored) return fail(std::move(stored.error()));

  // Sorts pointers so that the caller's list keeps its order. A request for B, A is compared as A,
  // B but answered as B, A.
  std::vector<const ResumeRequestFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& file : files) sorted.push_back(&file);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->file_id < b->file_id; });
  // After sorting, equal ids are neighbours, so comparing each entry with the one before it finds
  // every duplicate.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->file_id == sorted[i]->file_id) return fail(mismatch());
  }
  // Equal lengths make the shared index in the next loop valid for both lists.
  if (sorted.size() != stored->size()) return fail(mismatch());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& want = *sorted[i];
    const auto& have = (*stored)[i];
    if (want.file_id != have.file_id || want.size != have.size ||
        want.modified_time_ms != have.mtime_ms || want.content_hash != have.expected_hash) {
      return fail(mismatch());
    }
  }

  ResumeTransferRecord out;
  out.transfer_id = transfer.transfer_id;
  out.manifest_hash = transfer.manifest_hash;
  out.files.reserve(files.size());
  TARNUVO_TRY_DB(ranges_stmt, Statement::prepare(connection, kRangesQuery));
  for (const auto& want : files) {
    // The search needs no end check: the loop above has shown that each requested id is also in
    // the stored list.
    auto it = std::lower_bound(stored->begin(), stored->end(), want.file_id,
                               [](const ResumeFileRecord& r, const FileId& id) { return r.file_id < id; });
    auto ranges = read_ranges(ranges_stmt, transfer.transfer_id, want.file_id);
    if (!ranges) return fail(std::move(ranges.error()));
    ResumeTransferFile file;
    file.file_id = want.file_id;
    // Path, replace flag and state come from the stored row, as the comparison above does not
    // cover them. Size and hash were found equal, so the request's values serve.
    file.relative_path = it->relative_path;
    file.size = want.size;
    file.expected_hash = want.content_hash;
    file.replace_existing = it->replace_existing;
    file.state = it->state;
    file.verified_ranges = std::move(*ranges);
    out.files.push_back(std::move(file));
  }
  return out;
}

}  // namespace tarnuvo::storage
