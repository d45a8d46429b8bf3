/*
 * Runs the update starter against a stub updater that records how it was started. Each test writes
 * the stub into a temporary folder, asks the starter to start it and then reads the record back.
 * The updater runs detached, so its record appears some time after the call returns and has to be
 * polled for. Refusals, in contrast, are read directly from the returned error.
 */
#include "tarnuvo/host/update_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tarnuvo/host/testing/x_session.hpp"
#include "update_stub.hpp"

namespace tarnuvo::host {
namespace {

namespace fs = std::filesystem;
using tarnuvo::testing::TempDir;

// Polls until at least the given number of lines is there. After 10 seconds it returns whatever
// was recorded, so the caller's comparison fails with the real content.
std::string waitForRuns(const fs::path& folder, std::size_t lines) {
  std::string runs;
  testing::waitUntil(
      [&] {
        runs = testing::updateRuns(folder);
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n')) >= lines;
      },
      10'000);
  return runs;
}

TEST(UpdateStartTest, StartsTheUpdaterOnceDetachedInTheUpdateFolder) {
  TempDir root;
  const auto folder = root / "updates/apply";
  testing::writeUpdateStub(folder);
  // A descriptor this process would hand on to children.
  const int inherited = ::open("/dev/zero", O_RDONLY);
  // Opened without O_CLOEXEC, so an ordinary child would inherit it; the record below must list
  // descriptors 0 to 2 alone.
  ASSERT_GE(inherited, 0);

  UpdateStarter starter(folder);
  ASSERT_TRUE(starter.startPendingUpdate());
  EXPECT_TRUE(starter.started());
  // A second request (applyUpdate twice, then the end of the program)
  // starts nothing more.
  EXPECT_TRUE(starter.startPendingUpdate());
  // Repeated requests succeed without starting anything, so callers need not track whether the
  // update was already started.
  EXPECT_TRUE(starter.startPendingUpdate());
  ::close(inherited);

  const std::string runs = waitForRuns(folder, 1);
  const std::string stub = (folder / "tarnuvo-update").string();
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // The whole record is compared, so a second run or an extra descriptor would both show up as a
  // difference.
  EXPECT_EQ(runs, "argv=['" + stub + "'] cwd=" + folder.string() +
                      " own_session=True fds=0>/dev/null,1>/dev/null,2>/dev/null tunables=" +
                      (tunables != nullptr ? std::string(tunables) : std::string("-")) + "\n");
  // Gives a wrongly started second updater time to write its line before the record is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(testing::updateRuns(folder), runs);
}

// Each case begins with a complete stub and changes one thing, so the expected error has a single
// cause. A case without an error expects the update to start.
TEST(UpdateStartTest, RefusesWhatIsNotAWaitingUpdateWithARegularUpdater) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::optional<HostErrorKind> error;
  };
  const Case cases[] = {
      {"no hand-off", [](const fs::path& f) { fs::remove(f / "handoff"); }, HostErrorKind::no_update_waiting},
      {"hand-off folder counts",
       [](const fs::path& f) {
         // A folder in place of the hand-off file is enough: the entry has to exist, not to be a
         // regular file.
         fs::remove(f / "handoff");
         fs::create_directory(f / "handoff");
       },
       std::nullopt},
      {"updater is a link",
       [](const fs::path& f) {
         // The link leads to the intact updater, so the refusal is due to the link itself and not
         // to its target.
         fs::rename(f / "tarnuvo-update", f / "real-update");
         fs::create_symlink(f / "real-update", f / "tarnuvo-update");
       },
       HostErrorKind::updater_invalid},
      {"updater is a FIFO",
       [](const fs::path& f) {
         // The FIFO gets execute permission, so its type is the only reason left to refuse it.
         fs::remove(f / "tarnuvo-update");
         ::mkfifo((f / "tarnuvo-update").c_str(), 0755);
       },
       HostErrorKind::updater_invalid},
      {"updater is not executable", [](const fs::path& f) { ::chmod((f / "tarnuvo-update").c_str(), 0644); },
       HostErrorKind::updater_invalid},
      {"no updater", [](const fs::path& f) { fs::remove(f / "tarnuvo-update"); }, HostErrorKind::updater_invalid},
  };
  for (const auto& c : cases) {
    TempDir root;
    const auto folder = root / "apply";
    testing::writeUpdateStub(folder);
    c.prepare(folder);
    UpdateStarter starter(folder);
    const auto begun = std::chrono::steady_clock::now();
    auto result = starter.startPendingUpdate();
    // Refusals come at once: nothing opens a FIFO.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1)) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
      EXPECT_FALSE(starter.started());
    } else {
      EXPECT_TRUE(result) << c.name;
      // Waiting for the record also keeps the temporary folder in place until the detached stub
      // has run.
      EXPECT_EQ(waitForRuns(folder, 1).find("own_session=True") != std::string::npos, true) << c.name;
    }
  }
  // An empty folder path gives the same refusal as a missing hand-off, here checked through the
  // error's text code.
  EXPECT_EQ(UpdateStarter({}).startPendingUpdate().error().code(), "host.no_update_waiting");
}

}  // namespace
}  // namespace tarnuvo::host
