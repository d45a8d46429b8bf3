#pragma once
// Reading the UI's own small files (preferences, choices): regular files only,
// opened without following a symbolic link and without blocking on a pipe,
// read up to a limit.
#include <cstddef>
#include <filesystem>
#include <string>

#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui {

inline constexpr std::size_t kPreferenceFileLimit = 1024 * 1024;

// The whole file. not_found when it does not exist, not_regular_file for a
// link or anything but a regular file, too_large above `limit` bytes.
Result<std::string, CoreError> read_small_file(const std::filesystem::path& path,
                                               std::size_t limit = kPreferenceFileLimit);

}  // namespace tarnuvo::ui
