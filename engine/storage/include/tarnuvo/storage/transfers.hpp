#pragma once
// Transfers, their files, verified ranges, checkpoints and the resume lookup.
//
// Every operation takes the engine's one connection first and runs while the
// caller holds the storage lock (SharedConnection::with). Times are
// milliseconds since the Unix epoch supplied by the caller; the storage layer
// never reads the clock.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/storage/database.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::storage {

using Id16 = std::array<std::uint8_t, 16>;   // transfer, session and file ids
using Id32 = std::array<std::uint8_t, 32>;   // device ids, public keys, digests
using TransferId = Id16;
using SessionId = Id16;
using FileId = Id16;
using DeviceId = Id32;
using Digest = Id32;
using Bytes = std::vector<std::uint8_t>;

enum class TransferDirection : std::uint8_t { send, receive };

enum class TransferState : std::uint8_t {
  draft,
  offering,
  awaiting_acceptance,
  preparing,
  transferring,
  paused,
  waiting_for_peer,
  verifying,
  cancelling,
  completed,
  cancelled,
  failed,
};

enum class PauseReason : std::uint8_t {
  user_requested,
  system_background_expired,
  platform_service_stopped,
  recovery_required,
};

// The user's control actions; never stored.
enum class TransferControl : std::uint8_t { pause, resume, cancel, retry };

enum class TransferFileState : std::uint8_t {
  pending,
  transferring,
  verifying,
  completed,
  source_changed,
  checksum_failed,
  skipped,
  failed,
};

// Stored words of the enumerations, and their exact (case-sensitive) parsing.
std::string_view to_word(TransferDirection value);
std::string_view to_word(TransferState value);
std::string_view to_word(PauseReason value);
std::string_view to_word(TransferFileState value);
std::optional<TransferDirection> parse_transfer_direction(std::string_view word);
std::optional<TransferState> parse_transfer_state(std::string_view word);
std::optional<PauseReason> parse_pause_reason(std::string_view word);
std::optional<TransferFileState> parse_transfer_file_state(std::string_view word);

// One row of `transfers`.
struct TransferRecord {
  TransferId transfer_id{};
  SessionId session_id{};
  TransferDirection direction = TransferDirection::send;
  DeviceId peer_device_id{};
  std::string peer_device_name;
  TransferState state = TransferState::draft;
  Digest manifest_hash{};
  std::uint64_t total_bytes = 0;
  std::uint64_t verified_bytes = 0;
  std::optional<std::string> destination_root;
  std::optional<std::string> error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t elapsed_millis = 0;
  std::optional<PauseReason> pause_reason;
  bool is_text = false;
  std::optional<std::string> text_preview;
  bool is_clipboard = false;
  std::optional<std::uint8_t> send_type;
  // What the transfer's card showed while it ran (absent in rows written
  // before they were kept): its title, its count of files and its average
  // rate over the bytes that crossed the wire.
  std::optional<std::string> shown_title;
  std::optional<std::uint64_t> shown_file_count;
  std::optional<std::uint64_t> average_rate;

  bool operator==(const TransferRecord&) const = default;
};

// Input of insert_transfer.
struct NewTransfer {
  TransferId transfer_id{};
  SessionId session_id{};
  TransferDirection direction = TransferDirection::send;
  DeviceId peer_device_id{};
  std::string peer_device_name;
  TransferState state = TransferState::draft;
  Digest manifest_hash{};
  std::uint64_t total_bytes = 0;
  std::optional<std::string> destination_root;
  std::int64_t created_at = 0;  // also the first updated_at
  bool is_text = false;
  std::optional<std::string> text_preview;
  bool is_clipboard = false;
  std::optional<std::uint8_t> send_type;
};

// One row of `transfer_files` (without the final fingerprint columns).
struct TransferFileRecord {
  FileId file_id{};
  std::string relative_path;
  std::optional<Bytes> source_locator;
  std::optional<std::string> temp_path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<Digest> expected_hash;
  std::optional<Digest> actual_hash;
  TransferFileState state = TransferFileState::pending;
  bool replace_existing = false;

  bool operator==(const TransferFileRecord&) const = default;
};

// A completed received file as it lies at its destination.
struct FinalFileFingerprint {
  std::uint64_t size = 0;
  std::int64_t final_mtime_ns = 0;
  std::optional<Bytes> final_file_key;  // 1 to 64 bytes when present
};

