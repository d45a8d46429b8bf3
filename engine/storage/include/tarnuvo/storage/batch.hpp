#pragma once
// Many writes as one transaction, each group of them inside a savepoint of
// its own. One commit (one flush to disk) replaces one per group; a group
// that fails is rolled back to its savepoint alone, and committing then keeps
// every group before it.
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::storage {

class WriteBatch {
 public:
  // Begins the transaction (deferred: it takes the write lock at its first write).
  static Result<WriteBatch, StorageError> begin(Connection& connection);
  WriteBatch(WriteBatch&& other) noexcept;
  WriteBatch& operator=(WriteBatch&&) = delete;
  WriteBatch(const WriteBatch&) = delete;
  // Rolls everything back when the batch was not committed.
  ~WriteBatch();

  // Opens the savepoint of the next group.
  Result<void, StorageError> open_group();
  // Keeps the group's writes in the transaction.
  Result<void, StorageError> keep_group();
  // Undoes the group's writes; the groups before it stay.
  void drop_group();
  // Commits every kept group.
  Result<void, StorageError> commit();

 private:
  explicit WriteBatch(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
  bool group_open_ = false;
};

}  // namespace tarnuvo::storage
