// The shell as the program shows it: the real ShellView inside the store
// update gate, over the fake engine. Every dialog it hosts is opened, used
// to success, closed and opened again, three times, with working controls
// each time; every result the user must hear arrives as a notice or a
// dialog; the details pages cover the shell, stack per transfer and go
// back; live updates that stopped can be followed again; and a required
// update on a store build keeps the keyboard out of the shell. Screenshots
// show each dialog at its third opening and the details page as a page.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../app/tests/shell_fixture.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::QuickKit;
using Status = TransferTaskStatus;

// What the program's window holds: the shell behind the store gate,
// mirrored in a right-to-left language.
const QByteArray kScene = R"(
  import QtQuick
  import Tarnuvo.App
  import "qrc:/tarnuvo/shell"
  Rectangle {
    color: Theme.background
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    StoreUpdateGate {
      anchors.fill: parent
      shell: shellUnderTest
      ShellView { anchors.fill: parent; shell: shellUnderTest }
    }
  }
)";

// The feedback uploads the dialogs start, answered by the test.
struct Uploads {
  // Uploads in the order they were submitted; answer() serves the front one.
  std::vector<std::function<void(bool)>> pending;
  Uploads() {
    // After the test registrations, which install their own.
    testing::shellEnvironment();
    // The upload function is shared by the whole test program, not owned by a dialog. This one
    // holds `this`, so it must not stay installed after the object is gone.
    FeedbackDialogModel::setUpload(
        [this](const QString&, const QString&, const QStringList&, std::function<void(bool)> done) {
          pending.push_back(std::move(done));
        });
  }
  // Puts in a function without a reference to this object. An upload started later is answered at
  // once as failed.
  ~Uploads() {
    FeedbackDialogModel::setUpload(
        [](const QString&, const QString&, const QStringList&, std::function<void(bool)> done) { done(false); });
  }
  // An upload must be waiting; feedbackToSuccess asserts that there is one before each call. The
  // callback leaves the list before it runs, so a new submit finds the list in order.
  void answer(bool accepted) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(accepted);
  }
};

// The shell page over the fake engine and held ends; with a store channel,
// over an update controller of that channel whose notice the test answers.
struct Shell {
  QTemporaryDir folder;
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::HeldDesktop desktop;
  testing::HeldClipboard clipboard;
  // Update notices that the controller asked for, held until a test answers them with the bytes of
  // a notice.
  std::vector<FetchDone> notices;
  std::vector<QUrl> opened;
  // Takes the launcher in force before the constructor can replace it, so that the destructor can
  // put it back.
  UrlLauncher launcher = urlLauncher();
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<ShellPage> page;

  // Without a channel there is no update controller and the URL launcher stays as it is. With one,
  // the page gets a controller whose outside effects are replaced by the stubs below.
  explicit Shell(std::optional<UpdateChannel> storeChannel = {}) {
    testing::shellEnvironment();
    const fs::path support = fs::path(folder.path().toStdString()) / "support";
    fs::create_directories(support);
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &testing::shellEnvironment().receive;
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    with.supportDirectory = [support]() -> std::optional<fs::path> { return support; };
    if (storeChannel) {
      // Notes the address and reports that nothing opened. The update page then has to show its
      // failure line, and no test leaves the program.
      urlLauncher() = [this](const QUrl& url) {
        opened.push_back(url);
        return false;
      };
      UpdateController::Seams seams;
      // Only the notice request is held. The other seams do nothing or report success at once, so
      // an update's state here depends on the notice a test gives.
      seams.sendNotice = [this](const QString&, FetchDone done) { notices.push_back(std::move(done)); };
      seams.download = [](const UpdateNotice&, std::function<void(std::int64_t)>,
                          std::function<void(std::optional<std::int64_t>)>) {};
      seams.writeRelaunchHandoff = [] { return std::optional<UpdateErrorCode>(); };
      seams.applyUpdate = [](std::function<void(bool)> done) { done(true); };
      seams.startupCleanup = [](std::int64_t) { return std::optional<std::int64_t>(); };
      seams.sendReport = [](std::function<void()> done) { done(); };
      updates = std::make_unique<UpdateController>(support, std::move(seams), storeChannel,
                                                   StoreIds{QStringLiteral("123456789"), QString()});
      with.updates = updates.get();
    }
    page = std::make_unique<ShellPage>(std::move(with));
  }
  // The page goes first, because it holds a plain pointer to the controller. The launcher is
  // restored as well, since the replacement refers to this object.
  ~Shell() {
    page.reset();
    updates.reset();
    urlLauncher() = launcher;
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The first snapshot must be set before the page starts. A failed assertion leaves only this
  // method.
  void start(DashboardSnapshot first) {
    engine.firstSnapshot = testing::share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    ASSERT_TRUE(testing::spinUntil([&] { return done; }));
    testing::settle();
  }
  // Sends a snapshot the way the engine reports changes by itself, without a command, and settles
  // so that bindings and notices have followed.
  void stream(DashboardSnapshot next) {
    engine.push(std::move(next));
    testing::settle();
  }
  // The next command succeeds with `next` as its snapshot.
  void commandsSucceed(DashboardSnapshot next) {
    engine.commandAnswer = DashboardCommandResult{testing::share(std::move(next)), std::nullopt};
  }
};

// A snapshot with the fields filled that the dialogs read: the name for the name dialog, the
// diagnostics lines for the diagnostics dialog. Callers raise `revision` with each later snapshot
// of the same shell.
DashboardSnapshot named(std::int64_t revision, std::string name, std::vector<TransferTask> transfers = {}) {
  DashboardSnapshot made = testing::snapshot(revision, std::move(transfers));
  made.localDeviceName = std::move(name);
  made.receiveDirectory = "/home/a/Downloads/Tarnuvo";
  made.listenerPort = 53317;
  made.discoveryStatus = DiscoveryStatus::ready;
  made.diagnostics = {"STARTUP ready port=53317", "DISCOVERY browse status=ok"};
  return made;
}

::testing::AssertionResult show(QuickKit& kit, Shell& shell) {
  // The scene refers to shellUnderTest, so the property has to exist before the load. It is a
  // plain pointer: declare the Shell before the QuickKit, so that the scene is destroyed first.
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), shell.page.get());
  return kit.load(kScene);
}

