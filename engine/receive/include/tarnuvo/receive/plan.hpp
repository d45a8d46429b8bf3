#pragma once
// The receiver's record of each file of a transfer and the jobs of the
// manifest step that plan them: check each entry, decide its destination,
// find free names, create the manifest's folders.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/receive/destinations.hpp"

namespace tarnuvo::receive {

using FileId = std::array<std::uint8_t, 16>;

// The manifest step hands entries to the plan job in batches of this size.
inline constexpr std::size_t kPlanBatchSize = 64;
// Entries prepared by one job; the slices of a manifest are prepared side
// by side.
inline constexpr std::size_t kPrepareSliceSize = 16 * kPlanBatchSize;

enum class OpenMode : std::uint8_t { create = 0, reopen = 1 };

// A hasher held apart (it is about 2 KiB, and a plan holds an entry for
// every file), made on first use; a copy copies its state.
class RunningHash {
 public:
  RunningHash() = default;
  RunningHash(const RunningHash& other)
      : hasher_(other.hasher_ ? std::make_unique<Blake3Hasher>(*other.hasher_) : nullptr) {}
  RunningHash& operator=(const RunningHash& other) {
    if (this != &other) hasher_ = other.hasher_ ? std::make_unique<Blake3Hasher>(*other.hasher_) : nullptr;
    return *this;
  }
  RunningHash(RunningHash&&) noexcept = default;
  RunningHash& operator=(RunningHash&&) noexcept = default;

  void update(std::span<const std::uint8_t> data) {
    if (!hasher_) hasher_ = std::make_unique<Blake3Hasher>();
    hasher_->update(data);
  }
  // The digest of everything given so far (of nothing when nothing was).
  Digest32 finalize() const { return hasher_ ? hasher_->finalize() : Blake3Hasher().finalize(); }
  void reset() { hasher_.reset(); }

 private:
  std::unique_ptr<Blake3Hasher> hasher_;
};

struct PlannedFile {
  FileId file_id{};
  OpenMode open_mode = OpenMode::create;
  std::uint64_t checkpoint_offset = 0;  // reopen only
  std::filesystem::path destination_root;
  std::string relative_path;
  std::uint64_t size = 0;
  std::int64_t modified_time_ms = 0;
  std::uint64_t next_offset = 0;               // skipped files: end of the last chunk
  RunningHash running_hash;                    // skipped files
  files::SharedPartFile writer;                // empty until the part file is opened
  std::optional<Digest32> expected_hash;
  bool replace_existing = false;
  bool skip = false;
  bool digest_waived = false;
  bool complete = false;
  std::string file_name;
  bool needs_decision = false;
  bool existing_unreadable = false;
};

using PlanMap = std::map<FileId, PlannedFile>;

struct PlanSwitches {
  bool album_mode = false;
  bool no_duplicate_lookup = false;
  ConflictPolicy policy = ConflictPolicy::ask;
};

struct PlannedBatch {
  std::vector<PlannedFile> files;       // manifest order
  std::vector<std::string> directories;  // manifest order
  ClaimedNames claimed;
};

// One entry checked and looked up on the disk alone: its refusal, the folder
// it names, or its file as planned so far. `fresh` when nothing stands where
// the file goes (its folder is missing, or neither the file nor its part
// files are there): its plan is final, since planning makes nothing on the
// disk and needs neither the database nor the names claimed before it.
struct PreparedEntry {
  std::optional<ReceiveError> error;
  std::optional<std::string> directory;
  PlannedFile file;
  bool fresh = false;
};
// Prepares entries one by one, touching nothing: slices of a manifest are
// prepared side by side.
std::vector<PreparedEntry> prepare_receive_entries(const std::filesystem::path& root,
                                                   std::span<const protocol::FileEntry> entries);
// True when a prepared batch holds an entry that is refused or not fresh,
// which only `plan_prepared_entries` settles.
bool needs_planning(std::span<const PreparedEntry> prepared);
// Plans a batch of prepared entries in manifest order (one prepared entry
// per entry): the first refusal ends it; an entry that is not fresh has its
// stale part files released and its conflict decided, as it would alone.
Result<PlannedBatch, ReceiveError> plan_prepared_entries(const std::filesystem::path& root,
                                                         std::span<const protocol::FileEntry> entries,
                                                         std::vector<PreparedEntry> prepared,
                                                         storage::SharedConnection& database, ClaimedNames claimed,
                                                         PlanSwitches switches);
// Checks and plans one batch of entries (both steps above, synchronous).
Result<PlannedBatch, ReceiveError> plan_receive_entries(const std::filesystem::path& root,
                                                        const std::vector<protocol::FileEntry>& entries,
                                                        storage::SharedConnection& database,
                                                        ClaimedNames claimed, PlanSwitches switches);

struct UniqueName {
  Result<std::string, ReceiveError> name;
  ClaimedNames claimed;  // handed back whatever the outcome
};

// The jobs: each runs on the runtime's blocking pool, owns its inputs and
// hands one result back; a job that throws or is dropped answers
// "session.blocking_task".
asio::awaitable<Result<PlannedBatch, ReceiveError>> plan_receive_entries_job(
    async::RuntimeHandle runtime, std::filesystem::path root, std::vector<protocol::FileEntry> entries,
    std::shared_ptr<storage::SharedConnection> database, ClaimedNames claimed, PlanSwitches switches);
// Prepares entries [begin, end) of the manifest; a refused job refuses each.
asio::awaitable<std::vector<PreparedEntry>> prepare_receive_entries_job(
    async::RuntimeHandle runtime, std::filesystem::path root,
    std::shared_ptr<const std::vector<protocol::FileEntry>> entries, std::size_t begin, std::size_t end);
asio::awaitable<Result<PlannedBatch, ReceiveError>> plan_prepared_entries_job(
    async::RuntimeHandle runtime, std::filesystem::path root, std::vector<protocol::FileEntry> entries,
    std::vector<PreparedEntry> prepared, std::shared_ptr<storage::SharedConnection> database, ClaimedNames claimed,
    PlanSwitches switches);
asio::awaitable<Result<UniqueName, ReceiveError>> unique_name_job(async::RuntimeHandle runtime,
                                                                  std::filesystem::path root,
                                                                  std::string relative, ClaimedNames claimed);
// The folders made on the blocking pool, then the folders they were made in
// flushed side by side: once it answers, every new folder is durable.
asio::awaitable<Result<void, ReceiveError>> create_directories_job(async::RuntimeHandle runtime,
                                                                   std::filesystem::path root,
                                                                   std::vector<std::string> folders,
                                                                   files::FileSystem* file_system);

}  // namespace tarnuvo::receive