// Bytes verified and elapsed time reported by a running session, with what
// its card shows. The first title stored stays; the count and the rate
// replace the stored ones when present.
struct TransferProgress {
  std::uint64_t verified_bytes = 0;
  std::uint64_t elapsed_millis = 0;
  std::optional<std::string> shown_title;  // 1 to 10240 bytes, no NUL byte
  std::optional<std::uint64_t> shown_file_count;
  std::optional<std::uint64_t> average_rate;
};

// Limits shared with callers.
inline constexpr std::size_t kMaxManifestFiles = 100000;
inline constexpr std::uint64_t kMaxTextTransferBytes = 1048576;
inline constexpr std::size_t kMaxCheckpointRanges = 4096;
inline constexpr std::size_t kMaxShownTitleBytes = 10240;

// --- transfers ---------------------------------------------------------------

Result<void, StorageError> validate_transfer_insert(const NewTransfer& transfer,
                                                    const std::vector<TransferFileRecord>& files);
// Records the transfer and all its files in one transaction, or nothing.
Result<void, StorageError> insert_transfer(Connection& connection, const NewTransfer& transfer,
                                           const std::vector<TransferFileRecord>& files);
Result<std::optional<TransferRecord>, StorageError> get_transfer(Connection& connection,
                                                                 const TransferId& transfer_id);
// Newest updated_at first, then ascending transfer_id; limit 1 to 1000.
Result<std::vector<TransferRecord>, StorageError> list_transfers(Connection& connection,
                                                                 std::uint32_t limit);
Result<std::vector<TransferRecord>, StorageError> list_text_transfers(Connection& connection);
Result<TransferState, StorageError> transfer_state_transition(Connection& connection,
                                                              const TransferId& transfer_id,
                                                              TransferControl action,
                                                              std::int64_t updated_at);
Result<void, StorageError> record_transfer_outcome(Connection& connection,
                                                   const TransferId& transfer_id,
                                                   TransferState requested,
                                                   const std::optional<std::string>& error_code,
                                                   std::int64_t updated_at,
                                                   const std::optional<TransferProgress>& progress);
Result<void, StorageError> set_transfer_state_with_error(Connection& connection,
                                                         const TransferId& transfer_id,
                                                         TransferState state,
                                                         const std::optional<std::string>& error_code,
                                                         std::int64_t updated_at);
// Deletes a completed, cancelled or failed transfer with its files and ranges.
Result<bool, StorageError> delete_finished_transfer(Connection& connection,
                                                    const TransferId& transfer_id);
// The ids of every completed, cancelled or failed transfer of one direction,
// in ascending transfer_id: also those past the newest 1000 that start-up lists.
Result<std::vector<TransferId>, StorageError> list_finished_transfer_ids(Connection& connection,
                                                                         TransferDirection direction);

// --- transfer files ----------------------------------------------------------

// Ascending file_id (byte order); empty for an unknown transfer.
Result<std::vector<TransferFileRecord>, StorageError> list_transfer_files(
    Connection& connection, const TransferId& transfer_id);
// An absent hash keeps the stored one.
Result<void, StorageError> update_transfer_file_state(Connection& connection,
                                                      const TransferId& transfer_id,
                                                      const FileId& file_id, TransferFileState state,
                                                      const std::optional<Digest>& actual_hash);
Result<void, StorageError> rename_transfer_file(Connection& connection,
                                                const TransferId& transfer_id, const FileId& file_id,
                                                std::string_view relative_path);
Result<void, StorageError> record_final_file_fingerprint(Connection& connection,
                                                         const TransferId& transfer_id,
                                                         const FileId& file_id,
                                                         const FinalFileFingerprint& fingerprint);
Result<std::optional<Digest>, StorageError> find_completed_file_hash(
    Connection& connection, std::string_view destination_root, std::string_view relative_path,
    const FinalFileFingerprint& fingerprint);
Result<bool, StorageError> destination_path_in_use(Connection& connection,
                                                   std::string_view destination_root,
                                                   std::string_view relative_path);
// Whether a file row of a receive into `destination_root` names `temp_path`
// as its part file: such a part file was written by this engine.
Result<bool, StorageError> receive_part_file_recorded(Connection& connection,
                                                      std::string_view destination_root,
                                                      std::string_view temp_path);
Result<std::vector<Bytes>, StorageError> find_active_source_locators(Connection& connection,
                                                                     std::string_view fragment);
