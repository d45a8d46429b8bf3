#pragma once
// How much disk space the application's own folders use, with a short
// report of where it goes, and the clearing of the application's cache
// folder. Both walk by folder descriptors and never pass through a
// symbolic link; the program runs them on a worker and hands the result
// back to the UI thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnuvo::ui {

struct StorageScanResult {
  std::vector<std::string> lines;
  std::int64_t total = 0;  // bytes, every root together
  bool operator==(const StorageScanResult&) const = default;
};

struct StorageRoot {
  std::string name;  // "support", "cache"
  std::filesystem::path path;
};

inline constexpr std::size_t kMaxStorageReportLines = 20;
inline constexpr std::int64_t kStorageDirReportMinimum = 1048576;
// Folders deeper than this below a root are not entered (reported unreadable)
// and not cleared.
inline constexpr int kMaxStorageDepth = 128;

// The label of a path below a root: "/" as ":", every character but A-Z,
// a-z, 0-9, "_", ".", ":" and "-" as "_", at most 100 characters; "." for
// the root itself.
std::string storageLabel(std::string_view relativePath);
// Bytes in MiB with one decimal and a point ("2.0").
std::string megabytes(std::int64_t bytes);

// Scans the roots in order. A file below `receiveDirectory` (when not
// empty) counts only when its name ends in ".part". A root that does not
// exist counts as empty.
StorageScanResult scanStorageRoots(const std::vector<StorageRoot>& roots, const std::string& receiveDirectory);

// The support folder and, unless it is the same path, the cache folder.
std::vector<StorageRoot> appStorageRoots(const std::filesystem::path& support, const std::filesystem::path& cache);

// The application's folders with the receive folder of the receive
// preferences, scanned on a worker; `done` runs on the UI thread.
void scanAppStorage(std::function<void(StorageScanResult)> done);

// Whether two folders are one, or one lies inside the other (trailing "/"
// dropped, letter case ignored; an empty path overlaps everything).
bool pathsOverlap(std::string_view a, std::string_view b);

// Empties `cache` unless it overlaps `support` (both with links resolved)
// and answers the bytes freed: files whose deletion succeeded. Links are
// left alone, never followed; a folder is removed once empty; the cache
// folder itself stays.
std::int64_t clearSystemCacheDirectoryAt(const std::filesystem::path& cache, const std::filesystem::path& support);

// The application's cache folder, cleared on a worker; `done` runs on the
// UI thread with the bytes freed (0 on any failure).
void clearSystemCacheDirectory(std::function<void(std::int64_t)> done);

}  // namespace tarnuvo::ui
