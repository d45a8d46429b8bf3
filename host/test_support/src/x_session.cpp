/*
 * Runs programs as child processes and builds a private X session out of them. The XSession
 * constructor makes the folders, starts Xvfb or Xorg, learns the display number from a file the
 * server writes, and then starts openbox and waits until it handles events. Failures on that path
 * end up as text in `error_`, which `ready()` tests. Commands run in the session get their
 * variables from `environment()`, so `display_` has to be set before the first of them.
 */
#include "tarnuvo/host/testing/x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace tarnuvo::host::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the "KEY=value" list for a child. The map leaves one entry per key, and `extra` is
// written last so that it wins: an inherited DISPLAY=:0 with an extra DISPLAY=:5 gives just
// DISPLAY=:5. An inherited entry without '=' is dropped, and a value may itself contain '=', since
// the split is at the first one.
std::vector<std::string> mergedEnvironment(const Environment& extra) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : extra) merged[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

// The 0 lets the server create an atom it does not know yet, so the answer does not depend on
// whether openbox named it first. A failed request gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Whether the window manager has answered a request through its event
// loop, asking until it does or `timeoutMs` passed; `seen` says how it went.
//
// Openbox names its check window on the root early in its start, then loads
// its settings and theme before its event loop runs; reading the server's
// time on the way, it moves every event already queued into a queue of its
// own, which its loop looks at only once another event arrives. A window
// mapped in that time can wait unmanaged for good. Its loop runs once it
// sets _NET_FRAME_EXTENTS on a window that asked with
// _NET_REQUEST_FRAME_EXTENTS; each request asked again is an event that
// wakes it.
bool windowManagerAnswers(const std::string& display, int timeoutMs, std::string& seen) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // `xcb_connect` returns a connection object even when it fails, so the error is asked for
  // separately and the object still has to be released.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    seen = "no connection to " + display;
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_atom_t request = internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = internAtom(connection, "_NET_FRAME_EXTENTS");
  // This window is never mapped; it just gives the window manager something to set the property
  // on.
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const auto answered = [&] {
    // A full round trip to the server. The property holds four numbers, one for each side of the
    // frame, so any other length counts as no answer yet.
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    const bool set = reply != nullptr && reply->value_len == 4;
    std::free(reply);
    return set;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int asked = 0;
  bool done = false;
  while (!done && Clock::now() < deadline && !xcb_connection_has_error(connection)) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = request;
    // Sent to the root with the substructure masks, the message reaches the client that selected
    // those events there, which is the window manager, and not the owner of `window`.
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    ++asked;
    // After each request the property is polled every 10 ms for up to 250 ms before asking again,
    // so a timeout of 30,000 ms allows about 120 requests. The last round is cut short at the
    // deadline.
    const auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
    while (!(done = answered()) && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The connection's error state is read here, while the connection still exists.
  seen = done ? "" : "no _NET_FRAME_EXTENTS after " + std::to_string(asked) + " _NET_REQUEST_FRAME_EXTENTS" +
                         (xcb_connection_has_error(connection) ? " (connection lost)" : "");
  xcb_destroy_window(connection, window);
  xcb_disconnect(connection);
  return done;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const Environment& extra) {
  std::vector<char*> args;
  // `args` and `envp` only borrow the characters of `argv` and `env`, so those vectors must stay
  // unchanged until the spawn call has returned.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env = mergedEnvironment(extra);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (files_ / "stdout").string();
  const std::string err = (files_ / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child keeps just its three standard streams, so it does not hold this process's files or
  // sockets open. A descriptor 3 for a server must therefore be opened inside the child, as
  // `displayOfServer` does through the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // On failure `pid_` stays 0, which the other methods take as "never started"; no exception is
  // thrown for it.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // Once `exit_` is set the process has been reaped and its pid may belong to another one, so it
  // must not be signalled again. SIGKILL cannot be caught, which lets the wait after it block
  // without a timeout.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0 || exit_) return false;
  // Asks through `wait`, so finding the process ended also reaps it and stores its exit code; that
  // is why this method is not const.
  return !wait(0).has_value();
}

// Can be called again after the end, since a pid can be reaped once and the stored code answers
// from then on. A process that never started gives -1. Exit code 3 comes back as 3, and a death by
// SIGKILL (9) as 128 + 9 = 137.
std::optional<int> ChildProcess::wait(int timeoutMs) {
  if (exit_) return exit_;
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    // Tested after `waitpid`, so a timeout of 0 still looks once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !exit_) ::kill(pid_, number);
}

// Read from the files at each call, so this also works while the process runs and then gives what
// it has written so far.
std::string ChildProcess::output() const { return tarnuvo::testing::read_file(files_ / "stdout"); }
std::string ChildProcess::errors() const { return tarnuvo::testing::read_file(files_ / "stderr"); }

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a timeout of 0. A
    // slow condition can carry the wait past its deadline.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> missingProgram(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    if (!tarnuvo::testing::have_program(program)) return program;
  }
  return std::nullopt;
}

// The values are matched to the fields by position, so reordering XSessionOptions changes their
// meaning here. `heads` stays empty, which selects Xvfb.
XSession::XSession(bool windowManager, int width, int height)
    : XSession(XSessionOptions{windowManager, width, height, 24, {}}) {}

// TwoHeads(800, 1024, 600) puts "L" at 0 to 799 and "R" from 800 on, which makes a screen of
// 1824x600.
XSessionOptions TwoHeads(int left, int right, int height, bool windowManager) {
  XSessionOptions options;
  options.windowManager = windowManager;
  options.heads = {XHead{"L", 0, 0, left, height, false}, XHead{"R", left, 0, right, height, true}};
  return options;
}

XSession::XSession(const XSessionOptions& options) {
  home_ = root_ / "home";
  runtime_ = root_ / "runtime";
  dataHome_ = home_ / ".local/share";
  // Made before any program starts, because `environment()` points the programs at these folders.
  // The runtime folder is then closed to other users, as the XDG rules ask.
  for (const auto& folder : {home_, runtime_, dataHome_, home_ / ".config", home_ / ".cache", home_ / ".local/state"}) {
    std::filesystem::create_directories(folder);
  }
  ::chmod(runtime_.c_str(), 0700);
  const bool started = options.heads.empty() ? startXvfb(options) : startDummyXorg(options.heads);
  // After a failed start `error_` is already set. Without a window manager the session is ready as
  // soon as the server has given its number.
  if (!started || !options.windowManager) return;
  if (auto missing = missingProgram({"openbox"})) {
    error_ = "no " + *missing;
    return;
  }
  windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, environment());
  // Its check window on the root says openbox has taken the screen; its
  // answer to a request, that its event loop runs.
  const bool named = waitUntil(
      [&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id") != std::string::npos; },
      30'000);
  std::string seen = "no _NET_SUPPORTING_WM_CHECK on the root";
  // If the check window never appeared, the second test is not run and `seen` keeps the text
  // above; otherwise `windowManagerAnswers` replaces it with its own reason.
  if (!named || !windowManagerAnswers(display_, 30'000, seen)) {
    error_ = "openbox did not start within 30 s: " + seen + "; " + diagnosis();
  }
}

// Starts `command` (the server, given "-displayfd 3") and reads the display
// number it writes.
static std::optional<std::string> displayOfServer(std::unique_ptr<ChildProcess>& server, const std::string& command,
                                                  const std::filesystem::path& numberFile) {
  {
    // Creates the file empty, so that the polls below have something to read before the shell has
    // opened it.
    std::ofstream(numberFile.string()).flush();
  }
  // The shell opens descriptor 3 and `exec` then puts the server in its place, so the pid in
  // `server` is the server's own and killing it leaves no orphan behind a dead shell.
  server = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/bin/sh", "-c", "exec " + command + " 3>" + tarnuvo::testing::shell_quote(numberFile.string())});
  const bool numbered = waitUntil(
      [&] {
        auto text = tarnuvo::testing::read_file(numberFile);
        // The newline shows that the number is complete; without this test a poll could take "1"
        // out of "12". "12\n" becomes ":12".
        return !text.empty() && text.back() == '\n';
      },
      30'000);
  if (!numbered) return std::nullopt;
  auto number = tarnuvo::testing::read_file(numberFile);
  number.pop_back();
  return ":" + number;
}

bool XSession::startXvfb(const XSessionOptions& options) {
  // xprop is not for the server: the constructor uses it to look for openbox's check window.
  if (auto missing = missingProgram({"Xvfb", "xprop"})) {
    error_ = "no " + *missing;
    return false;
  }
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                             std::to_string(options.depth);
  std::string extra;
  for (const auto& argument : options.serverArguments) extra += " " + tarnuvo::testing::shell_quote(argument);
  // With `-noreset` the server keeps its state when its last client leaves. Short-lived clients
  // such as xprop would otherwise reset it between two commands.
  auto display = displayOfServer(server_, "Xvfb -displayfd 3 -screen 0 " + screen + extra + " -nolisten tcp -noreset",
                                 root_ / "display");
  if (!display) {
    error_ = "Xvfb did not start: " + server_->errors();
    return false;
  }
  display_ = *display;
  return true;
}

bool XSession::startDummyXorg(const std::vector<XHead>& heads) {
  if (!tarnuvo::testing::is_root()) {
    error_ = "several heads need Xorg's dummy driver, which needs root";
    return false;
  }
  if (auto missing = missingProgram({"Xorg", "xrandr", "xprop"})) {
    error_ = "no " + *missing;
    return false;
  }
  if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
    error_ = "no dummy driver (xserver-xorg-video-dummy)";
    return false;
  }
  // The far edges of the heads give the screen: 800 wide at 0 and 1024 wide at 800 make 1824, and
  // the height is that of the lowest edge.
  int width = 0;
  int height = 0;
  for (const XHead& head : heads) {
    width = std::max(width, head.left + head.width);
    height = std::max(height, head.top + head.height);
  }
  // The driver's single output starts at a mode it picks; it is then set
  // to a mode covering every head, and the monitors are laid over it.
  const auto config = root_ / "xorg.conf";
  tarnuvo::testing::write_file(
      config, "Section \"Device\"\n Identifier \"d\"\n Driver \"dummy\"\n VideoRam 512000\nEndSection\n"
              "Section \"Monitor\"\n Identifier \"m\"\n HorizSync 5.0-1000.0\n VertRefresh 5.0-200.0\nEndSection\n"
              "Section \"Screen\"\n Identifier \"s\"\n Device \"d\"\n Monitor \"m\"\n DefaultDepth 24\n"
              " SubSection \"Display\"\n  Depth 24\n  Virtual " +
                  std::to_string(width) + " " + std::to_string(height) + "\n EndSubSection\nEndSection\n");
  const auto log = root_ / "xorg.log";
  auto display = displayOfServer(
      server_,
      "Xorg -displayfd 3 -config " + tarnuvo::testing::shell_quote(config.string()) + " -configdir " +
          tarnuvo::testing::shell_quote(root_.path().string()) + " -logfile " +
          tarnuvo::testing::shell_quote(log.string()) + " -noreset -nolisten tcp -novtswitch -sharevts",
      root_ / "display");
  if (!display) {
    // Taken from the log file, where `-logfile` sends the server's messages.
    error_ = "Xorg did not start: " + tarnuvo::testing::read_file(log);
    return false;
  }
  display_ = *display;
  // Needs `display_`, set just above, since `run` passes it on. Error output is folded into the
  // result so that `error_` carries xrandr's own words.
  auto xrandr = [&](const std::string& arguments) {
    auto result = run("xrandr " + arguments + " 2>&1");
    if (result.exit_code != 0) error_ = "xrandr " + arguments + ": " + result.output;
    return result.exit_code == 0;
  };
  // The output shows one mode covering every head: the server keeps the
  // pointer inside the outputs' modes, so it reaches each head.
  const std::string mode = "tarnuvo-" + std::to_string(width) + "x" + std::to_string(height);
  // A mode line: pixel clock in MHz, then shown size, sync start, sync end and total, across and
  // down. For 1824x600 it is "60.00 1824 1856 1888 1924 600 603 606 610", about 31 kHz and 51 Hz,
  // inside the ranges given in the configuration.
  const std::string timings = "60.00 " + std::to_string(width) + " " + std::to_string(width + 32) + " " +
                              std::to_string(width + 64) + " " + std::to_string(width + 100) + " " +
                              std::to_string(height) + " " + std::to_string(height + 3) + " " +
                              std::to_string(height + 6) + " " + std::to_string(height + 10);
  // The order matters: a mode must exist before it can be added to the output, and be added before
  // it can be shown. The first failure stops the chain.
  if (!xrandr("--newmode " + mode + " " + timings) || !xrandr("--addmode DUMMY0 " + mode) ||
      !xrandr("--output DUMMY0 --mode " + mode)) {
    return false;
  }
  // The first head takes the output's place; the others cover no output.
  bool first = true;
  for (const XHead& head : heads) {
    // A leading '*' marks the primary monitor for xrandr; the quotes keep the shell from expanding
    // it as a pattern.
    const std::string name = (head.primary ? "'*" : "'") + head.name + "'";
    // Physical sizes at 96 dots per inch.
    const std::string geometry = std::to_string(head.width) + "/" + std::to_string(head.width * 254 / 960) + "x" +
                                 std::to_string(head.height) + "/" + std::to_string(head.height * 254 / 960) + "+" +
                                 std::to_string(head.left) + "+" + std::to_string(head.top);
    // Millimetres are pixels * 25.4 / 96, kept in whole numbers as 254 / 960 and rounded down. A
    // head of 1024x600 at 800,0 gives "1024/270x600/158+800+0".
    if (!xrandr("--setmonitor " + name + " " + geometry + (first ? " DUMMY0" : " none"))) return false;
    first = false;
  }
  const auto listed = run("xrandr --listmonitors").output;
  // Successful calls do not show that the server's list matches the heads, so the count is
  // compared as well.
  if (listed.find("Monitors: " + std::to_string(heads.size())) == std::string::npos) {
    error_ = "the heads are not the server's monitors: " + listed;
    return false;
  }
  return true;
}

XSession::~XSession() {
  // The window manager ends first, while its display is still there. The folders under `root_` go
  // later, with the members, when neither program runs.
  windowManager_.reset();
  server_.reset();
}

// WAYLAND_DISPLAY is emptied so that a value inherited from the desktop does not lead programs
// away from this display.
Environment XSession::environment() const {
  return {{"DISPLAY", display_},
          {"HOME", home_.string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
          {"XDG_DATA_HOME", dataHome_.string()},
          {"XDG_CACHE_HOME", (home_ / ".cache").string()},
          {"XDG_STATE_HOME", (home_ / ".local/state").string()},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"QT_QPA_PLATFORM", "xcb"},
          // Qt Quick draws in software, as in the offscreen UI tests: the same
          // pixels everywhere, and no GL driver loaded and unloaded.
          {"QT_QUICK_BACKEND", "software"},
          {"WAYLAND_DISPLAY", ""}};
}

void XSession::applyToThisProcess() const {
  for (const auto& [key, value] : environment()) {
    // An empty value means the variable is removed here, whereas a child started with
    // `environment()` gets it set but empty. The changes outlast the session.
    if (value.empty()) {
      ::unsetenv(key.c_str());
    } else {
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }
}

// The variables go through `env`, so this process's own environment stays as it is. `command` is
// quoted once as a single argument, and the inner shell then interprets its pipes and
// redirections.
tarnuvo::testing::CommandResult XSession::run(const std::string& command) const {
  std::string prefix = "env";
  for (const auto& [key, value] : environment()) {
    prefix += " " + tarnuvo::testing::shell_quote(key + "=" + value);
  }
  return tarnuvo::testing::run_command(prefix + " /bin/sh -c " + tarnuvo::testing::shell_quote(command));
}

std::string XSession::diagnosis() {
  const auto state = [](const char* name, const std::unique_ptr<ChildProcess>& process) {
    // A null pointer is an expected case: the start can stop at a missing program before either
    // process is made.
    if (!process) return std::string(name) + ": not started\n";
    const bool running = process->running();
    return std::string(name) + (running ? ": running" : ": ended") + ", error output: \"" + process->errors() +
           "\"\n";
  };
  return state("X server", server_) + state("window manager", windowManager_);
}

}  // namespace tarnuvo::host::testing
