#pragma once
// The engine database: its one connection, opening, integrity checks and
// schema migrations.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/error.hpp"

struct sqlite3;

namespace tarnuvo::storage {

namespace detail {
class StatementCache;
}

// File name of the engine database inside the support folder.
inline constexpr std::string_view kDatabaseFileName = "tarnuvo.sqlite3";

// The schema version this build writes and reads.
inline constexpr std::uint32_t kSchemaVersion = 12;

// One SQLite connection, opened without SQLite's own mutex: it must never be
// used by two threads at once (see SharedConnection). Closed when dropped.
class Connection {
 public:
  Connection();
  explicit Connection(sqlite3* handle);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* native_handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // The statements kept prepared for reuse while the connection is open.
  detail::StatementCache& statements();

 private:
  void close();

  sqlite3* handle_ = nullptr;
  std::unique_ptr<detail::StatementCache> statements_;
};

// Opens the database file at `path` (created when missing, together with any
// missing folders; both only readable by the user), configures the
// connection, checks integrity, migrates to kSchemaVersion and checks again.
// A file whose schema is newer than this build is refused before anything is
// written to it. On failure the connection is closed.
Result<Connection, StorageError> open_database(const std::filesystem::path& path);

// Busy timeout 5 s, foreign_keys on, journal_mode WAL, synchronous FULL,
// wal_autocheckpoint 500, secure_delete on (removed rows are overwritten
// with zeros in their pages).
Result<void, StorageError> configure_connection(Connection& connection);

// Copies every page of the write-ahead log into the database file and cuts
// the log to zero bytes, so rows removed before it leave no older copy of
// their pages in either file. Fails when a reader holds the log.
Result<void, StorageError> truncate_write_ahead_log(Connection& connection);

// Gives back the pages SQLite keeps cached for the connection (up to its
// cache size, 2 MiB) and the other memory it can free; the next statements
// read their pages from the file again. For an engine going idle, once a
// transfer's records are stored.
void release_cached_pages(Connection& connection);

// The bytes the connection's page cache holds now.
std::uint64_t cached_page_bytes(Connection& connection);

// quick_check must answer exactly "ok".
Result<void, StorageError> check_database_integrity(Connection& connection);

// Brings user_version up to kSchemaVersion, one committed transaction per
// version.
Result<void, StorageError> apply_migrations(Connection& connection);

// The user_version header field as an unsigned 32-bit number.
Result<std::uint32_t, StorageError> read_user_version(Connection& connection);

// The SQL text of migration `version` (1 to kSchemaVersion); empty otherwise.
std::string_view migration_sql(std::uint32_t version);

// The engine's one connection behind the storage lock. Every repository call
// runs inside `with`, which holds the lock for the whole call.
class SharedConnection {
 public:
  explicit SharedConnection(Connection connection) : connection_(std::move(connection)) {}

  template <class F>
  std::invoke_result_t<F, Connection&> with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(connection_);
  }

 private:
  std::mutex mutex_;
  Connection connection_;
};

}  // namespace tarnuvo::storage
