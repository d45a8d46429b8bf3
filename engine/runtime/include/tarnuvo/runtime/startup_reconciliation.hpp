#pragma once
// Start-up reconciliation of stored transfers: after the database opened,
// every recently updated transfer is checked against its sources, part files
// and verified ranges, given a disposition, and the decision written back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::runtime {

inline constexpr std::uint32_t kReconciledTransferLimit = 1000;
inline constexpr std::uint64_t kJournalBoundary = 4194304;  // 4 MiB

enum class RecoveryDisposition : std::uint8_t {
  WaitingForPeer = 0,
  Paused = 1,
  Completed = 2,
  Cancelled = 3,
  Failed = 4,
};

// "WaitingForPeer", "Paused", ... as written in diagnostics lines.
std::string_view recovery_disposition_name(RecoveryDisposition disposition);

}  // namespace tarnuvo::runtime

namespace tarnuvo::state {

// The outcome of the reconciliation for one stored transfer.
struct RecoveredTransfer {
  // As read, with the new state, the attached code as `error_code` and the
  // pause reason kept only for Paused.
  storage::TransferRecord transfer;
  // As read, in file id order.
  std::vector<storage::TransferFileRecord> files;
  std::optional<std::string> disposition_code;
  runtime::RecoveryDisposition disposition = runtime::RecoveryDisposition::WaitingForPeer;
  bool operator==(const RecoveredTransfer&) const = default;
};

}  // namespace tarnuvo::state

namespace tarnuvo::runtime {

// Checks the 1000 most recently updated transfers, writes changed states
// back, marks received files found complete at their destination, removes
// the part files they leave behind and returns one record per transfer, most
// recently updated first. The writes go into one transaction with a savepoint
// per transfer. A storage failure of the listing, of a transfer's files or of
// a state write ends the pass with the storage code; the writes for the
// transfers before the failing one are committed, the failing one's dropped.
Result<std::vector<state::RecoveredTransfer>, storage::StorageError> reconcile_stored_transfers(
    storage::Connection& connection);

// The part file of a received file: its stored temporary path, the hidden
// part name beside the destination, then the older part name; the first that
// exists (not following links), else the first candidate.
std::filesystem::path locate_part_file(const std::filesystem::path& destination_root,
                                       const std::filesystem::path& relative_path,
                                       const storage::TransferFileRecord& file);

// Milliseconds since 1970 of the wall clock, capped at the signed 64-bit
// maximum (also for a clock before 1970).
std::int64_t wall_clock_millis();

}  // namespace tarnuvo::runtime
