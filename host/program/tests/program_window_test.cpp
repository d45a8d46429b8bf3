// The real program on a private X display: its window, later starts that
// raise it or take over, the quit paths and the update start.
#include <QColor>
#include <QImage>
#include <QRect>

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "tarnuvo/ui/app/app_theme.hpp"
#include "update_stub.hpp"
#include "x_test_env.hpp"

namespace tarnuvo::host::testing {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<ChildProcess> startProgram(std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), TARNUVO_PROGRAM);
  return std::make_unique<ChildProcess>(arguments, session->environment());
}

// The program's visible top-level window, once it shows.
std::string windowOf(ChildProcess& program, int timeoutMs = 60'000) {
  std::string id;
  waitUntil(
      [&] {
        id = firstLine("xdotool search --onlyvisible --pid " + std::to_string(program.pid()) + " 2>/dev/null");
        return !id.empty() || !program.running();
      },
      timeoutMs);
  return id;
}

struct Geometry {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometryOf(const std::string& window) {
  const std::string info = session->run("xwininfo -id " + window).output;
  Geometry g;
  std::smatch m;
  if (std::regex_search(info, m, std::regex("Window id: \\S+ \"([^\"]*)\""))) g.name = m[1];
  auto number = [&](const char* label) {
    std::smatch n;
    return std::regex_search(info, n, std::regex(std::string(label) + ":\\s+(-?\\d+)")) ? std::stoi(n[1]) : -1;
  };
  g.x = number("Absolute upper-left X");
  g.y = number("Absolute upper-left Y");
  g.width = number("Width");
  g.height = number("Height");
  return g;
}

// x, y, width, height of the root's work area.
std::vector<int> workArea() {
  std::string text = session->run("xprop -root _NET_WORKAREA").output;
  std::vector<int> values;
  std::regex number("\\d+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    values.push_back(std::stoi(it->str()));
  }
  values.resize(4, 0);
  return values;
}

fs::path screenshotFolder() {
  const char* configured = std::getenv("TARNUVO_SCREENSHOT_DIR");
  fs::path folder = configured != nullptr ? fs::path(configured) : fs::current_path() / "screenshots";
  fs::create_directories(folder);
  return folder;
}

// Pixels of `image` inside `area` within 24 per channel of `colour`.
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y) {
    for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      count += std::abs(pixel.red() - colour.red()) <= 24 && std::abs(pixel.green() - colour.green()) <= 24 &&
               std::abs(pixel.blue() - colour.blue()) <= 24;
    }
  }
  return count;
}

// The window's picture, written to `shot` as PNG.
QImage grab(const std::string& window, const fs::path& shot) {
  session->run("xwd -silent -id " + window + " | convert xwd:- png:" + tarnuvo::testing::shell_quote(shot.string()));
  return QImage(QString::fromStdString(shot.string()));
}

