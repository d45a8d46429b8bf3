#pragma once
// Statement and transaction routines shared by every storage operation.
// Internal to the storage library.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::storage::detail {

using ::tarnuvo::storage::DatabaseError;

using DbResult = Result<void, DatabaseError>;

inline constexpr std::int64_t kMaxSqliteInteger = INT64_MAX;

DatabaseError sqlite_failure(sqlite3* db, int rc);

// The binding layer's reason for text that is not valid UTF-8; such a value
// is refused as invalid input.
inline constexpr std::string_view kInvalidUtf8Text = "text is not valid UTF-8";
DatabaseError column_error(std::string_view column, std::string_view reason);

// The statements of one connection kept prepared, one idle copy per text:
// a statement run for every file of a transfer is compiled once.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // An idle statement of this text, or nullptr.
  sqlite3_stmt* take(std::string_view sql);
  // Reset, its bindings cleared, and kept; finalized when a copy is kept already.
  void give_back(sqlite3_stmt* stmt);

 private:
  // Looked up by the caller's text without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
};

// One prepared statement, finalized when dropped, or given back to the
// cache it came from.
class Statement {
 public:
  // Prepares exactly one statement; a text holding a second statement is
  // refused by the binding layer.
  static Result<Statement, DatabaseError> prepare(sqlite3* db, std::string_view sql);
  // The same, through the connection's cache: for the statements run for
  // every file or range.
  static Result<Statement, DatabaseError> prepare(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding by position, 1 upwards.
  DbResult bind_null(int index);
  DbResult bind_int(int index, std::int64_t value);
  DbResult bind_text(int index, std::string_view value);
  DbResult bind_blob(int index, std::span<const std::uint8_t> value);
  DbResult bind_optional_text(int index, const std::optional<std::string>& value);
  DbResult bind_optional_blob(int index, const std::optional<std::vector<std::uint8_t>>& value);
  template <std::size_t N>
  DbResult bind_optional_blob(int index, const std::optional<std::array<std::uint8_t, N>>& value) {
    if (!value) return bind_null(index);
    return bind_blob(index, *value);
  }

  // Steps once: true when a row is available, false when done.
  Result<bool, DatabaseError> step();
  // Steps to the end; for statements that answer no rows.
  DbResult run();

  // Column reading by position with type checks; `name` names the column in
  // a decoding error.
  int column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == SQLITE_NULL; }
  Result<std::int64_t, DatabaseError> column_int(int index, std::string_view name) const;
  Result<std::string, DatabaseError> column_text(int index, std::string_view name) const;
  Result<std::vector<std::uint8_t>, DatabaseError> column_blob(int index, std::string_view name) const;
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>, DatabaseError> column_fixed_blob(int index,
                                                                       std::string_view name) const {
    if (column_type(index) != SQLITE_BLOB) return fail(column_error(name, "not a blob"));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (size != static_cast<int>(N)) return fail(column_error(name, "invalid length"));
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), sqlite3_column_blob(stmt_, index), N);
    return out;
  }
  template <std::size_t N>
  Result<std::optional<std::array<std::uint8_t, N>>, DatabaseError> column_optional_fixed_blob(
      int index, std::string_view name) const {
    if (is_null(index)) return std::optional<std::array<std::uint8_t, N>>{};
    auto value = column_fixed_blob<N>(index, name);
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::array<std::uint8_t, N>>(*value);
  }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr)
      : db_(db), stmt_(stmt), cache_(cache) {}
  DbResult check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;
};

// Runs one statement text without parameters or rows.
DbResult execute(sqlite3* db, std::string_view sql);
// Runs a batch of statements (migrations only).
DbResult execute_batch(sqlite3* db, const std::string& sql);

enum class BeginMode { deferred, immediate };

// A transaction that rolls back when dropped while still open. A failure of
// the rollback itself never replaces the first error. Begun while the
// connection is already inside a transaction (a caller's `WriteBatch`), it is
// a savepoint of that transaction: its commit keeps its writes for the outer
// commit, its rollback undoes only them.
class Transaction {
 public:
  static Result<Transaction, DatabaseError> begin(sqlite3* db, BeginMode mode);
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Commits; rolls back when the commit failed and a transaction is still open.
  DbResult commit();
  void rollback();

 private:
  Transaction(sqlite3* db, bool nested) : db_(db), nested_(nested) {}
  sqlite3* db_ = nullptr;
  bool nested_ = false;
};

// Shorthand used by the repository code: map a DatabaseError to the
// operation's default kind.
inline StorageError query_error(DatabaseError error) {
  return map_database_error(std::move(error), StorageErrorKind::query_failed);
}

// Validation helpers.
inline bool fits_sqlite_integer(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(kMaxSqliteInteger);
}
inline bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace tarnuvo::storage::detail

// Unwraps a Result<T, DatabaseError> inside a function returning
// Result<U, StorageError>, mapping to query_failed.
#define TARNUVO_TRY_DB(var, expr)                                  \
  auto var##_result = (expr);                                       \
  if (!var##_result) return ::tarnuvo::fail(::tarnuvo::storage::detail::query_error(std::move(var##_result.error()))); \
  auto& var = *var##_result

#define TARNUVO_CHECK_DB(expr)                                     \
  do {                                                              \
    auto tarnuvo_check_result_ = (expr);                            \
    if (!tarnuvo_check_result_)                                     \
      return ::tarnuvo::fail(::tarnuvo::storage::detail::query_error(std::move(tarnuvo_check_result_.error()))); \
  } while (0)
