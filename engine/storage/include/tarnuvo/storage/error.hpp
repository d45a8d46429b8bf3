#pragma once
// Errors of the storage layer.
//
// Every storage operation fails with one `StorageError`. Callers outside the
// storage layer use its kind and stable code ("storage." plus the kind); the
// SQLite result code is kept beside it so that start-up can tell a damaged
// file from a passing fault.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/stage_error.hpp"

namespace tarnuvo::storage {

// The order is the kind's number (0 to 7).
enum class StorageErrorKind : std::uint8_t {
  corrupt_database,
  unsupported_schema,
  invalid_input,
  resume_mismatch,
  constraint_violation,
  open_failed,
  migration_failed,
  query_failed,
};

// The failure underneath a storage error: an SQLite failure (its extended
// result code and the message SQLite gave) or a failure of the binding layer
// itself (result code 0: a value that fails conversion, a column that fails
// decoding, a second statement in one statement text). A decoding failure
// names the column; no stored or bound value is ever copied into it.
struct DatabaseError {
  int result_code = 0;   // extended SQLite result code; 0 for the binding layer
  std::string message;   // SQLite's message or the binding layer's reason
  std::string column;    // the column that failed decoding, when there is one

  // The primary SQLite result code (the low 8 bits), 0 for the binding layer.
  int primary_code() const { return result_code & 0xff; }
  bool operator==(const DatabaseError&) const = default;
};

struct StorageError {
  StorageErrorKind kind = StorageErrorKind::query_failed;
  // Extended SQLite result code of the failure that caused this error, also
  // kept for corrupt_database and constraint_violation; 0 when the error was
  // raised by the storage layer itself (invalid input, a quick check that did
  // not answer "ok", a newer schema, a resume mismatch, a full table).
  int sqlite_code = 0;
  // invalid_input: one fixed message (static text).
  std::string_view message;
  // unsupported_schema: found and supported version.
  // migration_failed: from and to version.
  std::uint32_t version_a = 0;
  std::uint32_t version_b = 0;
  // open_failed, migration_failed, query_failed: the underlying failure.
  std::optional<DatabaseError> cause;

  // Stable code text, such as "storage.query_failed".
  std::string_view code() const;

  // True when the database file itself is unusable: a corrupt file, a file
  // that is not a database, or a schema newer than this build. Only such a
  // file may ever be set aside. Passing faults (busy, locked, read-only, disk
  // full, I/O errors, a file that cannot be opened) and refused input are
  // never damage.
  bool is_damage() const;

  // The unsupported_schema versions.
  std::uint32_t found_version() const { return version_a; }
  std::uint32_t supported_version() const { return version_b; }
  // The migration_failed versions.
  std::uint32_t from_version() const { return version_a; }
  std::uint32_t to_version() const { return version_b; }

  // A one-line text for diagnostics: the code, then the fixed message, the
  // versions, the SQLite code and the failing column where they exist. It
  // holds no stored value.
  std::string describe() const;

  bool operator==(const StorageError&) const = default;
};

// The stable code of a kind: "storage." followed by the kind's name.
std::string_view storage_error_code(StorageErrorKind kind);
inline std::string_view storage_error_code(const StorageError& error) { return error.code(); }

// The failure under `stage` with the storage code.
StageError to_stage_error(StageWord stage, const StorageError& error);

// Shorthands for building errors.
StorageError invalid_input(std::string_view fixed_message);
StorageError storage_error(StorageErrorKind kind);

// Maps an underlying failure to a StorageError: SQLITE_CORRUPT and
// SQLITE_NOTADB give corrupt_database, SQLITE_CONSTRAINT gives
// constraint_violation (unless `constraint_is_default`, used inside
// migrations), anything else the default kind carrying the failure.
StorageError map_database_error(DatabaseError error, StorageErrorKind default_kind,
                                bool constraint_is_default = false);

}  // namespace tarnuvo::storage
