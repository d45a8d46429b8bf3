/*
 * Holds a run of writes in one SQLite transaction, split into groups that can each be undone alone
 * through a savepoint. A kept group only joins the transaction; nothing is durable until the
 * commit, and a batch destroyed before that rolls everything back.
 */
#include "tarnuvo/storage/batch.hpp"

#include <sqlite3.h>

#include <utility>

#include "sqlite.hpp"

namespace tarnuvo::storage {
namespace {

constexpr const char* kGroup = "batch_group";

Result<void, StorageError> run(Connection& connection, const std::string& sql) {
  auto done = detail::execute(connection.native_handle(), sql);
  if (!done) return fail(detail::query_error(std::move(done.error())));
  return {};
}

}  // namespace

Result<WriteBatch, StorageError> WriteBatch::begin(Connection& connection) {
  if (auto begun = run(connection, "BEGIN DEFERRED"); !begun) return fail(begun.error());
  return WriteBatch(connection);
}

// The source is left with a null connection, so its destructor cannot roll back the transaction
// that moved here.
WriteBatch::WriteBatch(WriteBatch&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), group_open_(std::exchange(other.group_open_, false)) {}

WriteBatch::~WriteBatch() {
  if (connection_ == nullptr) return;
  sqlite3* db = connection_->native_handle();
  // Autocommit is already on again if SQLite ended the transaction itself after an error.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void, StorageError> WriteBatch::open_group() {
  if (auto opened = run(*connection_, std::string("SAVEPOINT ") + kGroup); !opened) return opened;
  group_open_ = true;
  return {};
}

Result<void, StorageError> WriteBatch::keep_group() {
  if (!group_open_) return {};
  group_open_ = false;
  return run(*connection_, std::string("RELEASE ") + kGroup);
}

void WriteBatch::drop_group() {
  if (!group_open_) return;
  group_open_ = false;
  sqlite3* db = connection_->native_handle();
  const std::string rollback = std::string("ROLLBACK TO ") + kGroup;
  const std::string release = std::string("RELEASE ") + kGroup;
  sqlite3_exec(db, rollback.c_str(), nullptr, nullptr, nullptr);
  // ROLLBACK TO undoes the writes but leaves the savepoint on the stack; RELEASE removes it.
  sqlite3_exec(db, release.c_str(), nullptr, nullptr, nullptr);
}

Result<void, StorageError> WriteBatch::commit() {
  // A group still open here is discarded, not committed.
  drop_group();
  auto committed = run(*connection_, "COMMIT");
  // The connection stays set, so the destructor still rolls back.
  if (!committed) return committed;
  connection_ = nullptr;
  return {};
}

}  // namespace tarnuvo::storage
