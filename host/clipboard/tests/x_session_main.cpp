// main() of the clipboard tests under a real X server: starts an Xvfb of its
// own (the display chosen by the server), gives the process a HOME and XDG
// folders of its own, runs Qt on the xcb platform against it, and ends the
// server afterwards. Without Xvfb the tests skip with the reason.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "x_session.hpp"

namespace tarnuvo::host::testing {
namespace {

std::string g_skip_reason = "Xvfb did not start";

}  // namespace

const std::string& x_session_skip_reason() { return g_skip_reason; }

namespace {

struct Xvfb {
  pid_t pid = -1;

  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    pollfd p{fds[0], POLLIN, 0};
    // The server writes its display number once it accepts clients.
    while (::poll(&p, 1, 15000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      display.push_back(c);
    }
    ::close(fds[0]);
    if (display.empty()) return false;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
  }

  ~Xvfb() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace
}  // namespace tarnuvo::host::testing

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("tarnuvo-clipboard-x-" + std::to_string(::getpid()));
  for (const char* sub : {"", "config", "cache", "data", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);

  int result = 0;
  {
    tarnuvo::host::testing::Xvfb server;
    if (server.start()) {
      tarnuvo::host::testing::g_skip_reason.clear();
      qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return result;
}
