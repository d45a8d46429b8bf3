// What a screen reader gets from the shell, on an X server of the test's
// own with Qt's accessibility bridge on a session bus of its own: every
// page and dialog swept through the accessibility interfaces the bridge
// serves (every control named and reporting its true enabled state, every
// dialog titled, every text shown readable, icon buttons named by their
// tooltip, clickable rows as named controls), and the tree read over
// AT-SPI by a separate client as proof that it reaches the bus.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "../../app/tests/shell_fixture.hpp"
#include "shell_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/accessibility_sweep.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"
#include "tarnuvo/ui/testing/x_session.hpp"

// With accessibility on, Qt 6.4's controls that are checkable from their
// constructor (Switch) get their QML data made before the engine makes it,
// and it is never freed; that is Qt's, not this program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QQmlData::createQQmlData\n";
}

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

struct Page {
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::RecordingDesktop desktop;
  testing::RecordingClipboard clipboard;
  std::unique_ptr<ShellPage> page;

  Page() {
    testing::ShellEnvironment& env = testing::shellEnvironment();
    env.devices.initialize();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &env.receive;
    with.devices = &env.devices;
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    page = std::make_unique<ShellPage>(std::move(with));
  }
  bool start(DashboardSnapshot first) {
    engine.firstSnapshot = testing::share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    return testing::spinUntil([&done] { return done; });
  }
};

const std::string kAnn = "0123456789abcdef0123456789abcdef";
const std::string kBo = "fedcba9876543210fedcba9876543210";

// Devices with switches, records of every kind, the allowlist and a
// blocked device.
DashboardSnapshot world(std::int64_t revision) {
  DashboardSnapshot made = testing::snapshot(revision);
  made.localDeviceName = "Warm Cedar";
  made.localDeviceId = "aa11bb22cc33dd44ee55ff6677889900";
  made.discoveryStatus = DiscoveryStatus::ready;
  made.receiveDirectory = "/home/ann/Downloads/Tarnuvo";
  made.listenerPort = 41000;
  DashboardDevice ann{kAnn, "Ann's laptop", true, true, "linux", {"192.0.2.7:41000"}, kAnn, false, ""};
  DashboardDevice bo{kBo, "Bo's phone", true, false, "android", {"192.0.2.8:41000"}, "", false, ""};
  made.devices = {ann, bo};
  made.autoReceiveRules = {AutoReceiveRule{kAnn, "Ann's laptop", true}};
  made.blockedDevices = {BlockedDevice{"99999999999999999999999999999999", "Old tablet"}};
  TransferTask sent = testing::sendTask("s1", TransferTaskStatus::completed);
  sent.itemPath = "/home/ann/report.pdf";
  sent.itemCount = 1;
  sent.totalBytes = 4096;
  TransferTask received = testing::receiveTask("r1", TransferTaskStatus::completed);
  received.itemPath = "/home/ann/Downloads/Tarnuvo/photo.jpg";
  received.itemCount = 1;
  received.totalBytes = 2048;
  TransferTask running = testing::receiveTask("r2", TransferTaskStatus::transferring);
  running.totalBytes = 1000;
  running.transferredBytes = 400;
  TransferTask failed = testing::sendTask("s2", TransferTaskStatus::failed);
  failed.errorCode = "network.timeout";
  made.transfers = {sent, received, running, failed};
  made.diagnostics = {"SEND start id=s1", "RECV done id=r1"};
  return made;
}

DashboardSnapshot withRequests(std::int64_t revision) {
  DashboardSnapshot made = world(revision);
  IncomingOffer offer = testing::offer("o1");
  offer.peerId = kAnn;
  offer.peerName = "Ann's laptop";
  offer.itemName = "Holiday";
  offer.totalBytes = 5 << 20;
  made.incomingOffers = {offer};
  made.conflictRequests = {ConflictRequest{"c1", "report.pdf", 0}};
  return made;
}

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::xSkipReason().empty()) GTEST_SKIP() << testing::xSkipReason();
  }

  // The faults of the window as it is now, each under the screen's name.
  void sweep(QuickKit& kit, const QString& screen) {
    kit.settle();
    const QStringList found = testing::accessibilityFaults(kit.view());
    for (const QString& fault : found) faults_ << screen + QStringLiteral(": ") + fault;
  }
  void expectNoFaults(QuickKit& kit) {
    EXPECT_TRUE(faults_.isEmpty()) << faults_.join(QChar('\n')).toStdString() << "\n\nThe tree now:\n"
                                   << testing::accessibilityTree(kit.view()).toStdString();
  }

  QStringList faults_;
};

