/*
 * Runs a whole update from end to end with real processes: a release is signed, served over TLS,
 * fetched by a controller script and applied by the updater after the old build quits.
 * ReleaseServer provides the download side, and RoundTrip holds the installation, the work
 * directory and the steps. A test creates the RoundTrip, starts a server inside its directory,
 * then calls publish() before update(). The outcome is read from files the processes leave behind
 * and from a FIFO through which the relaunched build reports its pid.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "helpers.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/updater/apply.hpp"

namespace tarnuvo::updater {
namespace {

using namespace testing;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;

// Uses EXPECT because the function returns a value, so a failed command marks the test as failed
// but does not stop it.
std::string must_succeed(const std::string& command) {
  auto run = tarnuvo::testing::run_command(command);
  EXPECT_EQ(run.exit_code, 0) << command;
  return run.output;
}

// A release server: openssl s_server -WWW with a certificate from a test CA,
// serving the files of `www`.
class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& dir) : dir_(dir) {
    const auto q = [&](const char* name) { return shell_quote((dir_ / name).string()); };
    fs::create_directories(dir_ / "www");
    // Clients match the host name against this extension, so it has to name the same host as
    // base().
    write_text(dir_ / "san.ext", "subjectAltName=DNS:localhost\n");
    // The CA is made first because it signs the server's request two steps below. Its certificate,
    // ca.pem, is what ca() hands to the client as its trust root.
    must_succeed("openssl req -x509 -newkey ed25519 -nodes -subj /CN=TestCA -days 1 -keyout " + q("ca.key") + " -out " +
         q("ca.pem") + " 2>/dev/null");
    must_succeed("openssl req -newkey ed25519 -nodes -subj /CN=localhost -keyout " + q("server.key") + " -out " +
         q("server.csr") + " 2>/dev/null");
    must_succeed("openssl x509 -req -in " + q("server.csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
         " -CAcreateserial -days 1 -extfile " + q("san.ext") + " -out " + q("server.pem") + " 2>/dev/null");
    server_ = std::make_unique<Child>(start_child_in(dir_ / "www", {"/usr/bin/openssl", "s_server", "-WWW", "-accept",
                                                                    "0", "-naccept", "2", "-cert",
                                                                    (dir_ / "server.pem").string(), "-key",
                                                                    (dir_ / "server.key").string()}));
    // "ACCEPT [::]:<port>" names the port it bound.
    for (int i = 0; i < 4 && port_.empty(); ++i) {
      const auto line = server_->read_line();
      if (line.starts_with("ACCEPT ")) port_ = line.substr(line.rfind(':') + 1);
    }
  }

  // The child inherits the working directory, so it is switched for the start and then put back.
  // It belongs to the whole process, so nothing else may rely on relative paths meanwhile.
  static Child start_child_in(const fs::path& cwd, const std::vector<std::string>& argv) {
    const auto old = fs::current_path();
    fs::current_path(cwd);
    Child child = start_child(argv);
    fs::current_path(old);
    return child;
  }

  fs::path www() const { return dir_ / "www"; }
  fs::path ca() const { return dir_ / "ca.pem"; }
  std::string base() const { return "https://localhost:" + port_; }
  bool ready() const { return !port_.empty(); }

 private:
  fs::path dir_;
  // A pointer, because the child can start only after the constructor body has made the
  // certificates.
  std::unique_ptr<Child> server_;
  std::string port_;
};

// The paths build on one another through their initialisers, which run in declaration order, so a
// member must stay below the ones it uses.
struct RoundTrip {
  TempDir dir;
  fs::path install = dir / "install";
  fs::path app = install / "tarnuvo";
  fs::path updates = dir / "support" / "updates";
  fs::path work = updates / "apply";
  fs::path marker = dir / "installer.marker";
  fs::path ready = dir / "ready.fifo";

  // Writes the fake application's settings. With report false the ready entry stays empty, so that
  // build is given no FIFO to report to.
  void conf(const fs::path& path, int build, bool report) {
    write_text(path, "build=" + std::to_string(build) + "\nmode=healthy\nhealth=" + (updates / "health").string() +
                         "\nwork=" + work.string() + "\nready=" + (report ? ready.string() : "") + "\n");
  }

  RoundTrip() {
    fs::create_directories(install);
    fs::create_directories(work);
    fs::copy_file(TARNUVO_FAKE_APP, app);
    conf(install / "fake-app.conf", 41, false);
    // The FIFO has to exist before a build that is configured to report through it starts.
    EXPECT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  }
  // The destructor body runs before the members are destroyed, so the pid file is still there to
  // be read.
  ~RoundTrip() { kill_pid_file(install / "fake-app.pid"); }

  // Release 42: an installer that puts build 42 in place, with a manifest
  // signed by the release tool.
  void publish(const ReleaseServer& server, bool tamper) {
    conf(dir / "new.conf", 42, true);
    const auto package = server.www() / "Tarnuvo-setup";
    // The installer is a shell script. It leaves a marker as proof that it ran and copies the new
    // settings over the old ones; the application binary stays the same, and the settings make it
    // build 42.
    write_text(package,
               "#!/bin/sh\necho ran > " + shell_quote(marker.string()) + "\ncp " +
                   shell_quote((dir / "new.conf").string()) + " " + shell_quote((install / "fake-app.conf").string()) +
                   "\nexit 0\n",
               fs::perms(0755));
    // Signing comes after the package is written because --package takes size and digest from the
    // file. The signed URL is not the test server's address; update() passes that to the
    // controller script.
    auto run = run_program({TARNUVO_TEST_UPDATER, "sign", "--key", test_key().v2_der.string(), "--package",
                            package.string(), "--output", (server.www() / "package.manifest").string(),
                            "--environment", "production", "--key-id", "test", "--target", std::string(kThisTarget),
                            "--channel", "stable", "--sequence", "1", "--build", "42", "--version", "1.42",
                            "--minimum-build", "1", "--published-at", "0", "--expires-at", "0", "--url",
                            "https://updates.example.com/Tarnuvo-setup", "--rollout", "10000", "--withdrawn", "false"});
    // ASSERT leaves publish() alone on failure; the calling test carries on with update().
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Done after signing: the extra newline makes the package one byte longer than the manifest
    // says and changes its digest.
    if (tamper) write_text(package, read_text(package) + "\n", fs::perms(0755));
  }

  // The old build runs as the main program; the controller prepares the
  // update; the user quits, and the main program starts the updater.
  void update(const ReleaseServer& server) {
    Child old = start_child({app.string(), "main"}, true);
    // Waiting for this line ensures that the old build is up before its health file is read.
    ASSERT_EQ(old.read_line(), "ready");
    EXPECT_EQ(read_text(updates / "health"), "41");
    must_succeed(std::string(TARNUVO_TEST_DATA_DIR) + "/controller-stand-in.sh " + shell_quote(server.base()) + " " +
         shell_quote(server.ca().string()) + " " + shell_quote(work.string()) + " " +
         shell_quote(TARNUVO_TEST_UPDATER) + " " + shell_quote(app.string()) + " " + std::to_string(old.pid) +
         " 42");
    // The handoff must be in place before the old build quits, since that is when it starts the
    // updater.
    ASSERT_TRUE(fs::exists(work / "handoff"));
    // Closing the standard input stands for the user quitting.
    old.close_input();
    const auto line = old.read_line();
    // The line has the form "updater 1234". The prefix is eight characters long, so substr(8)
    // below yields the pid.
    ASSERT_TRUE(line.starts_with("updater ")) << line;
    EXPECT_EQ(old.wait(), 0);
    // The log and the files are final only once the updater has exited, so the tests' checks have
    // to come after this wait.
    ASSERT_TRUE(wait_gone(std::stoi(line.substr(8)), std::chrono::seconds(240)));
  }

  std::vector<std::string> log() { return log_messages(work / "apply.log"); }
};

TEST(RoundTrip, ADownloadedReleaseIsInstalledAndReportsHealthy) {
  // Declared before the server, whose directory lies inside this one, so it is destroyed after it.
  RoundTrip trip;
  ReleaseServer server(trip.dir / "server");
  ASSERT_TRUE(server.ready());
  trip.publish(server, false);
  trip.update(server);
  // The whole log is compared, so an extra, missing or reordered step fails the test. The backup
  // has to come before the installer runs.
  EXPECT_EQ(trip.log(), (std::vector<std::string>{"start build=42 relaunch=true", "backing up installation",
                                                   "running installer", "relaunching", "done"}));
  EXPECT_TRUE(fs::exists(trip.marker));
  EXPECT_EQ(read_text(trip.updates / "health"), "42");
  EXPECT_FALSE(fs::exists(trip.work / "handoff"));
  EXPECT_FALSE(fs::exists(trip.work / "backup"));
  // Build 42 runs and says so.
  auto pid = read_fifo_line(trip.ready, std::chrono::seconds(60));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_alive(std::stoi(*pid)));
}

TEST(RoundTrip, ATamperedPackageLeavesTheOldBuildRunning) {
  RoundTrip trip;
  // The old build reports when it comes back.
  trip.conf(trip.install / "fake-app.conf", 41, true);
  ReleaseServer server(trip.dir / "server");
  ASSERT_TRUE(server.ready());
  trip.publish(server, true);
  trip.update(server);
  // The log ends at the digest failure: neither the backup nor the installer step appears, and the
  // missing marker confirms that the package was not run.
  EXPECT_EQ(trip.log(), (std::vector<std::string>{"start build=42 relaunch=true", "failed: update.digest"}));
  EXPECT_FALSE(fs::exists(trip.marker));
  auto pid = read_fifo_line(trip.ready, std::chrono::seconds(60));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_alive(std::stoi(*pid)));
  EXPECT_EQ(read_text(trip.updates / "health"), "41");
  // The installer script is what would replace these settings, so build=41 shows that the
  // installation was left as it was.
  EXPECT_NE(read_text(trip.install / "fake-app.conf").find("build=41"), std::string::npos);
}

}  // namespace
}  // namespace tarnuvo::updater