QString textOf(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }
bool enabledOf(QuickKit& kit, const QString& key) { return kit.property(key, "enabled").toBool(); }

::testing::AssertionResult noticeSays(QuickKit& kit, const QString& text) {
  // The result of the wait is not used. The state is looked at again below, so that a failure can
  // tell which text was there and whether it was shown.
  kit.waitUntil([&] { return kit.isShown("shell-notice-text") && textOf(kit, "shell-notice-text") == text; }, 3000);
  if (kit.isShown("shell-notice-text") && textOf(kit, "shell-notice-text") == text) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the notice bar shows \"" << textOf(kit, "shell-notice-text").toStdString()
                                       << "\" (shown: " << kit.isShown("shell-notice-text") << "), not \""
                                       << text.toStdString() << "\"";
}

// Sets a field's text as a paste would, and lets the dialog follow it.
void put(QuickKit& kit, const char* key, const QString& text) {
  // Sets the property in one step, not key by key. A failed assertion leaves only this helper.
  QQuickItem* field = kit.find(QString::fromLatin1(key));
  ASSERT_NE(field, nullptr) << key;
  field->setProperty("text", text);
  kit.settle();
}

// One dialog the shell hosts: how it is reached, and one use of it to
// success that ends with it closed; `round` counts the openings from 1.
struct DialogCase {
  const char* name;
  // The tab that has to be selected for the opening control to be on the screen.
  const char* tab;
  // The item that must no longer exist after a use. For the feedback rows this is the diagnostics
  // dialog, from which the feedback dialog is opened.
  const char* dialog;
  std::function<void(QuickKit&, Shell&, int round)> openAndUse;
};

// Expects the dialog to be open on its tab for adding a device. Both the address and the
// snapshot's revision come from 10 + round: round 1 gives host number 11 and revision 11, so each
// opening sends something new.
void addDeviceToSuccess(QuickKit& kit, Shell& shell, int round) {
  ASSERT_TRUE(enabledOf(kit, "connect-fallback"));
  ASSERT_TRUE(enabledOf(kit, "device-dialog-tab-thisDevice"));
  const QString address = QStringLiteral("192.168.1.%1:53317").arg(10 + round);
  put(kit, "fallback-connection-input", address);
  // Prepared before the click, because the click is what sends the command.
  shell.commandsSucceed(named(10 + round, "Kitchen laptop"));
  ASSERT_TRUE(kit.click("connect-fallback"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("fallback-connection-dialog"); }));
  // The last call must carry this round's address; one left over from an earlier opening would
  // differ in its host number.
  EXPECT_EQ(shell.engine.calls.back(), "addFallbackConnection " + address.toStdString());
}

// `opener` is the key of the control that opens the dialog, so the receive and the settings page
// go through the same steps.
void nameToSuccess(QuickKit& kit, Shell& shell, int round, const char* opener) {
  ASSERT_TRUE(kit.click(opener));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("device-name-dialog"); }));
  // The field starts from the name in force, and every control works.
  const QString current = shell.page->localDeviceName();
  // From the second round on, this is the name the round before saved: round 2 must start from
  // "Desk 1", not from the name the shell started with.
  EXPECT_EQ(textOf(kit, "device-name-input"), current);
  for (const char* key : {"device-name-input", "device-name-regenerate", "device-name-cancel", "device-name-save"}) {
    EXPECT_TRUE(enabledOf(kit, key)) << key;
  }
  EXPECT_FALSE(kit.isShown("device-name-error"));
  const QString next = QStringLiteral("Desk %1").arg(round);
  put(kit, "device-name-input", next);
  // 20 + round keeps the revisions rising, 21 to 23 over the three rounds.
  shell.commandsSucceed(named(20 + round, next.toStdString()));
  ASSERT_TRUE(kit.click("device-name-save"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("device-name-dialog"); }));
  EXPECT_EQ(shell.engine.calls.back(), "updateLocalDeviceDisplayName " + next.toStdString());
  // The page shows the new name because the answered snapshot carries it.
  EXPECT_EQ(shell.page->localDeviceName(), next);
}

// Expects the diagnostics dialog to be open already. One use covers a failed upload and then a
// successful one, so the next opening can also be checked for a failure line left behind.
void feedbackToSuccess(QuickKit& kit, Uploads& uploads) {
  ASSERT_TRUE(kit.click("send-feedback"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("feedback-dialog"); }));
  // No failure line of an earlier opening, and a text enables Send.
  EXPECT_FALSE(kit.isShown("feedback-failed"));
  EXPECT_FALSE(enabledOf(kit, "submit-feedback"));
  put(kit, "feedback-input", QStringLiteral("It stops at 40%"));
  ASSERT_TRUE(enabledOf(kit, "submit-feedback"));
  // A failed upload first: the line shows and the text stays.
  ASSERT_TRUE(kit.click("submit-feedback"));
  // One click starts one upload. The test holds it, so the dialog is waiting at this point.
  ASSERT_EQ(uploads.pending.size(), 1u);
  uploads.answer(false);
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("feedback-failed"); }));
  // Nothing is typed before the second click, so it can only go through if the failed upload left
  // the text in place.
  ASSERT_TRUE(kit.click("submit-feedback"));
  ASSERT_EQ(uploads.pending.size(), 1u);
  uploads.answer(true);
  // Success closes both dialogs, the feedback dialog and the diagnostics dialog under it.
  ASSERT_TRUE(kit.waitUntil(
      [&] { return !kit.isShown("feedback-dialog") && !kit.isShown("diagnostics-dialog"); }));
  EXPECT_TRUE(noticeSays(kit, QStringLiteral("Thanks! Your feedback was sent.")));
}

