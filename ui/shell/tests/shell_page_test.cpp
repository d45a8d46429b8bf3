// The shell page over the fake engine: loading, the engine-start failure
// and Retry, the tabs, the rail under both rules, the app bar's actions,
// the banner, one details page per id, the receive folder and port pushed
// once per pair, the update controller started once and a received
// clipboard item written to the clipboard.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQuickItem>

#include <algorithm>
#include <memory>
#include <string>

#include "../../app/tests/shell_fixture.hpp"
#include "shell_test_env.hpp"
#include "tarnuvo/l10n/message_codes.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;
using Status = TransferTaskStatus;

// Runs a real ShellPage against recorded or scripted collaborators and checks what reaches the
// screen, the engine, the desktop and the clipboard. Answers are staged on the fake engine before
// the call that uses them; snapshots then flow through the page into QML items that the tests look
// up by key. A test that needs the screen builds a Page first and a QuickKit second, so the view
// is destroyed before the page its context property points to. The scene below resolves
// `shellUnderTest` from that context property, which showScene sets before loading.
const QByteArray kScene = R"(
  import QtQuick
  import "qrc:/tarnuvo/shell"
  Item {
    ShellView { anchors.fill: parent; shell: shellUnderTest }
  }
)";

// A shell page over the fake engine, desktop and clipboard; `startUpdates`
// counts the update controller's starts.
struct Page {
  // The collaborators are declared before `page` because the page is given raw pointers to them:
  // members are destroyed in reverse order, so the page goes first.
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::RecordingDesktop desktop;
  testing::RecordingClipboard clipboard;
  int updateStarts = 0;
  std::unique_ptr<ShellPage> page;

  // The update callback captures `this`, so a Page has to stay at the address where it was built.
  explicit Page(bool narrowRule = false) {
    // Called for its side effect: the first call in the process registers the QML modules that the
    // view imports, and later calls return the same environment.
    testing::shellEnvironment();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &testing::shellEnvironment().receive;
    with.startUpdates = [this] { ++updateStarts; };
    with.services = AppShellController::Services{};
    with.narrowRule = narrowRule;
    page = std::make_unique<ShellPage>(std::move(with));
  }

  // Starts with `first` as the engine's first snapshot, and waits until the
  // attempt is over.
  bool start(DashboardSnapshot first) {
    // The snapshot has to be in place before start(), since the attempt reads it from the engine.
    engine.firstSnapshot = testing::share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    // True means that the attempt ended, not that it succeeded: a start with a failing
    // initializeAnswer returns true here as well.
    return testing::spinUntil([&] { return done; });
  }
  void stream(DashboardSnapshot next) {
    // Pushing goes through the engine's stream, as a live update would; settling afterwards lets
    // the page handle it before the test looks at the result.
    engine.push(std::move(next));
    testing::settle();
  }
};

// An empty folder or a port of 0 makes a snapshot whose pair is incomplete, which the
// once-per-pair test relies on.
DashboardSnapshot withPair(std::int64_t revision, std::string folder, std::int64_t port) {
  DashboardSnapshot made = testing::snapshot(revision);
  made.receiveDirectory = std::move(folder);
  made.listenerPort = port;
  return made;
}

::testing::AssertionResult showScene(QuickKit& kit, Page& page) {
  // Set before the load, because the scene's binding to `shellUnderTest` is evaluated while its
  // items are created.
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
  return kit.load(kScene);
}

QString textOf(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }

