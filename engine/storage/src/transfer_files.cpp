/*
 * Reads and writes the per-file rows of transfers: lists them, changes state, path or fingerprint,
 * and answers lookups by destination, temporary path or source. Each database operation takes a
 * cached statement from the connection, binds by position, steps it, and leaves through the error
 * macros on the first failure, which also returns the statement to the cache. A fingerprint
 * recorded for a completed received file is what the later hash lookup matches against. Updates
 * succeed only when one row changed, so an unknown file is an error and not a silent no-op.
 */
#include <string>

#include "rows.hpp"
#include "sqlite.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage {


using detail::Statement;

namespace {

constexpr std::string_view kNoFile = "transfer file does not exist";
constexpr std::string_view kFileKeyRule = "file key length is out of range";

// Leaves var as the whole Result, so the value is *var, unlike TARNUVO_TRY_DB, which binds var to
// the value itself. It expands to two statements and cannot be the body of an unbraced if.
#define TARNUVO_DECODE(var, expr)          \
  auto var = (expr);                        \
  if (!var) return fail(std::move(var.error()))

bool type_is(const Statement& s, int index, int type) { return s.column_type(index) == type; }

Result<TransferFileRecord, DatabaseError> decode_transfer_file_row(const Statement& s) {
  // Columns: file_id, relative_path, source_locator, temp_path, size,
  // mtime_ms, expected_hash, actual_hash, state, replace_existing.
  using detail::column_error;
  // The types of these four columns are checked ahead of the decoding, so a wrong type here is
  // reported before a fault in an earlier column such as file_id.
  if (!type_is(s, 4, SQLITE_INTEGER)) return fail(column_error("size", "not an integer"));
  if (!type_is(s, 6, SQLITE_BLOB) && !s.is_null(6)) return fail(column_error("expected_hash", "not a blob"));
  if (!type_is(s, 7, SQLITE_BLOB) && !s.is_null(7)) return fail(column_error("actual_hash", "not a blob"));
  if (!type_is(s, 8, SQLITE_TEXT)) return fail(column_error("state", "not text"));
  TARNUVO_DECODE(file_id, s.column_fixed_blob<16>(0, "file_id"));
  TARNUVO_DECODE(relative_path, s.column_text(1, "relative_path"));
  std::optional<Bytes> locator;
  if (!s.is_null(2)) {
    TARNUVO_DECODE(value, s.column_blob(2, "source_locator"));
    locator = std::move(*value);
  }
  TARNUVO_DECODE(temp_path, detail::optional_text(s, 3, "temp_path"));
  TARNUVO_DECODE(mtime, s.column_int(5, "mtime_ms"));
  // Refused when below zero, since the cast to unsigned below would turn -1 into
  // 18446744073709551615.
  TARNUVO_DECODE(size, detail::non_negative(s, 4, "size"));
  TARNUVO_DECODE(expected, s.column_optional_fixed_blob<32>(6, "expected_hash"));
  TARNUVO_DECODE(actual, s.column_optional_fixed_blob<32>(7, "actual_hash"));
  TARNUVO_DECODE(state_word, s.column_text(8, "state"));
  auto state = parse_transfer_file_state(*state_word);
  if (!state) return fail(column_error("state", "unknown word"));
  TARNUVO_DECODE(replace, s.column_int(9, "replace_existing"));
  TransferFileRecord r;
  r.file_id = *file_id;
  r.relative_path = std::move(*relative_path);
  r.source_locator = std::move(locator);
  r.temp_path = std::move(*temp_path);
  r.size = static_cast<std::uint64_t>(*size);
  r.mtime_ms = *mtime;
  r.expected_hash = *expected;
  r.actual_hash = *actual;
  r.state = *state;
  r.replace_existing = *replace != 0;
  return r;
}

// A fingerprint may come without a key, but a key that is present must hold 1 to 64 bytes; an
// empty one is refused and is not the same as a missing one.
bool valid_file_key(const FinalFileFingerprint& fingerprint) {
  return !fingerprint.final_file_key ||
         (!fingerprint.final_file_key->empty() && fingerprint.final_file_key->size() <= 64);
}

}  // namespace

// Rows come in file_id order. An unknown transfer and one without files both give an empty list;
// one row that fails to decode fails the whole listing.
Result<std::vector<TransferFileRecord>, StorageError> list_transfer_files(
    Connection& connection, const TransferId& transfer_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT file_id, relative_path, source_locator, temp_path, size, mtime_ms, expected_hash, "
      "actual_hash, state, replace_existing FROM transfer_files WHERE transfer_id = ?1 "
      "ORDER BY file_id"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  std::vector<TransferFileRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(record, decode_transfer_file_row(stmt));
    out.push_back(std::move(record));
  }
  return out;
}

