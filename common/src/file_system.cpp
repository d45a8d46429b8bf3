/*
 * Puts file operations behind a class whose methods hand their arguments to the matching Linux
 * call and return its result, so failures arrive as -1 with the reason in errno. Retrying, as
 * after EINTR or a short write, is left to the caller.
 */
#include "tarnuvo/common/file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnuvo {

int FileSystem::openat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
int FileSystem::openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  // Going through unsigned keeps a negative int from being sign-extended into the upper 32 bits,
  // which the kernel would refuse as unknown flags.
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}
int FileSystem::mkdirat(int dirfd, const char* name, mode_t mode) {
  return ::mkdirat(dirfd, name, mode);
}
int FileSystem::renameat2(int olddir, const char* oldname, int newdir, const char* newname,
                          unsigned flags) {
  // With flags 0 an existing target is replaced, which atomic_write_file relies on.
  return static_cast<int>(::syscall(SYS_renameat2, olddir, oldname, newdir, newname, flags));
}
int FileSystem::linkat(int olddir, const char* oldname, int newdir, const char* newname) {
  // Flags 0 links a symbolic link itself, not the file it points to.
  return ::linkat(olddir, oldname, newdir, newname, 0);
}
int FileSystem::unlinkat(int dirfd, const char* name, int flags) {
  return ::unlinkat(dirfd, name, flags);
}
ssize_t FileSystem::pwrite(int fd, const void* data, std::size_t length, off_t offset) {
  return ::pwrite(fd, data, length, offset);
}
ssize_t FileSystem::pread(int fd, void* data, std::size_t length, off_t offset) {
  return ::pread(fd, data, length, offset);
}
int FileSystem::fdatasync(int fd) { return ::fdatasync(fd); }
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::sync_file_range(int fd, off_t offset, off_t length, unsigned flags) {
  // This writes back data pages only, not metadata, so it does not replace fsync.
  return ::sync_file_range(fd, offset, length, flags);
}
int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

FileSystem& file_system() {
  // Stateless: one instance serves every caller and nothing replaces it.
  static FileSystem system;
  return system;
}

}  // namespace tarnuvo