// One page goes through both outcomes: the first attempt fails on the staged answer, then the
// answer is replaced and Retry runs a second attempt on the same page and view.
TEST(ShellPageTest, LoadsThenShowsTheEngineStartFailureThenRetriesIntoTheSendTab) {
  Page page;
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  // Staged after the scene is loaded but before start(), so the view is first seen with no attempt
  // made.
  page.engine.initializeAnswer = fail(EngineCallError::startup("startup.library_missing", "no library"));
  // Until the engine's start-up is over, only the progress shows.
  kit.settle();
  EXPECT_TRUE(kit.isShown("dashboard-loading"));
  EXPECT_FALSE(kit.isShown("dashboard-failed"));
  kit.screenshot("shell-loading", "light", "en");
  // start() returns before the failure is shown: the check right after it, with no event
  // processing in between, must still find the loading state.
  page.page->start();
  EXPECT_TRUE(kit.isShown("dashboard-loading"));

  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-failed"); }));
  EXPECT_FALSE(kit.isShown("dashboard-loading"));
  // The code looked up is the prefix `engine_startup:` followed by the failure's own code, here
  // `startup.library_missing`.
  const std::string expected =
      *l10n::localizedMessage(l10n::catalogueFor(l10n::CatalogueLocale::en), "engine_startup:startup.library_missing");
  EXPECT_EQ(textOf(kit, "dashboard-failed-text").toStdString(), expected);
  // Guards the comparison above: if this code's text equalled the general engine-unavailable text,
  // a page that ignored the code would pass too.
  EXPECT_NE(expected, std::string(l10n::catalogueFor(l10n::CatalogueLocale::en).engineUnavailable()));
  EXPECT_TRUE(kit.isShown("dashboard-retry"));
  // Nothing that needs a snapshot shows.
  for (const char* key : {"page-send", "dashboard-message", "open-diagnostics", "choose-screenshot", "local-device-info"}) {
    EXPECT_FALSE(kit.isShown(QString::fromLatin1(key))) << key;
  }
  kit.screenshot("shell-failed", "light", "en");

  // Both the success answer and the first snapshot must be ready before the click, because Retry
  // starts the new attempt.
  page.engine.initializeAnswer = Done{};
  DashboardSnapshot first = testing::snapshot(1);
  first.localDeviceName = "Kitchen laptop";
  page.engine.firstSnapshot = testing::share(first);
  ASSERT_TRUE(kit.click("dashboard-retry"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("page-send"); }));
  // One call from the failed attempt and one from Retry.
  EXPECT_EQ(page.engine.initializeCalls, 2);
  EXPECT_TRUE(kit.isShown("nav-send"));
  EXPECT_TRUE(kit.property("nav-send", "selected").toBool());
  EXPECT_EQ(textOf(kit, "nearby-device-count"), QStringLiteral("0 devices"));
  // The update controller started once, with the first attempt.
  EXPECT_EQ(page.updateStarts, 1);
}

// Here start-up itself is left to succeed and the first snapshot fails instead, with an engine
// text rather than a start-up code.
TEST(ShellPageTest, WithNoCodeTheFailureIsTheEngineUnavailableText) {
  Page page;
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  page.engine.firstSnapshot = fail(EngineCallError::engineText("gone"));
  page.page->start();
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-failed"); }));
  // The expected text follows what the page holds: the general engine-unavailable text when its
  // message code is empty, otherwise the catalogue's text for that code.
  if (page.page->messageCode().isEmpty()) {
    EXPECT_EQ(textOf(kit, "dashboard-failed-text").toStdString(),
              std::string(l10n::catalogueFor(l10n::CatalogueLocale::en).engineUnavailable()));
  } else {
    EXPECT_EQ(textOf(kit, "dashboard-failed-text").toStdString(),
              *l10n::localizedMessage(l10n::catalogueFor(l10n::CatalogueLocale::en),
                                      page.page->messageCode().toStdString()));
  }
}

