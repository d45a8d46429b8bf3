/*
 * Runs the file side of an update against real temporary folders: writing the hand-off, checking a
 * package, discarding old files and cleaning up at startup. Layout builds one support folder and
 * one app folder per test and fills the HandoffInput that writeHandoff and startupCleanup take.
 * The hand-off is compared with fixed bytes and then read back through the updater's own
 * read_handoff and parse_options, so a change on either side of that format shows up here.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnuvo/ui/update_controller/update_files.hpp"
#include "tarnuvo/updater/options.hpp"

namespace tarnuvo::ui {
namespace {
namespace fs = std::filesystem;

// The mode is set after the write, because a newly created file takes its mode through the umask
// and without the execute bits.
void put(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// catches a missing file.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The members initialise in the order they are declared, and each path is built from an earlier
// one. Moving dir or root down would build the others from members that do not exist yet.
// Destroying dir removes the whole tree.
struct Layout {
  QTemporaryDir dir;
  fs::path root = dir.path().toStdString();
  fs::path support = root / "support";
  fs::path app = root / "app";
  fs::path updates = updateFolder(support);
  HandoffInput input{support, app / "tarnuvo", 4321, 43, true};

  Layout() { put(app / "tarnuvo-update", "#!/bin/sh\n", 0755); }
};

TEST(Handoff, GoldenBytesAreWhatTheUpdaterReads) {
  Layout layout;
  ASSERT_EQ(writeHandoff(layout.input), HandoffOutcome::written);
  const std::string root = layout.root.string();
  // One command and then eight options, each with its value on the next line, which gives the 17
  // lines counted below. The comparison is exact, so the order of the options and the final line
  // break matter too.
  const std::string expected = "apply\n--platform\nlinux\n--package\n" + root +
                               "/support/updates/apply/Tarnuvo-setup\n--app\n" + root +
                               "/app/tarnuvo\n--wait-pid\n4321\n--build\n43\n--health\n" + root +
                               "/support/updates/health\n--work\n" + root +
                               "/support/updates/apply\n--relaunch\ntrue\n";
  EXPECT_EQ(contents(layout.updates / "handoff"), expected);

  // The updater copy is in place and still executable.
  struct stat st {};
  ASSERT_EQ(::stat((layout.updates / "tarnuvo-update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(contents(layout.updates / "tarnuvo-update"), "#!/bin/sh\n");

  const auto lines = updater::read_handoff(layout.updates / "handoff");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 17u);
  EXPECT_EQ(lines->front(), "apply");
  // The leading command is dropped because parse_options takes the options alone: 17 lines less
  // one leaves 16, or eight pairs.
  const auto options = updater::parse_options(std::span(*lines).subspan(1));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->at("--build"), "43");
  EXPECT_EQ(options->at("--package"), root + "/support/updates/apply/Tarnuvo-setup");
}

TEST(Handoff, MissingUpdaterOrUnwritableFolderAsksForManualInstall) {
  {
    Layout layout;
    // Without the app folder's updater there is nothing to copy, and no hand-off may be left
    // behind for an update that cannot run.
    fs::remove(layout.app / "tarnuvo-update");
    EXPECT_EQ(writeHandoff(layout.input), HandoffOutcome::manualInstall);
    EXPECT_FALSE(fs::exists(layout.updates / "handoff"));
  }
  // Only root can switch to another user, so an ordinary run stops here with the first half
  // already checked.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the unwritable folder needs a child as another user";
  }
  Layout layout;
  ::chmod(layout.root.c_str(), 0755);
  // The child must be able to reach and write the support folder, while the app folder keeps its
  // owner and usual mode.
  fs::create_directories(layout.support);
  ::chmod(layout.support.c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The child leaves through _exit, so it neither runs Layout's destructor on the parent's
    // folder nor returns into the test runner. Its status is 0 for manualInstall, 1 for another
    // outcome, 2 for none and 3 if the switch failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    const auto outcome = writeHandoff(layout.input);
    ::_exit(!outcome ? 2 : *outcome == HandoffOutcome::manualInstall ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(layout.updates / "handoff"));
}

TEST(VerifyPackage, SizeFirstThenExactLowerCaseDigest) {
  QTemporaryDir dir;
  const fs::path file = fs::path(dir.path().toStdString()) / "p";
  put(file, "abc");
  const QString digest = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(verifyPackageNow(file, 3, digest));
  EXPECT_TRUE(verifyPackage(file, 3, digest).result());
  EXPECT_FALSE(verifyPackageNow(file, 4, digest));
  // The comparison is case-sensitive, so a digest has to be in lower case before it gets here, as
  // UpdateNotice::packageSha256() returns it.
  EXPECT_FALSE(verifyPackageNow(file, 3, digest.toUpper()));
  EXPECT_FALSE(verifyPackageNow(file, 3, QString(digest).replace(0, 1, QStringLiteral("c"))));
  EXPECT_FALSE(verifyPackageNow(file / "missing", 3, digest));
  const fs::path link = file.parent_path() / "link";
  fs::create_symlink(file, link);
  // The link leads to the very file accepted above, so being a link is the only ground for
  // refusal.
  EXPECT_FALSE(verifyPackageNow(link, 3, digest));
  // A pipe in the package's place is refused, not waited on.
  const fs::path pipe = file.parent_path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(verifyPackageNow(pipe, 3, digest));
}

TEST(DiscardUpdateFiles, KeepsTheBuildsPartAndWhatTheUpdaterOwns) {
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  const fs::path outside = folder / "outside";
  put(outside / "victim", "keep");
  for (const char* name : {"42.part", "43.part", "build", "handoff", "Tarnuvo-setup", "package.manifest",
                           "tarnuvo-update", "handoff.tmp", "updater.log"}) {
    put(folder / name, "x");
  }
  fs::create_directories(folder / "backup" / "42.part");
  // The loop made "build" a plain file, and create_symlink fails if the name is taken. As a link
  // it shows that the discard removes the link and leaves its target alone.
  fs::remove(folder / "build");
  fs::create_symlink(outside / "victim", folder / "build");
  discardUpdateFiles(folder, 43);
  // A set, because directory_iterator gives its entries in no fixed order.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"43.part", "tarnuvo-update", "handoff.tmp", "updater.log", "backup",
                                         "outside"}));
  EXPECT_EQ(contents(outside / "victim"), "keep");
}

TEST(StartupCleanup, NewerStagedBuildStaysOtherwiseDiscarded) {
  struct Case {
    const char* build;
    std::optional<std::int64_t> staged;
  };
  // The running build is 42. Only 43 is newer; 42 is already running, 41 is older and "4x" is not
  // a number, so those three are discarded.
  const Case cases[] = {{"43", 43}, {"42", std::nullopt}, {"41", std::nullopt}, {"4x", std::nullopt}};
  for (const Case& c : cases) {
    Layout layout;
    put(layout.updates / "build", c.build);
    put(layout.updates / "Tarnuvo-setup", "pkg");
    put(layout.updates / "handoff", "old");
    put(layout.updates / "43.part", "p");
    // Both fields are set to values that must not reach the new hand-off, which has to say build
    // 43 from the "build" file and relaunch false.
    layout.input.relaunch = true;
    layout.input.stagedBuild = 0;
    EXPECT_EQ(startupCleanup(layout.input, 42), c.staged) << c.build;
    // The health file gets the running build in every case, whether or not a staged build is kept.
    EXPECT_EQ(contents(healthFile(layout.support)), "42");
    EXPECT_EQ(fs::exists(layout.updates / "Tarnuvo-setup"), c.staged.has_value()) << c.build;
    EXPECT_EQ(fs::exists(layout.updates / "43.part"), c.staged.has_value()) << c.build;
    if (c.staged) {
      EXPECT_NE(contents(layout.updates / "handoff").find("--build\n43\n"), std::string::npos);
      EXPECT_TRUE(contents(layout.updates / "handoff").ends_with("--relaunch\nfalse\n"));
    } else {
      EXPECT_FALSE(fs::exists(layout.updates / "handoff"));
    }
  }
  // No "build": an unfinished download's part file stays for resuming.
  Layout layout;
  put(layout.updates / "43.part", "p");
  EXPECT_EQ(startupCleanup(layout.input, 42), std::nullopt);
  EXPECT_TRUE(fs::exists(layout.updates / "43.part"));
}

}  // namespace
}  // namespace tarnuvo::ui
