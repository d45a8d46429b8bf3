/*
 * Measures how much space the app's own folders take, and clears the cache folder. The scan walks
 * each root through folder descriptors, adds file sizes to nested folder keys, and turns the
 * result into report lines whose names are reduced to a small character set. Clearing first checks
 * that the cache and support folders do not overlap, then deletes from the opened folder
 * downwards. Both have an asynchronous form that works on another thread and hands its result back
 * through the application's event loop.
 */
#include "tarnuvo/ui/receive/storage_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::ui {
namespace {

constexpr std::size_t kMaxLabelLength = 100;
constexpr int kMaxKeyDepth = 3;

struct Entry {
  std::string name;
  struct stat info;
};

// The entries of an open folder (without "." and ".."), each looked at
// without following a link; an entry that vanished meanwhile is left out.
// False when the folder cannot be listed.
bool listEntries(int dirfd, std::vector<Entry>& out) {
  // fdopendir takes over the descriptor and closedir closes it, so a copy keeps dirfd usable for
  // fstatat and the caller. The copy shares its read position with dirfd, so a descriptor should
  // be listed only once.
  const int copy = ::dup(dirfd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  while (true) {
    // readdir returns null both at the end and on failure; errno tells them apart, and fstatat may
    // have changed it in the round before.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    Entry e{std::string(name), {}};
    if (::fstatat(dirfd, e.name.c_str(), &e.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return ok;
}

UniqueFd openChildFolder(int dirfd, const std::string& name) {
  return UniqueFd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct RootScan {
  std::string rootPath;      // without a trailing "/"
  std::string receivePrefix;  // the receive folder and "/", or empty
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> folders;
  std::vector<std::string> unreadable;

  void unreadableFolder(const std::string& relative) {
    if (unreadable.size() < kMaxStorageReportLines) unreadable.push_back(storageLabel(relative));
  }

  void countFile(const std::string& relative, std::int64_t size) {
    // Files below the receive folder are left out of the totals, except unfinished ones ending in
    // ".part".
    if (!receivePrefix.empty()) {
      const std::string absolute = rootPath + "/" + relative;
      const bool unfinished = absolute.size() >= 5 && absolute.compare(absolute.size() - 5, 5, ".part") == 0;
      if (absolute.starts_with(receivePrefix) && !unfinished) return;
    }
    total += size;
    const std::string label = storageLabel(relative);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      const std::size_t colon = label.find(':', start);
      pieces.push_back(std::string_view(label).substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    std::string key;
    // The last piece is the file name and makes no key. "a/b/c/d/f" has the label "a:b:c:d:f" and
    // adds its size to "a", "a:b" and "a:b:c"; a file directly in the root adds only to the total.
    for (int depth = 1; depth <= kMaxKeyDepth && static_cast<std::size_t>(depth) < pieces.size(); ++depth) {
      if (depth > 1) key.push_back(':');
      key += pieces[static_cast<std::size_t>(depth) - 1];
      folders[key] += size;
    }
  }

  // One descriptor stays open per level, so the depth limit also bounds the open descriptors.
  // Folders beyond the limit are not opened and are listed as unreadable.
  void walk(int dirfd, const std::string& relative, int depth) {
    std::vector<Entry> entries;
    if (!listEntries(dirfd, entries)) {
      unreadableFolder(relative);
      return;
    }
    for (const Entry& e : entries) {
      const std::string child = relative.empty() ? e.name : relative + "/" + e.name;
      if (S_ISREG(e.info.st_mode)) countFile(child, static_cast<std::int64_t>(e.info.st_size));
    }
    for (const Entry& e : entries) {
      if (!S_ISDIR(e.info.st_mode)) continue;  // links and the rest are ignored
      const std::string child = relative.empty() ? e.name : relative + "/" + e.name;
      UniqueFd fd = depth < kMaxStorageDepth ? openChildFolder(dirfd, e.name) : UniqueFd();
      if (!fd) {
        unreadableFolder(child);
        continue;
      }
      walk(fd.get(), child, depth + 1);
    }
  }
};

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string normalizeComparablePath(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Folding ASCII case makes "/Data/Cache/" equal "/data/cache". On a file system that tells them
  // apart this errs towards overlap, and so towards deleting nothing.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isInside(const std::string& inner, const std::string& outer) {
  // The added slash keeps "/a/bc" from counting as inside "/a/b".
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

// Returns the listed sizes of the files it managed to unlink. A folder's contents go first,
// because it can be removed only when empty; folders beyond the depth limit stay.
std::int64_t clearDirectoryEntries(int dirfd, int depth) {
  std::vector<Entry> entries;
  if (!listEntries(dirfd, entries)) return 0;
  std::int64_t freed = 0;
  for (const Entry& e : entries) {
    if (S_ISREG(e.info.st_mode)) {
      if (::unlinkat(dirfd, e.name.c_str(), 0) == 0) freed += static_cast<std::int64_t>(e.info.st_size);
    } else if (S_ISDIR(e.info.st_mode) && depth < kMaxStorageDepth) {
      // Opened without following a link: a folder swapped for a link since
      // it was looked at is left alone.
      UniqueFd child = openChildFolder(dirfd, e.name);
      if (!child) continue;
      freed += clearDirectoryEntries(child.get(), depth + 1);
      child.reset();
      (void)::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR);  // stays unless empty
    }
    // Links, and anything but files and folders, are left alone.
  }
  return freed;
}

template <class T>
void onUiThread(std::function<void(T)> done, T value) {
  // Queued, so done runs later from the application's event loop and not on the worker thread. The
  // application object has to exist by then.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); },
      Qt::QueuedConnection);
}

}  // namespace

// Bytes outside the kept set become "_", so "Fotos/é 1.jpg" gives "Fotos:__1.jpg". Different names
// can share a label, and their sizes then add up under one key.
std::string storageLabel(std::string_view relativePath) {
  if (relativePath.empty()) return ".";
  std::string out;
  for (char c : relativePath) {
    if (out.size() >= kMaxLabelLength) break;
    if (c == '/') {
      out.push_back(':');
      continue;
    }
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == ':' || c == '-';
    // A character of several UTF-8 bytes becomes one "_".
    if (!kept && (static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    out.push_back(kept ? c : '_');
  }
  return out;
}

// 1572864 bytes give "1.5". to_chars ignores the locale, so the separator is a dot.
std::string megabytes(std::int64_t bytes) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1048576.0,
                         std::chars_format::fixed, 1);
  return std::string(buffer, r.ptr);
}

StorageScanResult scanStorageRoots(const std::vector<StorageRoot>& roots, const std::string& receiveDirectory) {
  StorageScanResult result;
  for (const StorageRoot& root : roots) {
    RootScan scan;
    scan.rootPath = withoutTrailingSlash(root.path.string());
    if (!receiveDirectory.empty()) {
      scan.receivePrefix = receiveDirectory.ends_with('/') ? receiveDirectory : receiveDirectory + "/";
    }
    UniqueFd fd(::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A root that does not exist counts as empty; another failure adds the label "." to the
    // unreadable folders.
    if (fd) {
      scan.walk(fd.get(), "", 0);
    } else if (errno != ENOENT) {
      scan.unreadableFolder("");
    }
    result.total += scan.total;
    result.lines.push_back("storage_scan root=" + root.name + " total_mb=" + megabytes(scan.total));
    std::vector<std::pair<std::string, std::int64_t>> large;
    for (const auto& [key, size] : scan.folders) {
      if (size >= kStorageDirReportMinimum) large.emplace_back(key, size);
    }
    // Sorting before the cut keeps the largest folders. Equal sizes stay in key order, so a parent
    // precedes its child. A parent's size includes its children's, so these lines do not add up to
    // the total.
    std::stable_sort(large.begin(), large.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (large.size() > kMaxStorageReportLines) large.resize(kMaxStorageReportLines);
    for (const auto& [key, size] : large) {
      result.lines.push_back("storage_dir " + root.name + ":" + key + " mb=" + megabytes(size));
    }
    for (const auto& label : scan.unreadable) {
      result.lines.push_back("storage_unreadable " + root.name + ":" + label);
    }
  }
  return result;
}

std::vector<StorageRoot> appStorageRoots(const std::filesystem::path& support, const std::filesystem::path& cache) {
  std::vector<StorageRoot> roots{{"support", support}};
  // Scanning one folder under two names would count its files twice.
  if (cache.string() != support.string()) roots.push_back({"cache", cache});
  return roots;
}

void scanAppStorage(std::function<void(StorageScanResult)> done) {
  auto roots = appStorageRoots(support_directory(), cache_directory());
  // Read on the caller's thread, so the worker does not touch the store while it may change.
  std::string receive = ReceivePreferences::instance().directory();
  (void)QtConcurrent::run([roots = std::move(roots), receive = std::move(receive), done = std::move(done)]() mutable {
    onUiThread(std::move(done), scanStorageRoots(roots, receive));
  });
}

bool pathsOverlap(std::string_view a, std::string_view b) {
  const std::string x = normalizeComparablePath(a);
  const std::string y = normalizeComparablePath(b);
  // An empty path counts as overlapping, which makes the caller delete nothing.
  if (x.empty() || y.empty() || x == y) return true;
  return isInside(x, y) || isInside(y, x);
}

// Zero can mean a refusal as well as nothing freed. Both paths are resolved before they are
// compared, because a link could hide that one lies inside the other.
std::int64_t clearSystemCacheDirectoryAt(const std::filesystem::path& cache, const std::filesystem::path& support) {
  std::error_code ec;
  if (!std::filesystem::exists(cache, ec) || ec) return 0;
  const std::filesystem::path resolvedCache = std::filesystem::canonical(cache, ec);
  if (ec) return 0;
  std::filesystem::path resolvedSupport = std::filesystem::canonical(support, ec);
  if (ec) {
    // canonical fails for a folder that does not exist, so the comparison falls back to the
    // absolute path.
    resolvedSupport = std::filesystem::absolute(support, ec);
    if (ec) return 0;
  }
  if (pathsOverlap(resolvedCache.string(), resolvedSupport.string())) return 0;
  UniqueFd fd(::open(resolvedCache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return 0;
  return clearDirectoryEntries(fd.get(), 0);
}

void clearSystemCacheDirectory(std::function<void(std::int64_t)> done) {
  const std::filesystem::path cache = cache_directory();
  const std::filesystem::path support = support_directory();
  (void)QtConcurrent::run([cache, support, done = std::move(done)]() mutable {
    onUiThread(std::move(done), clearSystemCacheDirectoryAt(cache, support));
  });
}

}  // namespace tarnuvo::ui
