// The shell page over the real engine library, sending to an engine host
// process (tarnuvo_e2e_engine) on loopback, each end made known to the
// other by address: a dropped folder whose details page opens and whose
// tree arrives equal by b3sum, a typed text and a clipboard image. One
// test: the library and the engine are the process's.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../app/tests/shell_fixture.hpp"
#include "engine_process.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/engine/native_engine_api.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool spinFor(const std::function<bool()>& done, int ms = 60'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Each file's relative path and BLAKE3 digest, sorted.
std::string treeDigest(const fs::path& root) {
  auto run = tarnuvo::testing::run_command("cd " + tarnuvo::testing::shell_quote(root.string()) +
                                           " && find . -type f -print0 | sort -z | xargs -0 b3sum");
  return run.output;
}

// The engine's threads run until the process ends: the test ends the
// process itself, with its verdict.
struct EndProcessWithVerdict {
  ~EndProcessWithVerdict() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
};

TEST(SendEndToEnd, AFolderATextAndAClipboardImageReachTheOtherEngine) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  EndProcessWithVerdict endProcess;
  tarnuvo::testing::TempDir home;
  for (const char* name : {"Downloads", ".local/share", ".config", ".cache"}) fs::create_directories(home / name);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  const fs::path support = support_directory();
  fs::create_directories(support);

  // The other device.
  e2e::EngineSetup setup;
  setup.support = home / "peer-support";
  setup.receive = home / "peer-receive";
  setup.limit_seconds = 300;
  setup.error_output = home / "peer.log";
  fs::create_directories(setup.support);
  fs::create_directories(setup.receive);
  std::string problem;
  auto peer = e2e::EngineProcess::start(setup, problem);
  ASSERT_TRUE(peer) << problem;
  ASSERT_TRUE(peer->wait_ready(30s)) << peer->error_output();

  // This device: the shell over the real engine.
  NativeEngineApi engine;
  testing::FakeFiles files;
  testing::HeldDesktop desktop;
  testing::HeldClipboard clipboard;
  testing::shellEnvironment();
  ShellCollaborators with;
  with.engine = &engine;
  with.files = &files;
  with.desktop = &desktop;
  with.clipboard = &clipboard;
  with.receive = &ReceivePreferences::instance();
  with.startUpdates = [] {};
  with.services = AppShellController::Services{};
  with.supportDirectory = []() -> std::optional<fs::path> { return support_directory(); };
  ShellPage page(std::move(with));
  bool started = false;
  page.start([&] { started = true; });
  ASSERT_TRUE(spinFor([&] { return started; }));
  ASSERT_TRUE(page.hasSnapshot()) << page.messageCode().toStdString();
  const SnapshotPtr mine = page.controller().snapshot();
  ASSERT_FALSE(mine->localDeviceId.empty());
  ASSERT_GT(mine->listenerPort, 0);

  // Each end learns the other's address.
  ASSERT_TRUE(peer->send_line("peer\t" + mine->localDeviceId + "\t127.0.0.1:" + std::to_string(mine->listenerPort)));
  std::string deviceId;
  // Adds the other end by its address (again) and waits until it is listed
  // as reachable.
  auto reachable = [&]() -> bool {
    std::optional<bool> added;
    page.controller().addFallbackConnection("127.0.0.1:" + std::to_string(peer->port()), [&](bool ok) { added = ok; });
    if (!spinFor([&] { return added.has_value(); }) || !*added) return false;
    return spinFor(
        [&] {
          const SnapshotPtr& now = page.controller().snapshot();
          for (const DashboardDevice& device : now->devices) {
            if (device.reachable) deviceId = device.id;
          }
          return !deviceId.empty();
        },
        20'000);
  };
  ASSERT_TRUE(reachable()) << page.messageCode().toStdString();
  auto sendAndWait = [&](const char* what) {
    SCOPED_TRACE(what);
    deviceId.clear();
    ASSERT_TRUE(reachable()) << page.messageCode().toStdString();
    const std::size_t before = peer->lines().size();
    page.sendTo(QString::fromStdString(deviceId));
    ASSERT_TRUE(spinFor([&] { return page.sendSelection().empty() || !page.controller().busy(); }, 30'000));
    ASSERT_TRUE(page.sendSelection().empty()) << page.messageCode().toStdString();
    auto done = peer->wait_until(
        [before](const std::vector<std::string>& lines) {
          for (std::size_t at = before; at < lines.size(); ++at) {
            if (e2e::json_field(lines[at], "event") == "task" && e2e::json_field(lines[at], "direction") == "receive" &&
                e2e::json_field(lines[at], "status") == "completed") {
              return true;
            }
          }
          return false;
        },
        60s);
    ASSERT_TRUE(done) << peer->error_output();
  };

  // A dropped folder: sent, its details page opens, the trees are equal.
  const fs::path folder = home / "Album";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "a.txt") << "first file";
  std::ofstream(folder / "inner" / "b.bin") << std::string(300'000, 'b');
  desktop.events().add(DesktopEvent{DesktopEventType::filesDropped, {folder.string()}});
  ASSERT_TRUE(spinFor([&] { return page.sendSelection().size() == 1; }));
  sendAndWait("folder");
  EXPECT_FALSE(page.openDetailsId().isEmpty());
  ASSERT_TRUE(fs::exists(setup.receive / "Album"));
  EXPECT_EQ(treeDigest(setup.receive / "Album"), treeDigest(folder));

  // A typed text.
  page.chooseText();
  page.finishTextEntry(QStringLiteral("Meeting moved to 3 pm"));
  ASSERT_EQ(page.sendSelection().size(), 1u);
  sendAndWait("text");

  // A clipboard image the main program staged.
  fs::create_directories(support / kClipboardStagingFolder);
  const fs::path image = support / kClipboardStagingFolder / "Clipboard-image.png";
  std::ofstream(image) << std::string(2048, 'p');
  page.chooseClipboard();
  ClipboardImageReadResult read;
  read.status = ClipboardImageReadStatus::ok;
  read.path = image.string();
  read.displayName = "Clipboard-image.png";
  read.size = 2048;
  clipboard.answer(read);
  ASSERT_EQ(page.sendSelection().size(), 1u);
  sendAndWait("clipboard image");
  peer->stop();
}

}  // namespace
}  // namespace tarnuvo::ui
