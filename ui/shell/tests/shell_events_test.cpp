// The paste shortcut in a real window, the global screenshot shortcut kept
// in the support folder, and the main program's events against held ends.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../app/tests/shell_fixture.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::QuickKit;

// The shell with a text field and a plain control beside it, each counting
// the V presses that reach it.
const QByteArray kScene = R"(
  import QtQuick
  import QtQuick.Controls
  import "qrc:/tarnuvo/shell"
  Item {
    ShellView { anchors.fill: parent; shell: shellUnderTest }
    TextField {
      objectName: "probe-field"
      property int vs: 0
      x: 400; y: 560; width: 200
      Keys.onPressed: (event) => { if (event.key === Qt.Key_V) vs++; event.accepted = false }
    }
    Rectangle {
      objectName: "probe-control"
      property int vs: 0
      x: 620; y: 560; width: 40; height: 30
      color: "transparent"
      focus: true
      Keys.onPressed: (event) => { if (event.key === Qt.Key_V) vs++ }
      TapHandler { onTapped: parent.forceActiveFocus() }
    }
  }
)";

// Puts the tests on a held shell page: the clipboard, screenshot service and engine record what
// they are asked, and a test decides how or when they answer.
struct Page : testing::HeldShellPage {
  // Reads the first line straight from disk, so a test sees what was stored rather than what the
  // page holds in memory. A missing or empty file gives an empty string.
  std::string hotkeyFile() const {
    std::ifstream in(supportDir() / "screenshot-hotkey");
    std::string text;
    std::getline(in, text);
    return text;
  }
  void start() { startWith(testing::snapshot(1)); }
};