::testing::AssertionResult showShell(QuickKit& kit, Page& page) {
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
  return kit.load(testing::kMirroredShellScene);
}

TEST_F(AccessibilityTest, EveryPageAndDialogNamesItsControlsAndShowsItsTexts) {
  Page page;
  ASSERT_TRUE(page.start(world(1)));
  // Tall enough for every record in sight.
  QuickKit kit({1000, 1400});
  ASSERT_TRUE(showShell(kit, page));
  const QString ann = QString::fromStdString(kAnn);

  // The three pages, the send page with a device's settings open and the
  // settings page with the allowlist and the blocked devices open.
  ASSERT_TRUE(kit.click("nav-send"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("page-send"); }));
  ASSERT_TRUE(kit.click(QStringLiteral("device-expand-") + ann));
  sweep(kit, "send page");
  ASSERT_TRUE(kit.click("nav-settings"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("page-settings"); }));
  ASSERT_TRUE(kit.click("settings-auto-receive-allowlist-tap"));
  ASSERT_TRUE(kit.click("settings-blocked-devices-tap"));
  sweep(kit, "settings page");

  // Each dialog and menu, opened where the user opens it, then closed with
  // Escape.
  struct Opened {
    const char* screen;
    const char* tab;
    QString opener;
    QString shown;
  };
  const Opened dialogs[] = {
      {"diagnostics dialog", "send", "open-diagnostics", "diagnostics-dialog"},
      {"this device dialog", "send", "local-device-info", "fallback-connection-dialog"},
      {"add device dialog", "send", "add-fallback-connection", "fallback-connection-dialog"},
      {"text entry dialog", "send", "choose-text", "text-entry-dialog"},
      {"record menu", "send", "record-menu-s1", {}},
      {"clear records confirmation", "send", "clear-records", "clear-records-dialog"},
      {"transfer error dialog", "send", "error-details-s2", "error-dialog-s2"},
      {"remark dialog", "send", QStringLiteral("edit-remark-") + ann, QStringLiteral("device-remark-dialog-") + ann},
      {"install elsewhere dialog", "settings", "open-install-elsewhere", "install-elsewhere-dialog"},
      {"device name dialog", "settings", "settings-device-name-tap", "device-name-dialog"},
      {"screenshot shortcut dialog", "settings", "open-screenshot-hotkey", "screenshot-hotkey-dialog"},
      {"conflict policy dialog", "settings", "settings-conflict-policy", "conflict-policy-dialog"},
      {"language menu", "settings", "settings-language-menu", "language-option-0"},
  };
  for (const Opened& d : dialogs) {
    SCOPED_TRACE(d.screen);
    const QString tab = QString::fromLatin1(d.tab);
    if (page.page->selectedTab() != (tab == QLatin1String("send") ? DashboardTab::send : DashboardTab::settings)) {
      ASSERT_TRUE(kit.click(QStringLiteral("nav-") + tab));
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("page-") + tab); }));
    }
    if (d.opener.startsWith(QLatin1String("edit-remark-")) && !kit.isShown(d.opener)) {
      ASSERT_TRUE(kit.click(QStringLiteral("device-expand-") + ann));
    }
    ASSERT_TRUE(kit.click(d.opener));
    if (!d.shown.isEmpty()) {
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(d.shown); }));
    }
    sweep(kit, QString::fromLatin1(d.screen));
    kit.key(Qt::Key_Escape);
    if (!d.shown.isEmpty()) {
      ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown(d.shown); }));
    }
    kit.settle();
  }

  // The prompts: an offer, its block confirmation, then the conflict.
  page.engine.push(withRequests(2));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:o1"); }));
  sweep(kit, "offer prompt");
  ASSERT_TRUE(kit.click("prompt-block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("prompt-cancel-block-o1"); }));
  sweep(kit, "block confirmation");
  ASSERT_TRUE(kit.click("prompt-cancel-block-o1"));
  page.page->promptQueue().closeActive();
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-conflict:c1"); }));
  sweep(kit, "conflict prompt");
  page.page->promptQueue().closeActive();
  testing::settle();

  // The receive page with the requests and the records, then a
  // transfer's details page.
  ASSERT_TRUE(kit.click("nav-receive"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("page-receive"); }));
  sweep(kit, "receive page");
  ASSERT_TRUE(page.page->openTransferDetails(QStringLiteral("r2")));
  kit.settle();
  sweep(kit, "transfer details page");

  expectNoFaults(kit);
}