// Three rounds run on the same shell and window. A dialog that keeps old text, a disabled button
// or an item in the way would pass the first round and fail in the second.
TEST(ShellDialogs, EachDialogOpensAfreshWithWorkingControlsEveryTime) {
  // Lives longer than the cases and shells below, whose lambdas refer to it.
  Uploads uploads;
  const std::vector<DialogCase> cases = {
      {"device connection from the app bar", "receive", "fallback-connection-dialog",
       [](QuickKit& kit, Shell& shell, int round) {
         // The round is part of the code, so a payload kept from an earlier opening cannot pass
         // for this one: round 2 must show "code-2".
         const std::string code = "tarnuvo://connect/code-" + std::to_string(round);
         // The last value is a time 300 seconds ahead, counted from this opening, so the code is
         // still valid while the round runs.
         shell.engine.detailsAnswer = FallbackConnectionDetails{
             {"lan 192.168.1.5:53317"}, code, QDateTime::currentSecsSinceEpoch() + 300};
         ASSERT_TRUE(kit.click("local-device-info"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("fallback-connection-dialog"); }));
         EXPECT_TRUE(kit.isShown("this-device-tab-content"));
         // This opening's own code, fresh and copyable, with Refresh working.
         ASSERT_TRUE(kit.waitUntil([&] { return textOf(kit, "fallback-qr-payload") == QString::fromStdString(code); }));
         EXPECT_TRUE(kit.isShown("fallback-qr-image"));
         EXPECT_TRUE(enabledOf(kit, "copy-fallback-qr"));
         EXPECT_TRUE(enabledOf(kit, "refresh-fallback-details"));
         const std::string refreshed = code + "-refreshed";
         // Another code than the one on show, so the wait below can only end when Refresh has
         // really asked again.
         shell.engine.detailsAnswer = FallbackConnectionDetails{
             {"lan 192.168.1.5:53317"}, refreshed, QDateTime::currentSecsSinceEpoch() + 300};
         ASSERT_TRUE(kit.click("refresh-fallback-details"));
         ASSERT_TRUE(
             kit.waitUntil([&] { return textOf(kit, "fallback-qr-payload") == QString::fromStdString(refreshed); }));
         // The same dialog holds both tabs; moving on within it lets the round end with an added
         // device.
         ASSERT_TRUE(kit.click("device-dialog-tab-addDevice"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("add-device-tab-content"); }));
         addDeviceToSuccess(kit, shell, round);
       }},
      {"device connection from the send page", "send", "fallback-connection-dialog",
       [](QuickKit& kit, Shell& shell, int round) {
         ASSERT_TRUE(kit.click("add-fallback-connection"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("add-device-tab-content"); }));
         // Empty although the round before typed an address here.
         EXPECT_EQ(textOf(kit, "fallback-connection-input"), QString());
         EXPECT_FALSE(kit.isShown("fallback-connection-error"));
         addDeviceToSuccess(kit, shell, round);
       }},
      {"device name from the receive page", "receive", "device-name-dialog",
       [](QuickKit& kit, Shell& shell, int round) { nameToSuccess(kit, shell, round, "receive-edit-device-name"); }},
      {"device name from the settings page", "settings", "device-name-dialog",
       [](QuickKit& kit, Shell& shell, int round) { nameToSuccess(kit, shell, round, "settings-device-name-tap"); }},
      {"diagnostics and feedback from the app bar", "send", "diagnostics-dialog",
       [&uploads](QuickKit& kit, Shell&, int) {
         ASSERT_TRUE(kit.click("open-diagnostics"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("diagnostics-dialog"); }));
         // The first of the two lines that named() puts into its snapshots.
         EXPECT_EQ(textOf(kit, "diagnostics-line-0"), QStringLiteral("STARTUP ready port=53317"));
         feedbackToSuccess(kit, uploads);
       }},
      {"diagnostics and feedback from the settings page", "settings", "diagnostics-dialog",
       [&uploads](QuickKit& kit, Shell&, int) {
         // The row is near the page's end.
         QQuickItem* scroller = kit.find("settings-scroller");
         ASSERT_NE(scroller, nullptr);
         // Scrolls to the very end: the largest contentY is the content's height less the visible
         // height, so 1500 of content in a view of 600 gives 900.
         scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
         kit.settle();
         ASSERT_TRUE(kit.click("settings-diagnostics-tap"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("diagnostics-dialog"); }));
         feedbackToSuccess(kit, uploads);
       }},
      {"text entry from the send page", "send", "text-entry-dialog",
       [](QuickKit& kit, Shell& shell, int round) {
         ASSERT_TRUE(kit.click("choose-text"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-dialog"); }));
         // The note of the round before must not come back, even though it is still in the
         // selection.
         EXPECT_EQ(textOf(kit, "text-entry-input"), QString());
         put(kit, "text-entry-input", QStringLiteral("note %1").arg(round));
         ASSERT_TRUE(enabledOf(kit, "confirm-text"));
         ASSERT_TRUE(kit.click("confirm-text"));
         ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("text-entry-dialog"); }));
         // Still 1 in later rounds, because a new text replaces the earlier one.
         ASSERT_TRUE(kit.waitUntil([&] { return shell.page->sendSelection().size() == 1; }));
         EXPECT_TRUE(shell.page->pendingDraftPath().has_value());
       }},
      {"install elsewhere from the send page", "send", "install-elsewhere-dialog",
       [](QuickKit& kit, Shell&, int) {
         // The control belongs to the empty device list, and the shell's snapshot has no devices.
         ASSERT_TRUE(kit.click("devices-empty-install-elsewhere"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("install-elsewhere-dialog"); }));
         EXPECT_TRUE(kit.isShown("install-elsewhere-qr"));
         ASSERT_TRUE(kit.click("close-install-elsewhere"));
         ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("install-elsewhere-dialog"); }));
       }},
  };
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One shell for each case and its three rounds: state may carry from opening to opening but
    // not from dialog to dialog.
    Shell shell;
    shell.start(named(1, "Kitchen laptop"));
    QuickKit kit({960, 720});
    ASSERT_TRUE(show(kit, shell));
    shell.page->selectTab(QString::fromLatin1(c.tab));
    kit.settle();
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(::testing::Message() << "opening " << round);
      c.openAndUse(kit, shell, round);
      // A failed ASSERT leaves only the lambda or helper it stands in. Without this check the loop
      // would go on clicking in a dialog in an unknown state.
      if (::testing::Test::HasFatalFailure()) return;
      // Closed means gone: nothing of it stays to trap the next opening.
      kit.settle();
      // Asks for the item itself, not for its visibility. A hidden dialog left in the scene would
      // fail here.
      EXPECT_EQ(kit.find(QString::fromLatin1(c.dialog)), nullptr);
      // A command still running would have the next round's command refused.
      EXPECT_FALSE(shell.page->controller().busy());
    }
  }
}

