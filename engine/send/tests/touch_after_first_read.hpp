#pragma once
// A file system that changes the last-write time of the file being read
// after its first read, as another program saving it meanwhile would.
#include <sys/stat.h>

#include <cstddef>

#include "tarnuvo/files/system.hpp"

namespace tarnuvo::send::test_support {

class TouchAfterFirstRead : public files::FileSystem {
 public:
  int reads = 0;
  ssize_t pread(int fd, void* data, std::size_t length, off_t offset) override {
    const ssize_t n = files::FileSystem::pread(fd, data, length, offset);
    if (++reads == 1) {
      const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
      ::futimens(fd, times);
    }
    return n;
  }
};

}  // namespace tarnuvo::send::test_support
