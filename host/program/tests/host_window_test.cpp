/*
 * Checks the main window's logic through its desktop channel: a test builds a HostWindow with
 * recording hooks, calls methods as the UI would and looks at the replies, hook counts and events.
 * Replies and events travel through the Qt event loop, so tests pump or settle before judging,
 * above all before claiming that nothing was sent. A hand-operated clock drives the delayed
 * announcements. Hooks capture local counters and fakes by reference, so these are declared before
 * the host and outlive it.
 */
#include "tarnuvo/host/host_window.hpp"

#include <QMimeData>
#include <QQuickWindow>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "host_test_env.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host {
namespace {

using testing::UiSide;

// The manual clock is current before a test body creates its HostWindow, and is removed only after
// that window is gone. `messenger` is declared ahead of `channels` and `uiSide` because both are
// built on it and must be destroyed first.
struct HostWindowTest : ::testing::Test {
  void SetUp() override { ui::UiClock::setCurrent(&clock); }
  void TearDown() override { ui::UiClock::setCurrent(nullptr); }

  // Time stands still until a test calls `advance`, so delays are exact and cost no real waiting.
  ui::ManualUiClock clock;
  ui::BinaryMessenger messenger;
  HostChannels channels{messenger};
  UiSide uiSide{messenger};
};

TEST(HostWindowGeometryTest, CentresOnTheWorkArea) {
  struct Case {
    QRect area;
    QRect window;
    QPoint expected;
  };
  // Half the spare room is added to the area's own corner, and the window's old position plays no
  // part. In the second case y is 24 + (776 - 600) / 2 = 112; in the third, x is 100 + 41 / 2 =
  // 120. On a screen left of the main one, x is -1920 + 480 = -1440.
  const Case cases[] = {
      {{0, 0, 1280, 800}, {10, 10, 960, 600}, {160, 100}},
      {{0, 24, 1280, 776}, {10, 10, 960, 600}, {160, 112}},
      {{100, 0, 1001, 601}, {10, 10, 960, 600}, {120, 0}},    // halves round toward zero
      {{0, 0, 800, 500}, {10, 10, 960, 600}, {0, 0}},         // larger than the area: its edge
      {{-1920, 0, 1920, 1080}, {10, 10, 960, 600}, {-1440, 240}},
  };
  for (const auto& c : cases) {
    const QRect placed = centredIn(c.area, c.window);
    EXPECT_EQ(placed.topLeft(), c.expected) << c.area.x() << "," << c.area.y();
    // Placing moves the window but leaves its size alone, even when it is larger than the area.
    EXPECT_EQ(placed.size(), c.window.size());
  }
}

TEST(HostWindowGeometryTest, TakesOneToAThousandDroppedLocalFiles) {
  auto urls = [](int count) {
    QList<QUrl> list;
    for (int i = 0; i < count; ++i) list.push_back(QUrl::fromLocalFile(QStringLiteral("/tmp/f%1").arg(i)));
    return list;
  };
  EXPECT_TRUE(droppedPaths({}).empty());
  EXPECT_EQ(droppedPaths(urls(1000)).size(), 1000u);
  // One file too many gives an empty list: the drop is refused whole, not cut to the first 1000.
  EXPECT_TRUE(droppedPaths(urls(1001)).empty());
  // A URL that is not a local file is left out without spoiling the rest of the drop.
  EXPECT_EQ(droppedPaths({QUrl("https://example.org/a"), QUrl::fromLocalFile("/tmp/\xC3\xA9")}),
            std::vector<std::string>{"/tmp/\xC3\xA9"});
}

TEST_F(HostWindowTest, AnswersTheDesktopMethodsItOwns) {
  int shutdowns = 0;
  HostWindow host(channels, {"/a", "", "/b"}, {[&] { ++shutdowns; }, nullptr, nullptr}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");

  // The empty entry among the initial paths was dropped. Reading also empties the queue, so the
  // second call returns an empty list.
  auto first = uiSide.call("consumeOpenPaths");
  ASSERT_TRUE(testing::succeeded(first));
  EXPECT_EQ(std::get<ui::ReplySuccess>(first).value, ui::Value(ui::ValueList{ui::Value("/a"), ui::Value("/b")}));
  EXPECT_EQ(std::get<ui::ReplySuccess>(uiSide.call("consumeOpenPaths")).value, ui::Value(ui::ValueList{}));

  struct TitleCase {
    std::string title;
    bool ok;
  };
  // Sixty-four characters, but 128 UTF-16 units because each needs a surrogate pair. The refusal
  // shows that the limit of 64 is not a count of characters.
  std::string astral;
  for (int i = 0; i < 64; ++i) astral += "\xF0\x9F\x93\x81";
  const TitleCase titles[] = {
      {std::string(64, 't'), true}, {std::string(65, 't'), false}, {"", false}, {astral, false}, {"\xC3\xA9t\xC3\xA9", true}};
  for (const auto& c : titles) {
    auto reply = uiSide.call("setWindowTitle", ui::ValueMap{{"title", ui::Value(c.title)}});
    EXPECT_EQ(testing::succeeded(reply), c.ok) << c.title.size();
    if (c.ok) {
      EXPECT_EQ(window.title().toStdString(), c.title);
    } else {
      EXPECT_EQ(testing::errorCode(reply), "invalid_title");
    }
  }
  EXPECT_EQ(testing::errorCode(uiSide.call("setWindowTitle")), "invalid_title");

  struct ConfigureCase {
    ui::Value arguments;
    bool ok;
  };
  // Each refused entry breaks one rule: port missing, port 0, port above 65535, empty directory,
  // port given as text. The accepted one uses the highest port, as a 64-bit integer.
  const ConfigureCase configures[] = {
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value(0)}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value(65536)}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("")}, {"listenerPort", ui::Value(4000)}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value("4000")}}, false},
      {ui::ValueMap{{"receiveDirectory", ui::Value("/r")}, {"listenerPort", ui::Value::int64(65535)}}, true},
  };
  for (const auto& c : configures) {
    auto reply = uiSide.call("configure", c.arguments);
    EXPECT_EQ(testing::succeeded(reply), c.ok);
    if (!c.ok) {
      EXPECT_EQ(testing::errorCode(reply), "invalid_directory");
    }
  }

  auto version = uiSide.call("applicationVersion");
  ASSERT_TRUE(testing::succeeded(version));
  const ui::ValueMap* facts = std::get<ui::ReplySuccess>(version).value.as_map();
  ASSERT_NE(facts, nullptr);
  // The system version, model and architecture differ between machines, so only their presence as
  // text is checked; version and build must match what the constructor got.
  for (const char* key : {"version", "build", "osVersion", "model", "arch"}) {
    ASSERT_NE(facts->find(key), nullptr) << key;
    EXPECT_NE(facts->find(key)->as_text(), nullptr) << key;
  }
  EXPECT_EQ(*facts->find("version")->as_text(), "0.1.0");
  EXPECT_EQ(*facts->find("build")->as_text(), "");

  EXPECT_TRUE(std::holds_alternative<ui::ReplyNotImplemented>(uiSide.call("openFirewallSettings")));
  EXPECT_EQ(shutdowns, 0);
}

