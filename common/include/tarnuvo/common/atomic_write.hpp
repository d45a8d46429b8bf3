#pragma once
// Atomic replacement of a small file: a uniquely named temporary file in the
// target's folder (created O_EXCL|O_NOFOLLOW with the requested mode), written,
// flushed, renamed over the target, and the folder flushed. The temporary file
// is removed on every failure path; it may hold a private key.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo {

Result<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> contents,
                                        mode_t mode = 0600);

inline Result<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                               std::string_view contents, mode_t mode = 0600) {
  return atomic_write_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()),
      mode);
}

// Flushes a folder's entry list to disk (after a create or rename in it).
Result<void, IoError> sync_directory(const std::filesystem::path& dir);

}  // namespace tarnuvo
