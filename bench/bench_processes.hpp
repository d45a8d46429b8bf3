#pragma once
// Helpers of the benchmarks that run real tools next to the engine: a work
// folder, shell commands in their own process group, their exit, and whether
// something listens on a loopback port.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tarnuvo::bench_support {

// A fresh folder under the temporary folder, named after this process.
inline std::filesystem::path work_dir(std::string_view prefix) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs `command` through /bin/sh in a process group of its own.
inline pid_t spawn_shell(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The exit code (-1 when killed), and the child's CPU seconds when asked.
inline int wait_exit(pid_t pid, double* cpu = nullptr) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (cpu) {
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once something listens on the loopback port (read from the kernel's
// table, so no connection is used up).
inline bool listening(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof(hex), ":%04X", port);
  std::istringstream lines(read_text("/proc/net/tcp"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(std::string("0100007F") + hex) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace tarnuvo::bench_support