TEST_F(AccessibilityTest, TheTreeReachesTheBusWithNamesAndTrueStates) {
  Page page;
  ASSERT_TRUE(page.start(withRequests(1)));
  QuickKit kit({1000, 720});
  ASSERT_TRUE(showShell(kit, page));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("incoming-prompt-offer:o1"); }));
  // A command held: the conflict's buttons would be disabled; the offer's
  // are disabled too while a decision could not be sent.
  page.engine.commandAnswer.reset();
  page.page->controller().refresh();
  ASSERT_TRUE(page.page->busy());
  kit.settle();

  const auto read = testing::runServing(testing::atspiHelperCommand("dump --pid " + std::to_string(::getpid())));
  ASSERT_EQ(read.exit_code, 0) << read.output;
  const QJsonObject app = QJsonDocument::fromJson(QByteArray::fromStdString(read.output)).object();
  ASSERT_FALSE(app.isEmpty()) << read.output;

  struct Seen {
    QString role;
    QString name;
    QStringList states;
  };
  std::vector<Seen> nodes;
  std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
    QStringList states;
    for (const auto& state : node.value(QStringLiteral("states")).toArray()) states << state.toString();
    nodes.push_back({node.value(QStringLiteral("role")).toString(), node.value(QStringLiteral("name")).toString(), states});
    for (const auto& child : node.value(QStringLiteral("children")).toArray()) walk(child.toObject());
  };
  walk(app);
  auto find = [&](const QString& role, const QString& name) -> const Seen* {
    for (const Seen& seen : nodes) {
      if (seen.role == role && seen.name == name) return &seen;
    }
    return nullptr;
  };
  // The dialog by its title, what the prompt says, and its buttons.
  EXPECT_NE(find(QStringLiteral("dialog"), QStringLiteral("Holiday (3 files)")), nullptr) << read.output;
  bool line = false;
  for (const Seen& seen : nodes) line = line || (seen.role == QStringLiteral("label") && seen.name.contains(QStringLiteral("From Ann's laptop")));
  EXPECT_TRUE(line) << read.output;
  // The prompt's buttons are disabled while the command runs, and told
  // so; the navigation (a "Receive" of its own) lies behind the modal
  // prompt, and is reported neither showing nor enabled.
  auto enabled = [](const Seen& seen) {
    return seen.states.contains(QStringLiteral("enabled")) || seen.states.contains(QStringLiteral("sensitive"));
  };
  for (const char* label : {"Receive", "Reject", "Block this device", "Settings"}) {
    int on = 0, off = 0;
    for (const Seen& seen : nodes) {
      if (seen.role == QStringLiteral("push button") && seen.name == QString::fromLatin1(label)) ++(enabled(seen) ? on : off);
    }
    const bool navigation = std::string_view(label) == "Settings" || std::string_view(label) == "Receive";
    const bool prompt = std::string_view(label) != "Settings";
    EXPECT_EQ(on, 0) << label << "\n" << read.output;
    EXPECT_EQ(off, (navigation ? 1 : 0) + (prompt ? 1 : 0)) << label << "\n" << read.output;
  }
  page.engine.answerHeld(DashboardCommandResult{testing::share(withRequests(2)), {}});
}

}  // namespace
}  // namespace tarnuvo::ui