TEST_F(HostWindowTest, ApplyUpdateAnswersBeforeQuittingAndOnlyWhenTheUpdaterRuns) {
  int shutdowns = 0;
  bool available = false;
  // The second hook tells whether the updater can run. It reads `available` by reference, so the
  // test can switch it while the host exists.
  HostWindow host(channels, {}, {[&] { ++shutdowns; }, [&] { return available; }, nullptr}, {"0.1.0", "7"});
  // A refused update must leave the program running, so the host is not quitting afterwards.
  EXPECT_EQ(testing::errorCode(uiSide.call("applyUpdate")), "unavailable");
  EXPECT_FALSE(host.quitting());

  available = true;
  auto reply = uiSide.call("applyUpdate");
  EXPECT_TRUE(testing::succeeded(reply));
  // The reply has already arrived at this point; settling lets the quit that follows it run.
  UiSide::settle();
  EXPECT_TRUE(host.quitting());
  EXPECT_EQ(shutdowns, 1);
  // A second call before the window is gone answers success; the engine
  // stays shut down once.
  EXPECT_TRUE(testing::succeeded(uiSide.call("applyUpdate")));
  UiSide::settle();
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(HostWindowTest, CoalescesHandOversWithinThreeHundredMilliseconds) {
  HostWindow host(channels, {}, {}, {"0.1.0", ""});
  // On the manual clock the first paths arrive at 0 ms and the second at 200. At 499 nothing has
  // been sent, although 300 ms have passed since the first, and at 500 the event goes out. Each
  // hand-over thus starts the wait again.
  host.queueOpenPaths({"/one"});
  clock.advance(200);
  host.queueOpenPaths({"/two"});
  clock.advance(299);
  UiSide::settle();
  EXPECT_TRUE(uiSide.events.empty());
  clock.advance(1);
  ASSERT_TRUE(UiSide::pump([&] { return !uiSide.events.empty(); }));
  UiSide::settle();
  // Two hand-overs give one event, which carries no paths; the UI fetches both with
  // `consumeOpenPaths`.
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"openPathsReady"});
  EXPECT_EQ(std::get<ui::ReplySuccess>(uiSide.call("consumeOpenPaths")).value,
            ui::Value(ui::ValueList{ui::Value("/one"), ui::Value("/two")}));

  // An empty queue sends nothing when the timer fires.
  host.queueOpenPaths({});
  clock.advance(300);
  UiSide::settle();
  EXPECT_EQ(uiSide.events.size(), 1u);
}

