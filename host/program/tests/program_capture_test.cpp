// The real program on a private X display set up as a user's desktop: a
// session bus of its own with dunst as the notification server, trayer as
// the tray, and (as root) the program in a network namespace of its own,
// reaching the display through its socket file. Captures by the shortcut
// reach the clipboard; saving with the window in the tray, accepted or
// cancelled, keeps the program up for later starts; the tray's quit ends it.
// A capture reaches the clipboard also after a later start whose launcher
// stamped it ahead of the server's clock, over text another program copied.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "tarnuvo/host/clipboard/x_server_time.hpp"
#include "tarnuvo/testing/support.hpp"
#include "x_test_env.hpp"

namespace tarnuvo::host::testing {
namespace {

namespace fs = std::filesystem;
using tarnuvo::testing::shell_quote;

// The selection every capture here drags, and where the overlay's toolbar
// puts Save under it (the toolbar's place follows from the selection on this
// 1280x800 screen).
constexpr int kLeft = 100, kTop = 100, kRight = 300, kBottom = 260;
constexpr int kSaveX = 266, kSaveY = 287;

// A private session bus with dunst and trayer on the test's display.
class Desktop {
 public:
  Desktop() {
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", std::string("--config-file=") + TARNUVO_SESSION_BUS_CONFIG,
        "--print-address=1"});
    waitUntil([&] { return bus_->output().find('\n') != std::string::npos || !bus_->running(); }, 10'000);
    const std::string out = bus_->output();
    address_ = out.substr(0, out.find('\n'));
    dunst_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dunst"}, environment());
    trayer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--transparent", "false", "--SetDockType", "true"},
        environment());
    waitUntil([] { return !firstLine("xdotool search --class trayer 2>/dev/null").empty(); }, 10'000);
  }
  bool ready() const { return !address_.empty() && dunst_->running() && trayer_->running(); }
  Environment environment() const {
    Environment env = session->environment();
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
    return env;
  }
  std::string bus() const { return "DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) + " "; }

 private:
  std::unique_ptr<ChildProcess> bus_, dunst_, trayer_;
  std::string address_;
};

// A network namespace of the test's own with only its loopback (root only).
class Namespace {
 public:
  Namespace() : name_("tarnuvo-cap-" + std::to_string(::getpid())) {
    if (!tarnuvo::testing::is_root()) return;
    if (tarnuvo::testing::run_command("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").exit_code == 0) {
      made_ = true;
    }
  }
  ~Namespace() {
    if (made_) tarnuvo::testing::run_command("ip netns del " + name_);
  }
  // `argv` run inside it, or as it is without one.
  std::vector<std::string> wrap(std::vector<std::string> argv) const {
    if (made_) argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }
  bool made() const { return made_; }

