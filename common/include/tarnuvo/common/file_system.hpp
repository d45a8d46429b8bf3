#pragma once
// The seam through which file code makes the system calls whose failures
// tests need to provoke (a refused rename, a full disk, a failed flush).
// Production code always runs the real calls.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo {

// Every call returns what the system call returns and sets errno likewise.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int openat(int dirfd, const char* name, int flags, mode_t mode);
  // openat2 with its resolve flags (RESOLVE_*); -1 with ENOSYS on a kernel
  // without the call, which callers answer with a walk of their own.
  virtual int openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve);
  virtual int mkdirat(int dirfd, const char* name, mode_t mode);
  virtual int renameat2(int olddir, const char* oldname, int newdir, const char* newname,
                        unsigned flags);
  virtual int linkat(int olddir, const char* oldname, int newdir, const char* newname);
  virtual int unlinkat(int dirfd, const char* name, int flags);
  virtual ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset);
  virtual ssize_t pread(int fd, void* data, std::size_t length, off_t offset);
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  // Starts (with SYNC_FILE_RANGE_WRITE, does not wait for) the write-back of
  // a file's dirty pages, so the flushes of several files overlap.
  virtual int sync_file_range(int fd, off_t offset, off_t length, unsigned flags);
  virtual int fchmod(int fd, mode_t mode);
};

// The real file system. Code is handed the file system it works through (the
// engine's comes from its environment, state/engine_env.hpp); this one is
// the default where none is handed, and tests hand their own instead.
FileSystem& file_system();

}  // namespace tarnuvo