TEST_F(HostWindowTest, AFullQueueTakesNothingButStillAnnounces) {
  std::vector<std::string> initial;
  // Fills the queue to its limit of 1000, so "/late" finds no room. The last entry stays "/p999",
  // which shows that nothing older was pushed out for it.
  for (int i = 0; i < 1000; ++i) initial.push_back("/p" + std::to_string(i));
  HostWindow host(channels, initial, {}, {"0.1.0", ""});
  host.queueOpenPaths({"/late"});
  EXPECT_EQ(host.openPaths().size(), 1000u);
  EXPECT_EQ(host.openPaths().back(), "/p999");
  clock.advance(300);
  ASSERT_TRUE(UiSide::pump([&] { return uiSide.events.size() == 1; }));
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"openPathsReady"});
}

TEST_F(HostWindowTest, QuittingIgnoresLaterHandOversAndShutsTheEngineOnce) {
  int shutdowns = 0;
  int screenshotStops = 0;
  HostWindow host(channels, {}, {[&] { ++shutdowns; }, nullptr, [&] { ++screenshotStops; }}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  // Three ways of quitting follow one another here. The first stops the engine and the later ones
  // must not stop it again.
  host.endSession();
  host.quit();
  host.queueOpenPaths({"/after"});
  window.close();
  EXPECT_TRUE(host.openPaths().empty());
  // The hand-over after quitting stored no path and also left no timer behind, so nothing can fire
  // into a window that is closing.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(shutdowns, 1);
  // The screenshot feature is stopped on every quit path.
  EXPECT_EQ(screenshotStops, 2);
}

TEST_F(HostWindowTest, ClosingHidesOnceTheTrayIconExists) {
  int shutdowns = 0;
  HostWindow host(channels, {}, {[&] { ++shutdowns; }, nullptr, nullptr}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  // With an icon in the tray the user can bring the window back, so closing only hides it.
  host.setTrayIconPresent(true);
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(host.quitting());
  EXPECT_EQ(shutdowns, 0);
  host.activate();
  EXPECT_TRUE(window.isVisible());
  host.setTrayIconPresent(false);
  // Without the icon a hidden window could not be reached again, so the same close now quits.
  window.close();
  EXPECT_TRUE(host.quitting());
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(HostWindowTest, DropsOfOneToAThousandFilesBecomeOneEvent) {
  HostWindow host(channels, {}, {}, {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  // Both drops are sent before any event is looked at. Exactly one event afterwards means that the
  // drop of 1001 sent none.
  for (int count : {1001, 1000}) {
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) urls.push_back(QUrl::fromLocalFile(QStringLiteral("/tmp/d%1").arg(i)));
    QMimeData data;
    data.setUrls(urls);
    // The event holds only a pointer to `data`. That is enough because sendEvent delivers before
    // it returns, while `data` is still alive.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    // The drop is accepted even when its files are refused for their number, so acceptance says
    // nothing about an event being sent.
    EXPECT_TRUE(drop.isAccepted());
  }
  ASSERT_TRUE(UiSide::pump([&] { return !uiSide.events.empty(); }));
  UiSide::settle();
  ASSERT_EQ(uiSide.types(), std::vector<std::string>{"filesDropped"});
  const ui::ValueList* paths = uiSide.events[0].as_map()->find("paths")->as_list();
  ASSERT_EQ(paths->size(), 1000u);
  EXPECT_EQ(paths->front(), ui::Value("/tmp/d0"));
}

// The notifications the window asked for.
struct RecordingNotifier final : IncomingNotifier {
  void show(const std::string& id, const QString& title, const QString& body) override {
    // Joining the three parts lets one string comparison check the id, title and body together.
    shown.push_back(id + "|" + title.toStdString() + "|" + body.toStdString());
  }
  void remove(const std::string& id) override { removed.push_back(id); }
  void clear() override { ++clears; }
  void closeAll() override { ++closedAll; }
  std::vector<std::string> shown;
  std::vector<std::string> removed;
  int clears = 0;
  int closedAll = 0;
};

// A firewall whose status the test sets: restricted when `blocked`.
struct SwitchPolicy final : FirewallPolicy {
  bool blocked = true;
  bool readable = true;
  int reads = 0;
  std::optional<std::uint32_t> currentProfiles() override {
    ++reads;
    // An empty optional stands for a firewall that cannot be read, which is different from one
    // that allows or blocks.
    return readable ? std::optional<std::uint32_t>(kProfilePrivate) : std::nullopt;
  }
  // There are no rules, the profile is enabled and it does not block everything, so the outcome
  // rests on the default inbound action that `blocked` selects.
  std::optional<std::vector<FirewallRule>> rules() override { return std::vector<FirewallRule>{}; }
  std::optional<bool> enabled(std::uint32_t) override { return true; }
  std::optional<bool> blocksAllInbound(std::uint32_t) override { return false; }
  std::optional<FirewallAction> defaultInboundAction(std::uint32_t) override {
    return blocked ? FirewallAction::block : FirewallAction::allow;
  }
  // Attempts to change a rule or add one report failure, so a check cannot alter the answer by
  // repairing the firewall.
  bool setAction(std::size_t, FirewallAction) override { return false; }
  void removeRules(std::string_view) override {}
  bool addRule(FirewallRule) override { return false; }
};

// Takes ready-made values and not a string and a number, so tests can also pass a wrong type for
// either field.
ui::Value configureArgs(ui::Value folder, ui::Value port) {
  return ui::ValueMap{{"receiveDirectory", std::move(folder)}, {"listenerPort", std::move(port)}};
}

TEST_F(HostWindowTest, ConfigureChecksFirstThenAddsOneIconOneWatchAndACheckEachTime) {
  int trayAdds = 0;
  int watchStarts = 0;
  SwitchPolicy firewall;
  HostWindowHooks hooks;
  // Returning true reports that the icon was added, which the host then shows through
  // `trayIconPresent`.
  hooks.addTrayIcon = [&] {
    ++trayAdds;
    return true;
  };
  hooks.startNetworkWatch = [&](std::function<void()>) -> std::shared_ptr<void> {
    ++watchStarts;
    // A non-null pointer stands for a running watch; the number it points to has no role.
    return std::make_shared<int>(0);
  };
  hooks.snapshotAdapters = [] { return std::optional<std::string>("1|0a000001;"); };
  hooks.firewall = &firewall;
  hooks.executable = "/opt/tarnuvo/Tarnuvo";
  HostWindow host(channels, {}, std::move(hooks), {"0.1.0", ""});

  // Before configure there is no port, so no status is ever sent.
  host.requestFirewallCheck();
  UiSide::settle();
  EXPECT_TRUE(uiSide.events.empty());

  ASSERT_TRUE(testing::succeeded(uiSide.call("configure", configureArgs(ui::Value("/first"), ui::Value(4000)))));
  // Besides bad ports and folders the list holds wrong types: -1 as a 64-bit integer, 4000.0 as a
  // floating-point number, a number for the folder, and a list where a map belongs.
  const ui::Value refused[] = {
      ui::ValueMap{{"receiveDirectory", ui::Value("/r")}},
      configureArgs(ui::Value("/r"), ui::Value(0)),
      configureArgs(ui::Value("/r"), ui::Value(65536)),
      configureArgs(ui::Value("/r"), ui::Value::int64(-1)),
      configureArgs(ui::Value("/r"), ui::Value("4000")),
      configureArgs(ui::Value("/r"), ui::Value(4000.0)),
      configureArgs(ui::Value(""), ui::Value(4000)),
      configureArgs(ui::Value(5), ui::Value(4000)),
      ui::Value(ui::ValueList{}),
  };
  for (const auto& arguments : refused) {
    EXPECT_EQ(testing::errorCode(uiSide.call("configure", arguments)), "invalid_directory");
  }
  // Nothing of a refused call was kept.
  EXPECT_EQ(host.receiveDirectory(), "/first");
  EXPECT_EQ(host.listenerPort(), 4000);
  UiSide::settle();
  // One check came from the request before `configure` and one from the accepted call; the nine
  // refused calls added none.
  EXPECT_EQ(host.firewallChecks(), 2);

  ASSERT_TRUE(testing::succeeded(uiSide.call("configure", configureArgs(ui::Value("/second"), ui::Value::int64(4001)))));
  UiSide::settle();
  // The second successful `configure` replaces folder and port and checks the firewall again, but
  // adds no second icon or watch.
  EXPECT_EQ(trayAdds, 1);
  EXPECT_TRUE(host.trayIconPresent());
  EXPECT_EQ(watchStarts, 1);
  EXPECT_EQ(host.firewallChecks(), 3);
  EXPECT_EQ(host.receiveDirectory(), "/second");
  // One status for two checks with the same answer; a change sends again.
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"firewallStatus"});
  EXPECT_EQ(*uiSide.events[0].as_map()->find("restricted"), ui::Value(true));
  firewall.readable = false;
  host.requestFirewallCheck();
  UiSide::settle();
  firewall.readable = true;
  firewall.blocked = false;
  host.requestFirewallCheck();
  host.requestFirewallCheck();  // at most one check waits
  UiSide::settle();
  // The unreadable check was the fourth: it counted but sent nothing. The two requests after it
  // were merged into the fifth, which sent the changed status.
  EXPECT_EQ(host.firewallChecks(), 5);
  ASSERT_EQ(uiSide.types(), (std::vector<std::string>{"firewallStatus", "firewallStatus"}));
  EXPECT_EQ(*uiSide.events[1].as_map()->find("restricted"), ui::Value(false));
}

TEST_F(HostWindowTest, AWatchThatCannotStartIsTriedAgainAndOnlyRealChangesAreAnnounced) {
  int watchStarts = 0;
  std::function<void()> onChange;
  // Holds the adapter text the host will read next. The tests need only know whether it equals the
  // earlier one.
  std::vector<std::optional<std::string>> snapshots{std::string("1|0a000001;")};
  HostWindowHooks hooks;
  hooks.startNetworkWatch = [&](std::function<void()> handler) -> std::shared_ptr<void> {
    // The first attempt fails. `configure` still answers success, and the next `configure` tries
    // again and hands over the handler kept in `onChange`.
    if (++watchStarts == 1) return nullptr;
    onChange = std::move(handler);
    return std::make_shared<int>(0);
  };
  hooks.snapshotAdapters = [&] { return snapshots.front(); };
  HostWindow host(channels, {}, std::move(hooks), {"0.1.0", ""});
  const ui::Value arguments = configureArgs(ui::Value("/r"), ui::Value(4000));
  ASSERT_TRUE(testing::succeeded(uiSide.call("configure", arguments)));
  EXPECT_FALSE(host.networkWatchStarted());
  ASSERT_TRUE(testing::succeeded(uiSide.call("configure", arguments)));
  ASSERT_TRUE(host.networkWatchStarted());
  ASSERT_TRUE(onChange);

  auto changeTo = [&](std::optional<std::string> next) {
    // The new snapshot is in place before the watch reports, because the host reads it while
    // handling the report.
    snapshots.front() = std::move(next);
    // The watch's thread may tell several times before the UI thread runs.
    std::thread([&] { onChange(); onChange(); }).join();
    UiSide::settle();
  };
  changeTo(std::string("1|0a000001;"));  // the same addresses
  EXPECT_TRUE(uiSide.events.empty());
  changeTo(std::string("1|0a000001;1|0a000002;"));
  // The watch reported twice, but the second report found nothing newer, so one event was sent.
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"networkChanged"});
  // Unreadable counts as a change, and so does the next readable one.
  changeTo(std::nullopt);
  changeTo(std::string("1|0a000001;1|0a000002;"));
  // One event each for the added address, the unreadable snapshot and the readable one after it.
  // The last text equals the one from before the gap, so the unreadable state must have replaced
  // it as the base for comparison.
  EXPECT_EQ(uiSide.events.size(), 3u);
}

