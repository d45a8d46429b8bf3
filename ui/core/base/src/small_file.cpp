/*
 * Opens the path once, then checks type and size and reads through that one descriptor, so
 * replacing the path midway cannot switch files. The size is tested twice: fstat refuses a large
 * file early, and the loop bounds what is really read.
 */
#include "tarnuvo/ui/core/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::ui {

Result<std::string, CoreError> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK lets the open of a pipe return without a writer, so the type check below can refuse
  // it. O_NOFOLLOW covers only the last path component, where a link fails with ELOOP.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int error = errno;
    if (error == ENOENT) return fail(CoreError{CoreErrorKind::not_found, {}});
    if (error == ELOOP) return fail(CoreError{CoreErrorKind::not_regular_file, {}});
    return fail(CoreError{CoreErrorKind::io, IoError{"open", error}});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(CoreError{CoreErrorKind::io, last_io_error("fstat")});
  if (!S_ISREG(info.st_mode)) return fail(CoreError{CoreErrorKind::not_regular_file, {}});
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(CoreError{CoreErrorKind::too_large, SizeLimit{limit}});
  }
  std::string out;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError{CoreErrorKind::io, last_io_error("read")});
    }
    if (n == 0) break;
    // Tested before appending, so `out` never exceeds the limit; exactly `limit` bytes are
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) {  // grew while read
      return fail(CoreError{CoreErrorKind::too_large, SizeLimit{limit}});
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarnuvo::ui
