#pragma once
// The engine's handling of its database file and of stored history: opening
// with reconciliation (a damaged file set aside under a backup name) and the
// removal of one finished transfer with its leftover files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/runtime/error.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/startup_reconciliation.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::runtime {

inline constexpr std::string_view kEngineDatabaseFileName = "tarnuvo.sqlite3";
inline constexpr int kMaxBackupCounter = 99;

struct OpenedEngineDatabase {
  storage::Connection connection;
  std::vector<state::RecoveredTransfer> recovered;
  std::optional<std::string> recovery_line;  // "STORAGE recovered reason=..."
};

// Opens, migrates and reconciles; the storage failure otherwise.
Result<OpenedEngineDatabase, EngineError> open_database_with_recovery(const std::filesystem::path& path);

// As above; a damaged file (corrupt, not a database, or of a newer schema)
// is moved aside with its "-wal" and "-shm" files and a fresh database is
// created. Passing faults (busy, locked, read-only, full, I/O) fail with
// their storage failure and leave the file where it is; a failed move aside
// fails with "storage.recovery_failed" and the failed call.
Result<OpenedEngineDatabase, EngineError> open_engine_database(const std::filesystem::path& path);

// The backup name for a time stamp and a counter (0: none).
std::filesystem::path database_backup_path(const std::filesystem::path& path, std::int64_t stamp, int counter);

// Removes one finished transfer from the history with its leftover part
// files, its stored text and clipboard files, staged packages, leases and
// registry entries. True when the transfer is gone (or was not stored).
bool delete_transfer_record_and_files(state::EngineContext& context, std::string_view task_id);

// Removes a finished transfer that no task stands for (one older than what
// start-up listed) with its leftover part files, stored text and clipboard
// files and staged packages. False when it is registered to a task, is not
// finished, or could not be read or removed.
bool delete_unlisted_transfer_and_files(state::EngineContext& context, const storage::TransferId& transfer_id);

}  // namespace tarnuvo::runtime
