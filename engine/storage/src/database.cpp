#include "tarnuvo/storage/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "sqlite.hpp"

namespace tarnuvo::storage {


using detail::Statement;

Connection::Connection() = default;

Connection::Connection(sqlite3* handle) : handle_(handle) {}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), statements_(std::move(other.statements_)) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

detail::StatementCache& Connection::statements() {
  if (!statements_) statements_ = std::make_unique<detail::StatementCache>();
  return *statements_;
}

// The kept statements are finalized first: the connection closes at once
// rather than when its last statement goes.
void Connection::close() {
  statements_.reset();
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

namespace {

StorageError open_error(DatabaseError error) {
  return map_database_error(std::move(error), StorageErrorKind::open_failed);
}

// Creates the missing folders of `folder`, each readable only by the user.
// Failures are left for SQLite's open to report.
void ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return;
  ensure_private_folder(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
}

// Creates a missing database file empty and readable only by the user; SQLite
// gives its write-ahead log and shared-memory files the same mode.
void ensure_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Whether the close of the last connection to the file checkpoints the
// write-ahead log and removes it (SQLite's default).
Result<void, StorageError> set_checkpoint_on_close(sqlite3* db, bool checkpoint) {
  const int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, checkpoint ? 0 : 1, nullptr);
  if (rc != SQLITE_OK) return fail(open_error(detail::sqlite_failure(db, rc)));
  return {};
}

Result<void, StorageError> set_pragma(Connection& connection, std::string_view sql) {
  auto stmt = Statement::prepare(connection, sql);
  if (!stmt) return fail(open_error(std::move(stmt.error())));
  // Any answered row (journal_mode answers the resulting mode) is discarded.
  auto done = stmt->run();
  if (!done) return fail(open_error(std::move(done.error())));
  return {};
}

}  // namespace

Result<void, StorageError> configure_connection(Connection& connection) {
  sqlite3* db = connection.native_handle();
  const int rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return fail(open_error(detail::sqlite_failure(db, rc)));
  for (std::string_view sql : {"PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = FULL", "PRAGMA wal_autocheckpoint = 500",
                               "PRAGMA secure_delete = ON"}) {
    auto done = set_pragma(connection, sql);
    if (!done) return done;
  }
  return {};
}

Result<void, StorageError> truncate_write_ahead_log(Connection& connection) {
  sqlite3* db = connection.native_handle();
  int log_frames = -1;
  int copied_frames = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied_frames);
  if (rc != SQLITE_OK) return fail(detail::query_error(detail::sqlite_failure(db, rc)));
  return {};
}

void release_cached_pages(Connection& connection) {
  if (connection.native_handle() != nullptr) (void)sqlite3_db_release_memory(connection.native_handle());
}

std::uint64_t cached_page_bytes(Connection& connection) {
  int current = 0;
  int highest = 0;
  if (connection.native_handle() == nullptr ||
      sqlite3_db_status(connection.native_handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::max(current, 0));
}

Result<void, StorageError> check_database_integrity(Connection& connection) {
  auto stmt = Statement::prepare(connection, "PRAGMA quick_check");
  if (!stmt) return fail(open_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return fail(open_error(std::move(row.error())));
  if (!*row) return fail(storage_error(StorageErrorKind::corrupt_database));
  if (stmt->column_type(0) != SQLITE_TEXT) return fail(storage_error(StorageErrorKind::corrupt_database));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
  if (text == nullptr || std::string_view(text) != "ok") {
    return fail(storage_error(StorageErrorKind::corrupt_database));
  }
  return {};
}

Result<std::uint32_t, StorageError> read_user_version(Connection& connection) {
  auto stmt = Statement::prepare(connection, "PRAGMA user_version");
  if (!stmt) return fail(open_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return fail(open_error(std::move(row.error())));
  if (!*row) return fail(open_error(detail::column_error("user_version", "no answer")));
  auto value = stmt->column_int(0, "user_version");
  if (!value) return fail(open_error(std::move(value.error())));
  if (*value < 0 || *value > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(open_error(detail::column_error("user_version", "out of range")));
  }
  return static_cast<std::uint32_t>(*value);
}

namespace {

StorageError newer_schema(std::uint32_t found) {
  StorageError error = storage_error(StorageErrorKind::unsupported_schema);
  error.version_a = found;
  error.version_b = kSchemaVersion;
  return error;
}

StorageError migration_error(DatabaseError error, std::uint32_t to) {
  StorageError out = map_database_error(std::move(error), StorageErrorKind::migration_failed,
                                        /*constraint_is_default=*/true);
  if (out.kind == StorageErrorKind::migration_failed) {
    out.version_a = to - 1;
    out.version_b = to;
  }
  return out;
}

}  // namespace

Result<void, StorageError> apply_migrations(Connection& connection) {
  sqlite3* db = connection.native_handle();
  auto stored = read_user_version(connection);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored > kSchemaVersion) return fail(newer_schema(*stored));
  for (std::uint32_t version = *stored + 1; version <= kSchemaVersion; ++version) {
    auto tx = detail::Transaction::begin(db, detail::BeginMode::immediate);
    if (!tx) return fail(migration_error(std::move(tx.error()), version));
    auto batch = detail::execute_batch(db, std::string(migration_sql(version)));
    if (!batch) return fail(migration_error(std::move(batch.error()), version));
    // The version is a number of this build, never input.
    auto set = detail::execute(db, "PRAGMA user_version = " + std::to_string(version));
    if (!set) return fail(migration_error(std::move(set.error()), version));
    auto commit = tx->commit();
    if (!commit) return fail(migration_error(std::move(commit.error()), version));
  }
  return {};
}

Result<Connection, StorageError> open_database(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos || native.empty()) {
    DatabaseError error;
    error.result_code = SQLITE_CANTOPEN;
    error.message = "database path is not usable";
    return fail(open_error(std::move(error)));
  }
  ensure_private_folder(path.parent_path());
  ensure_private_file(path);

  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Connection connection(handle);  // closes on every early return
  if (rc != SQLITE_OK) {
    DatabaseError error;
    error.result_code = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
    if ((error.result_code & 0xff) != (rc & 0xff)) error.result_code = rc;
    error.message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return fail(open_error(std::move(error)));
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);
  // SQLite falls back to reading a file it may not write; every later write
  // would then fail.
  if (sqlite3_db_readonly(handle, "main") == 1) {
    DatabaseError error;
    error.result_code = SQLITE_READONLY;
    error.message = "database file is not writable";
    return fail(open_error(std::move(error)));
  }

  // Until the open has succeeded, closing must not copy the write-ahead log
  // into the file and remove it: a file refused here (a damaged one, say) is
  // kept as it was found, its log included.
  if (auto held = set_checkpoint_on_close(handle, false); !held) return fail(std::move(held.error()));

  // A file written by a newer build is refused before the journal mode is
  // switched, which would rewrite its header.
  auto found = read_user_version(connection);
  if (!found) return fail(std::move(found.error()));
  if (*found > kSchemaVersion) return fail(newer_schema(*found));

  if (auto done = configure_connection(connection); !done) return fail(std::move(done.error()));
  if (auto done = check_database_integrity(connection); !done) return fail(std::move(done.error()));
  if (auto done = apply_migrations(connection); !done) return fail(std::move(done.error()));
  if (auto done = check_database_integrity(connection); !done) return fail(std::move(done.error()));
  if (auto done = set_checkpoint_on_close(handle, true); !done) return fail(std::move(done.error()));
  return connection;
}

}  // namespace tarnuvo::storage
