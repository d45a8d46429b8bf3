#pragma once
// Part files: received data lands in a hidden file beside its destination,
// chunk by chunk, is flushed before each checkpoint, hashed again as a whole
// and only then moved onto its final name.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {

inline constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;
inline constexpr int kMaxRenameCandidates = 100;

// A zero-filled buffer of 4 MiB whose length equals its capacity.
std::vector<std::uint8_t> alloc_part_buffer();
// 1 for an empty file, else min(size, 4 MiB).
std::size_t clamp_chunk_length(std::uint64_t size);

struct PartFile {
  std::filesystem::path part_path;
  std::filesystem::path destination_path;
  std::vector<std::uint8_t> scratch;
  UniqueFd file;       // read and write
  UniqueFd directory;  // the folder that holds the part file and the destination
  std::string part_name;
  std::string destination_name;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  bool replace_existing = false;
  // Held for a whole chunk write, and by a checkpoint only while it
  // duplicates the handle.
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
};

// Validates the relative path, creates and canonicalizes the root, prepares
// the parent folders, checks the destination and the part-file path, then
// creates the part file exclusively and flushes its folder.
Result<PartFile, FileError> create_part_file(const std::filesystem::path& root,
                                             std::string_view relative, std::uint64_t size,
                                             bool replace_existing);

// Reopens the part file of a resumed file (current form, else the older form)
// and cuts it to `checkpoint`. At checkpoint 0 with no part file a new one is
// created.
Result<PartFile, FileError> open_part_file_at_checkpoint(const std::filesystem::path& root,
                                                         std::string_view relative,
                                                         std::uint64_t size,
                                                         std::uint64_t checkpoint,
                                                         bool replace_existing);

enum class ChunkWrite { Written, Duplicate };

Result<ChunkWrite, FileError> write_part_chunk(PartFile& part, std::uint64_t offset,
                                               std::span<const std::uint8_t> data,
                                               const Digest& digest);

// A second handle on the part file, so the caller can flush it without the lock.
Result<UniqueFd, FileError> checkpoint_part_file(PartFile& part);

// Checks the length, flushes, hashes the whole part file and commits it.
// Returns the final path (the destination or a "name (n).ext" candidate).
Result<std::filesystem::path, FileError> final_hash_part_file(PartFile part,
                                                              const Digest& expected);

// Moves the part file onto the destination (replacing only when asked,
// otherwise never), falling back to "(n)" names when the destination is held.
// `directory` holds both names; the folder is flushed after the move.
Result<std::filesystem::path, IoError> commit_part_file(UniqueFd file, int directory,
                                                        const std::string& part_name,
                                                        const std::filesystem::path& destination,
                                                        bool replace);

// Builds "stem (n).ext" / "name (n)" for n = 1..100 from a final component.
std::vector<std::string> rename_candidates(const std::string& name);

// Removes a leftover regular ".part" file inside root. Returns true when it
// was removed, false when it was left alone, an error when the removal failed
// (the caller logs it).
Result<bool, IoError> remove_part_file(const std::filesystem::path& root,
                                       const std::filesystem::path& path);

// One file of a checkpoint: its part file and the newly verified ranges that
// become durable with it.
struct CheckpointItem {
  PartFile* part = nullptr;
  std::array<std::uint8_t, 16> transfer_id{};
  std::array<std::uint8_t, 16> file_id{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [start, end)
  std::uint64_t generation = 0;
};

// Where verified ranges are stored once their bytes are on disk.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // Returns the storage layer's stable code on failure.
  virtual Result<void, std::string> write_transfer_checkpoint(
      std::span<const CheckpointItem> items, std::int64_t now_ms) = 0;
};

// For every item: duplicate the handle under the part file's lock, flush the
// duplicate's data outside it; then store all ranges. Nothing is stored unless
// every flush succeeded. Returns the stable code of the first failure.
Result<void, std::string> checkpoint_part_files(std::span<const CheckpointItem> items,
                                                CheckpointStore& store, std::int64_t now_ms);

}  // namespace tarnuvo::files
