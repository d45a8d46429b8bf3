#pragma once
// Send sources: a regular file read chunk by chunk, each chunk with its
// digest, the whole file hashed on the way and checked for changes at the end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {

struct SourceDescriptor {
  FileSystem* fs = &file_system();  // the file system it was opened through; its reads go through it
  std::vector<std::uint8_t> buffer;
  std::optional<std::filesystem::path> path;  // absent when opened from a handle
  Blake3Hasher file_hash;
  UniqueFd file;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last-write time, nanoseconds since 1970
  std::uint64_t device = 0;       // the file it is, as opened
  std::uint64_t inode = 0;
  std::uint64_t position = 0;
  // The whole file's digest when its reader computed it from pieces hashed
  // apart rather than through `file_hash`.
  std::optional<Digest> whole_digest;
};

// The file a source is and the size and time it had when it was opened: two
// opens of one path name the same source when these match.
struct SourceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const SourceIdentity&) const = default;
};
SourceIdentity source_identity(const SourceDescriptor& source);

struct SourceChunk {
  std::span<const std::uint8_t> data;  // valid until the next read
  std::uint64_t offset = 0;
  Digest digest{};
};

// Opens a path for reading without following a final link and without opening
// FIFOs, sockets or devices (source_not_regular).
Result<SourceDescriptor, FileError> open_source_no_follow(const std::filesystem::path& path,
                                                          FileSystem& fs = file_system());

// Builds a descriptor from an open handle (a lease); the handle is closed on failure.
Result<SourceDescriptor, FileError> source_descriptor_metadata(UniqueFd file, FileSystem& fs = file_system());

// The next chunk, nothing at the end, or a failure (a file cut short while
// read is source_changed).
Result<std::optional<SourceChunk>, FileError> read_source_chunk(SourceDescriptor& source);

// Reads the rest of the source for its whole-file digest only (no chunk
// digests), as a re-check of a finished file needs.
Result<void, FileError> read_source_to_end(SourceDescriptor& source);

// The same, a large file's pieces read and hashed by `threads` threads at
// once (`hash_file_on_threads`); the digest is the one a single pass gives.
// A source already partly read is read on alone.
Result<void, FileError> read_source_to_end_on_threads(SourceDescriptor& source, std::size_t threads);

// Reads exactly `out.size()` bytes at `offset` through the open source,
// leaving its position and digest alone (a resume re-sends ranges of the file
// it opened and hashed). A range past the opened size, or a file that ends
// before it, is source_changed.
Result<void, FileError> read_source_range(const SourceDescriptor& source, std::uint64_t offset,
                                          std::span<std::uint8_t> out);

// The whole file's digest once every byte was read and the file's kind, length
// and last-write time are unchanged (for a path, also that the path still
// names the file that was opened). Closes the handle in every case.
Result<Digest, FileError> check_source_final_metadata(SourceDescriptor source);

// The same check, leaving the handle open for another read.
Result<Digest, FileError> check_source_unchanged(SourceDescriptor& source);

// Sets the source back to its start for another whole read through the same
// handle: position 0, a new whole-file digest, a buffer for its chunks.
void rewind_source(SourceDescriptor& source);

// Gives back the chunk buffer of a source that waits for its next read.
void release_source_buffer(SourceDescriptor& source);

}  // namespace tarnuvo::files
