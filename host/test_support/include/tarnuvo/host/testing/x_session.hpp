#pragma once
// A private X display for tests of real windows: an Xvfb of its own (the
// display number chosen by the server), or Xorg on the dummy driver for
// several heads, openbox as the window manager, and fresh HOME and XDG
// folders, all ended and removed with the value. Programs
// started through `ChildProcess` with the session's environment run on it.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A program run by the tests: its standard output and error go to files;
// a process still running when the value goes is killed and reaped.
class ChildProcess {
 public:
  // Starts `argv` with this process's environment plus `extra`; `pid()` is
  // 0 when it could not start.
  ChildProcess(std::vector<std::string> argv, const Environment& extra = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal when killed), or none when it has not ended
  // within `timeoutMs`.
  std::optional<int> wait(int timeoutMs);
  void signal(int number);
  std::string output() const;
  std::string errors() const;

 private:
  tarnuvo::testing::TempDir files_;
  pid_t pid_ = 0;
  std::optional<int> exit_;
};

// Polls `condition` every 20 ms until it holds or `timeoutMs` passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

// One monitor of a session with several heads, in root pixels.
struct XHead {
  std::string name;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// The server's screen and what else it is started with.
struct XSessionOptions {
  bool windowManager = true;
  int width = 1280;
  int height = 800;
  int depth = 24;  // 8 gives a PseudoColor root, 16 a 565 TrueColor one
  std::vector<std::string> serverArguments;  // for example {"-extension", "MIT-SHM"}
  // Not empty: Xorg with the dummy driver instead of Xvfb, its screen just
  // large enough for every head, each head a RandR monitor of its own
  // (`xrandr --setmonitor`). Needs root and xserver-xorg-video-dummy; the
  // session's error says which is missing. Width, height, depth and the
  // server arguments do not apply.
  std::vector<XHead> heads;
};

// Two heads side by side, `left` and `right` wide and `height` high, the
// primary on the right: "L" at 0, "R" at `left`.
XSessionOptions TwoHeads(int left, int right, int height, bool windowManager = true);

class XSession {
 public:
  explicit XSession(bool windowManager = true, int width = 1280, int height = 800);
  explicit XSession(const XSessionOptions& options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtimeFolder() const { return runtime_; }
  const std::filesystem::path& dataHome() const { return dataHome_; }

  // DISPLAY, HOME, the XDG folders and the xcb platform for Qt programs.
  Environment environment() const;
  // Sets the same in this process (for a Qt application made afterwards).
  void applyToThisProcess() const;
  // Runs `command` through /bin/sh with the session's environment.
  tarnuvo::testing::CommandResult run(const std::string& command) const;
  // Whether the server and the window manager still run, with what each
  // wrote to its error output: for the message of a wait that ran out.
  std::string diagnosis();

 private:
  bool startXvfb(const XSessionOptions& options);
  bool startDummyXorg(const std::vector<XHead>& heads);

  tarnuvo::testing::TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::filesystem::path dataHome_;
  std::string display_;
  std::string error_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> windowManager_;
};

// The programs an X test needs, or the first one missing.
std::optional<std::string> missingProgram(const std::vector<std::string>& programs);

}  // namespace tarnuvo::host::testing
