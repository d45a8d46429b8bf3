// Later starts of the real program against a primary instance kept in this
// process, so the test sees exactly what reaches the running window.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "host_test_env.hpp"
#include "tarnuvo/host/handover.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/host/testing/x_session.hpp"

namespace tarnuvo::host {
namespace {

using testing::ChildProcess;
using testing::UiSide;

// Each test holds the primary instance in this process and starts the real program against it.
// Both meet through one temporary runtime folder, which holds the lock and the socket. Hand-overs
// arrive through this thread's event loop, so a test has to pump while a child runs instead of
// blocking on it.
struct SecondStartTest : ::testing::Test {
  void SetUp() override {
    ::chmod(runtime.path().c_str(), 0700);
    // Delays in the window code now pass only when a test advances this clock, which makes the
    // checks at the exact millisecond possible.
    ui::UiClock::setCurrent(&clock);
  }
  // The clock is a member of the fixture and is destroyed after this, so the global pointer must
  // not outlive it.
  void TearDown() override { ui::UiClock::setCurrent(nullptr); }

  // Starts the program as a later start and runs this process's event loop
  // until it ends; its exit code.
  std::optional<int> laterStart(std::vector<std::string> arguments, std::unique_ptr<ChildProcess>* keep = nullptr) {
    arguments.insert(arguments.begin(), TARNUVO_PROGRAM);
    // The private runtime folder leads the child to this test's instance, and the offscreen
    // platform lets it run without a display.
    auto child = std::make_unique<ChildProcess>(arguments, testing::Environment{
        {"XDG_RUNTIME_DIR", runtime.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}});
    std::optional<int> code;
    // wait(0) only polls, so the loop stays free to answer the child. If the child has not ended
    // after 20 seconds, the code stays empty and compares unequal to any expected exit code.
    UiSide::pump([&] { return (code = child->wait(0)).has_value(); }, 20'000);
    // Without keep the child is destroyed on return; a caller that wants to read its standard
    // error has to take it over.
    if (keep != nullptr) *keep = std::move(child);
    return code;
  }

  InstanceOptions options() const { return InstanceOptions{InstancePaths::in(runtime.path())}; }

  tarnuvo::testing::TempDir runtime;
  ui::ManualUiClock clock;
  // Channels and uiSide are built from this messenger, so it is declared before them and destroyed
  // after them.
  ui::BinaryMessenger messenger;
  HostChannels channels{messenger};
  UiSide uiSide{messenger};
};

// The delay restarts with each hand-over. The second comes at 200 ms, so the event is due 300 ms
// after that, at 500 ms, and not at 300 ms.
TEST_F(SecondStartTest, HandOversWithinTheDelayGiveOneEventWithBothPathsInOrder) {
  auto primary = acquireSingleInstance(options(), {});
  ASSERT_TRUE(primary.primary);
  HostWindow host(channels, {}, {}, {"0.1.0", ""});
  int activations = 0;
  HandoverServer server({[&](std::vector<std::string> paths) { host.queueOpenPaths(paths); },
                         [&](std::string) { ++activations; }});
  ASSERT_TRUE(server.listen(options().paths.socket));

  std::unique_ptr<ChildProcess> first;
  // The argument before the switch and the empty one after it are dropped, which leaves two paths.
  EXPECT_EQ(laterStart({"ignored", "--send", "/in/a one", "", "/in/a two"}, &first), 0);
  clock.advance(200);
  std::unique_ptr<ChildProcess> second;
  // The explicit length of 8 covers "/in/caf" and a lone 0xC3, a lead byte with no continuation
  // byte, so the path is not valid UTF-8.
  EXPECT_EQ(laterStart({"--send", std::string("/in/caf\xC3", 8), "/in/b"}, &second), 0);
  // The path that is not UTF-8 is named on standard error, never changed.
  EXPECT_NE(second->errors().find("not valid UTF-8: /in/caf\\xC3"), std::string::npos) << second->errors();
  // Activations are not gathered like paths: each later start reports its own at once.
  EXPECT_EQ(activations, 2);

  // One millisecond short of the delay. Had it counted from the first hand-over, the event would
  // have come within this step.
  clock.advance(299);
  UiSide::settle();
  EXPECT_TRUE(uiSide.events.empty());
  clock.advance(1);
  ASSERT_TRUE(UiSide::pump([&] { return !uiSide.events.empty(); }));
  UiSide::settle();
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"openPathsReady"});
  // The event only announces that paths are waiting; this call fetches them, in order of arrival
  // and without the invalid one.
  EXPECT_EQ(std::get<ui::ReplySuccess>(uiSide.call("consumeOpenPaths")).value,
            ui::Value(ui::ValueList{ui::Value("/in/a one"), ui::Value("/in/a two"), ui::Value("/in/b")}));

