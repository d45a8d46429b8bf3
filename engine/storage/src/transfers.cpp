/*
 * Stores transfers as rows, moves them between states and reads them back. Enum values go to the
 * database as words through fixed tables and return through the matching parsers, and one decoder
 * serves single reads and listings alike. An insert checks the whole request, then writes the
 * transfer and its files in one transaction. State changes come by three routes with different
 * rules: user controls follow a transition table, outcomes are merged with the stored state in
 * SQL, and the direct setter overwrites it.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "rows.hpp"
#include "sqlite.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage {


using detail::Statement;

namespace {

// Each word's position is its enum value, since to_word indexes these tables and parse_word casts
// the index back: "completed" at index 9 of kStateWords is state 9. Reordering needs the enum
// changed too, and a changed word no longer matches rows already stored or the words written in
// the SQL.
constexpr std::array<std::string_view, 2> kDirectionWords = {"send", "receive"};
constexpr std::array<std::string_view, 12> kStateWords = {
    "draft",     "offering",         "awaiting_acceptance", "preparing",
    "transferring", "paused",        "waiting_for_peer",    "verifying",
    "cancelling", "completed",       "cancelled",           "failed"};
constexpr std::array<std::string_view, 4> kPauseWords = {
    "user_requested", "system_background_expired", "platform_service_stopped", "recovery_required"};
constexpr std::array<std::string_view, 8> kFileStateWords = {
    "pending", "transferring", "verifying", "completed", "source_changed", "checksum_failed",
    "skipped", "failed"};

// Compares exactly, so case and blanks matter. An unknown word gives nothing, which the row
// decoders turn into a column error.
template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The value must be one the table covers; the view returned points at constant text and so never
// dangles.
std::string_view to_word(TransferDirection value) { return kDirectionWords[static_cast<int>(value)]; }
std::string_view to_word(TransferState value) { return kStateWords[static_cast<int>(value)]; }
std::string_view to_word(PauseReason value) { return kPauseWords[static_cast<int>(value)]; }
std::string_view to_word(TransferFileState value) { return kFileStateWords[static_cast<int>(value)]; }

std::optional<TransferDirection> parse_transfer_direction(std::string_view word) {
  return parse_word<TransferDirection>(kDirectionWords, word);
}
std::optional<TransferState> parse_transfer_state(std::string_view word) {
  return parse_word<TransferState>(kStateWords, word);
}
std::optional<PauseReason> parse_pause_reason(std::string_view word) {
  return parse_word<PauseReason>(kPauseWords, word);
}
std::optional<TransferFileState> parse_transfer_file_state(std::string_view word) {
  return parse_word<TransferFileState>(kFileStateWords, word);
}

namespace detail {

// NULL gives an empty optional inside a successful Result, so callers unwrap twice: once for
// failure and once for absence.
Result<std::optional<std::string>, DatabaseError> optional_text(const Statement& stmt, int index,
                                                                std::string_view name) {
  if (stmt.is_null(index)) return std::optional<std::string>{};
  auto text = stmt.column_text(index, name);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The value stays signed; the check is what lets callers cast it to unsigned afterwards.
Result<std::int64_t, DatabaseError> non_negative(const Statement& stmt, int index,
                                                 std::string_view name) {
  auto value = stmt.column_int(index, name);
  if (!value) return value;
  if (*value < 0) return fail(column_error(name, "negative"));
  return value;
}

#define TARNUVO_DECODE(var, expr)          \
  auto var = (expr);                        \
  if (!var) return fail(std::move(var.error()))

// Columns are read by position, 0 to 21, so this order must match the column list in
// kTransferColumns that the selects use. The fields are decoded into locals first and the record
// filled at the end; the first bad column ends the work with an error naming it.
Result<TransferRecord, DatabaseError> decode_transfer_row(const Statement& s) {
  TransferRecord r;
  TARNUVO_DECODE(transfer_id, s.column_fixed_blob<16>(0, "transfer_id"));
  TARNUVO_DECODE(session_id, s.column_fixed_blob<16>(1, "session_id"));
  TARNUVO_DECODE(direction_word, s.column_text(2, "direction"));
  auto direction = parse_transfer_direction(*direction_word);
  if (!direction) return fail(column_error("direction", "unknown word"));
  TARNUVO_DECODE(peer, s.column_fixed_blob<32>(3, "peer_device_id"));
  TARNUVO_DECODE(peer_name, s.column_text(4, "peer_device_name"));
  TARNUVO_DECODE(state_word, s.column_text(5, "state"));
  auto state = parse_transfer_state(*state_word);
  if (!state) return fail(column_error("state", "unknown word"));
  TARNUVO_DECODE(manifest, s.column_fixed_blob<32>(6, "manifest_hash"));
  TARNUVO_DECODE(total, non_negative(s, 7, "total_bytes"));
  TARNUVO_DECODE(verified, non_negative(s, 8, "verified_bytes"));
  TARNUVO_DECODE(destination, optional_text(s, 9, "destination_root"));
  TARNUVO_DECODE(error_code, optional_text(s, 10, "error_code"));
  TARNUVO_DECODE(created, s.column_int(11, "created_at"));
  TARNUVO_DECODE(updated, s.column_int(12, "updated_at"));
  TARNUVO_DECODE(elapsed, non_negative(s, 13, "elapsed_millis"));
  TARNUVO_DECODE(pause_word, optional_text(s, 14, "pause_reason"));
  std::optional<PauseReason> pause;
  // An absent reason is left empty, while a word the table does not hold fails the row.
  if (*pause_word) {
    pause = parse_pause_reason(**pause_word);
    if (!pause) return fail(column_error("pause_reason", "unknown word"));
  }
  TARNUVO_DECODE(is_text, s.column_int(15, "is_text"));
  TARNUVO_DECODE(preview, optional_text(s, 16, "text_preview"));
  TARNUVO_DECODE(is_clipboard, s.column_int(17, "is_clipboard"));
  std::optional<std::uint8_t> send_type;
  if (!s.is_null(18)) {
    TARNUVO_DECODE(value, s.column_int(18, "send_type"));
    // Checked before narrowing to eight bits, where 256 would otherwise turn into 0 and pass as a
    // proper value.
    if (*value < 0 || *value > 4) return fail(column_error("send_type", "out of range"));
    send_type = static_cast<std::uint8_t>(*value);
  }
  TARNUVO_DECODE(shown_title, optional_text(s, 19, "shown_title"));
  std::optional<std::uint64_t> shown_file_count;
  if (!s.is_null(20)) {
    TARNUVO_DECODE(value, non_negative(s, 20, "shown_file_count"));
    shown_file_count = static_cast<std::uint64_t>(*value);
  }
  std::optional<std::uint64_t> average_rate;
  if (!s.is_null(21)) {
    TARNUVO_DECODE(value, non_negative(s, 21, "average_rate"));
    average_rate = static_cast<std::uint64_t>(*value);
  }
  r.transfer_id = *transfer_id;
  r.session_id = *session_id;
  r.direction = *direction;
  r.peer_device_id = *peer;
  r.peer_device_name = std::move(*peer_name);
  r.state = *state;
  r.manifest_hash = *manifest;
  r.total_bytes = static_cast<std::uint64_t>(*total);
  r.verified_bytes = static_cast<std::uint64_t>(*verified);
  r.destination_root = std::move(*destination);
  r.error_code = std::move(*error_code);
  r.created_at = *created;
  r.updated_at = *updated;
  r.elapsed_millis = static_cast<std::uint64_t>(*elapsed);
  r.pause_reason = pause;
  r.is_text = *is_text != 0;
  r.text_preview = std::move(*preview);
  r.is_clipboard = *is_clipboard != 0;
  r.send_type = send_type;
  r.shown_title = std::move(*shown_title);
  r.shown_file_count = shown_file_count;
  r.average_rate = average_rate;
  return r;
}

}  // namespace detail

namespace {

constexpr std::string_view kTextRule = "text transfer must be one file of at most 1 MiB";
constexpr std::string_view kErrorCodeRule = "transfer error code is empty or too long";
constexpr std::string_view kNoTransfer = "transfer does not exist";

// Accepts 1 to 20 Unicode characters, counted by decoded scalar and not by byte: twenty three-byte
// characters pass at 60 bytes, while 21 ASCII letters fail. Text that does not decode is refused.
bool valid_preview(std::string_view preview) {
  if (preview.empty()) return false;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < preview.size()) {
    auto scalar = utf8::decode_next(preview, pos);
    if (!scalar) return false;
    // Shuts out control characters: 0x00 to 0x1f, which holds tab and line breaks, and 0x7f to
    // 0x9f.
    if (*scalar < 0x20 || (*scalar >= 0x7f && *scalar <= 0x9f)) return false;
    if (++count > 20) return false;
  }
  return true;
}

bool valid_shown_title(std::string_view title) {
  return !title.empty() && title.size() <= kMaxShownTitleBytes && !detail::contains_nul(title);
}

// A count or rate: values above SQLite's integer range are held at its top.
detail::DbResult bind_optional_count(Statement& stmt, int index, const std::optional<std::uint64_t>& value) {
  if (!value) return stmt.bind_null(index);
  const std::uint64_t top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 9223372036854775808 is stored as 9223372036854775807; a bare cast would make it negative, and
  // decode_transfer_row would then refuse the row.
  return stmt.bind_int(index, static_cast<std::int64_t>(std::min(*value, top)));
}

// Absence is allowed; a code that is present must have 1 to 256 bytes.
bool valid_error_code(const std::optional<std::string>& code) {
  return !code || (!code->empty() && code->size() <= 256);
}

// Parameters must be bound before the call. One row that does not decode fails the whole list, and
// the rows read so far are dropped.
Result<std::vector<TransferRecord>, StorageError> collect_transfers(Statement& stmt) {
  std::vector<TransferRecord> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(record, detail::decode_transfer_row(stmt));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

// Checks what can be judged without the database and stops at the first rule broken. Lengths are
// in bytes. insert_transfer calls it itself; calling it alone tells whether a request passes these
// rules without writing.
Result<void, StorageError> validate_transfer_insert(const NewTransfer& t,
                                                    const std::vector<TransferFileRecord>& files) {
  // A text transfer is one file that is the whole transfer: a total of 500 needs a single file of
  // size 500, and a total of 0 is refused.
  if (t.is_text) {
    if (t.total_bytes < 1 || t.total_bytes > kMaxTextTransferBytes || files.size() != 1 ||
        files.front().size != t.total_bytes) {
      return fail(invalid_input(kTextRule));
    }
  }
  if (t.send_type && *t.send_type > 4) return fail(invalid_input("send_type is out of range"));
  // A preview goes only with a text transfer, yet a text transfer may do without one.
  if (t.text_preview && (!t.is_text || !valid_preview(*t.text_preview))) {
    return fail(invalid_input("text preview must be a short single-line text summary"));
  }
  // SQLite integers are signed 64-bit, so larger values are refused here and the casts in
  // insert_transfer cannot turn negative.
  if (!detail::fits_sqlite_integer(t.total_bytes)) {
    return fail(invalid_input("total bytes exceed SQLite integer range"));
  }
  if (t.peer_device_name.size() > 1024 || detail::contains_nul(t.peer_device_name)) {
    return fail(invalid_input("peer device name exceeds size limit"));
  }
  if (t.destination_root && t.destination_root->size() > 16384) {
    return fail(invalid_input("destination root exceeds size limit"));
  }
  if (files.size() > kMaxManifestFiles) return fail(invalid_input("file count exceeds manifest limit"));
  for (const auto& file : files) {
    if (file.relative_path.empty() || file.relative_path.size() > 4096) {
      return fail(invalid_input("relative path is empty or too long"));
    }
    if (!detail::fits_sqlite_integer(file.size)) {
      return fail(invalid_input("file size exceeds SQLite integer range"));
    }
    if (file.source_locator && file.source_locator->size() > 65536) {
      return fail(invalid_input("source locator exceeds size limit"));
    }
    if (file.temp_path && file.temp_path->size() > 16384) {
      return fail(invalid_input("temporary path exceeds size limit"));
    }
  }
  return {};
}

// Writes the transfer row and its file rows as one unit. An early return drops tx, which rolls
// back, so no transfer is left with part of its files. Inside a caller's open transaction the
// writes become a savepoint and last only if the outer commit does.
Result<void, StorageError> insert_transfer(Connection& connection, const NewTransfer& t,
                                           const std::vector<TransferFileRecord>& files) {
  if (auto valid = validate_transfer_insert(t, files); !valid) return valid;
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::deferred));
  {
    // A new transfer starts with 0 verified bytes, 0 elapsed time and no error or pause reason;
    // ?10 is used twice, so updated_at begins equal to created_at.
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
        "INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, "
        "peer_device_name, state, manifest_hash, total_bytes, verified_bytes, destination_root, "
        "error_code, created_at, updated_at, elapsed_millis, pause_reason, is_text, text_preview, "
        "is_clipboard, send_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, NULL, ?10, ?10, 0, "
        "NULL, ?11, ?12, ?13, ?14)"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, t.transfer_id));
    TARNUVO_CHECK_DB(stmt.bind_blob(2, t.session_id));
    TARNUVO_CHECK_DB(stmt.bind_text(3, to_word(t.direction)));
    TARNUVO_CHECK_DB(stmt.bind_blob(4, t.peer_device_id));
    TARNUVO_CHECK_DB(stmt.bind_text(5, t.peer_device_name));
    TARNUVO_CHECK_DB(stmt.bind_text(6, to_word(t.state)));
    TARNUVO_CHECK_DB(stmt.bind_blob(7, t.manifest_hash));
    TARNUVO_CHECK_DB(stmt.bind_int(8, static_cast<std::int64_t>(t.total_bytes)));
    TARNUVO_CHECK_DB(stmt.bind_optional_text(9, t.destination_root));
    TARNUVO_CHECK_DB(stmt.bind_int(10, t.created_at));
    TARNUVO_CHECK_DB(stmt.bind_int(11, t.is_text ? 1 : 0));
    TARNUVO_CHECK_DB(stmt.bind_optional_text(12, t.text_preview));
    TARNUVO_CHECK_DB(stmt.bind_int(13, t.is_clipboard ? 1 : 0));
    if (t.send_type) {
      TARNUVO_CHECK_DB(stmt.bind_int(14, *t.send_type));
    } else {
      TARNUVO_CHECK_DB(stmt.bind_null(14));
    }
    TARNUVO_CHECK_DB(stmt.run());
  }
  if (!files.empty()) {
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
        "INSERT INTO transfer_files (transfer_id, file_id, relative_path, source_locator, "
        "temp_path, size, mtime_ms, expected_hash, actual_hash, state, replace_existing) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    // One statement serves every file. Each of its parameters is bound again in each round, since
    // a reset keeps old bindings and a skipped one would carry over from the file before.
    for (const auto& file : files) {
      TARNUVO_CHECK_DB(stmt.bind_blob(1, t.transfer_id));
      TARNUVO_CHECK_DB(stmt.bind_blob(2, file.file_id));
      TARNUVO_CHECK_DB(stmt.bind_text(3, file.relative_path));
      TARNUVO_CHECK_DB(stmt.bind_optional_blob(4, file.source_locator));
      TARNUVO_CHECK_DB(stmt.bind_optional_text(5, file.temp_path));
      TARNUVO_CHECK_DB(stmt.bind_int(6, static_cast<std::int64_t>(file.size)));
      TARNUVO_CHECK_DB(stmt.bind_int(7, file.mtime_ms));
      TARNUVO_CHECK_DB(stmt.bind_optional_blob(8, file.expected_hash));
      TARNUVO_CHECK_DB(stmt.bind_optional_blob(9, file.actual_hash));
      TARNUVO_CHECK_DB(stmt.bind_text(10, to_word(file.state)));
      TARNUVO_CHECK_DB(stmt.bind_int(11, file.replace_existing ? 1 : 0));
      TARNUVO_CHECK_DB(stmt.run());
      // A statement that has run must be reset before it takes new bindings; without this the
      // second file's first bind would fail.
      sqlite3_reset(stmt.handle());
    }
  }
  // Both statements are out of scope by now, so they are reset and neither is still active at the
  // commit.
  TARNUVO_CHECK_DB(tx.commit());
  return {};
}

// An unknown id gives an empty optional and no error.
Result<std::optional<TransferRecord>, StorageError> get_transfer(Connection& connection,
                                                                 const TransferId& transfer_id) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT " + std::string(detail::kTransferColumns) + " FROM transfers WHERE transfer_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_TRY_DB(row, stmt.step());
  if (!row) return std::optional<TransferRecord>{};
  TARNUVO_TRY_DB(record, detail::decode_transfer_row(stmt));
  return std::optional<TransferRecord>(std::move(record));
}

// Latest change first; transfer_id breaks ties so that equal times keep a fixed order. A limit of
// 0 or above 1000 is refused and not trimmed.
Result<std::vector<TransferRecord>, StorageError> list_transfers(Connection& connection,
                                                                 std::uint32_t limit) {
  if (limit == 0 || limit > 1000) return fail(invalid_input("transfer query limit is out of bounds"));
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT " + std::string(detail::kTransferColumns) +
          " FROM transfers ORDER BY updated_at DESC, transfer_id ASC LIMIT ?1"));
  TARNUVO_CHECK_DB(stmt.bind_int(1, limit));
  return collect_transfers(stmt);
}

Result<std::vector<TransferRecord>, StorageError> list_text_transfers(Connection& connection) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT " + std::string(detail::kTransferColumns) +
          " FROM transfers WHERE is_text = 1 OR is_clipboard = 1"
          " ORDER BY updated_at DESC, transfer_id ASC"));
  return collect_transfers(stmt);
}

namespace {

// The control transition table: the new state, or nothing when the action is
// not allowed from `from`.
std::optional<TransferState> control_target(TransferState from, TransferControl action) {
  using S = TransferState;
  switch (action) {
    case TransferControl::pause:
      // Pausing what is paused already is allowed and leaves the state as it is. Draft, verifying,
      // cancelling and the ended states refuse.
      switch (from) {
        case S::offering: case S::awaiting_acceptance: case S::preparing: case S::transferring:
        case S::paused: case S::waiting_for_peer:
          return S::paused;
        default:
          return std::nullopt;
      }
    case TransferControl::resume:
      // Resume leads to waiting_for_peer and not to transferring; repeating it there is allowed.
      if (from == S::paused || from == S::waiting_for_peer) return S::waiting_for_peer;
      return std::nullopt;
    case TransferControl::cancel:
      // Only completed resists: a failed or already cancelled transfer may be cancelled.
      if (from == S::completed) return std::nullopt;
      return S::cancelled;
    case TransferControl::retry:
      // The way back from failed; a paused transfer needs resume instead.
      if (from == S::waiting_for_peer || from == S::failed) return S::waiting_for_peer;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Applies a user's control to the stored state and returns the state reached. The read, the check
// by control_target and the write happen in one transaction; a refusal or failure returns early
// and tx rolls back. An allowed repeat still writes: pausing a transfer paused for
// recovery_required leaves it paused but renews updated_at and sets the reason to user_requested.
Result<TransferState, StorageError> transfer_state_transition(Connection& connection,
                                                              const TransferId& transfer_id,
                                                              TransferControl action,
                                                              std::int64_t updated_at) {
  sqlite3* db = connection.native_handle();
  // Immediate takes the write lock before the read, so no other connection can change the state
  // between the check and the update. Inside a caller's open transaction, that transaction's own
  // mode applies.
  TARNUVO_TRY_DB(tx, detail::Transaction::begin(db, detail::BeginMode::immediate));
  TransferState from;
  {
    // The block ends this SELECT before the update and the commit, as it stops on its row and
    // would otherwise stay active.
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection, "SELECT state FROM transfers WHERE transfer_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) return fail(invalid_input(kNoTransfer));
    TARNUVO_TRY_DB(word, stmt.column_text(0, "state"));
    auto parsed = parse_transfer_state(word);
    if (!parsed) return fail(detail::query_error(detail::column_error("state", "unknown word")));
    from = *parsed;
  }
  auto target = control_target(from, action);
  if (!target) return fail(invalid_input("illegal transfer control transition"));
  {
    // Every control clears the error code, so a retried failure no longer shows its old one. The
    // row was read in this same transaction, so changed rows are not counted.
    TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
        "UPDATE transfers SET state = ?2, error_code = NULL, updated_at = ?3, pause_reason = ?4 "
        "WHERE transfer_id = ?1"));
    TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
    TARNUVO_CHECK_DB(stmt.bind_text(2, to_word(*target)));
    TARNUVO_CHECK_DB(stmt.bind_int(3, updated_at));
    // Only a pause carries a reason; the other controls erase it.
    if (action == TransferControl::pause) {
      TARNUVO_CHECK_DB(stmt.bind_text(4, to_word(PauseReason::user_requested)));
    } else {
      TARNUVO_CHECK_DB(stmt.bind_null(4));
    }
    TARNUVO_CHECK_DB(stmt.run());
  }
  TARNUVO_CHECK_DB(tx.commit());
  return *target;
}

// Merges a reported outcome into the stored row in one UPDATE, so no other write can slip between
// reading the old state and setting the new. The call can succeed without the requested state
// being taken: a paused row that is asked to become failed stays paused and keeps its error code
// and reason, while updated_at and the given progress values are still applied.
Result<void, StorageError> record_transfer_outcome(Connection& connection,
                                                   const TransferId& transfer_id,
                                                   TransferState requested,
                                                   const std::optional<std::string>& error_code,
                                                   std::int64_t updated_at,
                                                   const std::optional<TransferProgress>& progress) {
  if (!valid_error_code(error_code)) return fail(invalid_input(kErrorCodeRule));
  // Verified bytes and elapsed time out of range are refused, whereas the count and rate bound
  // further down are capped.
  if (progress) {
    if (!detail::fits_sqlite_integer(progress->verified_bytes)) {
      return fail(invalid_input("verified bytes exceed SQLite integer"));
    }
    if (!detail::fits_sqlite_integer(progress->elapsed_millis)) {
      return fail(invalid_input("elapsed milliseconds exceed SQLite integer"));
    }
    if (progress->shown_title && !valid_shown_title(*progress->shown_title)) {
      return fail(invalid_input("shown title is empty, too long or holds a NUL byte"));
    }
  }
  // With 500 verified bytes stored, a report of 300 leaves 500 and one of 800 stores 800, whereas
  // elapsed time takes whatever is given. The title is kept once set; the file count and rate take
  // the newest given value.
  sqlite3* db = connection.native_handle();
  // Right-hand sides see the values before the update. A user's pause
  // survives everything but completion and cancellation; a cancellation is
  // final; verified bytes never decrease.
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE transfers SET "
      "state = CASE WHEN state = 'paused' AND ?2 NOT IN ('completed', 'cancelled') THEN 'paused' "
      "             WHEN state = 'cancelled' THEN 'cancelled' ELSE ?2 END, "
      "error_code = CASE WHEN state IN ('paused', 'cancelled') "
      "                   AND ?2 NOT IN ('completed', 'cancelled') THEN error_code ELSE ?3 END, "
      "updated_at = ?4, "
      "verified_bytes = CASE WHEN ?5 IS NULL THEN verified_bytes ELSE max(verified_bytes, ?5) END, "
      "elapsed_millis = CASE WHEN ?6 IS NULL THEN elapsed_millis ELSE ?6 END, "
      "shown_title = coalesce(shown_title, ?7), "
      "shown_file_count = coalesce(?8, shown_file_count), "
      "average_rate = coalesce(?9, average_rate), "
      "pause_reason = CASE WHEN state = 'paused' AND ?2 NOT IN ('completed', 'cancelled') "
      "                    THEN pause_reason "
      "                    WHEN state = 'cancelled' THEN NULL "
      "                    WHEN ?2 = 'paused' THEN 'user_requested' ELSE NULL END "
      "WHERE transfer_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_text(2, to_word(requested)));
  TARNUVO_CHECK_DB(stmt.bind_optional_text(3, error_code));
  TARNUVO_CHECK_DB(stmt.bind_int(4, updated_at));
  if (progress) {
    TARNUVO_CHECK_DB(stmt.bind_int(5, static_cast<std::int64_t>(progress->verified_bytes)));
    TARNUVO_CHECK_DB(stmt.bind_int(6, static_cast<std::int64_t>(progress->elapsed_millis)));
    TARNUVO_CHECK_DB(stmt.bind_optional_text(7, progress->shown_title));
    TARNUVO_CHECK_DB(bind_optional_count(stmt, 8, progress->shown_file_count));
    TARNUVO_CHECK_DB(bind_optional_count(stmt, 9, progress->average_rate));
  } else {
    // NULL in each of these makes the update keep the stored progress column.
    for (int index = 5; index <= 9; ++index) {
      TARNUVO_CHECK_DB(stmt.bind_null(index));
    }
  }
  TARNUVO_CHECK_DB(stmt.run());
  // Zero rows means the id is unknown; a kept pause or cancellation still counts as a changed row.
  if (sqlite3_changes(db) != 1) return fail(invalid_input(kNoTransfer));
  return {};
}

// Overwrites the state without regard to the stored one, so unlike record_transfer_outcome it can
// lift a cancellation. On moving to paused an existing reason stays, such as user_requested, and a
// missing one becomes recovery_required; every other state clears the reason. An absent error_code
// clears the stored code.
Result<void, StorageError> set_transfer_state_with_error(Connection& connection,
                                                         const TransferId& transfer_id,
                                                         TransferState state,
                                                         const std::optional<std::string>& error_code,
                                                         std::int64_t updated_at) {
  if (!valid_error_code(error_code)) return fail(invalid_input(kErrorCodeRule));
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "UPDATE transfers SET state = ?2, error_code = ?3, updated_at = ?4, "
      "pause_reason = CASE WHEN ?2 = 'paused' THEN coalesce(pause_reason, 'recovery_required') "
      "ELSE NULL END WHERE transfer_id = ?1"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.bind_text(2, to_word(state)));
  TARNUVO_CHECK_DB(stmt.bind_optional_text(3, error_code));
  TARNUVO_CHECK_DB(stmt.bind_int(4, updated_at));
  TARNUVO_CHECK_DB(stmt.run());
  if (sqlite3_changes(db) != 1) return fail(invalid_input(kNoTransfer));
  return {};
}

// Removes the transfer only in an ended state; the condition sits in the DELETE, so check and
// removal are one step. False covers both an unknown id and a transfer still under way, and
// neither is an error.
Result<bool, StorageError> delete_finished_transfer(Connection& connection,
                                                    const TransferId& transfer_id) {
  sqlite3* db = connection.native_handle();
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "DELETE FROM transfers WHERE transfer_id = ?1 "
      "AND state IN ('completed', 'cancelled', 'failed')"));
  TARNUVO_CHECK_DB(stmt.bind_blob(1, transfer_id));
  TARNUVO_CHECK_DB(stmt.run());
  return sqlite3_changes(db) > 0;
}

// Covers the same three ended states that delete_finished_transfer accepts, so the ids listed can
// be passed to it; a state changed in between makes that call answer false.
Result<std::vector<TransferId>, StorageError> list_finished_transfer_ids(Connection& connection,
                                                                         TransferDirection direction) {
  TARNUVO_TRY_DB(stmt, Statement::prepare(connection,
      "SELECT transfer_id FROM transfers WHERE direction = ?1 "
      "AND state IN ('completed', 'cancelled', 'failed') ORDER BY transfer_id ASC"));
  TARNUVO_CHECK_DB(stmt.bind_text(1, to_word(direction)));
  std::vector<TransferId> out;
  for (;;) {
    TARNUVO_TRY_DB(row, stmt.step());
    if (!row) break;
    TARNUVO_TRY_DB(id, stmt.column_fixed_blob<16>(0, "transfer_id"));
    out.push_back(id);
  }
  return out;
}

}  // namespace tarnuvo::storage