// Runs one table of situations, each with a new page and window so that focus, tab and busy state
// can't carry over. A press must either start one clipboard read or none, and the two probes'
// counters show where the key ended up. That catches both a shortcut that fires too often and one
// that swallows keys it doesn't use.
TEST(PasteShortcut, CtrlVOnTheSendTabReadsTheClipboardOnceAndOnlyThere) {
  struct Case {
    const char* what;
    Qt::KeyboardModifiers modifiers;
    // Runs after the scene is loaded and the plain control has focus, so a case can move the focus
    // or change the shell's state just before the key is pressed.
    std::function<void(Page&, QuickKit&)> before;
    bool reads;
    // Null means neither probe may see the key: it was taken as a paste, or an open dialog kept it
    // from the controls behind.
    const char* reaches;  // the control the key reaches when not taken
  };
  const auto none = [](Page&, QuickKit&) {};
  const std::vector<Case> cases = {
      {"plain Ctrl+V", Qt::ControlModifier, none, true, nullptr},
      {"with Shift", Qt::ControlModifier | Qt::ShiftModifier, none, false, "probe-control"},
      {"with Alt", Qt::ControlModifier | Qt::AltModifier, none, false, "probe-control"},
      {"with Super", Qt::ControlModifier | Qt::MetaModifier, none, false, "probe-control"},
      {"V alone", Qt::NoModifier, none, false, "probe-control"},
      {"on another tab", Qt::ControlModifier, [](Page& p, QuickKit&) { p.page->selectTab("receive"); }, false,
       "probe-control"},
      {"under a dialog", Qt::ControlModifier,
       [](Page& p, QuickKit& kit) {
         p.page->chooseText();
         // A failed ASSERT in here leaves just this lambda; the loop goes on to press the key and
         // the checks after it still run.
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-dialog"); }));
       },
       false, nullptr},
      {"while busy", Qt::ControlModifier,
       [](Page& p, QuickKit&) {
         // With no prepared answer the refresh started next stays unfinished, which keeps the
         // controller busy while the key is pressed.
         p.engine.commandAnswer.reset();
         p.page->controller().refresh();
       },
       false, "probe-control"},
      {"with a field focused", Qt::ControlModifier,
       [](Page&, QuickKit& kit) { ASSERT_TRUE(kit.click("probe-field")); }, false, "probe-field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the kit, so the window and its QML scene are destroyed first, while the
    // shell object they point to still exists.
    Page page;
    page.start();
    QuickKit kit({960, 600});
    // The scene binds to this name as it is created, so the property has to be set before the
    // load.
    kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
    ASSERT_TRUE(kit.load(kScene));
    page.page->attachWindow(&kit.view());
    // Gives a key the shell doesn't take somewhere to land; without focus on a probe, a swallowed
    // key and an ignored one would look the same.
    kit.find("probe-control")->forceActiveFocus();
    c.before(page, kit);
    kit.settle();
    kit.key(Qt::Key_V, c.modifiers);
    kit.settle();
    EXPECT_EQ(page.clipboard.reads.size(), c.reads ? 1u : 0u);
    for (const char* probe : {"probe-field", "probe-control"}) {
      // For "with Shift" this expects 0 on the field and 1 on the control; for plain Ctrl+V it
      // expects 0 on both. The probes are siblings, so a key the field leaves unaccepted does not
      // travel on to the control.
      const bool reached = c.reaches != nullptr && std::string(c.reaches) == probe;
      EXPECT_EQ(kit.property(probe, "vs").toInt(), reached ? 1 : 0) << probe;
    }
    if (c.reads) {
      // A second press while the read runs, and a repeat, start nothing.
      kit.key(Qt::Key_V, c.modifiers);
      // The last argument marks the event as an auto-repeat, as when the key is held down. It is
      // sent straight to the window as a hand-built event.
      QKeyEvent repeat(QEvent::KeyPress, Qt::Key_V, c.modifiers, QStringLiteral("v"), true);
      QCoreApplication::sendEvent(&kit.view(), &repeat);
      kit.settle();
      EXPECT_EQ(page.clipboard.reads.size(), 1u);
      // Ends the read that was held open, so the page is not disposed with it still pending.
      page.clipboard.answer(ClipboardImageReadResult{ClipboardImageReadStatus::noImage});
    }
    page.page->dispose();
  }
  {
    // A repeat alone never reads.
    Page page;
    page.start();
    QuickKit kit({960, 600});
    kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
    ASSERT_TRUE(kit.load(kScene));
    page.page->attachWindow(&kit.view());
    // No press comes before this one, so the absence of a read can't be put down to another read
    // already running, as it could in the loop above.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("v"), true);
    QCoreApplication::sendEvent(&kit.view(), &repeat);
    kit.settle();
    EXPECT_TRUE(page.clipboard.reads.empty());
    page.page->dispose();
  }
}

// Follows one binding through its life on a single page, so each step relies on the state the
// previous one left: the refusal must leave control+alt+P in place, and the pause later uses the
// accepted control+shift+S.
TEST(ScreenshotHotkey, RestoredAppliedRefusedPausedAndResumed) {
  Page page;
  fs::create_directories(page.supportDir());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // page starts and reads it. The directory must exist already, since opening a stream doesn't
  // create one.
  std::ofstream(page.supportDir() / "screenshot-hotkey") << "control+alt+P";
  page.start();
  // Restored at start-up and registered.
  ASSERT_TRUE(testing::spinUntil([&] { return !page.screenshot.calls.empty(); }));
  EXPECT_THAT(page.screenshot.calls, ElementsAre("register control+alt+P"));
  ASSERT_TRUE(page.page->screenshotHotkey());
  EXPECT_EQ(page.page->screenshotHotkey()->toStorageString(), "control+alt+P");

  // A binding the main program refuses as taken changes nothing.
  page.screenshot.registration = HotkeyRegistrationStatus::conflict;
  // The callback fills this by reference, possibly after the call has returned, so it has to
  // outlive the wait below.
  std::optional<HotkeyRegistrationStatus> status;
  page.page->applyScreenshotHotkey(HotkeyBinding{"S", false, true, false, true},
                                   [&](HotkeyRegistrationStatus answer) { status = answer; });
  ASSERT_TRUE(testing::spinUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, HotkeyRegistrationStatus::conflict);
  EXPECT_EQ(page.hotkeyFile(), "control+alt+P");
  EXPECT_EQ(page.page->screenshotHotkey()->toStorageString(), "control+alt+P");

  // One it accepts is stored and in force.
  page.screenshot.registration = HotkeyRegistrationStatus::registered;
  // Without the reset the wait below would pass at once on the old conflict answer.
  status.reset();
  page.page->applyScreenshotHotkey(HotkeyBinding{"S", false, true, false, true},
                                   [&](HotkeyRegistrationStatus answer) { status = answer; });
  ASSERT_TRUE(testing::spinUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, HotkeyRegistrationStatus::registered);
  EXPECT_EQ(page.hotkeyFile(), "control+shift+S");
  // The label shown to the user and the stored form differ: "Ctrl+Shift+S" against
  // "control+shift+S" in the file.
  EXPECT_EQ(page.page->screenshotHotkeyLabel(), QStringLiteral("Ctrl+Shift+S"));

  // Paused while the dialog records, resumed after.
  page.screenshot.calls.clear();
  page.page->pauseScreenshotHotkey();
  page.page->resumeScreenshotHotkey();
  EXPECT_THAT(page.screenshot.calls, ElementsAre("unregister", "register control+shift+S"));

  // Turned off: unregistered, stored as "disabled", and resuming keeps it off.
  page.screenshot.calls.clear();
  status.reset();
  page.page->applyScreenshotHotkey(std::nullopt, [&](HotkeyRegistrationStatus answer) { status = answer; });
  // No waiting here: turning the shortcut off answers before the call returns, and reports success
  // as registered although nothing is bound.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, HotkeyRegistrationStatus::registered);
  EXPECT_EQ(page.hotkeyFile(), "disabled");
  EXPECT_FALSE(page.page->screenshotHotkey());
  page.page->resumeScreenshotHotkey();
  // One unregister comes from turning it off and one from resuming, which with no binding in force
  // unregisters instead of registering.
  EXPECT_THAT(page.screenshot.calls, ElementsAre("unregister", "unregister"));
}

// Drives the same pause, store and resume steps through the real dialog. No shortcut is stored
// beforehand, so the Ctrl+Shift+A expected below is what the shell falls back to.
TEST(ScreenshotHotkey, TheSettingsDialogPausesSavesAndResumes) {
  Page page;
  fs::create_directories(page.supportDir());
  page.start();
  // The start-up registration must have arrived before the list is cleared, or it could turn up
  // later among the dialog's calls and upset the exact comparison.
  ASSERT_TRUE(testing::spinUntil([&] { return !page.screenshot.calls.empty(); }));
  QuickKit kit({960, 600});
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
  ASSERT_TRUE(kit.load(kScene));
  page.page->selectTab(QStringLiteral("settings"));
  kit.settle();

  // Escape: the shortcut in force is paused while recording, then resumed.
  page.screenshot.calls.clear();
  ASSERT_TRUE(kit.click("open-screenshot-hotkey"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("screenshot-hotkey-dialog"); }));
  EXPECT_EQ(kit.property("screenshot-hotkey-label", "text").toString(), QStringLiteral("Ctrl+Shift+A"));
  kit.key(Qt::Key_Escape);
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("screenshot-hotkey-dialog"); }));
  testing::settle();
  EXPECT_THAT(page.screenshot.calls, ElementsAre("unregister", "register control+shift+A"));

  // Disable then Save: stored as "disabled", closed, and not resumed.
  page.screenshot.calls.clear();
  ASSERT_TRUE(kit.click("open-screenshot-hotkey"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("screenshot-hotkey-dialog"); }));
  ASSERT_TRUE(kit.click("screenshot-hotkey-disable"));
  ASSERT_TRUE(kit.click("screenshot-hotkey-save"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("screenshot-hotkey-dialog"); }));
  testing::settle();
  EXPECT_EQ(page.hotkeyFile(), "disabled");
  EXPECT_FALSE(page.page->screenshotHotkey());
  // The first unregister is the pause on opening, the second the saved "disabled"; a resume after
  // closing would add a third call.
  EXPECT_THAT(page.screenshot.calls, ElementsAre("unregister", "unregister"));
  page.page->dispose();
}