TEST(ShellDialogs, ClosingWithoutSuccessLeavesTheNextOpeningWorking) {
  // Cancel, Escape and a failed attempt each end an opening; the next one
  // starts with working controls and without the old failure.
  Shell shell;
  shell.start(named(1, "Kitchen laptop"));
  QuickKit kit({960, 720});
  ASSERT_TRUE(show(kit, shell));
  shell.page->selectTab(QStringLiteral("send"));
  kit.settle();
  // The failed attempt comes last, so the opening after the loop is the one that follows a
  // failure.
  for (const char* ending : {"cancel", "escape", "failed"}) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(kit.click("add-fallback-connection"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("add-device-tab-content"); }));
    // Checked on each opening; the one that matters most comes after the loop, when an error line
    // has been on show.
    EXPECT_FALSE(kit.isShown("fallback-connection-error"));
    EXPECT_TRUE(enabledOf(kit, "connect-fallback"));
    if (std::string(ending) == "failed") {
      put(kit, "fallback-connection-input", QStringLiteral("not an address"));
      // The engine answers both a snapshot and an error code. The dialog stays open with its error
      // line, where success would have closed it.
      shell.engine.commandAnswer = DashboardCommandResult{testing::share(named(5, "Kitchen laptop")),
                                                          l10n::DashboardErrorCode::invalidConnection};
      ASSERT_TRUE(kit.click("connect-fallback"));
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("fallback-connection-error"); }));
      EXPECT_TRUE(enabledOf(kit, "connect-fallback"));
      // The failed attempt did not close the dialog, so the test has to do so before the common
      // check below.
      ASSERT_TRUE(kit.click("cancel-fallback"));
    } else if (std::string(ending) == "cancel") {
      ASSERT_TRUE(kit.click("cancel-fallback"));
    } else {
      kit.key(Qt::Key_Escape);
    }
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("fallback-connection-dialog"); }));
  }
  // After all of them an add still runs and closes the dialog.
  ASSERT_TRUE(kit.click("add-fallback-connection"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("add-device-tab-content"); }));
  // Round 9 gives revision 19, above the 5 that the failed attempt used.
  addDeviceToSuccess(kit, shell, 9);
}

