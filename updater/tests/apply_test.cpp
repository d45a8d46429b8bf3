/*
 * Runs the whole apply flow on real files and processes in a temporary folder: a fake application
 * as build 41, a shell script as the installer of build 42, and a manifest signed with a test key.
 * A flow test sets up the installation, changes or spoils it, calls apply, and judges the outcome
 * by the error kind, the lines of apply.log and what is left on disk. A stepping clock lets long
 * limits pass without real waiting, and FIFOs keep it in step with processes that run in real
 * time. Other tests call the smaller functions directly.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "helpers.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/updater/apply.hpp"

namespace tarnuvo::updater {
namespace {

using namespace testing;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;

// An installed build 41 of the fake application, its update folder, and a
// package whose installer script records its switches in `marker`.
class Installation {
 public:
  // Leaves a complete installation whose options would succeed once package() has written the
  // installer and its manifest. The unusual modes 0600 and 0750 are there so that tests can see
  // whether backup and restore keep them.
  Installation() {
    fs::create_directories(install / "data");
    fs::create_directories(work);
    fs::copy_file(TARNUVO_FAKE_APP, app);
    write_conf(install / "fake-app.conf", 41, "healthy", ready);
    write_text(install / "data" / "notes.txt", "kept", fs::perms(0600));
    fs::permissions(install / "data", fs::perms(0750));
    options.package = work / "Tarnuvo-setup";
    options.app = app;
    options.health = root / "updates" / "health";
    options.work = work;
    options.platform = Platform::linux;
    // A process that runs another program: the application has exited.
    options.wait_pid = static_cast<std::uint32_t>(::getpid());
    options.build = 42;
    options.relaunch = true;
    environment.release_key = test_key().public_key;
    environment.clock = clock;
    // The stepping clock would pass the installer's ten minutes before a
    // script could finish: the first sleep waits until the installer ended.
    EXPECT_EQ(::mkfifo(installer_fifo.c_str(), 0600), 0);
    // The script writes its pid to the FIFO, and the hook then waits until that process is gone.
    // The flag is set before the read, so later sleeps return at once. The hook holds this
    // object's address, so the object must not move.
    clock->on_sleep = [this](int) {
      if (installer_synced || !fs::exists(installer_fifo)) return;
      installer_synced = true;
      auto pid = read_fifo_line(installer_fifo, std::chrono::seconds(60));
      ASSERT_TRUE(pid);
      ASSERT_TRUE(wait_gone(std::stoi(*pid), std::chrono::seconds(60)));
    };
  }

  // Removing the FIFO matters as much as changing the clock: the hook no longer runs, so a script
  // that found the FIFO would block on opening it for writing, with no reader.
  void use_system_clock() {
    fs::remove(installer_fifo);
    environment.clock = Clock::system();
  }
  // A build that was relaunched may still be running; it is killed here, before the members are
  // destroyed and the temporary folder goes with them.
  ~Installation() {
    kill_pid_file(install / "fake-app.pid");
  }

  // Only the old build reports to the FIFO `ready`, when the test made one.
  void write_conf(const fs::path& path, int build, const std::string& mode, const fs::path& fifo = {}) {
    write_text(path, "build=" + std::to_string(build) + "\nmode=" + mode + "\nhealth=" +
                         (root / "updates" / "health").string() + "\nwork=" + work.string() + "\nready=" +
                         fifo.string() + "\n");
  }

  // The package: an installer script that records its arguments, writes its
  // log, runs `body` and exits with `code`; signed for build 42.
  void package(int code, const std::string& body = "", bool sign = true) {
    // The order in the script counts: it announces its pid first, then records its arguments one
    // per line in the marker, writes the log to the path given by /LOG=, and runs the body last.
    // The marker therefore proves that the installer started, even when the body fails.
    write_text(options.package,
               "#!/bin/sh\n[ -p " + shell_quote(installer_fifo.string()) + " ] && echo $$ > " +
                   shell_quote(installer_fifo.string()) + "\nprintf '%s\\n' \"$@\" > " + shell_quote(marker.string()) +
                   "\nfor a; do case \"$a\" in /LOG=*) echo installer log > \"${a#/LOG=}\";; esac; done\n" + body +
                   "\nexit " + std::to_string(code) + "\n",
               fs::perms(0755));
    // Signed after the script is written, because the manifest describes the finished file; a
    // later change to the package makes it a digest error.
    if (sign) write_signed_manifest(options.package, release_manifest(options.package, 42));
  }

  // An installer body that installs build 42 behaving as `mode`.
  std::string installs(const std::string& mode) {
    // The new configuration is written now but copied into place only when the installer runs. It
    // names no ready FIFO, so a report there can come only from build 41. The file added-by-42 is
    // something a restore has to remove.
    write_conf(root / "new.conf", 42, mode);
    return "cp " + shell_quote((root / "new.conf").string()) + " " + shell_quote((install / "fake-app.conf").string()) +
           " && echo new > " + shell_quote((install / "added-by-42").string());
  }

  UpdateResult<void> apply() { return run_apply(options, environment); }
  std::vector<std::string> log() { return log_messages(work / "apply.log"); }
  std::string conf() { return read_text(install / "fake-app.conf"); }

  // Members are initialised in this order and the paths build on one another, so dir comes first.
  // It is also destroyed last, after everything that uses the folder.
  TempDir dir;
  fs::path root = dir.path();
  fs::path install = root / "install";
  fs::path app = install / "tarnuvo";
  fs::path work = root / "updates" / "apply";
  fs::path marker = root / "installer.marker";
  fs::path ready = root / "ready.fifo";
  fs::path installer_fifo = root / "installer.fifo";
  bool installer_synced = false;
  // Shared with the environment, so that a test can set the hook and read the elapsed time of the
  // same clock that run_apply sleeps on.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  ApplyOptions options;
  ApplyEnvironment environment;
};

// The first log line of a run with the fixture's default options; tests that turn relaunch off
// spell out their own.
const std::string kStart = "start build=42 relaunch=true";

TEST(Apply, InstallsRelaunchesAndWaitsForHealth) {
  Installation inst;
  // The relaunched application needs real time to start and report its health, which a stepping
  // clock would not give it.
  inst.use_system_clock();
  inst.package(0, inst.installs("healthy"));
  auto result = inst.apply();
  ASSERT_TRUE(result) << result.error().code();
  EXPECT_EQ(inst.log(), (std::vector<std::string>{kStart, "backing up installation", "running installer",
                                                   "relaunching", "done"}));
  // The marker holds one argument per line, so this checks the exact switches, their order and the
  // log path inside the work folder.
  EXPECT_EQ(read_text(inst.marker), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n/LOG=" +
                                        (inst.work / "installer.log").string() + "\n");
  EXPECT_EQ(read_text(inst.work / "installer.log"), "installer log\n");
  EXPECT_EQ(read_text(inst.options.health), "42");
  EXPECT_FALSE(fs::exists(inst.work / "backup"));
  // The package, the log and the installer's log stay.
  EXPECT_TRUE(fs::exists(inst.options.package));
  // The healthy build keeps running after the updater is done.
  std::ifstream pid_file(inst.install / "fake-app.pid");
  pid_t pid = 0;
  // The pid file must be readable before the check below means anything, hence the assertion
  // instead of an expectation.
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_TRUE(process_alive(pid));
}

TEST(Apply, WithoutRelaunchTheBackupGoesAndNothingStarts) {
  Installation inst;
  inst.options.relaunch = false;
  inst.package(0, inst.installs("healthy"));
  ASSERT_TRUE(inst.apply());
  EXPECT_EQ(inst.log(), (std::vector<std::string>{"start build=42 relaunch=false", "backing up installation",
                                                   "running installer", "done"}));
  // With no relaunch there is no health to wait for, so the backup goes as soon as the installer
  // has succeeded.
  EXPECT_FALSE(fs::exists(inst.work / "backup"));
  EXPECT_FALSE(fs::exists(inst.install / "fake-app.pid"));
}

TEST(Apply, BackupKeepsModesAndTheOldBackupIsReplaced) {
  Installation inst;
  // A leftover from an earlier run. If the flow copied over it instead of replacing it, the folder
  // stale would turn up in the copy that the installer takes.
  fs::create_directories(inst.work / "backup" / "stale");
  // The installer copies the backup it finds, so the test sees it as it was.
  inst.package(0, "cp -a " + shell_quote((inst.work / "backup").string()) + " " +
                      shell_quote((inst.root / "seen").string()));
  inst.options.relaunch = false;
  ASSERT_TRUE(inst.apply());
  const auto seen = inst.root / "seen";
  EXPECT_FALSE(fs::exists(seen / "stale"));
  EXPECT_EQ(read_text(seen / "data" / "notes.txt"), "kept");
  EXPECT_EQ(fs::status(seen / "data" / "notes.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(seen / "data").permissions(), fs::perms(0750));
  // Compared with the installed file instead of a fixed mode, since the fake application's mode
  // comes from the build that made it.
  EXPECT_EQ(fs::status(seen / "tarnuvo").permissions(), fs::status(inst.app).permissions());
}

// Each failure of the flow as the lines it leaves in apply.log.
TEST(Apply, FailuresAsLogLines) {
  const std::vector<std::string> backed_up = {kStart, "backing up installation"};
  const std::vector<std::string> installer_ran = {kStart, "backing up installation", "running installer"};
  const std::vector<std::string> restored = {kStart, "backing up installation", "running installer", "relaunching",
                                             "new build did not start; restoring backup"};
  // Takes the first list by value, so the shared prefixes above stay unchanged from case to case.
  auto plus = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // The last three fields are the traces a case must leave: the marker written by the installer,
  // the backup folder, and a report from build 41 after it was started again.
  struct Case {
    const char* name;
    std::function<void(Installation&)> prepare;
    UpdateErrorKind error;
    std::vector<std::string> log;
    bool installer_ran;
    bool backup_kept;
    bool old_build_started;
  };
  // The cases follow the flow from its first check to the restore, so the logs grow longer. A
  // failing remove_tree, for example, leaves no "backing up installation" line, because the old
  // backup is removed before that line is written. When the installer exits with 1, the log has no
  // "relaunching" line, yet the old build is started again and the backup stays.
  const Case cases[] = {
      {"platform windows", [](Installation& i) {
         i.package(0);
         i.options.platform = Platform::windows;
       },
       UpdateErrorKind::unsupported_platform, {kStart, "failed: update.unsupported_platform"}, false, false, false},
      {"application path without parent folder", [](Installation& i) {
         i.package(0);
         i.options.app = "/";
       },
       UpdateErrorKind::invalid_manifest, {kStart, "failed: update.invalid_manifest"}, false, false, false},
      {"old backup cannot be removed", [](Installation& i) {
         i.package(0);
         i.environment.remove_tree = [](const fs::path&) -> UpdateResult<void> {
           return fail(UpdateError::io(IoError{"remove_tree", EBUSY}));
         };
       },
       UpdateErrorKind::io, {kStart, "failed: update.io"}, false, false, false},
      {"link in the installation", [](Installation& i) {
         i.package(0);
         fs::create_symlink("/etc", i.install / "data" / "link");
       },
       UpdateErrorKind::cache_invalid, plus(backed_up, {"failed: update.cache_invalid"}), false, true, false},
      {"backup copy fails on a FIFO", [](Installation& i) {
         i.package(0);
         ASSERT_EQ(::mkfifo((i.install / "pipe").c_str(), 0600), 0);
       },
       UpdateErrorKind::io, plus(backed_up, {"failed: update.io"}), false, true, false},
      {"installer cannot be started", [](Installation& i) {
         i.package(0);
         fs::permissions(i.options.package, fs::perms(0644));
       },
       UpdateErrorKind::io, plus(installer_ran, {"failed: update.io"}), false, true, false},
      {"installer exits with 1", [](Installation& i) { i.package(1); },
       UpdateErrorKind::version, plus(installer_ran, {"installer exit Some(1)", "failed: update.version"}), true,
       true, true},
      {"new build exits at once", [](Installation& i) { i.package(0, i.installs("exit")); },
       UpdateErrorKind::version, plus(restored, {"failed: update.version"}), true, true, true},
      {"new build hangs", [](Installation& i) { i.package(0, i.installs("hang")); },
       UpdateErrorKind::version, plus(restored, {"failed: update.version"}), true, true, true},
      {"restoring the backup fails", [](Installation& i) {
         // The installer leaves something in the backup that cannot be copied.
         i.package(0, i.installs("exit") + " && mkfifo " + shell_quote((i.work / "backup" / "pipe").string()));
       },
       UpdateErrorKind::io, plus(restored, {"failed: update.io"}), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    c.prepare(inst);
    // The FIFO has to exist before apply starts the old build, which reports to it. Cases that
    // expect no old build do without it.
    if (c.old_build_started) {
      ASSERT_EQ(::mkfifo(inst.ready.c_str(), 0600), 0);
    }
    auto result = inst.apply();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.error);
    EXPECT_EQ(inst.log(), c.log);
    EXPECT_EQ(fs::exists(inst.marker), c.installer_ran);
    EXPECT_EQ(fs::exists(inst.work / "backup"), c.backup_kept);
    // The FIFO is read first: it waits until the old build is up, so the health file checked
    // afterwards is no longer the failed build's or missing.
    if (c.old_build_started) {
      // The old build comes back: its first report names build 41.
      ASSERT_TRUE(read_fifo_line(inst.ready, std::chrono::seconds(60)));
      EXPECT_NE(inst.conf().find("build=41"), std::string::npos);
      EXPECT_EQ(read_text(inst.options.health), "41");
    }
  }
}

// Every entry under `folder` with its mode, and each file's size and
// modification time.
std::vector<std::string> tree_state(const fs::path& folder) {
  // Uses lstat, so a link is recorded as itself and not as its target. Folders leave out size and
  // time, because writing and removing apply.log changes those of the work folder. Sorting is
  // needed since directory iteration has no fixed order.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string line = entry.path().string() + " " + std::to_string(st.st_mode);
    if (!S_ISDIR(st.st_mode)) {
      line += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An application path whose folder this updater must not back up and
// replace: each is refused before the package is read, nothing changes and
// nothing starts.
TEST(Apply, RefusesInstallationFoldersThatAreNotTheApplicationsOwn) {
  // The rule is compared as exact text. The error kind is the same for all these cases, so only
  // the text shows that the intended check refused the folder.
  struct Case {
    const char* name;
    std::function<void(Installation&)> prepare;
    std::string_view rule;
  };
  // The paths are judged after they are resolved: "/usr/bin/../../etc/tarnuvo" comes down to
  // "/etc/tarnuvo", whose folder "/etc" is top-level, and etc-link leads to the same folder. The
  // last three cases leave the folder acceptable and spoil the application file itself, by
  // removing it or by putting a folder or a link in its place.
  const Case cases[] = {
      {"the root", [](Installation& i) { i.options.app = "/tarnuvo"; }, "installation folder is the root"},
      {"a top-level system folder", [](Installation& i) { i.options.app = "/usr/tarnuvo"; },
       "installation folder is a top-level folder"},
      {"the top-level folder of homes", [](Installation& i) { i.options.app = "/home/tarnuvo"; },
       "installation folder is a top-level folder"},
      {"a top-level folder spelt with dots", [](Installation& i) { i.options.app = "/usr/bin/../../etc/tarnuvo"; },
       "installation folder is a top-level folder"},
      {"a top-level folder behind a link", [](Installation& i) {
         fs::create_directory_symlink("/etc", i.root / "etc-link");
         i.options.app = i.root / "etc-link" / "tarnuvo";
       },
       "installation folder is a top-level folder"},
      {"a shared program folder", [](Installation& i) { i.options.app = "/usr/local/bin/tarnuvo"; },
       "installation folder is a shared program folder"},
      {"the home folder itself", [](Installation& i) { i.environment.home = i.install; },
       "installation folder is the home folder"},
      {"the home folder with a trailing separator", [](Installation& i) {
         i.environment.home = i.install.string() + "/";
       },
       "installation folder is the home folder"},
      {"a relative folder", [](Installation& i) { i.options.app = "install/tarnuvo"; },
       "installation folder is relative"},
      {"no application in the folder", [](Installation& i) { fs::remove(i.app); },
       "application is not a regular file in its folder"},
      {"the application is a folder", [](Installation& i) {
         fs::remove(i.app);
         fs::create_directory(i.app);
       },
       "application is not a regular file in its folder"},
      {"the application is a link to the program", [](Installation& i) {
         fs::rename(i.app, i.root / "elsewhere");
         fs::create_symlink(i.root / "elsewhere", i.app);
       },
       "application is not a regular file in its folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.package(0, inst.installs("healthy"));
    c.prepare(inst);
    // Taken after prepare, so that the case's own changes are not counted as changes made by
    // apply.
    const auto before = tree_state(inst.root);
    auto result = inst.apply();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::incompatible);
    // Must stop the test on null, because the next line dereferences the pointer.
    ASSERT_NE(result.error().get<RefusedRule>(), nullptr);
    EXPECT_EQ(result.error().get<RefusedRule>()->rule, c.rule);
    EXPECT_EQ(inst.log(), (std::vector<std::string>{kStart, "failed: update.incompatible"}));
    // Only the log was written: no backup, no installer, no application.
    fs::remove(inst.work / "apply.log");
    // apply.log was not there when the first state was taken, so it is removed before the two are
    // compared.
    EXPECT_EQ(tree_state(inst.root), before);
    EXPECT_FALSE(fs::exists(inst.marker));
    EXPECT_FALSE(fs::exists(inst.install / "fake-app.pid"));
  }
}

TEST(Apply, RestoreLeavesNoFileOfTheFailedBuild) {
  Installation inst;
  inst.package(0, inst.installs("exit"));
  // Lets the restored build 41 report, which the last line of the test waits for.
  ASSERT_EQ(::mkfifo(inst.ready.c_str(), 0600), 0);
  auto result = inst.apply();
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(inst.install / "added-by-42"));
  EXPECT_NE(inst.conf().find("build=41"), std::string::npos);
  EXPECT_EQ(fs::status(inst.install / "data" / "notes.txt").permissions(), fs::perms(0600));
  // No folder of that name may be left beside the installation once the restore has succeeded.
  EXPECT_FALSE(fs::exists(inst.root / ".install.replaced"));
  EXPECT_TRUE(read_fifo_line(inst.ready, std::chrono::seconds(60)));
}

TEST(Apply, AFailedRestorePutsTheInstallersResultBack) {
  Installation inst;
  // The body runs after the backup was made, so it can plant a FIFO there. Copying a FIFO fails,
  // so the restore breaks off after the new build has already failed to start.
  inst.package(0, inst.installs("exit") + " && mkfifo " + shell_quote((inst.work / "backup" / "pipe").string()));
  ASSERT_FALSE(inst.apply());
  // No mix of the two builds: the installation is the installer's result.
  EXPECT_TRUE(fs::exists(inst.install / "added-by-42"));
  // Build 42 in the configuration together with added-by-42 shows that the installer's result is
  // whole again, although the restore had begun.
  EXPECT_NE(inst.conf().find("build=42"), std::string::npos);
  EXPECT_EQ(read_text(inst.install / "data" / "notes.txt"), "kept");
}

TEST(Apply, WorkFolderThatCannotBeMadeLogsNothing) {
  Installation inst;
  write_text(inst.root / "file", "");
  // A folder cannot be created below a regular file, so this fails whatever rights the test runs
  // with. There is then no place for a log either.
  inst.options.work = inst.root / "file" / "apply";
  auto result = inst.apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateErrorKind::io);
  EXPECT_FALSE(fs::exists(inst.work / "apply.log"));
}

TEST(Apply, BusyAfterSixtySecondsOfTheOldApplication) {
  Installation inst;
  // The installer is never reached here, so the fixture's hook would wait on a FIFO to which
  // nobody writes.
  inst.clock->on_sleep = nullptr;
  inst.write_conf(inst.install / "fake-app.conf", 41, "hang");
  Child old = start_child({inst.app.string()});
  // The application must be running its own program before apply looks at the pid; a process that
  // has not got that far could pass for another program.
  ASSERT_EQ(old.read_line(), "ready");
  inst.options.wait_pid = static_cast<std::uint32_t>(old.pid);
  inst.package(0);
  auto result = inst.apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateErrorKind::busy);
  EXPECT_EQ(inst.log(), (std::vector<std::string>{kStart, "application did not exit; nothing changed"}));
  // 60 seconds in 300 sleeps means one look every 200 ms. The clock counts these steps, so the
  // test itself does not take a minute.
  EXPECT_EQ(inst.clock->elapsed(), std::chrono::seconds(60));
  EXPECT_EQ(inst.clock->sleeps(), 300);
  EXPECT_FALSE(fs::exists(inst.marker));
  // The old application is left alone when it does not exit: the flow gives up instead of killing
  // it.
  EXPECT_TRUE(process_alive(old.pid));
}

TEST(Apply, WaitForExitFollowsTheProcess) {
  TempDir dir;
  const auto app = dir / "tarnuvo";
  fs::copy_file(TARNUVO_FAKE_APP, app);
  write_text(dir / "fake-app.conf", "mode=hang\n");
  Child running = start_child({app.string()});
  ASSERT_EQ(running.read_line(), "ready");

  Child ended = start_child({"/bin/true"});
  // The pid is kept before wait() reaps the child; after that no process has it.
  const pid_t gone = ended.pid;
  ended.wait();

  SteppingClock clock;
  // A pid that no longer exists, and a pid that runs another program.
  EXPECT_TRUE(wait_for_exit(static_cast<std::uint32_t>(gone), app, kExitWait, clock));
  EXPECT_TRUE(wait_for_exit(static_cast<std::uint32_t>(::getpid()), app, kExitWait, clock));
  // Both pids above were settled at the first look, without a single sleep.
  EXPECT_EQ(clock.sleeps(), 0);

  // The application ends while it is watched.
  clock.on_sleep = [&](int sleeps) {
    // Kills the application during the third sleep and returns only when it is gone, so the next
    // look is sure to find it ended.
    if (sleeps != 3) return;
    ::kill(running.pid, SIGKILL);
    ASSERT_TRUE(wait_gone(running.pid, std::chrono::seconds(60)));
  };
  EXPECT_TRUE(wait_for_exit(static_cast<std::uint32_t>(running.pid), app, kExitWait, clock));
  // Three sleeps had to pass before the kill, and the wait must then end well before its limit, by
  // noticing the exit and not by running out of time.
  EXPECT_GE(clock.sleeps(), 3);
  EXPECT_LT(clock.elapsed(), kExitWait);
}

TEST(Apply, InstallerIsStoppedWithItsHelpersAfterTenMinutes) {
  Installation inst;
  // This test replaces the hook that reads this FIFO. Were it still there, the script would block
  // on it before reaching the body.
  fs::remove(inst.installer_fifo);
  ASSERT_EQ(::mkfifo((inst.root / "helper.fifo").c_str(), 0600), 0);
  // The script starts a helper in the background, reports the helper's pid and then waits for it,
  // so the installer does not end by itself within the limit.
  inst.package(0, "sleep 1000 & echo $! > " + shell_quote((inst.root / "helper.fifo").string()) + "; wait");
  pid_t helper = 0;
  inst.clock->on_sleep = [&](int sleeps) {
    // The first sleep waits in real time until the helper is known to run. Later sleeps only step
    // the clock, so the ten minutes pass quickly.
    if (sleeps != 1) return;
    auto line = read_fifo_line(inst.root / "helper.fifo", std::chrono::seconds(60));
    ASSERT_TRUE(line);
    helper = std::stoi(*line);
  };
  inst.options.relaunch = false;
  auto result = inst.apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateErrorKind::version);
  // None stands where a normal exit has its code: the installer was killed at the limit and never
  // returned one.
  EXPECT_EQ(inst.log(), (std::vector<std::string>{"start build=42 relaunch=false", "backing up installation",
                                                   "running installer", "installer exit None",
                                                   "failed: update.version"}));
  EXPECT_GE(inst.clock->elapsed(), kInstallerLimit);
  ASSERT_GT(helper, 0);
  // The kill reaches the installer's whole group at once, but a killed helper
  // that is not the updater's own child finishes exiting in its own time;
  // one left alive would sleep on for 1000 s.
  EXPECT_TRUE(wait_gone(helper, std::chrono::seconds(10)));
  // The backup is kept after a failed installer, just as when it exits with an error.
  EXPECT_TRUE(fs::exists(inst.work / "backup"));
}

// protoc's text form of bytes.
std::string escaped(const std::string& bytes) {
  // Each byte becomes a backslash and three octal digits, so byte 10 gives \012. The fixed width
  // keeps a digit that follows from being read as part of the escape. With the closing null that
  // takes five of the buffer's eight characters.
  std::string out;
  char buffer[8];
  for (unsigned char b : bytes) {
    std::snprintf(buffer, sizeof buffer, "\\%03o", b);
    out += buffer;
  }
  return out;
}

// A failing tool is reported with its command, but the test goes on, so the first report is the
// one to look at.
std::string must(const std::string& command) {
  auto run = tarnuvo::testing::run_command(command);
  EXPECT_EQ(run.exit_code, 0) << command;
  return run.output;
}

// A signed manifest made without the updater's code: protoc encodes both
// messages from the test's own .proto and openssl signs.
void write_independent_manifest(const Installation& inst, const std::string& fields) {
  // Works in steps through files: the fields are encoded to m.bin, the message built from them is
  // signed into sig.bin, and both go as escaped bytes into the envelope that apply reads as
  // package.manifest.
  const auto dir = inst.root;
  const std::string proto = "protoc --proto_path=" + shell_quote(TARNUVO_TEST_DATA_DIR) + " --encode=";
  write_text(dir / "m.txt", fields);
  must(proto + "UpdateManifest update_manifest.proto < " + shell_quote((dir / "m.txt").string()) + " > " +
       shell_quote((dir / "m.bin").string()));
  const auto manifest = read_text(dir / "m.bin");
  // The signed message is the 25 characters of the text, one zero byte and then the encoded
  // manifest. The length is given explicitly and must change together with the text.
  write_text(dir / "msg.bin", std::string("Tarnuvo desktop update v1", 25) + '\0' + manifest);
  must("openssl pkeyutl -sign -rawin -inkey " + shell_quote(test_key().pem.string()) + " -in " +
       shell_quote((dir / "msg.bin").string()) + " -out " + shell_quote((dir / "sig.bin").string()));
  write_text(dir / "e.txt", "manifest: \"" + escaped(manifest) + "\" signature: \"" +
                                escaped(read_text(dir / "sig.bin")) + "\"\n");
  must(proto + "SignedManifest update_manifest.proto < " + shell_quote((dir / "e.txt").string()) + " > " +
       shell_quote((inst.work / "package.manifest").string()));
}

std::string independent_fields(const Installation& inst) {
  const auto package = read_text(inst.options.package);
  // Size and digest are taken from the package as it is on disk, so the package must be written
  // first. The digest is a temporary that lives until the end of this expression, long enough for
  // its 32 bytes to be copied.
  return "format: 1 app: \"tarnuvo\" environment: \"production\" key_id: \"k1\" target: \"" +
         std::string(kThisTarget) + "\" channel: \"stable\" sequence: 1 build: 42 version: \"2.0\" " +
         "expires_at: 1800000000 url: \"https://updates.example.com/s\" package_size: " +
         std::to_string(package.size()) + " package_blake3: \"" +
         escaped(std::string(reinterpret_cast<const char*>(blake3(package).data()), 32)) + "\"\n";
}

TEST(Apply, OnlyAVerifiedPackageIsInstalled) {
  {
    // Accepted when made by other tools.
    Installation inst;
    inst.options.relaunch = false;
    // Written without a manifest, so the one that apply accepts can only be the independent one.
    inst.package(0, "", false);
    write_independent_manifest(inst, independent_fields(inst));
    auto result = inst.apply();
    ASSERT_TRUE(result) << result.error().code();
    EXPECT_TRUE(fs::exists(inst.marker));
  }
  // Counts from the end, where 1 is the last byte; from_end must lie between 1 and the file's
  // size. Flipping one bit keeps the length, so a size check alone cannot catch it.
  auto flip = [](const fs::path& file, std::size_t from_end) {
    auto bytes = read_text(file);
    bytes[bytes.size() - from_end] ^= 0x01;
    write_text(file, bytes);
  };
  // Signs the changed manifest anew with the right key. The signature is then valid, and a refusal
  // must come from the changed field.
  auto resign = [](Installation& i, auto change) {
    auto m = release_manifest(i.options.package, 42);
    change(m);
    write_signed_manifest(i.options.package, m);
  };
  using enum UpdateErrorKind;
  // The error tells which check refused the package: signature for a manifest that does not match
  // its signature or key, digest for a package that does not match a valid manifest, incompatible
  // for a genuine manifest that does not fit this run, and io for a file that cannot be opened as
  // required.
  const struct {
    const char* name;
    std::function<void(Installation&)> spoil;
    UpdateErrorKind error;
  } cases[] = {
      {"a flipped byte in the package", [&](Installation& i) { flip(i.options.package, 3); }, digest},
      {"a package one byte longer", [](Installation& i) {
         write_text(i.options.package, read_text(i.options.package) + "\n", fs::perms(0755));
       },
       digest},
      // The signature is the envelope's last field; the manifest comes before it.
      {"a flipped byte in the signature", [&](Installation& i) { flip(i.work / "package.manifest", 1); }, signature},
      {"a flipped byte in the manifest", [&](Installation& i) { flip(i.work / "package.manifest", 70); }, signature},
      {"signed by another key", [](Installation& i) { i.environment.release_key[0] ^= 1; }, signature},
      {"no manifest", [](Installation& i) { fs::remove(i.work / "package.manifest"); }, io},
      {"withdrawn", [&](Installation& i) { resign(i, [](auto& m) { m.withdrawn = true; }); }, incompatible},
      {"expired", [&](Installation& i) { resign(i, [](auto& m) { m.expires_at = 1'700'000'000; }); }, incompatible},
      {"another target", [&](Installation& i) {
         // Picks whichever Linux target this build is not, so the case holds on both.
         resign(i, [](auto& m) { m.target = kThisTarget == "linux-x64" ? "linux-arm64" : "linux-x64"; });
       },
       incompatible},
      {"another build", [&](Installation& i) { resign(i, [](auto& m) { m.build = 43; }); }, incompatible},
      {"test environment", [&](Installation& i) { resign(i, [](auto& m) { m.environment = "test"; }); },
       incompatible},
      {"package behind a link", [](Installation& i) {
         // The bytes behind the link are the signed ones; the package is refused because its path
         // is a link.
         fs::rename(i.options.package, i.work / "real");
         fs::create_symlink(i.work / "real", i.options.package);
       },
       io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.options.relaunch = false;
    inst.package(0);
    c.spoil(inst);
    // Read before apply, to show afterwards that the installation was not touched.
    const auto conf = inst.conf();
    auto result = inst.apply();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.error);
    // No "backing up installation" line: the package is checked before the first change to the
    // disk.
    EXPECT_EQ(inst.log(), (std::vector<std::string>{"start build=42 relaunch=false",
                                                     "failed: " + std::string(result.error().code())}));
    EXPECT_FALSE(fs::exists(inst.marker));
    EXPECT_FALSE(fs::exists(inst.work / "backup"));
    EXPECT_EQ(inst.conf(), conf);
  }
  // An expiry one second ahead of the clock is still good.
  Installation inst;
  inst.options.relaunch = false;
  inst.package(0);
  // The expired case above uses 1'700'000'000 and is refused, while one second more is accepted,
  // so the expiry must lie strictly after the clock's time.
  resign(inst, [](auto& m) { m.expires_at = 1'700'000'001; });
  EXPECT_TRUE(inst.apply());
}

TEST(Apply, HealthFileReadsAsABuildNumber) {
  TempDir dir;
  const auto health = dir / "health";
  // A health file counts when its number is at least the expected build: 42 satisfies 41 and 42
  // but not 43. Surrounding white space, Unicode spaces included, and a leading plus are accepted;
  // trailing letters, a minus sign, bytes that are not UTF-8 and 2^64, one more than 64 bits hold,
  // are not. The literal with the no-break space is split so that the digits 42 do not become part
  // of the hex escape.
  const struct {
    std::string contents;
    std::uint64_t build;
    bool healthy;
  } cases[] = {
      {" 42\n", 41, true},  {" 42\n", 42, true},  {" 42\n", 43, false},
      {"+42", 42, true},     {"42x", 1, false},    {"", 1, false},
      {"\xc2\xa0" "42\xe2\x80\x83", 42, true},  // no-break space, em space
      {"\xff", 1, false},    {"-1", 1, false},     {"18446744073709551616", 1, false},
  };
  for (const auto& c : cases) {
    write_text(health, c.contents);
    EXPECT_EQ(read_health_build(health, c.build), c.healthy) << "'" << c.contents << "' " << c.build;
  }
  // A missing file is simply not healthy yet, since a new build needs time to write it.
  EXPECT_FALSE(read_health_build(dir / "missing", 1));
}

TEST(Apply, CopyTreeRefusesLinks) {
  TempDir dir;
  fs::create_directories(dir / "from" / "a" / "b");
  // Mode 0751 differs from what a new file normally gets, so finding it on the copy shows that it
  // was carried over.
  write_text(dir / "from" / "a" / "b" / "f", "x", fs::perms(0751));
  ASSERT_TRUE(copy_tree(dir / "from", dir / "to"));
  EXPECT_EQ(fs::status(dir / "to" / "a" / "b" / "f").permissions(), fs::perms(0751));
  // The link points to a file inside the same tree and would resolve, yet the copy is refused. The
  // target folder is a new one, so the error can only come from the link.
  fs::create_symlink("f", dir / "from" / "a" / "b" / "link");
  auto linked = copy_tree(dir / "from", dir / "again");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, UpdateErrorKind::cache_invalid);
}

}  // namespace
}  // namespace tarnuvo::updater