  // The firewall switch with anything beside it is a normal (later) start;
  // alone it is the firewall mode, which reaches no instance.
  EXPECT_EQ(laterStart({"--tarnuvo-allow-firewall", "x"}), 0);
  // A start without the send switch hands over no paths but still activates the window.
  EXPECT_EQ(activations, 3);
  std::unique_ptr<ChildProcess> firewall;
  EXPECT_EQ(laterStart({"--tarnuvo-allow-firewall"}, &firewall), 1);
  EXPECT_NE(firewall->errors().find("firewall"), std::string::npos);
  EXPECT_EQ(activations, 3);
}

// A later start in another folder than the running one: its relative paths
// arrive absolute in its own folder, with the launcher's startup id.
TEST_F(SecondStartTest, RelativePathsArriveAbsoluteWithTheStartupId) {
  auto primary = acquireSingleInstance(options(), {});
  ASSERT_TRUE(primary.primary);
  std::vector<std::string> received;
  std::vector<std::string> tokens;
  HandoverServer server({[&](std::vector<std::string> paths) { received = paths; },
                         [&](std::string token) { tokens.push_back(std::move(token)); }});
  ASSERT_TRUE(server.listen(options().paths.socket));

  tarnuvo::testing::TempDir elsewhere;
  // The kernel reports a working folder with its links resolved, so the expected paths have to be
  // built from the resolved form too.
  const std::filesystem::path work = std::filesystem::canonical(elsewhere.path());
  tarnuvo::testing::write_file(work / "notes.txt", "notes");
  // env changes the folder for the child alone and then becomes the program, so this process keeps
  // its own folder and the child keeps its process id.
  ChildProcess later({"env", "-C", work.string(), TARNUVO_PROGRAM, "--send", "notes.txt", "sub/x y", "/abs"},
                     testing::Environment{{"XDG_RUNTIME_DIR", runtime.path().string()},
                                          {"QT_QPA_PLATFORM", "offscreen"},
                                          {"DESKTOP_STARTUP_ID", "launcher-7_TIME4242"}});
  std::optional<int> code;
  ASSERT_TRUE(UiSide::pump([&] { return (code = later.wait(0)).has_value(); }, 20'000));
  EXPECT_EQ(code, 0) << later.errors();
  // Only notes.txt exists; "sub/x y" shows that a path is joined without being looked up.
  EXPECT_EQ(received, (std::vector<std::string>{(work / "notes.txt").string(), (work / "sub/x y").string(), "/abs"}));
  EXPECT_EQ(tokens, std::vector<std::string>{"launcher-7_TIME4242"});
}

TEST_F(SecondStartTest, WaitsWhileTheFirstIsStartingThenHandsOver) {
  auto primary = acquireSingleInstance(options(), {});
  ASSERT_TRUE(primary.primary);
  std::vector<std::string> received;
  int activations = 0;
  // The lock is held but nothing listens yet, which is the state of a first instance that is still
  // starting.
  HandoverServer server({[&](std::vector<std::string> paths) { received = paths; }, [&](std::string) { ++activations; }});

  ChildProcess later({TARNUVO_PROGRAM, "--send", "/late/x"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  // No window yet: the later start keeps trying.
  UiSide::pump([] { return false; }, 600);
  // The pump above ran its full 600 ms because its condition is never true. The later start has
  // neither given up nor ended in that time.
  EXPECT_TRUE(later.running());
  ASSERT_TRUE(server.listen(options().paths.socket));
  std::optional<int> code;
  ASSERT_TRUE(UiSide::pump([&] { return (code = later.wait(0)).has_value(); }, 30'000));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(received, std::vector<std::string>{"/late/x"});
  EXPECT_EQ(activations, 1);
}

TEST_F(SecondStartTest, BecomesPrimaryWhenTheFirstReleasesItsLock) {
  auto primary = acquireSingleInstance(options(), {});
  ASSERT_TRUE(primary.primary);
  InstanceOptions fast = options();
  // The tries have to last beyond the 300 ms check below, or the waiting call would return before
  // the lock is released.
  fast.attempts = 50;
  // The call blocks while it retries, so it runs on a thread of its own and leaves this one free
  // to release the lock.
  auto waiting = std::async(std::launch::async, [fast] { return acquireSingleInstance(fast, {"/p"}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Destroying the primary releases its lock. No server ever listened here, so taking over is the
  // only way for the waiting call to succeed.
  primary.primary.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto decision = waiting.get();
  EXPECT_TRUE(decision.primary);
  EXPECT_FALSE(decision.handedOver);
  // The running lock is taken once per user.
  auto running = holdRunningLock(options().paths);
  EXPECT_TRUE(running);
  // The first lock object is still in scope, so a second attempt fails even within the same
  // process.
  EXPECT_FALSE(holdRunningLock(options().paths));
}

TEST_F(SecondStartTest, RefusesAPeerOfAnotherUser) {
  if (!tarnuvo::testing::is_root()) GTEST_SKIP() << "needs root to run a client as another user";
  if (!tarnuvo::testing::have_program("setpriv")) GTEST_SKIP() << "no setpriv";
  std::vector<std::string> received;
  int activations = 0;
  HandoverServer server({[&](std::vector<std::string> paths) { received = paths; }, [&](std::string) { ++activations; }});
  const auto socket = options().paths.socket;
  ASSERT_TRUE(server.listen(socket));
  // A permission slip: the other user can reach the socket itself.
  ::chmod(runtime.path().c_str(), 0711);
  ::chmod(socket.c_str(), 0777);
  // The client sends two messages, each with an 8-byte number, a 4-byte length and that many
  // bytes: one UTF-16 path, then an empty one. A closed or reset connection prints "answer 0". A
  // timeout is not caught, so a server that merely stays silent fails the test.
  const std::string client =
      "import socket,struct,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "p='/stolen\\0'.encode('utf-16-le')\n"
      "try:\n"
      "  s.sendall(struct.pack('<QI',0x544E5031,len(p))+p+struct.pack('<QI',0x544E5041,0))\n"
      "  s.settimeout(5); n=len(s.recv(1))\n"
      "except (BrokenPipeError, ConnectionResetError): n=0\n"
      "print('answer', n)\n";
  // The client runs on another thread because the server needs this thread's event loop to deal
  // with the connection.
  auto run = std::async(std::launch::async, [&] {
    return tarnuvo::testing::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(tarnuvo::testing::kSystemPython) + " -c " +
                                         tarnuvo::testing::shell_quote(client) + " " +
                                         tarnuvo::testing::shell_quote(socket.string()) + " 2>&1");
  });
  ASSERT_TRUE(UiSide::pump([&] { return run.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  auto result = run.get();
  EXPECT_NE(result.output.find("answer 0"), std::string::npos) << result.output;
  // Lets callbacks that are still queued run first, so the checks below would see a late delivery.
  UiSide::settle();
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(activations, 0);
}

}  // namespace
}  // namespace tarnuvo::host