// Each row causes one result in a new shell and then looks for what the user is told. A row gives
// its text in `said`, or in `shows` the item that must appear; a row with neither takes the next
// entry of `keyed`.
TEST(ShellDialogs, EveryResultReachesTheUser) {
  struct Case {
    const char* name;
    std::function<void(QuickKit&, Shell&)> act;
    const char* said;  // the notice's text; empty: the key below shows
    const char* shows;
  };
  auto clipboardRecord = [] {
    TransferTask clip = testing::receiveTask("clip", Status::completed);
    clip.isClipboard = true;
    clip.isText = true;
    return clip;
  };
  // The record is there from the start, so it is not copied by itself.
  auto copyRecord = [](const char* writeAnswer, bool pathGone) {
    return [writeAnswer, pathGone](QuickKit& kit, Shell& shell) {
      shell.clipboard.writeAnswer = writeAnswer;
      if (pathGone) shell.engine.textPaths["clip"] = "";
      shell.page->selectTab(QStringLiteral("receive"));
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("copy-task-clip"); }));
      ASSERT_TRUE(kit.click("copy-task-clip"));
    };
  };
  // The task is first streamed as running and then as completed, because the notice belongs to
  // that change. The counts choose the wording: 1 item with 1 skipped gives the single-file text,
  // 5 items with 2 skipped the text with the number 2.
  auto skipped = [](TransferDirection direction, std::int64_t items, std::int64_t skippedCount) {
    return [direction, items, skippedCount](QuickKit&, Shell& shell) {
      TransferTask task = direction == TransferDirection::send ? testing::sendTask("s", Status::transferring)
                                                               : testing::receiveTask("s", Status::transferring);
      task.itemCount = items;
      shell.stream(named(2, "Kitchen laptop", {task}));
      task.status = Status::completed;
      task.skippedCount = skippedCount;
      shell.stream(named(3, "Kitchen laptop", {task}));
    };
  };
  // The engine reports this as an error, yet the dialog closes as after a success and the
  // explanation comes as a notice.
  auto alreadyListed = [](QuickKit& kit, Shell& shell) {
    ASSERT_TRUE(kit.click("add-fallback-connection"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("add-device-tab-content"); }));
    put(kit, "fallback-connection-input", QStringLiteral("192.168.1.7:53317"));
    shell.engine.commandAnswer = DashboardCommandResult{testing::share(named(4, "Kitchen laptop")),
                                                        l10n::DashboardErrorCode::deviceAlreadyListed};
    ASSERT_TRUE(kit.click("connect-fallback"));
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("fallback-connection-dialog"); }));
    // The banner does not repeat it.
    EXPECT_FALSE(kit.isShown("dashboard-message"));
  };
  auto viewDiagnostics = [](QuickKit& kit, Shell& shell) {
    // Failed with an error code, so its details page offers the diagnostics button that this row
    // clicks.
    TransferTask failed = testing::receiveTask("fifo", Status::failed);
    failed.errorCode = "file.special_file";
    shell.stream(named(2, "Kitchen laptop", {failed}));
    ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("fifo")));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("details-receive-diagnostics-fifo"); }));
    ASSERT_TRUE(kit.click("details-receive-diagnostics-fifo"));
  };
  auto settingsNotice = [](QuickKit& kit, Shell& shell) {
    shell.page->selectTab(QStringLiteral("settings"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("page-settings"); }));
    QQuickItem* page = kit.find("page-settings");
    ASSERT_NE(page, nullptr);
    // Calls the settings page's own method for showing a message, to prove that the words reach
    // the shell's notice bar.
    QMetaObject::invokeMethod(page, "say", Q_ARG(QVariant, QStringLiteral("Storage cleared")));
  };
  const std::vector<Case> cases = {
      {"record copied", copyRecord("ok", false), "Copied to clipboard.", nullptr},
      {"record too large", copyRecord("error:too_large", false), nullptr, nullptr},
      {"record content gone", copyRecord("ok", true), nullptr, nullptr},
      {"record copy failed", copyRecord("error:busy", false), nullptr, nullptr},
      {"one file skipped by the receiver", skipped(TransferDirection::send, 1, 1),
       "The other device already has this file, so nothing was sent again.", nullptr},
      {"files skipped by the receiver", skipped(TransferDirection::send, 4, 3), nullptr, nullptr},
      {"one file already here", skipped(TransferDirection::receive, 1, 1), nullptr, nullptr},
      {"files already here", skipped(TransferDirection::receive, 5, 2),
       "2 files were already on this device and were skipped.", nullptr},
      {"device already listed", alreadyListed,
       "This device is already in the nearby devices list. Select it there to send.", nullptr},
      {"view diagnostics on the details page", viewDiagnostics, nullptr, "error-dialog-fifo"},
      {"a settings notice", settingsNotice, "Storage cleared", nullptr},
  };
  const l10n::AppLocalizations en = l10n::catalogueFor(l10n::CatalogueLocale::en);
  // The texts that need no literal above, in the table's order.
  const std::vector<std::string> keyed = {
      std::string(en.clipboardWriteTooLarge()), std::string(en.clipboardContentUnavailable()),
      std::string(en.clipboardWriteFailed()), "3 files were already on the other device and were skipped.",
      std::string(en.skippedReceivedSingle())};
  // Moves on only for rows without a text of their own: "record too large" takes entry 0, "record
  // content gone" entry 1, and so on. A new row without text needs its entry at the same place in
  // `keyed`.
  std::size_t nextKeyed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // The completed clipboard record is present in each row, also where the row does not use it.
    shell.start(named(1, "Kitchen laptop", {clipboardRecord()}));
    QuickKit kit({960, 720});
    ASSERT_TRUE(show(kit, shell));
    shell.page->selectTab(QStringLiteral("send"));
    kit.settle();
    c.act(kit, shell);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.shows != nullptr) {
      EXPECT_TRUE(kit.waitUntil([&] { return kit.isShown(QString::fromLatin1(c.shows)); }));
      // These rows answer with a dialog instead of a notice, so the notice checks are left out.
      continue;
    }
    // at() throws if the table has more rows without text than there are entries.
    const std::string said = c.said != nullptr ? std::string(c.said) : keyed.at(nextKeyed++);
    EXPECT_TRUE(noticeSays(kit, QString::fromStdString(said)));
    // One notice bar: the settings page's own stays hidden in the shell.
    EXPECT_FALSE(kit.isShown("snack-bar-text"));
  }
  // The opposite check: an entry left over means that a row was removed or given its own text
  // without its entry being taken out.
  EXPECT_EQ(nextKeyed, keyed.size());
}

// With the details open the user already sees the result. The same change from running to
// completed gives a notice in the test above, where no details page is open.
TEST(ShellDialogs, NoSkippedNoticeWhileThatTransfersDetailsAreOpen) {
  Shell shell;
  TransferTask task = testing::receiveTask("s", Status::transferring);
  shell.start(named(1, "Kitchen laptop", {task}));
  QuickKit kit({960, 720});
  ASSERT_TRUE(show(kit, shell));
  // Opened before the transfer completes; the order matters, because the page decides when the
  // completed state arrives.
  ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("s")));
  task.status = Status::completed;
  task.skippedCount = 2;
  shell.stream(named(2, "Kitchen laptop", {task}));
  kit.settle();
  EXPECT_FALSE(shell.page->shellNotices().current().has_value());
  EXPECT_FALSE(kit.isShown("shell-notice-text"));
}