TEST(ProgramWindowTest, ShowsTheThemedWindowCentredInTheWorkArea) {
  TARNUVO_REQUIRE_X("xdotool", "xwininfo", "xwd", "convert");
  // Started as `make run` starts it: scripts/run on the session's display,
  // which becomes the program.
  auto program = std::make_unique<ChildProcess>(
      std::vector<std::string>{"bash", std::string(TARNUVO_SOURCE_DIR) + "/scripts/run",
                               fs::path(TARNUVO_PROGRAM).parent_path().parent_path().string()},
      session->environment());
  const std::string window = windowOf(*program);
  ASSERT_FALSE(window.empty()) << program->errors();

  const Geometry g = geometryOf(window);
  EXPECT_EQ(g.name, "Tarnuvo");
  EXPECT_EQ(g.width, 960);
  EXPECT_EQ(g.height, 600);
  const auto area = workArea();
  // The frame sits where the centred window was asked for; the client lies
  // inside it by the decoration's border and title bar.
  const int expectedX = area[0] + (area[2] - 960) / 2;
  const int expectedY = area[1] + (area[3] - 600) / 2;
  EXPECT_NEAR(g.x, expectedX, 40) << "work area " << area[0] << "," << area[1] << " " << area[2] << "x" << area[3];
  EXPECT_NEAR(g.y, expectedY, 40);

  // The program and its neighbours in the build: the engine library and the
  // updater lie beside it.
  const fs::path folder = fs::path(TARNUVO_PROGRAM).parent_path();
  EXPECT_TRUE(fs::is_regular_file(folder / "libtarnuvo_ffi.so"));
  EXPECT_TRUE(fs::is_regular_file(folder / "tarnuvo-update"));

  // What the window shows: its size, and the theme's background over most
  // of it.
  const fs::path shot = screenshotFolder() / "host-window-light-en.png";
  ASSERT_TRUE(waitUntil(
      [&] {
        const QImage image = grab(window, shot);
        if (image.size() != QSize(960, 600)) return false;
        const QRgb background = tarnuvo::ui::AppTheme().background().rgb();
        int matching = 0;
        for (int y = 0; y < image.height(); y += 4) {
          for (int x = 0; x < image.width(); x += 4) matching += (image.pixel(x, y) | 0xff000000) == (background | 0xff000000);
        }
        return matching > (960 / 4) * (600 / 4) * 9 / 10;
      },
      30'000))
      << shot;

  // The engine started from the library beside the program: it is mapped,
  // listens and wrote its support files; the send destination is selected
  // in the brand colour.
  ASSERT_TRUE(waitUntil([&] { return program->errors().find("the engine is ready") != std::string::npos; }, 60'000))
      << program->errors();
  const std::string maps = tarnuvo::testing::read_file("/proc/" + std::to_string(program->pid()) + "/maps");
  EXPECT_NE(maps.find((folder / "libtarnuvo_ffi.so").string()), std::string::npos);
  EXPECT_TRUE(waitUntil(
      [&] {
        return session->run("ss -ltnpH").output.find("pid=" + std::to_string(program->pid()) + ",") !=
               std::string::npos;
      },
      30'000))
      << session->run("ss -ltnp").output;
  const fs::path support = session->dataHome() / "Felsarin/Tarnuvo";
  std::size_t supportFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(support)) supportFiles += entry.is_regular_file();
  EXPECT_GT(supportFiles, 0u) << support;
  const QColor brand = tarnuvo::ui::AppTheme().brand();
  const fs::path ready = screenshotFolder() / "host-window-ready-light-en.png";
  EXPECT_TRUE(waitUntil([&] { return pixelsNear(grab(window, ready), QRect(0, 60, 110, 110), brand) > 60; }, 30'000))
      << ready;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(kProgramEndMs), 0) << program->errors();
}

// A library of another build beside the program: the engine does not start,
// the window shows why with Retry, and closing still ends the program.
TEST(ProgramWindowTest, AnEngineOfAnotherBuildShowsTheFailureWithRetry) {
  TARNUVO_REQUIRE_X("xdotool", "xwd", "convert");
  tarnuvo::testing::TempDir folder;
  fs::copy_file(TARNUVO_PROGRAM, folder / "Tarnuvo");
  fs::copy_file(TARNUVO_WRONG_HASH_ENGINE, folder / "libtarnuvo_ffi.so");
  ChildProcess program({(folder / "Tarnuvo").string()}, session->environment());
  const std::string window = windowOf(program);
  ASSERT_FALSE(window.empty()) << program.errors();
  ASSERT_TRUE(
      waitUntil([&] { return program.errors().find("the engine did not start") != std::string::npos; }, 60'000))
      << program.errors();
  EXPECT_NE(program.errors().find("startup.unexpected"), std::string::npos) << program.errors();
  // Retry is the filled button in the middle of the page.
  const fs::path shot = screenshotFolder() / "host-window-engine-failed-light-en.png";
  EXPECT_TRUE(waitUntil(
      [&] { return pixelsNear(grab(window, shot), QRect(400, 300, 300, 120), tarnuvo::ui::AppTheme().brand()) > 1500; },
      30'000))
      << shot;
  session->run("xdotool windowactivate --sync " + window + " key alt+F4");
  EXPECT_EQ(program.wait(kProgramEndMs), 0) << program.errors();
}

TEST(ProgramWindowTest, ALaterStartWithoutPathsRaisesTheWindow) {
  TARNUVO_REQUIRE_X("xdotool");
  if (session->run(std::string(tarnuvo::testing::kSystemPython) + " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")'").exit_code != 0) {
    GTEST_SKIP() << "no GTK 3 for Python (python3-gi, gir1.2-gtk-3.0) for the other window";
  }
  auto program = startProgram();
  const std::string window = windowOf(*program);
  ASSERT_FALSE(window.empty()) << program->errors();

  // Another program's window takes the focus.
  ChildProcess other({tarnuvo::testing::kSystemPython, TARNUVO_DRAG_SOURCE, "1", "/other"}, session->environment());
  const std::string otherWindow = windowOf(other, 30'000);
  ASSERT_FALSE(otherWindow.empty());
  session->run("xdotool windowactivate --sync " + otherWindow);
  ASSERT_TRUE(waitUntil([&] { return firstLine("xdotool getactivewindow") == otherWindow; }, 15'000));

  auto later = startProgram();
  EXPECT_EQ(later->wait(kProgramEndMs), 0) << later->errors();
  EXPECT_TRUE(waitUntil([&] { return firstLine("xdotool getactivewindow") == window; }, 15'000))
      << "active: " << firstLine("xdotool getactivewindow");
  EXPECT_TRUE(program->running());
}

TEST(ProgramWindowTest, ALaterStartTakesOverAfterTheFirstWasKilled) {
  TARNUVO_REQUIRE_X("xdotool");
  auto first = startProgram();
  ASSERT_FALSE(windowOf(*first).empty()) << first->errors();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait(30'000), 128 + SIGKILL);

  auto second = startProgram({"--send", "/tmp/x"});
  const std::string window = windowOf(*second);
  EXPECT_FALSE(window.empty()) << second->errors();
  EXPECT_TRUE(second->running());
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(kProgramEndMs), 0);
}

// Process lists show the program by its name, and `pgrep -x` finds it.
// Started with a soft limit on open files below the hard one, it runs with
// the hard one.
TEST(ProgramWindowTest, RunsUnderItsOwnNameWithItsOpenFileLimitRaised) {
  TARNUVO_REQUIRE_X("xdotool", "ps", "pgrep");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit on open files is " << limit.rlim_max;
  auto program = std::make_unique<ChildProcess>(
      std::vector<std::string>{"bash", "-c", "ulimit -Sn 256 && exec \"$0\"", TARNUVO_PROGRAM},
      session->environment());
  ASSERT_FALSE(windowOf(*program).empty()) << program->errors();
  const std::string pid = std::to_string(program->pid());
  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  std::istringstream limits(tarnuvo::testing::read_file("/proc/" + pid + "/limits"));
  std::string softRead, hardRead;
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    fields >> softRead >> hardRead;
  }
  EXPECT_EQ(softRead, hard);
  EXPECT_EQ(hardRead, hard);
  EXPECT_EQ(tarnuvo::testing::read_file("/proc/" + pid + "/comm"), "Tarnuvo\n");
  EXPECT_EQ(firstLine("ps -o comm= -p " + pid), "Tarnuvo");
  // Other programs of that name may run beside this test.
  std::istringstream found(session->run("pgrep -x Tarnuvo").output);
  std::vector<std::string> pids;
  for (std::string line; std::getline(found, line);) pids.push_back(line);
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << "pgrep -x Tarnuvo found none with pid " << pid;
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(kProgramEndMs), 0) << program->errors();
}

// Installed into a prefix of its own and started from its desktop entry as
// a launcher does (the Exec line without its field codes, the prefix's bin
// on the path), in a session that asks Qt for Wayland: the entry puts the
// program on X11, with the installed engine library and updater beside it.
TEST(ProgramWindowTest, TheInstalledDesktopEntryStartsTheProgramOnX11) {
  TARNUVO_REQUIRE_X("xdotool", "cmake");
  tarnuvo::testing::TempDir prefix;
  const auto installed = tarnuvo::testing::run_command("cmake --install " + tarnuvo::testing::shell_quote(TARNUVO_BUILD_DIR) +
                                                       " --prefix " + tarnuvo::testing::shell_quote(prefix.path().string()) + " 2>&1");
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  const fs::path folder = prefix / "lib/tarnuvo";
  for (const char* file : {"Tarnuvo", "libtarnuvo_ffi.so", "tarnuvo-update"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  }
  const std::string entry = tarnuvo::testing::read_file(prefix / "share/applications/tarnuvo.desktop");
  std::smatch exec;
  ASSERT_TRUE(std::regex_search(entry, exec, std::regex("\nExec=([^\n]*)"))) << entry;
  std::vector<std::string> argv;
  std::istringstream words(exec[1].str());
  for (std::string word; words >> word;) {
    if (word.size() == 2 && word[0] == '%') continue;  // %F and the like: no files given
    argv.push_back(word);
  }
  ASSERT_FALSE(argv.empty());
  EXPECT_NE(entry.find("\nStartupNotify=true"), std::string::npos);

  Environment environment = session->environment();
  environment.emplace_back("PATH", (prefix / "bin").string() + ":" + std::getenv("PATH"));
  environment.emplace_back("QT_QPA_PLATFORM", "wayland");
  environment.emplace_back("DESKTOP_STARTUP_ID", "launcher-1_TIME0");
  ChildProcess program(argv, environment);
  const std::string window = windowOf(program);
  ASSERT_FALSE(window.empty()) << program.errors();
  EXPECT_EQ(geometryOf(window).name, "Tarnuvo");
  ASSERT_TRUE(waitUntil([&] { return program.errors().find("the engine is ready") != std::string::npos; }, 60'000))
      << program.errors();
  const std::string maps = tarnuvo::testing::read_file("/proc/" + std::to_string(program.pid()) + "/maps");
  EXPECT_NE(maps.find((folder / "libtarnuvo_ffi.so").string()), std::string::npos);
  EXPECT_NE(maps.find((folder / "Tarnuvo").string()), std::string::npos);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kProgramEndMs), 0) << program.errors();
}

TEST(ProgramWindowTest, QuittingStartsAWaitingUpdateOnce) {
  TARNUVO_REQUIRE_X("xdotool");
  const fs::path folder = session->dataHome() / "Felsarin/Tarnuvo/updates/apply";
  writeUpdateStub(folder);
  auto program = startProgram();
  const std::string window = windowOf(*program);
  ASSERT_FALSE(window.empty()) << program->errors();
  // Closing (no tray icon yet) and a termination signal together.
  session->run("xdotool windowactivate --sync " + window + " key alt+F4");
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(kProgramEndMs), 0) << program->errors();
  std::string runs;
  ASSERT_TRUE(waitUntil([&] { return !(runs = updateRuns(folder)).empty(); }, 30'000));
  // The updater gets the allocator settings the program was given, not the
  // ones the program restarted itself with.
  const char* given = std::getenv("GLIBC_TUNABLES");
  EXPECT_NE(runs.find("argv=['" + (folder / "tarnuvo-update").string() + "'] cwd=" + folder.string() +
                      " own_session=True fds=0>/dev/null,1>/dev/null,2>/dev/null tunables=" +
                      (given != nullptr ? std::string(given) : std::string("-"))),
            std::string::npos)
      << runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1);
  EXPECT_EQ(updateRuns(folder), runs);
}

}  // namespace
}  // namespace tarnuvo::host::testing