// Stores the new state whatever the old one was. An absent actual_hash binds NULL and coalesce
// keeps the stored hash, so this call can replace a hash but not clear it.
Result<void, StorageError> update_transfer_file_state(Connection& connection,
                                                      const TransferId& transfer_id,
                                                      const FileId& file_id, TransferFileState state,
                                                      const std::optional<Digest>& actual_hash) {
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE transfer_files SET state = ?3, actual_hash = coalesce(?4, actual_hash) "
      "WHERE transfer_id = ?1 AND file_id = ?2"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
  TARNUVO_CHECK_DB(stmt.bind_text(3, to_word(state)));
  TARNUVO_CHECK_DB(stmt.bind_optional_blob(4, actual_hash));
  TARNUVO_CHECK_DB(stmt.run());
  // Read straight after the run, because the next write on this connection replaces the count. A
  // matched row counts even when its values stay the same.
  if (sqlite3_changes(db) != 1) return fail(invalid_input(kNoFile));
  return {};
}

Result<void, StorageError> rename_transfer_file(Connection& connection,
                                                const TransferId& transfer_id, const FileId& file_id,
                                                std::string_view relative_path) {
  if (relative_path.empty() || relative_path.size() > 4096) {
    return fail(invalid_input("relative path length is invalid"));
  }
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE transfer_files SET relative_path = ?3 WHERE transfer_id = ?1 AND file_id = ?2"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
  TARNUVO_CHECK_DB(stmt.bind_text(3, relative_path));
  TARNUVO_CHECK_DB(stmt.run());
  if (sqlite3_changes(db) != 1) return fail(invalid_input(kNoFile));
  return {};
}

// Stores the modification time and key of a finished received file, so that
// find_completed_file_hash can find its hash. The size is not written but must equal the stored
// one, and the file must be completed, hashed and part of a receive transfer; a miss on any of
// these gives the same error as an unknown id. An absent key overwrites a stored one with NULL.
Result<void, StorageError> record_final_file_fingerprint(Connection& connection,
                                                         const TransferId& transfer_id,
                                                         const FileId& file_id,
                                                         const FinalFileFingerprint& fingerprint) {
  if (!valid_file_key(fingerprint)) return fail(invalid_input(kFileKeyRule));
  if (!detail::fits_sqlite_integer(fingerprint.size)) {
    return fail(invalid_input("file size exceeds SQLite range"));
  }
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE transfer_files SET final_mtime_ns = ?4, final_file_key = ?5 "
      "WHERE transfer_id = ?1 AND file_id = ?2 AND size = ?3 AND state = 'completed' "
      "AND actual_hash IS NOT NULL AND EXISTS (SELECT 1 FROM transfers "
      "WHERE transfers.transfer_id = ?1 AND transfers.direction = 'receive')"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
  TARNUVO_CHECK_DB(stmt.bind_int(3, static_cast<std::int64_t>(fingerprint.size)));
  TARNUVO_CHECK_DB(stmt.bind_int(4, fingerprint.final_mtime_ns));
  TARNUVO_CHECK_DB(stmt.bind_optional_blob(5, fingerprint.final_file_key));
  TARNUVO_CHECK_DB(stmt.run());
  if (sqlite3_changes(db) != 1) return fail(invalid_input("completed receive file does not exist"));
  return {};
}

// Looks for a received file at this root and path whose size, time and key all equal the
// fingerprint, and gives the hash stored for it. When several transfers match, the most recently
// updated wins. No match is an empty optional and no error.
Result<std::optional<Digest>, StorageError> find_completed_file_hash(
    Connection& connection, std::string_view destination_root, std::string_view relative_path,
    const FinalFileFingerprint& fingerprint) {
  if (!valid_file_key(fingerprint)) return fail(invalid_input(kFileKeyRule));
  // No stored size can be this large, so the answer is no match and no query runs; recording such
  // a size is refused instead.
  if (!detail::fits_sqlite_integer(fingerprint.size)) return std::optional<Digest>{};
  // The key is compared with IS, so an absent key matches a stored NULL; with = that comparison
  // would yield NULL and never match.
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT f.actual_hash FROM transfer_files AS f JOIN transfers AS t "
      "ON t.transfer_id = f.transfer_id "
      "WHERE f.relative_path = ?2 AND f.size = ?3 AND f.final_mtime_ns = ?4 "
      "AND f.final_file_key IS ?5 AND f.state = 'completed' AND f.actual_hash IS NOT NULL "
      "AND t.direction = 'receive' AND t.destination_root = ?1 "
      "ORDER BY t.updated_at DESC LIMIT 1"));
  TARNUVO_CHECK_DB(stmt.bind_text(1, destination_root));
  TARNUVO_CHECK_DB(stmt.bind_text(2, relative_path));
  TARNUVO_CHECK_DB(stmt.bind_int(3, static_cast<std::int64_t>(fingerprint.size)));
  TARNUVO_CHECK_DB(stmt.bind_int(4, fingerprint.final_mtime_ns));
  TARNUVO_CHECK_DB(stmt.bind_optional_blob(5, fingerprint.final_file_key));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return std::optional<Digest>{};
  // Checked ahead of column_fixed_blob so that a hash of the wrong length is reported as invalid
  // input and not as a failed query.
  if (stmt.column_type(0) != SQLITE_BLOB ||
      sqlite3_column_bytes(stmt.handle(), 0) != static_cast<int>(sizeof(Digest))) {
    return fail(invalid_input("persisted actual_hash has invalid length"));
  }
  TARNUVO_TRY_DB(hash, stmt.column_fixed_blob<32>(0, "actual_hash"));
  return std::optional<Digest>(hash);
}