// Follows one stack of details pages up and down: a, then b over it, back by Escape, back by
// Alt+Left, and once more open and closed by the button.
TEST(ShellDialogs, DetailsPagesCoverTheShellStackPerTransferAndGoBack) {
  Shell shell;
  shell.start(named(1, "Kitchen laptop",
                    {testing::receiveTask("a", Status::transferring), testing::sendTask("b", Status::transferring)}));
  QuickKit kit({960, 720});
  ASSERT_TRUE(show(kit, shell));
  shell.page->selectTab(QStringLiteral("receive"));
  kit.settle();
  auto detailsShown = [&] {
    std::vector<std::string> ids;
    // findAll also returns pages that are covered, so visibility tells the page on top from those
    // below.
    for (QQuickItem* page : kit.findAll("transfer-details-page")) {
      if (page->isVisible()) ids.push_back(page->property("transferId").toString().toStdString());
    }
    return ids;
  };

  ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("a")));
  kit.settle();
  // A full page: no rail, app bar, banner or tab page around it.
  for (const char* key : {"dashboard-side-navigation", "dashboard-app-bar", "page-receive", "nav-send"}) {
    EXPECT_FALSE(kit.isShown(QString::fromLatin1(key))) << key;
  }
  EXPECT_EQ(detailsShown(), std::vector<std::string>{"a"});

  // A second transfer stacks over the first; the first is not opened twice.
  ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("b")));
  // False because a is already in the stack, although it is not the page on top. The stack keeps
  // its order and b stays in front.
  EXPECT_FALSE(shell.page->openTransferDetails(QStringLiteral("a")));
  kit.settle();
  EXPECT_EQ(detailsShown(), std::vector<std::string>{"b"});
  // Two pages exist while one is visible: the lower page is kept, which is what going back relies
  // on.
  EXPECT_EQ(kit.findAll("transfer-details-page").size(), 2u);
  EXPECT_EQ(shell.page->openDetailsIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
  // The page on top has the keyboard: Escape goes back to the one below.
  ASSERT_TRUE(kit.waitUntil([&] { return kit.view().activeFocusItem() != nullptr; }));
  // One Escape takes off one page; a must be visible again and must not close with it.
  kit.key(Qt::Key_Escape);
  ASSERT_TRUE(kit.waitUntil([&] { return detailsShown() == std::vector<std::string>{"a"}; }));
  EXPECT_EQ(kit.findAll("transfer-details-page").size(), 1u);
  // The back key of the desktop goes back as well, to the shell as it was.
  kit.key(Qt::Key_Left, Qt::AltModifier);
  ASSERT_TRUE(kit.waitUntil([&] { return kit.findAll("transfer-details-page").empty(); }));
  // The receive tab was selected before the first page opened and is still selected after the last
  // one closed.
  EXPECT_TRUE(kit.isShown("page-receive"));
  EXPECT_TRUE(kit.isShown("dashboard-app-bar"));
  EXPECT_TRUE(shell.page->openDetailsIds().isEmpty());
  // The collapse button of a reopened page goes back too.
  ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("a")));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfer-details-collapse"); }));
  ASSERT_TRUE(kit.click("transfer-details-collapse"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.findAll("transfer-details-page").empty(); }));
  EXPECT_TRUE(kit.isShown("page-receive"));
}