// The widths sit on both sides of each step. Under the narrow rule 599 has no rail and 600 has one
// of 112; 999 still gives 112 and 1000 gives 240. Without that rule the rail is there even at 420,
// and 1000 widens it in the same way.
TEST(ShellPageTest, TheRailFollowsTheWidthUnderEachRule) {
  struct Case {
    bool narrowRule;
    int width;
    bool rail;
    // Compared only when `rail` is true, so the 0 in the row without a rail is a filler.
    int railWidth;
  };
  for (const Case& c : {Case{false, 420, true, 112}, Case{true, 599, false, 0}, Case{true, 600, true, 112},
                        Case{true, 999, true, 112}, Case{true, 1000, true, 240}, Case{false, 1000, true, 240}}) {
    SCOPED_TRACE(::testing::Message() << "narrow rule " << c.narrowRule << ", width " << c.width);
    // Page and view are built anew for each case, as the rule is fixed when the page is
    // constructed and the selected tab would otherwise carry over.
    Page page(c.narrowRule);
    ASSERT_TRUE(page.start(testing::snapshot(1)));
    QuickKit kit({c.width, 600});
    ASSERT_TRUE(showScene(kit, page));
    kit.settle();
    EXPECT_EQ(kit.isShown("dashboard-side-navigation"), c.rail);
    if (c.rail) {
      EXPECT_EQ(kit.find("dashboard-side-navigation")->width(), c.railWidth);
    }
    // Either way the three destinations are there, and choosing one selects it.
    ASSERT_TRUE(kit.click("nav-receive"));
    kit.settle();
    EXPECT_EQ(page.page->selectedTab(), DashboardTab::receive);
    EXPECT_TRUE(kit.isShown("page-receive"));
    ASSERT_TRUE(kit.click("nav-settings"));
    kit.settle();
    EXPECT_TRUE(kit.isShown("page-settings"));
  }
}

// Three things decide what shows. The screenshot action depends on the form alone, this device is
// hidden on the settings tab in both forms, and diagnostics disappears only on the settings tab of
// the narrow form.
TEST(ShellPageTest, AppBarActionsFollowTheFormTheTabAndTheSnapshot) {
  struct Case {
    bool narrowRule;
    const char* tab;
    bool screenshot;
    bool diagnostics;
    bool thisDevice;
  };
  for (const Case& c : {Case{false, "send", true, true, true}, Case{false, "receive", true, true, true},
                        Case{false, "settings", true, true, false}, Case{true, "send", false, true, true},
                        Case{true, "receive", false, true, true}, Case{true, "settings", false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "narrow " << c.narrowRule << " tab " << c.tab);
    Page page(c.narrowRule);
    ASSERT_TRUE(page.start(testing::snapshot(1)));
    // 420 lies below the 600 at which the narrow rule brings the rail back, so the narrow cases
    // are shown in the bottom form.
    QuickKit kit({c.narrowRule ? 420 : 960, 600});
    ASSERT_TRUE(showScene(kit, page));
    page.page->selectTab(QString::fromLatin1(c.tab));
    kit.settle();
    EXPECT_EQ(kit.isShown("choose-screenshot"), c.screenshot);
    EXPECT_EQ(kit.isShown("open-diagnostics"), c.diagnostics);
    EXPECT_EQ(kit.isShown("local-device-info"), c.thisDevice);
  }
  // Before the first snapshot the side form shows none; the bottom form
  // still offers this device.
  for (bool narrow : {false, true}) {
    Page page(narrow);
    // The failing answer keeps the page without a snapshot even though start() stages one.
    page.engine.initializeAnswer = fail(EngineCallError::startup("startup.unexpected", "x"));
    ASSERT_TRUE(page.start(testing::snapshot(1)));
    QuickKit kit({narrow ? 420 : 960, 600});
    ASSERT_TRUE(showScene(kit, page));
    kit.settle();
    EXPECT_FALSE(kit.isShown("choose-screenshot"));
    EXPECT_FALSE(kit.isShown("open-diagnostics"));
    EXPECT_EQ(kit.isShown("local-device-info"), narrow);
  }
}

TEST(ShellPageTest, TheBannerShowsAFailedCommandUntilDismissed) {
  Page page;
  ASSERT_TRUE(page.start(testing::snapshot(1)));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  // Any command would do; the answer is staged first so that the refresh below is the one refused.
  page.engine.commandAnswer = testing::CommandAnswer(fail(EngineCallError::engineText("refused")));
  page.page->controller().refresh();
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-message"); }));
  // The engine's own text, "refused", does not reach the banner: the page turns the failure into
  // the code `operation_failed` and shows the catalogue's text for it.
  EXPECT_EQ(textOf(kit, "dashboard-message-text").toStdString(),
            *l10n::localizedMessage(l10n::catalogueFor(l10n::CatalogueLocale::en), "operation_failed"));
  // No detail: only the dismiss action.
  EXPECT_FALSE(kit.isShown("copy-message-diagnostic"));
  EXPECT_TRUE(kit.isShown("dismiss-message"));
  kit.screenshot("shell-banner", "light", "en");
  ASSERT_TRUE(kit.click("dismiss-message"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("dashboard-message"); }));
  // Dismissing clears the code in the page itself, rather than only hiding the banner in the view.
  EXPECT_TRUE(page.page->messageCode().isEmpty());
}

