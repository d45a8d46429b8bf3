#pragma once
// Atomic replacement of a small file: a uniquely named temporary file in the
// target's folder (created O_EXCL|O_NOFOLLOW with the requested mode), written,
// flushed, renamed over the target, and the folder flushed. The temporary file
// is removed on every failure path; it may hold a private key.
//
// The rename is the commit. When only the folder flush fails after it, the
// new content already stands under the target name: the write succeeds and
// carries the flush failure for the caller to log (failing would make the
// caller write again, or stop over a file that is in place).
//
// Every system call goes through the `FileSystem` the caller hands in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"

namespace tarnuvo {

struct WriteCommitted {
  std::optional<IoError> folder_flush_failure;  // operation "sync_directory"
};

Result<WriteCommitted, IoError> atomic_write_file(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> contents,
                                                  mode_t mode = 0600, FileSystem& fs = file_system());

inline Result<WriteCommitted, IoError> atomic_write_file(const std::filesystem::path& target,
                                                         std::string_view contents, mode_t mode = 0600,
                                                         FileSystem& fs = file_system()) {
  return atomic_write_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()),
      mode, fs);
}

// Flushes a folder's entry list to disk (after a create or rename in it).
Result<void, IoError> sync_directory(const std::filesystem::path& dir, FileSystem& fs = file_system());

// Whether `name` is a temporary file that `atomic_write_file` makes for a
// target named `target_name` (".<target>.<16 hex digits>.tmp").
bool is_atomic_write_temporary(std::string_view name, std::string_view target_name);

// Removes what a write interrupted by a crash left beside `target`: regular
// files of that temporary naming in its folder, by the folder's descriptor
// and name. Returns how many were removed.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& target,
                                          FileSystem& fs = file_system());

}  // namespace tarnuvo