TEST(ShellDialogs, LiveUpdatesThatStoppedAreFollowedAgainFromTheBanner) {
  Shell shell;
  shell.start(named(1, "Kitchen laptop"));
  QuickKit kit({960, 720});
  ASSERT_TRUE(show(kit, shell));
  // Ends the stream of dashboard snapshots from the engine's side, with a failure, as if the
  // connection had been lost.
  shell.engine.dashboard.end(EngineCallError::failureReport("gone"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-message-reconnect"); }));
  EXPECT_EQ(textOf(kit, "dashboard-message-text"),
            QStringLiteral("Live transfer updates stopped. Refresh to reconnect."));
  // The reconnect click also runs a command, so its answer is prepared first.
  shell.commandsSucceed(named(2, "Kitchen laptop"));
  ASSERT_TRUE(kit.click("dashboard-message-reconnect"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("dashboard-message"); }));
  // The first watch came with the start, the second with the click. More would mean that the page
  // follows the engine twice.
  EXPECT_EQ(shell.engine.watches, 2);
  // Progress flows again.
  shell.stream(named(3, "Renamed elsewhere"));
  EXPECT_EQ(shell.page->localDeviceName(), QStringLiteral("Renamed elsewhere"));
  // Other messages offer no reconnect.
  shell.engine.commandAnswer = testing::CommandAnswer(fail(EngineCallError::engineText("refused")));
  shell.page->refreshDashboard();
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-message"); }));
  EXPECT_FALSE(kit.isShown("dashboard-message-reconnect"));
}

// A notice that requires the update for the build the tests report: they start as build 40, and
// ForceUpgradeCode is 45. ForceUpgradeMessage is left empty to make the page fall back on its
// standard text.
QByteArray requiredNotice() {
  return QByteArrayLiteral(
      R"({"LatestVer":"3.2.0","LatestVerCode":45,"UpgradeVerCode":45,"ForceUpgradeCode":45,"UpgradeSilenceDay":3,)"
      R"("UpgradeMessage":"Faster transfers.","ForceUpgradeMessage":""})");
}

// Both rows get the same notice and reach the same required action. Only the store channel closes
// the gate; the other channel must leave the shell usable.
TEST(ShellDialogs, ARequiredUpdateOnAStoreBuildKeepsTheKeyboardOutOfTheShell) {
  struct Case {
    const char* name;
    std::optional<UpdateChannel> channel;
    bool gated;
  };
  for (const Case& c : {Case{"store build", UpdateChannel::macAppStore, true},
                        Case{"this build's channel", UpdateChannel::linuxWebsite, false}}) {
    SCOPED_TRACE(c.name);
    Shell shell(c.channel);
    shell.start(named(1, "Kitchen laptop"));
    QuickKit kit({960, 720});
    ASSERT_TRUE(show(kit, shell));
    // Makes the controller ask for a notice; the seam holds the request, so the next check finds
    // one.
    shell.updates->initialize(VersionReply{{"version", "3.1.0"}, {"build", "40"}});
    ASSERT_EQ(shell.notices.size(), 1u);
    auto answer = std::move(shell.notices.front());
    answer(requiredNotice());
    // Checked in both rows, so an open gate cannot be explained by a notice that was not
    // understood.
    ASSERT_EQ(shell.updates->action(), UpdateAction::required);
    kit.settle();
    EXPECT_EQ(shell.page->storeGateClosed(), c.gated);
    EXPECT_EQ(kit.isShown("force-update-page"), c.gated);
    // The remaining checks are about the closed gate and have no meaning for the other channel.
    if (!c.gated) continue;
    EXPECT_EQ(textOf(kit, "force-update-title"), QStringLiteral("Update required · 3.2.0"));
    // An empty required message reads as the standard body.
    EXPECT_EQ(textOf(kit, "force-update-body"),
              QStringLiteral("This version is no longer supported. Update to the latest version to keep using "
                             "Tarnuvo."));
    // The item that wraps the shell inside the gate; focus on it or on something below it counts
    // as focus in the shell.
    QQuickItem* content = kit.find("store-gate-content");
    ASSERT_NE(content, nullptr);
    // However often Tab is pressed, the focus never lands in the shell, and
    // a click on a destination changes nothing.
    for (int press = 0; press < 12; ++press) {
      kit.key(Qt::Key_Tab);
      QQuickItem* focused = kit.view().activeFocusItem();
      // Walks from the focused item up to the root. Reaching `content` on the way means that the
      // focus is inside the shell. With no focused item the loop does not run, which passes as
      // well.
      for (QQuickItem* up = focused; up != nullptr; up = up->parentItem()) {
        ASSERT_NE(up, content) << "focus reached the shell at press " << press;
      }
    }
    (void)kit.click("nav-settings");
    kit.settle();
    // Send is the tab the shell started on. Had the click reached the navigation, it would be
    // settings.
    EXPECT_EQ(shell.page->selectedTab(), DashboardTab::send);
    // Update now: the store does not open here, so the page says so.
    ASSERT_TRUE(kit.click("force-update-store"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("force-update-failed"); }));
    // The address was asked for even though the launcher reported a failure, so the button did try
    // to open the store.
    EXPECT_FALSE(shell.opened.empty());
    EXPECT_TRUE(kit.isShown("force-update-page"));
  }
}

// --- screenshots: each dialog at its third opening, the details pages as
// full pages and the update-required page, in both themes and three
// languages (Arabic mirrored).

struct Shot {
  // The name of the picture, also used in the trace of a failure.
  const char* screen;
  const char* tab;
  std::function<void(QuickKit&, Shell&)> open;
  // Has to undo what `open` did, so that the opening control can be reached again for the next
  // opening and the next shot.
  std::function<void(QuickKit&, Shell&)> close;
};

