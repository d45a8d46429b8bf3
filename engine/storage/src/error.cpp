/*
 * Gives storage failures one shape: a kind with a fixed code string, plus optional detail.
 * Database errors enter through map_database_error, which sorts them by SQLite result code, while
 * invalid_input and storage_error build errors without one. They leave as a bare code, as full
 * text from describe, or as a stage error.
 */
#include "tarnuvo/storage/error.hpp"

#include <sqlite3.h>

#include "sqlite.hpp"

namespace tarnuvo::storage {

std::string_view storage_error_code(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::corrupt_database: return "storage.corrupt_database";
    case StorageErrorKind::unsupported_schema: return "storage.unsupported_schema";
    case StorageErrorKind::invalid_input: return "storage.invalid_input";
    case StorageErrorKind::resume_mismatch: return "storage.resume_mismatch";
    case StorageErrorKind::constraint_violation: return "storage.constraint_violation";
    case StorageErrorKind::open_failed: return "storage.open_failed";
    case StorageErrorKind::migration_failed: return "storage.migration_failed";
    case StorageErrorKind::query_failed: return "storage.query_failed";
  }
  // Reached when kind holds a value outside the enumerators. Leaving default out of the switch
  // lets compilers warn about an enumerator without a case.
  return "storage.query_failed";
}

std::string_view StorageError::code() const { return storage_error_code(kind); }

bool StorageError::is_damage() const {
  if (kind == StorageErrorKind::corrupt_database || kind == StorageErrorKind::unsupported_schema) {
    return true;
  }
  // Extended SQLite codes keep the primary code in the low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
  // Damage is thus recognised even when the kind is something else.
  const int primary = sqlite_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string StorageError::describe() const {
  std::string out(code());
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  // The two version fields change meaning with the kind: found and supported here, from and to for
  // a failed migration.
  if (kind == StorageErrorKind::unsupported_schema) {
    out += " (found " + std::to_string(version_a) + ", supported " + std::to_string(version_b) + ")";
  } else if (kind == StorageErrorKind::migration_failed) {
    out += " (from " + std::to_string(version_a) + " to " + std::to_string(version_b) + ")";
  }
  if (sqlite_code != 0) {
    out += " [sqlite ";
    out += std::to_string(sqlite_code);
    out += ' ';
    out += sqlite3_errstr(sqlite_code);
    out += ']';
  }
  if (cause && !cause->column.empty()) {
    out += " column ";
    out += cause->column;
  }
  // With a nonzero result code the SQLite text above already explains the failure, so the cause's
  // message is added only when there is no code.
  if (cause && cause->result_code == 0 && !cause->message.empty()) {
    out += ": ";
    out += cause->message;
  }
  return out;
}

StorageError invalid_input(std::string_view fixed_message) {
  StorageError error;
  error.kind = StorageErrorKind::invalid_input;
  error.message = fixed_message;
  return error;
}

StorageError storage_error(StorageErrorKind kind) {
  StorageError error;
  error.kind = kind;
  return error;
}

// The order of tests matters: damage wins over everything, then constraints, then bad text, then
// the caller's default kind. Passing constraint_is_default sends constraint failures to that
// default.
StorageError map_database_error(DatabaseError error, StorageErrorKind default_kind,
                                bool constraint_is_default) {
  StorageError out;
  out.sqlite_code = error.result_code;
  const int primary = error.primary_code();
  if (error.result_code != 0 && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
    out.kind = StorageErrorKind::corrupt_database;
    return out;
  }
  if (error.result_code != 0 && primary == SQLITE_CONSTRAINT && !constraint_is_default) {
    out.kind = StorageErrorKind::constraint_violation;
    return out;
  }
  // Invalid UTF-8 counts as bad input only when no column is named. With a column it falls through
  // to the default kind, which keeps the cause for describe.
  if (error.result_code == 0 && error.column.empty() && error.message == detail::kInvalidUtf8Text) {
    out.kind = StorageErrorKind::invalid_input;
    out.message = detail::kInvalidUtf8Text;
    return out;
  }
  out.kind = default_kind;
  out.cause = std::move(error);
  return out;
}

// Only the code string crosses over; the message, SQLite code and cause stay behind.
StageError to_stage_error(StageWord stage, const StorageError& error) {
  return stage_error(stage, error.code());
}

}  // namespace tarnuvo::storage
