#pragma once
// Helpers shared by the tests of every module: temporary folders, running real
// programs (sqlite3, b3sum, openssl, tar, python3) and reading files.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnuvo::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A tmpfs of `size` (a mount size option such as "1m") mounted on `where`
// for the lifetime of the value. Needs root; `mounted()` tells whether the
// mount worked, `error()` why not.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::filesystem::path& where, const char* size = "1m");
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  std::string error() const;

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  int errno_ = 0;
};

struct CommandResult {
  int exit_code = -1;   // -1 when the program could not be run
  std::string output;   // standard output only
};

// Runs `command` through /bin/sh and captures its standard output.
CommandResult run_command(const std::string& command);

// Quotes a value for /bin/sh.
std::string shell_quote(std::string_view value);

// True when `program` is found on PATH.
bool have_program(std::string_view program);

bool is_root();

// A TCP port that is free on every local address now and lies below the
// kernel's ephemeral range, so another test's port-0 listener or outgoing
// connection cannot take it between this call and the caller's own bind.
std::uint16_t free_fixed_port();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);

// The names of this process's threads, as the kernel keeps them.
std::set<std::string> thread_names();

// How many threads this process has, as the kernel lists them. A thread is
// started and joined first, so a sanitizer's helper thread that its runtime
// starts beside the process's first thread (ThreadSanitizer's, which bears
// the name of the thread that started it) is counted from the first count
// on, and two counts differ only by the threads the program started.
std::size_t threads_of_this_process();

// The Debian system interpreter, which has the python3-* packages the tests use.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

}  // namespace tarnuvo::testing