// Runs nine shots for each pair of theme and language and adds the notice bar and the
// update-required page. That makes 11 pictures for each of the 6 pairs, 66 in all.
TEST(ShellDialogs, ScreenshotsOfEveryDialogReopenedAndOfTheDetailsPage) {
  struct Language {
    l10n::CatalogueLocale locale;
    const char* name;
  };
  // Builds the common `open`: click one control and wait for one item. The lambda keeps only the
  // pointers, which is fine for the string literals passed here.
  auto clickAndWait = [](const char* key, const char* shows) {
    return [key, shows](QuickKit& kit, Shell&) {
      ASSERT_TRUE(kit.click(key));
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QString::fromLatin1(shows)); }));
    };
  };
  // The counterpart for `close`: it waits until the item is no longer shown, so that the next
  // click does not meet a dialog still closing.
  auto clickUntilGone = [](const char* key, const char* gone) {
    return [key, gone](QuickKit& kit, Shell&) {
      ASSERT_TRUE(kit.click(key));
      ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown(QString::fromLatin1(gone)); }));
    };
  };
  const std::vector<Shot> shots = {
      {"shell-reopened-this-device", "receive",
       [](QuickKit& kit, Shell&) {
         ASSERT_TRUE(kit.click("local-device-info"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("fallback-qr-image"); }));
       },
       clickUntilGone("close-fallback", "fallback-connection-dialog")},
      {"shell-reopened-add-device", "send", clickAndWait("add-fallback-connection", "add-device-tab-content"),
       clickUntilGone("cancel-fallback", "fallback-connection-dialog")},
      {"shell-reopened-device-name", "receive", clickAndWait("receive-edit-device-name", "device-name-dialog"),
       clickUntilGone("device-name-cancel", "device-name-dialog")},
      {"shell-reopened-diagnostics", "send", clickAndWait("open-diagnostics", "diagnostics-dialog"),
       clickUntilGone("close-diagnostics", "diagnostics-dialog")},
      {"shell-reopened-feedback", "send",
       [](QuickKit& kit, Shell& shell) {
         ASSERT_TRUE(kit.click("open-diagnostics"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("diagnostics-dialog"); }));
         ASSERT_TRUE(kit.click("send-feedback"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("feedback-dialog"); }));
         (void)shell;
       },
       [](QuickKit& kit, Shell&) {
         // Closed from the inside out: the feedback dialog lies over the diagnostics dialog, whose
         // close button is reached afterwards.
         ASSERT_TRUE(kit.click("cancel-feedback"));
         ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("feedback-dialog"); }));
         ASSERT_TRUE(kit.click("close-diagnostics"));
         ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("diagnostics-dialog"); }));
       }},
      {"shell-reopened-text-entry", "send", clickAndWait("choose-text", "text-entry-dialog"),
       clickUntilGone("text-entry-cancel", "text-entry-dialog")},
      {"shell-reopened-install-elsewhere", "send",
       clickAndWait("devices-empty-install-elsewhere", "install-elsewhere-dialog"),
       clickUntilGone("close-install-elsewhere", "install-elsewhere-dialog")},
      {"shell-reopened-transfer-error", "receive",
       [](QuickKit& kit, Shell& shell) {
         // The error dialog belongs to a details page, so the page for the failed transfer is
         // opened first.
         ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("fifo")));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("details-receive-diagnostics-fifo"); }));
         ASSERT_TRUE(kit.click("details-receive-diagnostics-fifo"));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("error-dialog-fifo"); }));
       },
       [](QuickKit& kit, Shell& shell) {
         ASSERT_TRUE(kit.click("close-error-details"));
         ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("error-dialog-fifo"); }));
         // Closing the error dialog leaves the details page open. It is taken off here, because
         // openTransferDetails returns false for a page already open and the next opening asserts
         // true.
         shell.page->transferDetailsClosed(QStringLiteral("fifo"));
         kit.settle();
       }},
      {"shell-details-page", "receive",
       [](QuickKit& kit, Shell& shell) {
         ASSERT_TRUE(shell.page->openTransferDetails(QStringLiteral("run")));
         ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfer-details-collapse"); }));
       },
       clickUntilGone("transfer-details-collapse", "transfer-details-page")},
  };
  for (bool dark : {false, true}) {
    for (const Language& language : {Language{l10n::CatalogueLocale::en, "en"},
                                     Language{l10n::CatalogueLocale::en_XA, "en_XA"},
                                     Language{l10n::CatalogueLocale::ar, "ar"}}) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << language.name);
      const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
      const QString locale = QString::fromLatin1(language.name);
      // Set before the scenes of this pass are built, so that they load in this theme and
      // language.
      testing::Look look(dark, language.locale);
      {
        Shell shell;
        // Two routes and a code valid for 300 seconds from now, to fill the tab for this device.
        shell.engine.detailsAnswer = FallbackConnectionDetails{
            {"lan 192.168.1.5:53317", "vpn 10.8.0.2:53317"}, "tarnuvo://connect/eyJ2IjoxLCJpZCI6IjBhMWIyYzNkIn0",
            QDateTime::currentSecsSinceEpoch() + 300};
        TransferTask failed = testing::receiveTask("fifo", Status::failed);
        failed.errorCode = "file.special_file";
        failed.peerName = "Studio desktop";
        // Failed after one of three MiB was verified, so the record shows a transfer broken off
        // part of the way.
        failed.totalBytes = 3 * 1048576;
        failed.verifiedBytes = 1048576;
        TransferTask running = testing::receiveTask("run", Status::transferring);
        running.peerName = "Studio desktop";
        running.itemPath = "/home/studio/Pictures/Holiday photos";
        running.itemCount = 24;
        // The numbers fit together: 512 MiB in all, 200 received, 192 verified. At 24 MiB a
        // second, 8 seconds give those 192 MiB. Change them together, or the picture shows a state
        // that cannot be.
        running.totalBytes = 512 * 1048576LL;
        running.transferredBytes = 200 * 1048576LL;
        running.verifiedBytes = 192 * 1048576LL;
        running.bytesPerSecond = 24 * 1048576LL;
        running.elapsedMs = 8000;
        // Both transfers are there from the start, since the shots open their details pages by the
        // ids "fifo" and "run".
        shell.start(named(1, "Kitchen laptop", {running, failed}));
        QuickKit kit({960, 720});
        ASSERT_TRUE(show(kit, shell));
        // The shots share one shell and window, so each one also starts from what the shots before
        // it left behind.
        for (const Shot& shot : shots) {
          SCOPED_TRACE(shot.screen);
          shell.page->selectTab(QString::fromLatin1(shot.tab));
          kit.settle();
          // Opened and closed twice before the picture is taken at the third opening, where traces
          // of earlier openings would show.
          for (int opening = 1; opening <= 3; ++opening) {
            shot.open(kit, shell);
            // Leaves the whole test: after a failed step, later pictures would show the wrong
            // screen under a right name.
            if (::testing::Test::HasFatalFailure()) return;
            if (opening == 3) {
              kit.settle();
              EXPECT_TRUE(kit.screenshot(QString::fromLatin1(shot.screen), theme, locale));
            }
            shot.close(kit, shell);
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
        // A notice a dialog worded, on the shell's one notice bar.
        shell.page->showNoticeText(QStringLiteral("Thanks! Your feedback was sent."));
        ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("shell-notice-text"); }));
        kit.settle();
        EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-notice"), theme, locale));
      }

      // The update-required page of a store build.
      Shell store(UpdateChannel::macAppStore);
      // A second shell with a store channel. The one above has been destroyed with its window at
      // the end of its block, so the two never exist at the same time.
      store.start(named(1, "Kitchen laptop"));
      QuickKit gated({960, 720});
      ASSERT_TRUE(show(gated, store));
      store.updates->initialize(VersionReply{{"version", "3.1.0"}, {"build", "40"}});
      ASSERT_EQ(store.notices.size(), 1u);
      // Answers the held request with the notice that requires the update; the wait below ends
      // once the gate page has covered the shell.
      store.notices.front()(requiredNotice());
      ASSERT_TRUE(gated.waitUntil([&] { return gated.isShown("force-update-page"); }));
      gated.settle();
      EXPECT_TRUE(gated.screenshot(QStringLiteral("shell-update-required"), theme, locale));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
