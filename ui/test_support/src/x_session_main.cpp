// main() of the test programs under a real X server (x_session.hpp). Built
// with TARNUVO_X_TEST_ACCESSIBILITY it also gives the program a session bus
// of its own with the accessibility bus on it, and turns Qt's accessibility
// bridge on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <QGuiApplication>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tarnuvo/ui/testing/x_session.hpp"

namespace tarnuvo::ui::testing {
namespace {

std::string g_skip_reason = "Xvfb did not start";

struct Xvfb {
  pid_t pid = -1;

  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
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

// Reads one line from `fd` for at most `ms`.
std::string readLine(int fd, int ms) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// A session bus of the program's own (dbus-daemon in a process group of
// its own), with the accessibility bus started on it: the bus launcher is
// asked for its address once, which starts it. Everything in the group is
// ended and reaped when it goes; the program is their subreaper, so the
// launcher's children come back to it too.
struct SessionBus {
  pid_t group = -1;

  bool start() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    group = ::fork();
    if (group < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (group == 0) {
      ::setpgid(0, 0);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = "--print-address=" + std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(group, group);
    ::close(fds[1]);
    const std::string address = readLine(fds[0], 15000);
    ::close(fds[0]);
    if (address.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    const int asked = std::system(
        "timeout 15 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress"
        " >/dev/null 2>&1");
    if (asked != 0) return false;
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    return true;
  }

  ~SessionBus() {
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    // Reap the group (with its members handed to this subreaper) for at most
    // 5 s, then end what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool killed = false;
    while (true) {
      const pid_t done = ::waitpid(-group, nullptr, WNOHANG);
      if (done < 0) break;  // no children left
      if (done > 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) {
        if (killed) break;
        ::kill(-group, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

const std::string& xSkipReason() { return g_skip_reason; }

}  // namespace tarnuvo::ui::testing

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("tarnuvo-x-tests-" + std::to_string(::getpid()));
  for (const char* sub : {"", "config", "cache", "data", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

  int result = 0;
  {
    tarnuvo::ui::testing::Xvfb server;
    const bool xUp = server.start();
#ifdef TARNUVO_X_TEST_ACCESSIBILITY
    tarnuvo::ui::testing::SessionBus bus;
    const bool busUp = xUp && bus.start();
#else
    const bool busUp = true;
#endif
    if (xUp && busUp) {
      tarnuvo::ui::testing::g_skip_reason.clear();
      qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
      if (!busUp) tarnuvo::ui::testing::g_skip_reason = "no accessibility bus (dbus-daemon, at-spi2-core)";
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return result;
}
