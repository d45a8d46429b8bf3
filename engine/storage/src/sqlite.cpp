/*
 * Turns SQLite's C calls into statements and transactions that release themselves and answer
 * failures as DatabaseError values. A statement is prepared, bound, stepped and read through
 * type-checked columns; when dropped it is finalized, or returned to its connection's cache to be
 * taken again under the same text. Transactions open and commit by running such statements, and
 * become savepoints when one is already open. The cache holds only idle statements, so a Statement
 * that came from it must be destroyed before the cache is.
 */
#include "sqlite.hpp"

#include <cstring>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::storage::detail {

DatabaseError sqlite_failure(sqlite3* db, int rc) {
  DatabaseError error;
  error.result_code = rc;
  // sqlite3_errmsg describes the connection's latest failure, so it is used only when that failure
  // still carries this rc; otherwise the generic text for rc stands, which needs no connection.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    error.message = sqlite3_errmsg(db);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  return error;
}

DatabaseError column_error(std::string_view column, std::string_view reason) {
  DatabaseError error;
  error.column = std::string(column);
  error.message = std::string(reason);
  return error;
}

namespace {
bool only_whitespace_or_comments(const char* tail) {
  // sqlite3_prepare leaves the tail after the first statement; anything but
  // blanks there is a second statement.
  for (const char* p = tail; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') return false;
  }
  return true;
}
}  // namespace

Result<Statement, DatabaseError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_failure(db, rc));
  }
  // SQLite answers SQLITE_OK with no statement for text that is empty or holds only blanks or
  // comments.
  if (stmt == nullptr) {
    DatabaseError error;
    error.message = "empty statement text";
    return fail(std::move(error));
  }
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    // The view need not end in a NUL, so the rest is copied into a string that does before it is
    // scanned.
    std::string rest(tail, end);
    if (!only_whitespace_or_comments(rest.c_str())) {
      sqlite3_finalize(stmt);
      DatabaseError error;
      error.message = "more than one statement in one statement text";
      return fail(std::move(error));
    }
  }
  return Statement(db, stmt);
}

Result<Statement, DatabaseError> Statement::prepare(Connection& connection, std::string_view sql) {
  StatementCache& cache = connection.statements();
  // A kept statement leaves the cache while in use, so two live Statements of one text never share
  // a handle; the second is compiled anew.
  if (sqlite3_stmt* kept = cache.take(sql)) return Statement(connection.native_handle(), kept, &cache);
  auto prepared = prepare(connection.native_handle(), sql);
  if (!prepared) return fail(std::move(prepared.error()));
  prepared->cache_ = &cache;
  return prepared;
}

// The moved-from object keeps no handle, so its destructor returns at once and the handle is
// released one time.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cache_(other.cache_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

StatementCache::~StatementCache() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto found = idle_.find(sql);
  if (found == idle_.end()) return nullptr;
  sqlite3_stmt* stmt = found->second;
  idle_.erase(found);
  return stmt;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
  // A reset ends what the statement read or wrote; its error was the
  // caller's to see at its step.
  sqlite3_reset(stmt);
  // The next taker starts with every parameter NULL, not with values left from the last use.
  sqlite3_clear_bindings(stmt);
  const char* text = sqlite3_sql(stmt);
  // When two Statements of one text were live, the first returned is kept; try_emplace refuses the
  // second, which is finalized here.
  if (text == nullptr || !idle_.try_emplace(text, stmt).second) sqlite3_finalize(stmt);
}

DbResult Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_failure(db_, rc));
}

DbResult Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

DbResult Statement::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

DbResult Statement::bind_text(int index, std::string_view value) {
  // Every read refuses text that is not UTF-8, so it is refused here, before
  // one bad value makes a whole listing unreadable.
  if (!utf8::is_valid(value)) {
    DatabaseError error;
    error.message = std::string(kInvalidUtf8Text);
    return fail(std::move(error));
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end before the step.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

DbResult Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t empty = 0;
  // An empty span may have a null pointer, which SQLite would bind as NULL; the static byte
  // supplies an address and is not read at length 0.
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

DbResult Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind_text(index, *value);
}

DbResult Statement::bind_optional_blob(int index,
                                       const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return bind_null(index);
  return bind_blob(index, *value);
}

Result<bool, DatabaseError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_failure(db_, rc));
}

DbResult Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

Result<std::int64_t, DatabaseError> Statement::column_int(int index, std::string_view name) const {
  // The stored type is checked first, since SQLite would otherwise convert: text such as 'abc'
  // would read as 0.
  if (column_type(index) != SQLITE_INTEGER) return fail(column_error(name, "not an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string, DatabaseError> Statement::column_text(int index, std::string_view name) const {
  if (column_type(index) != SQLITE_TEXT) return fail(column_error(name, "not text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked after sqlite3_column_text, so the count is of the UTF-8 bytes just fetched, with any
  // embedded NUL included.
  const int size = sqlite3_column_bytes(stmt_, index);
  std::string out(data == nullptr ? "" : std::string(data, static_cast<std::size_t>(size)));
  if (!utf8::is_valid(out)) return fail(column_error(name, "not valid UTF-8"));
  return out;
}

Result<std::vector<std::uint8_t>, DatabaseError> Statement::column_blob(int index,
                                                                         std::string_view name) const {
  if (column_type(index) != SQLITE_BLOB) return fail(column_error(name, "not a blob"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (size == 0 || data == nullptr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

DbResult execute(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->run();
}

DbResult execute_batch(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DatabaseError error;
  // sqlite3_exec may return only the primary code, so the extended one is read from the connection
  // and kept when the low bytes agree: 2067 & 0xff is 19, which matches a plain constraint
  // failure's 19. Otherwise rc is kept.
  error.result_code = sqlite3_extended_errcode(db);
  if ((error.result_code & 0xff) != (rc & 0xff)) error.result_code = rc;
  error.message = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(error));
}

namespace {
constexpr const char* kNestedSavepoint = "nested_write";
}  // namespace

Result<Transaction, DatabaseError> Transaction::begin(sqlite3* db, BeginMode mode) {
  // Autocommit is off while a transaction is open, and SQLite refuses BEGIN inside one. The
  // savepoint joins the outer transaction, whose own mode stays in force, so mode is not used
  // here.
  if (sqlite3_get_autocommit(db) == 0) {
    auto saved = execute(db, std::string("SAVEPOINT ") + kNestedSavepoint);
    if (!saved) return fail(std::move(saved.error()));
    return Transaction(db, true);
  }
  auto done = execute(db, mode == BeginMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!done) return fail(std::move(done.error()));
  return Transaction(db, false);
}

DbResult Transaction::commit() {
  auto done = execute(db_, nested_ ? std::string("RELEASE ") + kNestedSavepoint : std::string("COMMIT"));
  if (!done) {
    // Also clears db_, so the destructor does not roll back a second time.
    rollback();
    return done;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  // SQLite ends the whole transaction by itself after some errors, such as a full disk; then
  // autocommit is on again and there is nothing left to undo.
  if (sqlite3_get_autocommit(db_) == 0) {
    if (nested_) {
      const std::string back = std::string("ROLLBACK TO ") + kNestedSavepoint;
      const std::string release = std::string("RELEASE ") + kNestedSavepoint;
      // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow to
      // remove it. Savepoints of one name may nest, since SQLite picks the innermost.
      sqlite3_exec(db_, back.c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db_, release.c_str(), nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  db_ = nullptr;
}

}  // namespace tarnuvo::storage::detail