TEST_F(HostWindowTest, OpensOnlyRealFoldersAndRevealsThroughTheFileManager) {
  tarnuvo::testing::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  tarnuvo::testing::write_file(dir / "file.txt", "x");
  // Opening this file through the desktop could run its Exec line, so it stands for files that
  // must not be opened in place of a folder.
  tarnuvo::testing::write_file(dir / "launcher.desktop", "[Desktop Entry]\nExec=/bin/false\n");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  // A plain open of a fifo waits for a writer, so a check that opened the path to examine it would
  // hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<QUrl> opened;
  std::vector<QString> shown;
  bool fileManager = true;
  HostWindowHooks hooks;
  hooks.openUrl = [&](const QUrl& url) { opened.push_back(url); };
  hooks.showItem = [&](const QString& path, QObject*, std::function<void(bool)> done) {
    shown.push_back(path);
    done(fileManager);
  };
  HostWindow host(channels, {}, std::move(hooks), {"0.1.0", ""});

  // The link is refused although it leads to a real folder, and "folder" is refused because it is
  // a relative path.
  const std::string refused[] = {(dir / "file.txt").string(), (dir / "launcher.desktop").string(),
                                 (dir / "link").string(),     (dir / "fifo").string(),
                                 (dir / "missing").string(),  "folder",
                                 ""};
  for (const auto& path : refused) {
    EXPECT_EQ(testing::errorCode(uiSide.call("openReceiveDirectory", ui::ValueMap{{"path", ui::Value(path)}})),
              "invalid_directory")
        << path;
  }
  EXPECT_EQ(testing::errorCode(uiSide.call("openReceiveDirectory")), "invalid_directory");
  EXPECT_TRUE(opened.empty());
  // The tray's entry opens nothing while no folder is configured.
  host.openReceiveFolder();
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(testing::succeeded(
      uiSide.call("openReceiveDirectory", ui::ValueMap{{"path", ui::Value((dir / "folder").string())}})));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString((dir / "folder").string())));

  const std::string launcher = (dir / "launcher.desktop").string();
  EXPECT_TRUE(testing::succeeded(uiSide.call("revealPath", ui::ValueMap{{"path", ui::Value(launcher)}})));
  // The file manager is asked to show the launcher. No URL is opened, so the launcher itself is
  // not started.
  EXPECT_EQ(shown, std::vector<QString>{QString::fromStdString(launcher)});
  EXPECT_EQ(opened.size(), 1u);
  // Without a file manager the folder opens, never the file.
  fileManager = false;
  EXPECT_TRUE(testing::succeeded(uiSide.call("revealPath", ui::ValueMap{{"path", ui::Value(launcher)}})));
  ASSERT_EQ(opened.size(), 2u);
  // The fallback opens the folder that contains the file, here the temporary directory itself.
  EXPECT_EQ(opened[1], QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
  EXPECT_EQ(testing::errorCode(uiSide.call("revealPath", ui::ValueMap{{"path", ui::Value("")}})), "invalid_path");
  EXPECT_EQ(testing::errorCode(uiSide.call("revealPath")), "invalid_path");

  EXPECT_TRUE(testing::succeeded(uiSide.call("openNetworkHelp")));
  // `openNetworkHelp` answers success but opens nothing.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(HostWindowTest, NotificationIdsUpTo128BytesAndCancelAlwaysSucceeds) {
  RecordingNotifier notifier;
  HostWindowHooks hooks;
  // The host gets a plain pointer, so the notifier is declared first and outlives it.
  hooks.notifier = &notifier;
  HostWindow host(channels, {}, std::move(hooks), {"0.1.0", ""});
  QQuickWindow window;
  host.attach(&window, "Tarnuvo");
  window.hide();  // in the tray: shown, never in front

  auto show = [&](std::string id, std::string title, std::string body) {
    return uiSide.call("showIncomingNotification",
                       ui::ValueMap{{"id", ui::Value(id)}, {"title", ui::Value(title)}, {"body", ui::Value(body)}});
  };
  EXPECT_TRUE(testing::succeeded(show(std::string(128, 'i'), "Offer", "2 files")));
  // The id is one byte over the limit, then the id, title and body are empty in turn. Each is
  // refused, and the count of two further down shows that none reached the notifier.
  for (const auto& reply : {show(std::string(129, 'i'), "Offer", "2 files"), show("", "Offer", "2 files"),
                            show("a", "", "2 files"), show("a", "Offer", "")}) {
    EXPECT_EQ(testing::errorCode(reply), "invalid_notification");
  }
  EXPECT_EQ(testing::errorCode(uiSide.call("showIncomingNotification")), "invalid_notification");
  EXPECT_TRUE(testing::succeeded(show("b", "From Ana", "body")));
  ASSERT_EQ(notifier.shown.size(), 2u);
  EXPECT_EQ(notifier.shown[0], std::string(128, 'i') + "|Offer|2 files");
  EXPECT_EQ(notifier.shown[1], "b|From Ana|body");

  // Cancelling with an id that is too long or empty succeeds with an empty value, like a valid
  // one, but only "b" is passed on to the notifier.
  for (const std::string& id : {std::string(129, 'i'), std::string(), std::string("b")}) {
    const auto reply = uiSide.call("cancelIncomingNotification", ui::ValueMap{{"id", ui::Value(id)}});
    ASSERT_TRUE(testing::succeeded(reply));
    EXPECT_EQ(std::get<ui::ReplySuccess>(reply).value, ui::Value());
  }
  EXPECT_EQ(notifier.removed, std::vector<std::string>{"b"});
  host.showMainWindow();
  // Showing the window clears the notifications at least once; the exact number does not matter.
  // `closeAll` is kept for quitting.
  EXPECT_GE(notifier.clears, 1);
  EXPECT_EQ(notifier.closedAll, 0);
  host.quit();
  EXPECT_EQ(notifier.closedAll, 1);
}

}  // namespace
}  // namespace tarnuvo::host
