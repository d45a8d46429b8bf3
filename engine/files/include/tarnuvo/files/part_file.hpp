#pragma once
// Part files: received data lands in a hidden file beside its destination,
// chunk by chunk, is flushed before each checkpoint, hashed again as a whole
// and only then moved onto its final name.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/open_files.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/storage/error.hpp"

namespace tarnuvo::files {

inline constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;
inline constexpr int kMaxRenameCandidates = 100;
// A checkpoint that finds its part file already committed answers this code.
inline constexpr std::string_view kReceiverCommittedCode = "session.receiver_committed";

// The scratch buffer of a part file of `size` bytes: as long as its largest
// chunk (`clamp_chunk_length`, at most 4 MiB), its length equal to its
// capacity. A small file's buffer stays small.
std::vector<std::uint8_t> alloc_part_buffer(std::uint64_t size);
// 1 for an empty file, else min(size, 4 MiB).
std::size_t clamp_chunk_length(std::uint64_t size);

struct PartFile {
  // The file system the part file was opened through; its writes, flushes and
  // its commit go through it as well. Never null.
  FileSystem* fs = &file_system();
  std::filesystem::path part_path;
  std::filesystem::path destination_path;
  // Sized to the file by `alloc_part_buffer`; read into by the check of a
  // repeated chunk and by the final hash.
  std::vector<std::uint8_t> scratch;
  UniqueFd file;       // read and write
  UniqueFd directory;  // the folder that holds the part file and the destination
  std::string part_name;
  std::string destination_name;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  bool replace_existing = false;
  // False for a part file created here until its folder was flushed: the
  // first checkpoint does it, since a stored range must find its part file
  // after a crash. A file committed before any checkpoint needs only the
  // flush after its rename.
  bool folder_flushed = true;
  // The prefix [0, read_back) was read back from the file once a checkpoint
  // had made it durable, and fed to `read_back_hash`; the final hash reads on
  // from there. Zero for a reopened part file: its final hash reads it all.
  std::uint64_t read_back = 0;
  Blake3Hasher read_back_hash;
  // Its descriptors in the engine's open-file budget, given back as it closes.
  OpenFileClaim claim;
};

// One part file as the receiving session and its checkpoint task share it.
// The lock is held for a whole chunk write and by a checkpoint only while it
// duplicates the handle. The commit takes the part file out under the lock,
// so whoever comes later finds the slot empty rather than a closed file.
class PartFileSlot {
 public:
  explicit PartFileSlot(PartFile part) : part_(std::move(part)) {}
  PartFileSlot(const PartFileSlot&) = delete;
  PartFileSlot& operator=(const PartFileSlot&) = delete;

  // Runs `f` on the part file under the lock; nothing once the commit took it.
  template <class F>
  auto with(F&& f) -> std::optional<std::invoke_result_t<F, PartFile&>> {
    std::lock_guard guard(mutex_);
    if (!part_) return std::nullopt;
    return std::forward<F>(f)(*part_);
  }

