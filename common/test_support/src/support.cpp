/*
 * Implements the helpers the tests share, on top of the system's own calls and /proc. Temporary
 * folders and mounts are released by destructors that ignore errors, so cleaning up does not turn
 * into a test failure. Programs are run through `run_command`, on which `have_program` also
 * relies; arguments from outside go through `shell_quote` first.
 */
#include "tarnuvo/testing/support.hpp"

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnuvo::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in place, so the string must be writable and is
  // copied to `path_` only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnuvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a folder only at the next increment, when the bits added here already apply.
    // Links are left out because changing permissions follows them and would alter a folder
    // elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

SmallTmpfs::SmallTmpfs(const std::filesystem::path& where, const char* size) : where_(where) {
  std::filesystem::create_directories(where);
  const std::string options = std::string("size=") + size;
  mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  // Kept at once, since later calls may change errno before `error()` is asked.
  if (!mounted_) errno_ = errno;
}

SmallTmpfs::~SmallTmpfs() {
  // A lazy unmount succeeds even while a file in it is still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

std::string SmallTmpfs::error() const {
  if (!is_root()) return "mounting a tmpfs needs root";
  return std::string("tmpfs mount refused: ") + std::strerror(errno_);
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  // A program ended by a signal has no exit code and gives -1, as does a failed popen above. A
  // command the shell cannot find gives the shell's own code, 127.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

bool have_program(std::string_view program) {
  return run_command("command -v " + shell_quote(program) + " >/dev/null 2>&1").exit_code == 0;
}

bool is_root() { return ::geteuid() == 0; }

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Threads that share a name appear once, so the size is not a thread count.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

std::size_t threads_of_this_process() {
  pid_t started = 0;
  std::thread([&started] { started = ::gettid(); }).join();
  // The kernel lists a joined thread a moment longer: the join returns once
  // the thread let go of its stack, before it is taken off the list.
  const std::filesystem::path listed = std::filesystem::path("/proc/self/task") / std::to_string(started);
  // The wait is bounded so that a recycled thread id cannot hold it forever; the count is then
  // taken anyway.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(listed) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::uint16_t free_fixed_port() {
  // Ports 20000 to 31999: below the usual ephemeral range (32768 and up).
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(pick));
    // An IPv6 socket with V6ONLY turned off claims the port for IPv4 as well, so one bind tests
    // both families.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    // The address is left all zero, which means every local address. A refused bind leads to
    // another draw, up to 200 of them.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free fixed port");
}

}  // namespace tarnuvo::testing