Result<std::uint64_t, StorageError> get_transfer_file_size(Connection& connection,
                                                           const TransferId& transfer_id,
                                                           const FileId& file_id);

// One entry of a send manifest, as the file rows of a new outgoing transfer
// are built from it. `source_locator` is what the sending side derived from
// the entry's source; `has_source` is false for an entry without one.
struct SendManifestFile {
  std::string relative_path;
  bool is_directory = false;
  bool has_source = true;
  std::optional<Bytes> source_locator;
  std::uint64_t size = 0;
  FileId file_id{};
  std::int64_t mtime_ms = 0;
  std::optional<Digest> content_hash;
};
// A file entry of a send manifest that names no source: its place among the
// entries. Its code is "session.file_source_missing".
struct MissingFileSource {
  std::size_t index = 0;

  std::string_view code() const { return "session.file_source_missing"; }
  bool operator==(const MissingFileSource&) const = default;
};

// Records of the regular files in manifest order; the first file entry
// without a source fails.
Result<std::vector<TransferFileRecord>, MissingFileSource> collect_transfer_file_records(
    const std::vector<SendManifestFile>& entries);

// --- verified ranges, checkpoints and resume ---------------------------------

struct VerifiedRangeRecord {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t checkpoint_generation = 0;
  bool operator==(const VerifiedRangeRecord&) const = default;
};

// A newly verified byte range [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct ResumeFileRecord {
  FileId file_id{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<Digest> expected_hash;
  std::string relative_path;
  bool replace_existing = false;
  TransferFileState state = TransferFileState::pending;
  bool operator==(const ResumeFileRecord&) const = default;
};

struct ResumeRequestFile {
  FileId file_id{};
  std::uint64_t size = 0;
  std::int64_t modified_time_ms = 0;
  std::optional<Digest> content_hash;
};

struct ResumeTransferFile {
  FileId file_id{};
  std::string relative_path;
  std::uint64_t size = 0;
  std::optional<Digest> expected_hash;
  bool replace_existing = false;
  TransferFileState state = TransferFileState::pending;
  std::vector<VerifiedRangeRecord> verified_ranges;
  bool operator==(const ResumeTransferFile&) const = default;
};

struct ResumeTransferRecord {
  TransferId transfer_id{};
  Digest manifest_hash{};
  std::vector<ResumeTransferFile> files;  // in the order of the request
};

// Merges new ranges (tagged with `generation`) into stored ones: sorted by
// start, overlapping or touching ranges joined, each keeping the larger
// generation. Pure; used by write_transfer_checkpoint.
std::vector<VerifiedRangeRecord> merge_verified_ranges(std::vector<VerifiedRangeRecord> stored,
                                                       const std::vector<ByteRange>& added,
                                                       std::uint64_t generation);

Result<std::vector<VerifiedRangeRecord>, StorageError> list_verified_ranges(
    Connection& connection, const TransferId& transfer_id, const FileId& file_id);
// Adds newly verified ranges of one file in one transaction and brings the
// transfer's verified_bytes up to date. Returns the file's merged ranges.
Result<std::vector<VerifiedRangeRecord>, StorageError> write_transfer_checkpoint(
    Connection& connection, const TransferId& transfer_id, const FileId& file_id,
    const std::vector<ByteRange>& ranges, std::uint64_t generation, std::int64_t updated_at);
// The new ranges of several files of one transfer (a file may come more than
// once), each stored as `write_transfer_checkpoint` stores it, in one
// transaction (a savepoint inside the caller's): the transfer's row is
// written once for all of them, and nothing is stored when any fails.
struct FileCheckpoint {
  FileId file_id{};
  std::vector<ByteRange> ranges;
  std::uint64_t generation = 0;
};
Result<void, StorageError> write_transfer_checkpoints(Connection& connection, const TransferId& transfer_id,
                                                      std::span<const FileCheckpoint> files,
                                                      std::int64_t updated_at);
Result<ResumeTransferRecord, StorageError> load_resume_transfer(
    Connection& connection, const DeviceId& expected_peer, const SessionId& session_id,
    const Digest& expected_manifest_hash, const std::vector<ResumeRequestFile>& files);
// Ascending file_id.
Result<std::vector<ResumeFileRecord>, StorageError> list_resume_files(Connection& connection,
                                                                      const TransferId& transfer_id);

}  // namespace tarnuvo::storage