  // Takes the part file out for its commit; nothing when it was taken before.
  std::optional<PartFile> take() {
    std::lock_guard guard(mutex_);
    std::optional<PartFile> out = std::move(part_);
    part_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<PartFile> part_;
};

using SharedPartFile = std::shared_ptr<PartFileSlot>;

inline SharedPartFile share_part_file(PartFile part) {
  return std::make_shared<PartFileSlot>(std::move(part));
}

// A file that stands under its final name. When only the flush of its folder
// failed after the rename, the commit still happened: the failure is kept
// here for the caller to log, never returned as an error (a retry would
// write a second copy).
struct CommittedFile {
  std::filesystem::path path;
  std::optional<IoError> folder_flush_failure;
  // With `FolderFlush::by_caller`: the folder that holds the new name, not
  // flushed yet. The caller flushes it (once for every file of a group in
  // that folder) before the file counts as durable.
  UniqueFd unflushed_folder;
};

// Who flushes the folder after the move onto the final name: the commit
// itself, or its caller, which gathers the folders of several commits.
enum class FolderFlush { now, by_caller };

// Validates the relative path, creates and canonicalizes the root, prepares
// the parent folders, checks the destination and the part-file path, then
// creates the part file exclusively (its folder is flushed by the first
// checkpoint, or after the rename of its commit).
Result<PartFile, FileError> create_part_file(const std::filesystem::path& root,
                                             std::string_view relative, std::uint64_t size,
                                             bool replace_existing, FileSystem& fs = file_system());

// Reopens the part file of a resumed file (current form, else the older form)
// and cuts it to `checkpoint`. At checkpoint 0 with no part file a new one is
// created.
Result<PartFile, FileError> open_part_file_at_checkpoint(const std::filesystem::path& root,
                                                         std::string_view relative,
                                                         std::uint64_t size,
                                                         std::uint64_t checkpoint,
                                                         bool replace_existing,
                                                         FileSystem& fs = file_system());

enum class ChunkWrite { Written, Duplicate };

Result<ChunkWrite, FileError> write_part_chunk(PartFile& part, std::uint64_t offset,
                                               std::span<const std::uint8_t> data,
                                               const Digest& digest);

// A second handle on the part file, so the caller can flush it without the
// lock (the caller holds the slot's lock for this call).
Result<UniqueFd, FileError> checkpoint_part_file(PartFile& part);

// Checks the length, flushes, hashes the whole part file (reading only what
// the checkpoints did not read back already) and commits it.
// The final path is the destination or a "name (n).ext" candidate.
Result<CommittedFile, FileError> final_hash_part_file(PartFile part, const Digest& expected,
                                                      FolderFlush flush = FolderFlush::now);

// Who flushes a part file's data before its move onto the final name: the
// check itself, or its caller, which starts the write-back of a whole
// group's files before it waits for each, so their flushes overlap.
enum class DataFlush { now, by_caller };

// The first half of `final_hash_part_file`: checks the length, flushes the
// data (unless the caller does), and compares the whole file's hash.
Result<void, FileError> check_part_file(PartFile& part, const Digest& expected, DataFlush flush);
// The second half, once the data is durable: moves the checked part file
// onto its name as `commit_part_file` does.
Result<CommittedFile, FileError> commit_checked_part_file(PartFile part, FolderFlush flush);


// Moves the part file onto the destination (replacing only when asked,
// otherwise never), falling back to "(n)" names when the destination is held.
// `directory` holds both names; the folder is flushed after the move.
Result<CommittedFile, IoError> commit_part_file(UniqueFd file, int directory,
                                                const std::string& part_name,
                                                const std::filesystem::path& destination,
                                                bool replace, FileSystem& fs = file_system(),
                                                FolderFlush flush = FolderFlush::now);

// Flushes each distinct folder (by device and inode) once; the failures, by
// the index of the first commit in that folder, are left to the caller to log.
std::vector<std::pair<std::size_t, IoError>> flush_committed_folders(std::span<const CommittedFile* const> committed,
                                                                     FileSystem& fs = file_system());

// Builds "stem (n).ext" / "name (n)" for n = 1..100 from a final component.
std::vector<std::string> rename_candidates(const std::string& name);

// Removes a leftover regular ".part" file inside root. Returns true when it
// was removed, false when it was left alone, an error when the removal failed
// (the caller logs `part_file_remove_failed_line` of it).
Result<bool, IoError> remove_part_file(const std::filesystem::path& root,
                                       const std::filesystem::path& path,
                                       FileSystem& fs = file_system());

// The one diagnostics line for a part file whose removal failed:
// "HISTORY part_file_remove_failed code=<file code> kind=<Category> errno=<n>".
std::string part_file_remove_failed_line(const IoError& error);

// One file of a checkpoint: its part file and the newly verified ranges that
// become durable with it.
struct CheckpointItem {
  SharedPartFile part;
  std::array<std::uint8_t, 16> transfer_id{};
  std::array<std::uint8_t, 16> file_id{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [start, end)
  std::uint64_t generation = 0;
};

// The part file was already taken by its commit ("session.receiver_committed").
struct ReceiverCommitted {
  bool operator==(const ReceiverCommitted&) const = default;
};

// Why a checkpoint stored nothing: a part file already committed, a handle
// copy or flush that failed (the system call's operation and errno inside),
// or the storage failure of the ranges.
struct CheckpointError {
  std::variant<ReceiverCommitted, FileError, storage::StorageError> cause;

  // "session.receiver_committed", the file code of `file_error_code`, or the storage code.
  std::string code() const;
  template <class T>
  const T* get() const { return std::get_if<T>(&cause); }
  bool operator==(const CheckpointError&) const = default;
};

// Where verified ranges are stored once their bytes are on disk.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual Result<void, storage::StorageError> write_transfer_checkpoint(
      std::span<const CheckpointItem> items, std::int64_t now_ms) = 0;
};

// For every item: duplicate the handle under the part file's lock, flush the
// duplicate's data outside it, and the folder of a part file whose creation
// was not flushed yet; then store all ranges. Nothing is stored unless
// every flush succeeded. The first failure ends it.
// After its flush, the new durable data of a part file received in order is
// read back into its final hash and dropped from the page cache, so that the
// commit only reads the tail and a large file does not fill memory with
// pages the kernel must reclaim while later chunks are written.
Result<void, CheckpointError> checkpoint_part_files(std::span<const CheckpointItem> items,
                                                    CheckpointStore& store, std::int64_t now_ms);
// The first step of `checkpoint_part_files` alone: every item's part file
// (and its folder, while its creation is not flushed yet) made durable and
// its new data read back, nothing stored. A caller that stores the ranges
// itself does so only after this succeeded; the read-back of a file goes on
// only from where the previous one ended, so one file's flushes run one
// after the other.
Result<void, CheckpointError> flush_checkpoint_items(std::span<const CheckpointItem> items);

}  // namespace tarnuvo::files