 private:
  std::string name_;
  bool made_ = false;
};

std::string visibleWindows(pid_t pid) {
  return session->run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null").output;
}

int lineCount(const std::string& text) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += !line.empty();
  return count;
}

std::string overlay() { return firstLine("xdotool search --onlyvisible --class TarnuvoScreenshotOverlay 2>/dev/null"); }

// Presses the shortcut until an overlay shows (the UI registers it once its
// shell is up) and drags the selection.
bool openAndSelect() {
  const bool open = waitUntil(
      [] {
        if (!overlay().empty()) return true;
        session->run("xdotool key ctrl+shift+a");
        return waitUntil([] { return !overlay().empty(); }, 1500);
      },
      60'000);
  if (!open) return false;
  session->run("xdotool mousemove " + std::to_string(kLeft) + " " + std::to_string(kTop) + " mousedown 1 mousemove 200 180 mousemove " +
               std::to_string(kRight) + " " + std::to_string(kBottom) + " mouseup 1");
  // The overlay takes the events in order: a click sent next finds the
  // toolbar the release showed.
  return true;
}

// ImageMagick's count of differing pixels of two pictures; -1 when they
// cannot be compared (other sizes).
long differingPixels(const fs::path& a, const fs::path& b) {
  const auto result = session->run("compare -metric AE " + shell_quote(a.string()) + " " + shell_quote(b.string()) +
                                   " null: 2>&1");
  try {
    return std::stol(result.output);
  } catch (...) {
    return -1;
  }
}

TEST(ProgramCaptureTest, CapturesReachTheClipboardAndSavingFromTheTrayKeepsTheProgramUp) {
  TARNUVO_REQUIRE_X("xdotool", "xclip", "convert", "compare", "import", "display", "dbus-daemon", "dunst", "dunstctl",
                    "trayer");
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  Namespace space;
  tarnuvo::testing::TempDir files;

  // A picture on the root whose every pixel differs from its neighbours'.
  const fs::path pattern = files.path() / "pattern.png";
  ASSERT_EQ(session->run("convert -size 1280x800 xc: -fx 'rand()' -depth 8 " + shell_quote(pattern.string())).exit_code, 0);
  session->run("display -window root " + shell_quote(pattern.string()));

  ChildProcess program(space.wrap({TARNUVO_PROGRAM}), desktop.environment());
  // The window and, once the UI configured the program, the tray icon.
  ASSERT_TRUE(waitUntil([&] { return lineCount(visibleWindows(program.pid())) >= 2 || !program.running(); }, 90'000))
      << program.errors();
  ASSERT_TRUE(program.running()) << program.errors();
  const std::string window = firstLine("xdotool search --onlyvisible --name '^Tarnuvo$'");
  ASSERT_FALSE(window.empty());

  // Into the tray: closing hides the window, the program stays.
  session->run("xdotool windowactivate --sync " + window + " key alt+F4");
  ASSERT_TRUE(waitUntil([&] { return lineCount(visibleWindows(program.pid())) == 1; }, 10'000));
  ASSERT_TRUE(program.running());

  const std::string crop = "200x160+" + std::to_string(kLeft) + "+" + std::to_string(kTop);
  const fs::path expected = files.path() / "expected.png";
  session->run("convert " + shell_quote(pattern.string()) + " -crop " + crop + " +repage " + shell_quote(expected.string()));
  // The screen shows it there.
  const fs::path shown = files.path() / "shown.png";
  session->run("import -window root -crop " + crop + " +repage " + shell_quote(shown.string()));
  ASSERT_EQ(differingPixels(shown, expected), 0);

  // Done with Enter: the PNG is on the clipboard, and stays there.
  ASSERT_TRUE(openAndSelect()) << program.errors();
  session->run("xdotool key Return");
  ASSERT_TRUE(waitUntil([] { return overlay().empty(); }, 10'000));
  std::string targets;
  EXPECT_TRUE(waitUntil(
      [&] {
        targets = session->run("timeout 10 xclip -selection clipboard -t TARGETS -o").output;
        return targets.find("image/png") != std::string::npos;
      },
      10'000))
      << "targets: " << targets << "\n" << program.errors();
  const fs::path copied = files.path() / "copied.png";
  ASSERT_EQ(session->run("timeout 10 xclip -selection clipboard -t image/png -o > " + shell_quote(copied.string())).exit_code, 0);
  EXPECT_EQ(differingPixels(copied, expected), 0);

  // Save with the window in the tray, the dialog cancelled: the program
  // stays, the clipboard keeps the capture.
  ASSERT_TRUE(openAndSelect());
  session->run("xdotool mousemove " + std::to_string(kSaveX) + " " + std::to_string(kSaveY) + " click 1");
  std::string dialog;
  ASSERT_TRUE(waitUntil([&] { return !(dialog = firstLine("xdotool search --onlyvisible --name 'Save Screenshot'")).empty(); }, 15'000))
      << program.errors();
  session->run("xdotool windowactivate --sync " + dialog + " key Escape");
  ASSERT_TRUE(waitUntil([&] { return firstLine("xdotool search --onlyvisible --name 'Save Screenshot'").empty(); }, 10'000));
  EXPECT_FALSE(program.wait(1500).has_value()) << "the program ended with the dialog\n" << program.errors();
  EXPECT_NE(session->run("timeout 10 xclip -selection clipboard -t TARGETS -o").output.find("image/png"), std::string::npos);

  // Saved: the file holds the selection's pixels; the program stays.
  const fs::path saved = files.path() / "saved.png";
  ASSERT_TRUE(openAndSelect());
  session->run("xdotool mousemove " + std::to_string(kSaveX) + " " + std::to_string(kSaveY) + " click 1");
  ASSERT_TRUE(waitUntil([&] { return !(dialog = firstLine("xdotool search --onlyvisible --name 'Save Screenshot'")).empty(); }, 15'000));
  session->run("xdotool windowactivate --sync " + dialog + " key ctrl+a");
  session->run("xdotool type --delay 2 " + shell_quote(saved.string()));
  session->run("xdotool key Return");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(saved); }, 15'000)) << program.errors();
  EXPECT_EQ(differingPixels(saved, expected), 0);
  EXPECT_FALSE(program.wait(1000).has_value()) << program.errors();

  // A later start brings the window back.
  ChildProcess later(space.wrap({TARNUVO_PROGRAM}), desktop.environment());
  EXPECT_EQ(later.wait(kProgramEndMs), 0) << later.errors();
  ASSERT_TRUE(waitUntil([&] { return !firstLine("xdotool search --onlyvisible --name '^Tarnuvo$'").empty(); }, 15'000));

  // The shortcut while the program's own window has the focus.
  session->run("xdotool windowactivate --sync " + window);
  ASSERT_TRUE(waitUntil([&] { return firstLine("xdotool getwindowfocus") == window; }, 10'000));
  session->run("xdotool key ctrl+shift+a");
  EXPECT_TRUE(waitUntil([] { return !overlay().empty(); }, 10'000)) << "no overlay over the focused window";
  session->run("xdotool key Escape");
  ASSERT_TRUE(waitUntil([] { return overlay().empty(); }, 10'000));

  // The tray's Quit: the program ends with 0.
  const std::string icon = [&] {
    std::istringstream lines(visibleWindows(program.pid()));
    for (std::string line; std::getline(lines, line);) {
      if (line != window) return line;
    }
    return std::string();
  }();
  ASSERT_FALSE(icon.empty());
  session->run("xdotool mousemove --window " + icon + " 8 8 click 3");
  ASSERT_TRUE(waitUntil([&] { return lineCount(visibleWindows(program.pid())) >= 3; }, 10'000)) << "no tray menu";
  session->run("xdotool key Up Return");
  EXPECT_EQ(program.wait(kProgramEndMs), 0) << program.errors();
  EXPECT_EQ(program.errors().find("runtime error"), std::string::npos) << program.errors();
  EXPECT_EQ(session->run(desktop.bus() + "dunstctl count displayed").output, "0\n");
}

// A launcher whose stamp runs ahead of the server's clock (one taken from
// another clock) hands the running program a later start's token; then
// another program copies text. Done still puts the selection on the
// clipboard: the server would ignore a claim made with the launcher's time.
TEST(ProgramCaptureTest, ACaptureReachesTheClipboardAfterALaunchStampedAheadOfTheServer) {
  TARNUVO_REQUIRE_X("xdotool", "xclip", "convert", "compare", "display");
  tarnuvo::testing::TempDir files;
  const fs::path pattern = files.path() / "pattern.png";
  ASSERT_EQ(session->run("convert -size 1280x800 xc: -fx 'rand()' -depth 8 " + shell_quote(pattern.string())).exit_code, 0);
  session->run("display -window root " + shell_quote(pattern.string()));
  const fs::path expected = files.path() / "expected.png";
  session->run("convert " + shell_quote(pattern.string()) + " -crop 200x160+" + std::to_string(kLeft) + "+" +
               std::to_string(kTop) + " +repage " + shell_quote(expected.string()));

  ChildProcess program({TARNUVO_PROGRAM}, session->environment());
  std::string window;
  ASSERT_TRUE(waitUntil([&] { return !(window = firstLine("xdotool search --onlyvisible --name '^Tarnuvo$'")).empty() || !program.running(); }, 90'000))
      << program.errors();
  ASSERT_TRUE(program.running()) << program.errors();

  // Ten minutes ahead of the server.
  const std::optional<std::uint32_t> now = x_server_time();
  ASSERT_TRUE(now.has_value());
  Environment stamped = session->environment();
  stamped.emplace_back("DESKTOP_STARTUP_ID", "launcher-1_TIME" + std::to_string(*now + 600'000u));
  ChildProcess later({TARNUVO_PROGRAM}, stamped);
  EXPECT_EQ(later.wait(kProgramEndMs), 0) << later.errors();

  // The window out of the way; then another program's text copy.
  session->run("xdotool windowminimize --sync " + window);
  ASSERT_TRUE(waitUntil([] { return firstLine("xdotool search --onlyvisible --name '^Tarnuvo$'").empty(); }, 10'000));
  ASSERT_EQ(session->run("printf copied | xclip -selection clipboard -i >/dev/null 2>&1").exit_code, 0);
  ASSERT_NE(session->run("timeout 10 xclip -selection clipboard -t TARGETS -o").output.find("UTF8_STRING"), std::string::npos);

  ASSERT_TRUE(openAndSelect()) << program.errors();
  session->run("xdotool key Return");
  ASSERT_TRUE(waitUntil([] { return overlay().empty(); }, 10'000));
  std::string targets;
  EXPECT_TRUE(waitUntil(
      [&] {
        targets = session->run("timeout 10 xclip -selection clipboard -t TARGETS -o").output;
        return targets.find("image/png") != std::string::npos;
      },
      10'000))
      << "targets: " << targets << "\n" << program.errors();
  const fs::path copied = files.path() / "copied.png";
  ASSERT_EQ(session->run("timeout 10 xclip -selection clipboard -t image/png -o > " + shell_quote(copied.string())).exit_code, 0);
  EXPECT_EQ(differingPixels(copied, expected), 0);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kProgramEndMs), 0) << program.errors();
}

}  // namespace
}  // namespace tarnuvo::host::testing
