#pragma once
// The seam through which file code makes the system calls whose failures
// tests need to provoke (a refused rename, a full disk, a failed flush).
// Production code always runs the real calls.
#include <sys/types.h>

#include <cstddef>

#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo {

// Every call returns what the system call returns and sets errno likewise.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int openat(int dirfd, const char* name, int flags, mode_t mode);
  virtual int mkdirat(int dirfd, const char* name, mode_t mode);
  virtual int renameat2(int olddir, const char* oldname, int newdir, const char* newname,
                        unsigned flags);
  virtual int linkat(int olddir, const char* oldname, int newdir, const char* newname);
  virtual int unlinkat(int dirfd, const char* name, int flags);
  virtual ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset);
  virtual ssize_t pread(int fd, void* data, std::size_t length, off_t offset);
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  virtual int fchmod(int fd, mode_t mode);
};

// The file system in use: the real one unless a test installed another.
FileSystem& file_system();

// Installs `replacement` for the lifetime of the guard (tests only; not for
// use while other threads run file operations).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace tarnuvo