// True while an unfinished receive transfer still has this path to write. A paused transfer with a
// pending file counts; once that file is completed or skipped, or the transfer ends, the path is
// free. A failed file in a transfer still under way counts as in use.
Result<bool, StorageError> destination_path_in_use(Connection& connection,
                                                   std::string_view destination_root,
                                                   std::string_view relative_path) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT EXISTS (SELECT 1 FROM transfer_files AS f JOIN transfers AS t "
      "ON t.transfer_id = f.transfer_id "
      "WHERE t.direction = 'receive' AND t.destination_root = ?1 "
      "AND t.state NOT IN ('completed', 'failed', 'cancelled') "
      "AND f.relative_path = ?2 AND f.state NOT IN ('completed', 'skipped'))"));
  TARNUVO_CHECK_DB(stmt.bind_text(1, destination_root));
  TARNUVO_CHECK_DB(stmt.bind_text(2, relative_path));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return false;
  TARNUVO_TRY_DB(value, stmt.column_int(0, "in_use"));
  return value != 0;
}

// Unlike destination_path_in_use, this looks at no state: a temporary path of a completed or
// cancelled transfer still counts while its row exists.
Result<bool, StorageError> receive_part_file_recorded(Connection& connection,
                                                      std::string_view destination_root,
                                                      std::string_view temp_path) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT EXISTS (SELECT 1 FROM transfer_files AS f JOIN transfers AS t "
      "ON t.transfer_id = f.transfer_id "
      "WHERE t.direction = 'receive' AND t.destination_root = ?1 AND f.temp_path = ?2)"));
  TARNUVO_CHECK_DB(stmt.bind_text(1, destination_root));
  TARNUVO_CHECK_DB(stmt.bind_text(2, temp_path));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return false;
  TARNUVO_TRY_DB(value, stmt.column_int(0, "recorded"));
  return value != 0;
}

// Gives the locators containing the fragment from send transfers that are neither completed nor
// cancelled. Failed transfers are included, as a retry can bring them back. A locator used by two
// files appears twice, and the order is not fixed.
Result<std::vector<Bytes>, StorageError> find_active_source_locators(Connection& connection,
                                                                     std::string_view fragment) {
  // The cast makes the fragment a blob, so against a blob locator instr compares bytes; % and _
  // have no special meaning, unlike with LIKE.
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT f.source_locator FROM transfer_files AS f JOIN transfers AS t "
      "ON t.transfer_id = f.transfer_id "
      "WHERE t.direction = 'send' AND t.state NOT IN ('completed', 'cancelled') "
      "AND f.source_locator IS NOT NULL AND instr(f.source_locator, CAST(?1 AS BLOB)) > 0"));
  TARNUVO_CHECK_DB(stmt.bind_text(1, fragment));
  std::vector<Bytes> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(locator, stmt.column_blob(0, "source_locator"));
    out.push_back(std::move(locator));
  }
  return out;
}

Result<std::uint64_t, StorageError> get_transfer_file_size(Connection& connection,
                                                           const TransferId& transfer_id,
                                                           const FileId& file_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT size FROM transfer_files WHERE transfer_id = ?1 AND file_id = ?2"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_blob(2, file_id));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return fail(invalid_input("checkpoint file does not exist"));
  TARNUVO_TRY_DB(size, stmt.column_int(0, "size"));
  if (size < 0) return fail(invalid_input("persisted file size is negative"));
  return static_cast<std::uint64_t>(size);
}

// Turns manifest entries into pending file records, in their order and without directories. The
// first file lacking a source ends the work with its position in entries, not in the output: for a
// directory, a good file and a file without source, the index is 2.
Result<std::vector<TransferFileRecord>, MissingFileSource> collect_transfer_file_records(
    const std::vector<SendManifestFile>& entries) {
  std::vector<TransferFileRecord> out;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (entry.is_directory) continue;
    if (!entry.has_source) return fail(MissingFileSource{index});
    TransferFileRecord record;
    record.file_id = entry.file_id;
    record.relative_path = entry.relative_path;
    record.source_locator = entry.source_locator;
    record.size = entry.size;
    record.mtime_ms = entry.mtime_ms;
    record.expected_hash = entry.content_hash;
    record.state = TransferFileState::pending;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace tarnuvo::storage