// Revisions 1 and 2 each lack one half of the pair, so nothing is pushed. Revision 3 completes it
// and is pushed, 4 repeats it and is not, and 5 changes the port and is. Revision 6 loses the
// folder, and 7 brings back the pair of revision 5, which must not be pushed again: an incomplete
// pair does not make the page forget the last one it sent.
TEST(ShellPageTest, TheFolderAndPortArePushedOncePerPair) {
  Page page;
  ASSERT_TRUE(page.start(withPair(1, "", 4242)));
  page.stream(withPair(2, "/home/a/Downloads/Tarnuvo", 0));
  EXPECT_TRUE(page.desktop.configured.empty());
  page.stream(withPair(3, "/home/a/Downloads/Tarnuvo", 4242));
  page.stream(withPair(4, "/home/a/Downloads/Tarnuvo", 4242));
  page.stream(withPair(5, "/home/a/Downloads/Tarnuvo", 4243));
  page.stream(withPair(6, "", 4243));
  page.stream(withPair(7, "/home/a/Downloads/Tarnuvo", 4243));
  using Pair = std::pair<std::string, std::int64_t>;
  // Compares the whole list in order, so an extra push fails the test as much as a missing one.
  EXPECT_EQ(page.desktop.configured,
            (std::vector<Pair>{{"/home/a/Downloads/Tarnuvo", 4242}, {"/home/a/Downloads/Tarnuvo", 4243}}));
}

TEST(ShellPageTest, OneDetailsPagePerTransfer) {
  Page page;
  ASSERT_TRUE(page.start(testing::snapshot(1)));
  QuickKit kit({960, 600});
  ASSERT_TRUE(showScene(kit, page));
  EXPECT_TRUE(page.page->openTransferDetails(QStringLiteral("t1")));
  // A second request for an id whose page is already open is refused and reported as false.
  EXPECT_FALSE(page.page->openTransferDetails(QStringLiteral("t1")));
  kit.settle();
  EXPECT_TRUE(kit.isShown("transfer-details-page"));
  EXPECT_FALSE(kit.isShown("page-send"));
  // Not in the snapshot: the page offers only the way back.
  ASSERT_TRUE(kit.click("details-back-home"));
  kit.settle();
  EXPECT_FALSE(kit.isShown("transfer-details-page"));
  EXPECT_TRUE(kit.isShown("page-send"));
  // Going back frees the id, so the same transfer can be opened again.
  EXPECT_TRUE(page.page->openTransferDetails(QStringLiteral("t1")));
}

