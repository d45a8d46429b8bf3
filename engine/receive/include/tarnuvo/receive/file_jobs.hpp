#pragma once
// The blocking jobs of a receive: the receive folder check, opening a part
// file, writing a chunk, making chunks durable and storing their ranges,
// committing a file and recording it. Each synchronous body below has a job
// that runs it on the runtime's blocking pool and owns its inputs; a job that
// throws or is dropped answers "session.blocking_task".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/receive/plan.hpp"

namespace tarnuvo::receive {

using TransferId = std::array<std::uint8_t, 16>;

// Free bytes of the folder's volume after creating it with its parents; a
// link, a non-folder or any failure is "file.destination_unavailable".
Result<std::uint64_t, ReceiveError> check_receive_folder(const std::filesystem::path& folder);

struct OpenPartRequest {
  OpenMode mode = OpenMode::create;
  std::uint64_t checkpoint_offset = 0;
  std::filesystem::path root;
  std::string relative_path;
  std::uint64_t size = 0;
  bool replace_existing = false;
  // The part file's share of the engine's open-file budget; it goes with the
  // part file.
  OpenFileClaim claim;
};
OpenPartRequest open_request_of(const PlannedFile& file);

// Creates or reopens the part file; a failure is logged (stage "part_create"
// or "part_resume") and answered with its file code. The part file keeps
// `fs` for its writes, flushes and commit.
Result<files::PartFile, ReceiveError> open_part_file(const OpenPartRequest& request,
                                                     files::FileSystem& fs = files::file_system());

struct ChunkWritten {
  files::ChunkWrite outcome = files::ChunkWrite::Written;
  std::vector<std::uint8_t> buffer;  // handed back for the next chunk
  // The part file the job opened before writing, when it was asked to.
  files::SharedPartFile opened;
};
Result<ChunkWritten, ReceiveError> write_chunk(std::vector<std::uint8_t> data, const files::SharedPartFile& slot,
                                               std::uint64_t offset, const Digest32& digest);

struct CheckpointDone {
  std::map<FileId, std::uint64_t> generations;
  std::chrono::nanoseconds sync_time{0};
};
// Flushes every item's part file, then stores all ranges; nothing is stored
// unless every flush succeeded. `wall` gives the stored time.
Result<CheckpointDone, ReceiveError> checkpoint(const std::vector<files::CheckpointItem>& items,
                                                storage::SharedConnection& database, const Clock& clock);
// Milliseconds since 1970, 2^63 - 1 for a time before 1970 or beyond range.
std::int64_t checkpoint_time_ms(Clock::WallTime now);

// Takes the part file out of the slot (every later job on it finds it
// empty), checks its length and digest and moves it onto its name. Answers
// the path it landed at when that is not the planned one. A folder flush
// that fails after the move fails the commit (logged as
// "commit_folder_flush_failed"): the file stands, but is not durable.
Result<std::optional<std::filesystem::path>, ReceiveError> commit_file(const files::SharedPartFile& slot,
                                                                        const Digest32& final_digest);

// One file of a group as its commit left it: under its final name, its
// folder not flushed yet (`flush_group_folders_job` does it once per folder).
struct GroupCommit {
  std::optional<std::filesystem::path> moved_to;  // when not the planned path
  files::CommittedFile committed;
};
// One file of a group checked (length and digest): with
// `DataFlush::by_caller` its data is not flushed yet, the group flushes the
// data of all its files (`settle_checked_group`), then moves them onto
// their names (`move_checked_file`).
struct CheckedGroupFile {
  files::PartFile part;
  std::filesystem::path planned;
};
Result<CheckedGroupFile, ReceiveError> check_file_in_group(const files::SharedPartFile& slot,
                                                           const Digest32& final_digest, files::DataFlush flush);
Result<GroupCommit, ReceiveError> move_checked_file(CheckedGroupFile file);
// Checked files of a group made durable: the write-back of every file
// started, then each file's data flushed (`fdatasync`), then each flushed
// file moved onto its name. A file whose flush fails is not moved and fails
// on its own; the others still are. Their folders are left unflushed in the
// commits for `flush_group_folders_job`. Per file, in order: its commit or
// its failure.
struct SettledGroup {
  std::vector<Result<GroupCommit, ReceiveError>> commits;
  std::chrono::nanoseconds data_flush{0};
};
SettledGroup settle_checked_group(std::vector<CheckedGroupFile> files, const Clock& clock);

// Flushes the folders of the group's commits, each once and side by side on
// the blocking pool; the first failure, logged as a commit's folder flush
// failure is, fails the group after every flush ended (the files stand
// already, but are not durable). The commits outlive the job.
asio::awaitable<Result<void, ReceiveError>> flush_group_folders_job(async::RuntimeHandle runtime,
                                                                    std::vector<GroupCommit*> commits,
                                                                    files::FileSystem* file_system);

// True when `relative` below `root` stands as a regular file of `size`
// bytes holding exactly `expected`, and neither form of its part file
// remains: its commit moved it onto its name before the engine stopped and
// only its record was not stored. Walked without following links.
bool committed_before_record(const std::filesystem::path& root, std::string_view relative, std::uint64_t size,
                             const Digest32& expected);

struct PublishRecord {
  std::filesystem::path final_path;
  std::optional<std::string> new_relative_path;
  TransferId transfer_id{};
  FileId file_id{};
  Digest32 actual_hash{};
  bool remove_received = false;   // the adapter kept its own copy
  bool skip_fingerprint = false;  // text and clipboard transfers
  // Ranges of the file that came since its last checkpoint and were made
  // durable by its commit: stored with the file's outcome (none: nothing to store).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> verified_ranges;  // [start, end)
  std::uint64_t checkpoint_generation = 0;
  std::int64_t checkpoint_ms = 0;
};
// Stores the file's last ranges, its new name, its completed state and its
// fingerprint in one transaction (one flush of the database), then removes
// the received copy when the adapter kept its own.
Result<void, ReceiveError> publish_record(const PublishRecord& record, storage::SharedConnection& database);
// The records of a group of files in one transaction (one flush of the
// database), then the removals of received copies the adapter kept.
Result<void, ReceiveError> publish_records(std::span<const PublishRecord> records, storage::SharedConnection& database);

// The throttled "RECV <stage>_failed ..." line of a file failure; the error.
ReceiveError log_receive_file_failure(std::string_view stage, const files::FileError& error);

asio::awaitable<Result<std::uint64_t, ReceiveError>> check_receive_folder_job(async::RuntimeHandle runtime,
                                                                               std::filesystem::path folder);
// `fs` (the environment's) outlives the job.
asio::awaitable<Result<files::PartFile, ReceiveError>> open_part_file_job(async::RuntimeHandle runtime,
                                                                          OpenPartRequest request,
                                                                          files::FileSystem* fs);
asio::awaitable<Result<ChunkWritten, ReceiveError>> write_chunk_job(async::RuntimeHandle runtime,
                                                                    std::vector<std::uint8_t> data,
                                                                    files::SharedPartFile slot,
                                                                    std::uint64_t offset, Digest32 digest);
// The first chunk of a file: its part file is created (or reopened) on the
// blocking pool, then written; the new part file comes back in the result.
asio::awaitable<Result<ChunkWritten, ReceiveError>> open_and_write_chunk_job(async::RuntimeHandle runtime,
                                                                             OpenPartRequest request,
                                                                             files::FileSystem* fs,
                                                                             std::vector<std::uint8_t> data,
                                                                             std::uint64_t offset, Digest32 digest);
// How far one checkpoint came, for the checkpoint after it to follow: its
// flush, then its store, each under way, done or failed.
struct CheckpointProgress {
  async::WakeSignal changed;
  std::atomic<int> flushed{0};  // 0 under way, 1 done, -1 failed
  std::atomic<int> stored{0};
};
// A checkpoint in two steps beside the reception, so that several can be
// under way at once: its part files flushed (and their new data read back)
// on the blocking pool once the checkpoint `before` (if any) flushed its own,
// then its ranges stored (`synchronous` FULL) on the blocking pool once
// `before` stored its. The stores therefore come in the order the
// checkpoints were started, each after its own flush, and a file's data is
// read back in order. When `before` failed a step, this one stores nothing
// and fails with "session.checkpoint_missing". `own` is marked as each step
// ends, also when the job is dropped.
asio::awaitable<Result<CheckpointDone, ReceiveError>> checkpoint_job(
    async::RuntimeHandle runtime, std::vector<files::CheckpointItem> items,
    std::shared_ptr<storage::SharedConnection> database, std::shared_ptr<const Clock> clock,
    std::shared_ptr<CheckpointProgress> before = nullptr, std::shared_ptr<CheckpointProgress> own = nullptr);
asio::awaitable<Result<std::optional<std::filesystem::path>, ReceiveError>> commit_file_job(
    async::RuntimeHandle runtime, files::SharedPartFile slot, Digest32 final_digest);
asio::awaitable<Result<void, ReceiveError>> publish_record_job(async::RuntimeHandle runtime, PublishRecord record,
                                                               std::shared_ptr<storage::SharedConnection> database);
// Checks files of a group one after the other in one job (a job per file
// would cost more than the hashing of a small one); per file, in order.
struct GroupCheck {
  files::SharedPartFile slot;
  Digest32 final_digest{};
};
asio::awaitable<std::vector<Result<CheckedGroupFile, ReceiveError>>> check_files_in_group_job(
    async::RuntimeHandle runtime, std::vector<GroupCheck> checks);
asio::awaitable<SettledGroup> settle_checked_group_job(async::RuntimeHandle runtime,
                                                       std::vector<CheckedGroupFile> files,
                                                       std::shared_ptr<const Clock> clock);
asio::awaitable<Result<void, ReceiveError>> publish_records_job(async::RuntimeHandle runtime,
                                                                std::vector<PublishRecord> records,
                                                                std::shared_ptr<storage::SharedConnection> database);

}  // namespace tarnuvo::receive
