#pragma once
// Package archives: a package folder written as a GNU tar stream (links kept
// as links) through one gzip member, under a ".partial" name that is moved onto
// the final name only once the archive is complete and flushed.
#include <cstdint>
#include <filesystem>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/manifest.hpp"

namespace tarnuvo::files {

inline constexpr std::uint64_t kMaxPackageEntries = 100000;
inline constexpr std::size_t kMaxLinkTargetBytes = 1024;
inline constexpr std::uint64_t kStagedPackageByteLimit = 1ull << 44;

// "x.tar.gz" -> "x.tar.gz.partial".
std::filesystem::path package_partial_path(const std::filesystem::path& archive);

// Writes `package` to `archive` and returns the archive's size. On failure no
// partial file is left and an earlier archive of that name is untouched. The
// package is read and the archive written through `fs`.
Result<std::uint64_t, DirectoryError> create_package_archive(const std::filesystem::path& package,
                                                             const std::filesystem::path& archive,
                                                             std::uint64_t limit,
                                                             const CancelProbe& cancel,
                                                             FileSystem& fs = file_system());

}  // namespace tarnuvo::files
