/*
 * Declares the helpers that turn the current row of a stepped statement into records, together
 * with the column list that keeps a transfer query in line with its decoder.
 */
#pragma once
// Row decoding shared by the transfer, file and resume operations.
#include "sqlite.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage::detail {

// The 19 columns of `transfers` in column order.
inline constexpr std::string_view kTransferColumns =
    "transfer_id, session_id, direction, peer_device_id, peer_device_name, state, manifest_hash, "
    "total_bytes, verified_bytes, destination_root, error_code, created_at, updated_at, "
    "elapsed_millis, pause_reason, is_text, text_preview, is_clipboard, send_type, shown_title, "
    "shown_file_count, average_rate";

// Pass a row selected with kTransferColumns, as load_resume_transfer does.
Result<TransferRecord, DatabaseError> decode_transfer_row(const Statement& stmt);
// Needs the columns in kRangesQuery's order.
Result<VerifiedRangeRecord, DatabaseError> decode_verified_range_row(const Statement& stmt);

Result<std::optional<std::string>, DatabaseError> optional_text(const Statement& stmt, int index,
                                                                std::string_view name);
// decode_resume_file_row relies on this check before casting a size to unsigned.
Result<std::int64_t, DatabaseError> non_negative(const Statement& stmt, int index,
                                                 std::string_view name);

}  // namespace tarnuvo::storage::detail
