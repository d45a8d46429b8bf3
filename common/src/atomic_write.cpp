#include "tarnuvo/common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo {
using Fd = UniqueFd;

Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_io_error("open_directory"));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_io_error("sync_directory"));
  return {};
}

Result<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> contents, mode_t mode) {
  const auto dir = target.parent_path();
  const auto suffix = to_hex(secure_random_array<8>());
  const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) /
                    ("." + target.filename().string() + "." + suffix + ".tmp");

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(last_io_error("create_temporary"));

  auto discard = [&](IoError error) -> Result<void, IoError> {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };

  // The umask may have narrowed the mode; the caller's mode is what it asked for.
  if (::fchmod(fd.get(), mode) != 0) return discard(last_io_error("chmod_temporary"));

  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(last_io_error("write_temporary"));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return discard(last_io_error("sync_temporary"));
  if (!fd.close_checked()) return discard(last_io_error("close_temporary"));
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(last_io_error("rename_temporary"));
  if (auto synced = sync_directory(dir); !synced) return synced;
  return {};
}

}  // namespace tarnuvo