// Feeds events in as the main program would and checks what each leads to: a call to the engine, a
// notice, a changed selection or tab, or a dialog.
TEST(DesktopEvents, FirewallNetworkDropsAndPermission) {
  Page page;
  page.start();
  // Drops the calls made during start-up, since the list below is compared exactly.
  page.engine.calls.clear();
  auto& events = page.desktop.events();
  // True, meaning blocked, is passed on as "denied" and false as "ready". An unknown status is not
  // passed on, so these five events give four calls, with waking from sleep counted as a network
  // change.
  events.add(DesktopEvent{DesktopEventType::firewallStatusChanged, {}, true});
  events.add(DesktopEvent{DesktopEventType::firewallStatusChanged, {}, false});
  events.add(DesktopEvent{DesktopEventType::firewallStatusChanged, {}, std::nullopt});
  events.add(DesktopEvent{DesktopEventType::networkChanged});
  events.add(DesktopEvent{DesktopEventType::resumed});
  testing::settle();
  testing::settle();
  EXPECT_THAT(page.engine.calls, ElementsAre("notifyDiscoveryStatus denied", "notifyDiscoveryStatus ready",
                                             "notifyNetworkChanged", "notifyNetworkChanged"));

  events.add(DesktopEvent{DesktopEventType::firewallAllowed});
  testing::settle();
  EXPECT_EQ(page.page->shellNotices().current(), (ShellNotice{"firewallAllowed", {}}));
  // Empties the notices so that the counts for failed drops below start from none.
  page.page->shellNotices().clear();

  // A drop on the settings tab adds the items and switches to send.
  page.page->selectTab(QStringLiteral("settings"));
  const std::string a = page.file("a.txt");
  events.add(DesktopEvent{DesktopEventType::filesDropped, {a}});
  testing::settle();
  ASSERT_EQ(page.page->sendSelection().size(), 1u);
  EXPECT_EQ(page.page->sendSelection().front().path, a);
  EXPECT_EQ(page.page->selectedTab(), DashboardTab::send);

  // A drop that cannot be used says so and keeps the selection.
  page.page->selectTab(QStringLiteral("receive"));
  // A path that doesn't exist and an empty list each raise a notice: the first is current and the
  // second waits, hence one waiting. The earlier file stays selected and the tab stays on receive.
  events.add(DesktopEvent{DesktopEventType::filesDropped, {"/nonexistent/tarnuvo/nothing"}});
  events.add(DesktopEvent{DesktopEventType::filesDropped, {}});
  testing::settle();
  EXPECT_EQ(page.page->shellNotices().current(), (ShellNotice{"droppedItemsFailed", {}}));
  EXPECT_EQ(page.page->shellNotices().waiting().size(), 1u);
  EXPECT_EQ(page.page->sendSelection().size(), 1u);
  EXPECT_EQ(page.page->selectedTab(), DashboardTab::receive);

  // A screenshot permission report opens the dialog once.
  page.screenshot.events().add(ScreenshotEvent{});
  // The second report arrives with the dialog already due, and a single close must be enough to
  // leave it closed.
  page.screenshot.events().add(ScreenshotEvent{});
  testing::settle();
  EXPECT_TRUE(page.page->capturePermissionDialogOpen());
  page.page->capturePermissionDialogClosed(true);
  EXPECT_FALSE(page.page->capturePermissionDialogOpen());
  // Closing with true asks for the system settings. Only the presence of that call is checked,
  // because the list was not cleared and may hold earlier ones.
  EXPECT_THAT(page.screenshot.calls, ::testing::Contains("settings"));
}

}  // namespace
}  // namespace tarnuvo::ui