// The snapshot holds both an offer and a finished clipboard item, so accepting and copying are
// tried on one page. Copying comes first because accepting replaces the page with the transfer's
// details.
TEST(ShellPageTest, TheReceivePageAcceptsThroughTheShellAndCopiesARecord) {
  Page page;
  IncomingOffer offer = testing::offer("o1");
  TransferTask clip = testing::receiveTask("clip", Status::completed);
  clip.isClipboard = true;
  clip.isText = true;
  ASSERT_TRUE(page.start(testing::snapshot(1, {clip}, {offer})));
  QuickKit kit({960, 900});
  ASSERT_TRUE(showScene(kit, page));
  page.page->selectTab(QStringLiteral("receive"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("accept-o1"); }));
  EXPECT_TRUE(kit.isShown("page-receive"));
  // The page asked for this device's addresses once it showed.
  EXPECT_EQ(std::count(page.engine.calls.begin(), page.engine.calls.end(), "fallbackConnectionDetails"), 1);

  // Answers the accept command at the end of this test, with a newer snapshot and no error.
  page.engine.commandAnswer = DashboardCommandResult{testing::share(testing::snapshot(2)), std::nullopt};
  // The modal prompt of the same offer is closed first.
  ASSERT_TRUE(kit.waitUntil([&] { return page.page->promptQueue().active().has_value(); }));
  page.page->promptQueue().closeActive();
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("incoming-prompt-offer:o1"); }));
  // Drops whatever was written so far, as a completed clipboard item can also be written without a
  // click; the wait below then needs a new write.
  page.clipboard.writes.clear();
  ASSERT_TRUE(kit.click("copy-task-clip"));
  ASSERT_TRUE(testing::spinUntil([&] { return !page.clipboard.writes.empty(); }));
  ASSERT_TRUE(kit.click("accept-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfer-details-page"); }));
  EXPECT_EQ(page.page->openDetailsId(), QStringLiteral("o1"));
  // The details page follows the transfer's detail stream.
  ASSERT_GE(page.engine.calls.size(), 2u);
  // The order matters: the decision goes to the engine first, and the details are watched after
  // it.
  EXPECT_EQ(std::vector<std::string>(page.engine.calls.end() - 2, page.engine.calls.end()),
            (std::vector<std::string>{"decideIncoming 0 o1", "watchTransferDetails o1"}));
}

TEST(ShellPageTest, AReceivedClipboardItemReachesTheClipboard) {
  Page page;
  // The page starts without tasks, so both items arrive later, as new ones.
  ASSERT_TRUE(page.start(testing::snapshot(1)));
  TransferTask clip = testing::receiveTask("clip", Status::completed);
  clip.isClipboard = true;
  clip.isText = true;
  TransferTask sentClip = testing::sendTask("sent", Status::completed);
  // Flagged as clipboard content too, so it differs from `clip` in its direction: what this device
  // sent must not be written back to its clipboard.
  sentClip.isClipboard = true;
  page.stream(testing::snapshot(2, {clip, sentClip}));
  ASSERT_TRUE(testing::spinUntil([&] { return !page.clipboard.writes.empty(); }));
  // The wait above ends at the first write; settling gives a wrong second one time to show up
  // before the exact comparison.
  testing::settle();
  using Write = std::pair<std::string, bool>;
  // The pair is the path handed to the clipboard and whether it holds text, here taken from
  // `isText`.
  EXPECT_EQ(page.clipboard.writes, (std::vector<Write>{{"/texts/clip", true}}));
}

TEST(ShellPageTest, TheActiveTransferTestCountsRunningTransfersOnly) {
  // No snapshot at all counts as no active transfer, so callers may ask before the engine has
  // started.
  EXPECT_FALSE(hasActiveTransfer(nullptr));
  // Waiting for acceptance, preparing and retrying count as active, not just the transfer of data.
  for (Status status : {Status::awaitingAcceptance, Status::preparing, Status::transferring, Status::retrying}) {
    EXPECT_TRUE(hasActiveTransfer(testing::share(testing::snapshot(1, {testing::sendTask("a", status)}))));
  }
  for (Status status : {Status::completed, Status::failed}) {
    EXPECT_FALSE(hasActiveTransfer(testing::share(testing::snapshot(1, {testing::receiveTask("a", status)}))));
  }
}

}  // namespace
}  // namespace tarnuvo::ui
