/*
 * Replaces a file's contents so that anyone opening the target path finds either the old file or
 * the complete new one. The bytes go into a randomly named temporary in the target's own folder,
 * are flushed and closed, and are then renamed over the target, after which the folder is flushed
 * too. A failure up to the rename leaves the target as it was and tries to unlink the temporary. A
 * crash can leave a temporary behind, which the clean-up function finds by its name pattern.
 */
#include "tarnuvo/common/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo {
using Fd = UniqueFd;

Result<void, IoError> sync_directory(const std::filesystem::path& dir, FileSystem& fs) {
  Fd fd(fs.openat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return fail(last_io_error("open_directory"));
  // fsync reports EINVAL for a descriptor that does not support syncing, so such a folder counts
  // as flushed instead of failing the caller.
  if (fs.fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_io_error("sync_directory"));
  return {};
}

bool is_atomic_write_temporary(std::string_view name, std::string_view target_name) {
  // "." + target + "." + 16 hex digits + ".tmp"
  const std::size_t expected = 1 + target_name.size() + 1 + 16 + 4;
  // For the target "a.txt" the length must be 1 + 5 + 1 + 16 + 4 = 27. Checking it first keeps the
  // fixed offsets below in range: `rest` then holds 21 characters, the dot, 16 digits and ".tmp".
  if (target_name.empty() || name.size() != expected) return false;
  if (name[0] != '.' || name.substr(1, target_name.size()) != target_name) return false;
  std::string_view rest = name.substr(1 + target_name.size());
  if (rest[0] != '.' || !rest.ends_with(".tmp")) return false;
  // Uppercase digits are refused because to_hex, which makes the suffix, writes lowercase ones.
  for (char c : rest.substr(1, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& target, FileSystem& fs) {
  const auto dir = target.parent_path();
  const std::string target_name = target.filename().string();
  Fd folder(fs.openat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.get() < 0) return 0;
  std::vector<std::string> names;
  {
    // fdopendir takes over its descriptor and closedir closes it, so the listing gets one of its
    // own and `folder` stays open for the calls below.
    const int listing_fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return 0;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      ::close(listing_fd);
      return 0;
    }
    // Names are only collected here and unlinked after the listing is closed, so the folder does
    // not change under readdir.
    while (dirent* entry = ::readdir(listing)) {
      if (is_atomic_write_temporary(entry->d_name, target_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    // Symbolic links are not followed, so a link or folder with a matching name is left alone.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (fs.unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<WriteCommitted, IoError> atomic_write_file(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> contents, mode_t mode,
                                        FileSystem& fs) {
  const auto dir = target.parent_path();
  const auto suffix = to_hex(secure_random_array<8>());
  // Appended piece by piece: g++ 12 at -O2 reads a chain of string sums as a
  // copy of up to SIZE_MAX bytes and warns (-Wstringop-overflow).
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += suffix;
  name += ".tmp";
  const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) / name;

  Fd fd(fs.openat(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(last_io_error("create_temporary"));

  // The temporary file may hold a private key: it goes on every failure,
  // with the descriptor closed first.
  auto discard = [&](IoError error) -> Result<WriteCommitted, IoError> {
    // The caller's last_io_error argument is evaluated before this body runs, so the close and
    // unlink cannot overwrite the errno being reported.
    fd.reset();
    fs.unlinkat(AT_FDCWD, temp.c_str(), 0);
    return fail(std::move(error));
  };

  // The umask may have narrowed the mode; the caller's mode is what it asked for.
  if (fs.fchmod(fd.get(), mode) != 0) return discard(last_io_error("chmod_temporary"));

  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = fs.pwrite(fd.get(), contents.data() + written, contents.size() - written,
                                static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(last_io_error("write_temporary"));
    }
    // A write that takes nothing would repeat for ever.
    if (n == 0) return discard(IoError::of_kind("write_temporary", IoErrorKind::WriteZero));
    // A short write continues where it stopped: if 4096 of 10000 bytes are taken, the next call
    // writes 5904 at offset 4096.
    written += static_cast<std::size_t>(n);
  }
  // The flush must come before the rename, or a crash could leave the target's name on a file
  // whose bytes never reached the disk.
  if (fs.fsync(fd.get()) != 0) return discard(last_io_error("sync_temporary"));
  if (!fd.close_checked()) return discard(last_io_error("close_temporary"));
  if (fs.renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 0) != 0)
    return discard(last_io_error("rename_temporary"));
  WriteCommitted committed;
  // The new file is already in place here, so a failed folder flush is noted in the success value
  // and not returned as an error.
  if (auto synced = sync_directory(dir, fs); !synced) committed.folder_flush_failure = synced.error();
  return committed;
}

}  // namespace tarnuvo
