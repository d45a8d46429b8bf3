// The update dialogs over the landed update controller (its outside calls
// answered by the test) and the store-review timing on the manual UI clock.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QTest>
#include <QQuickItem>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../app/tests/shell_fixture.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/shell/shell_updates.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"
#include "tarnuvo/ui/update_controller/store_review.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::QuickKit;

// Checks how update notices become dialogs, notices and saved state, and when a store review is
// requested. Each Rig holds the notice requests and downloads until the test answers them, so a
// test decides every step: start the page, answer the notice, finish the download, then act on the
// dialog. The controller's action and the page's dialog state are compared with what the view
// shows. A Rig also replaces the process-wide clock and URL launcher, so rigs must not overlap in
// time.
QByteArray noticeFor(std::int64_t offered, std::int64_t forced) {
  // The rig reports build 40, so 45 for `%1` offers a newer build. With 45 for `%2` as well the
  // update becomes required; with 0 it stays optional.
  return QStringLiteral(
             R"({"LatestVer":"3.2.0","LatestVerCode":45,"UpgradeVerCode":%1,"ForceUpgradeCode":%2,"UpgradeSilenceDay":3,)"
             R"("UpgradeMessage":"Faster transfers.","ForceUpgradeMessage":"This version stops working soon."})")
      .arg(offered)
      .arg(forced)
      .toUtf8();
}

// A shell page over the landed update controller, whose notice requests
// and downloads wait for the test, on the manual clock.
struct Rig {
  // Declared first because `support` is computed from it, and members are initialized in order of
  // declaration.
  QTemporaryDir folder;
  fs::path support = fs::path(folder.path().toStdString());
  ManualUiClock clock;
  // Requests the controller has made and the test has not answered yet; answerNotice takes them
  // from the front.
  std::vector<FetchDone> notices;
  std::vector<std::function<void(std::optional<std::int64_t>)>> downloads;
  std::vector<QUrl> opened;
  // The launcher that was installed before this rig, kept so the destructor can put it back.
  UrlLauncher launcher;
  std::unique_ptr<UpdateController> updates;
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::HeldDesktop desktop;
  testing::HeldClipboard clipboard;
  std::unique_ptr<StoreReviewController> review;
  std::unique_ptr<ShellPage> page;

  // The initializer list saves the old launcher before the body overwrites it. With no store
  // channel the controller downloads the package itself; the store cases pass one in.
  explicit Rig(std::optional<UpdateChannel> storeChannel = {}) : launcher(urlLauncher()) {
    UiClock::setCurrent(&clock);
    urlLauncher() = [this](const QUrl& url) {
      opened.push_back(url);
      // Records the address and reports that it could not be opened, so the store action ends in
      // its failure notice and no browser starts.
      return false;
    };
    UpdateController::Seams seams;
    seams.sendNotice = [this](const QString&, FetchDone done) { notices.push_back(std::move(done)); };
    // The progress callback is dropped: the tests care only about how a download ends.
    seams.download = [this](const UpdateNotice&, std::function<void(std::int64_t)>,
                            std::function<void(std::optional<std::int64_t>)> done) {
      downloads.push_back(std::move(done));
    };
    // The remaining outside calls answer at once, so the notice and the download are the two
    // points where a test has to step in.
    seams.writeRelaunchHandoff = [] { return std::optional<UpdateErrorCode>(); };
    seams.applyUpdate = [](std::function<void(bool)> done) { done(true); };
    seams.startupCleanup = [](std::int64_t) { return std::optional<std::int64_t>(); };
    seams.sendReport = [](std::function<void()> done) { done(); };
    updates = std::make_unique<UpdateController>(support, std::move(seams), storeChannel,
                                                 StoreIds{QStringLiteral("123456789"), QString()});
    review = std::make_unique<StoreReviewController>(
        support, [] { return StoreReviewController::Build{true, 40}; });

    testing::shellEnvironment();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &testing::shellEnvironment().receive;
    // A raw pointer, as is `review` below; both objects stay owned by the rig and have to outlive
    // the page.
    with.updates = updates.get();
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    with.review = review.get();
    // A local copy, so the callback holds the path itself and does not depend on the rig.
    const fs::path folderPath = support;
    with.supportDirectory = [folderPath]() -> std::optional<fs::path> { return folderPath; };
    page = std::make_unique<ShellPage>(std::move(with));
  }
  ~Rig() {
    // The page goes first, as it points to the controllers. The launcher and the clock are then
    // put back, because both still refer to this rig: the launcher's lambda captures `this`, and
    // the clock is a member about to be destroyed.
    page.reset();
    updates.reset();
    urlLauncher() = launcher;
    UiClock::setCurrent(nullptr);
  }

  // Returns void because ASSERT_TRUE can only be used in a function that does.
  void start(DashboardSnapshot first = testing::snapshot(1)) {
    engine.firstSnapshot = testing::share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    ASSERT_TRUE(testing::spinUntil([&] { return done; }));
    // Last, after the page has started: this call leads the controller to ask for the notice that
    // answerNotice then answers.
    updates->initialize(VersionReply{{"version", "3.1.0"}, {"build", "40"}});
  }
  void answerNotice(QByteArray bytes) {
    // Moved out and erased before it is called, so a new request made from inside the callback can
    // be added to the list without disturbing this one. There must be a waiting request.
    auto done = std::move(notices.front());
    notices.erase(notices.begin());
    done(std::move(bytes));
  }
};

::testing::AssertionResult show(QuickKit& kit, Rig& rig) {
  kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), rig.page.get());
  return kit.load(testing::kMirroredShellScene);
}

QString titleOf(QuickKit& kit, const char* key) {
  QQuickItem* heading = kit.find(QString::fromLatin1(key));
  // A heading that is not in the scene gives an empty string, so the comparison fails with a
  // readable message instead of a crash.
  return heading != nullptr ? heading->property("title").toString() : QString();
}

TEST(UpdatePrompts, ARequiredUpdateHasNoLaterAndStaysOpen) {
  Rig rig(UpdateChannel::macAppStore);
  QuickKit kit({960, 640});
  // The view is loaded before the start here, so the dialog has to appear in a scene that is
  // already running.
  ASSERT_TRUE(show(kit, rig));
  rig.start();
  ASSERT_EQ(rig.notices.size(), 1u);
  rig.answerNotice(noticeFor(45, 45));
  ASSERT_EQ(rig.updates->action(), UpdateAction::required);
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("update-available-dialog"); }));
  EXPECT_TRUE(rig.page->updateDialogOpen());
  EXPECT_FALSE(kit.isShown("update-later"));
  EXPECT_EQ(titleOf(kit, "update-available-title"), QStringLiteral("Update required · 3.2.0"));
  EXPECT_EQ(kit.property("update-main", "text").toString(), QStringLiteral("Update now"));
  // Neither Escape nor a press on the barrier closes it.
  kit.key(Qt::Key_Escape);
  QTest::mouseClick(&kit.view(), Qt::LeftButton, {}, QPoint(10, 10));
  kit.settle();
  EXPECT_TRUE(kit.isShown("update-available-dialog"));
  // The store action: nothing opens here, so the notice says so.
  ASSERT_TRUE(kit.click("update-main"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("update-available-dialog"); }));
  EXPECT_FALSE(rig.page->updateDialogOpen());
  // The launcher was asked and answered false, which is what leads to the notice checked next.
  EXPECT_FALSE(rig.opened.empty());
  EXPECT_EQ(rig.page->shellNotices().current(), (ShellNotice{"updateStoreOpenFailed", {}}));
  // Closing the dialog through the store action does not settle the matter: the update is still
  // required.
  EXPECT_EQ(rig.updates->action(), UpdateAction::required);
}

TEST(UpdatePrompts, DismissingTheOptionalUpdatePostponesIt) {
  // Escape and the Later button must have the same effect, in contrast to the required update,
  // which ignores Escape.
  for (const bool byLater : {false, true}) {
    SCOPED_TRACE(byLater ? "Later" : "Escape");
    Rig rig(UpdateChannel::macAppStore);
    QuickKit kit({960, 640});
    ASSERT_TRUE(show(kit, rig));
    rig.start();
    rig.answerNotice(noticeFor(45, 0));
    ASSERT_EQ(rig.updates->action(), UpdateAction::optional);
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("update-available-dialog"); }));
    EXPECT_TRUE(kit.isShown("update-later"));
    EXPECT_EQ(titleOf(kit, "update-available-title"), QStringLiteral("New version 3.2.0 available"));
    if (byLater) {
      ASSERT_TRUE(kit.click("update-later"));
    } else {
      kit.key(Qt::Key_Escape);
    }
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("update-available-dialog"); }));
    EXPECT_EQ(rig.updates->action(), UpdateAction::silenced);
    // The support folder is new for each rig, so the file can only come from this dismissal.
    EXPECT_TRUE(fs::exists(rig.support / "updates" / "dismissal"));
    EXPECT_FALSE(rig.page->updateDialogOpen());
  }
}

TEST(UpdatePrompts, RestartWhileTransfersRunSaysWaiting) {
  Rig rig;
  QuickKit kit({960, 640});
  ASSERT_TRUE(show(kit, rig));
  // The running transfer is part of the first snapshot, so it is already known when the restart is
  // asked for.
  rig.start(testing::snapshot(1, {testing::sendTask("running", TransferTaskStatus::transferring)}));
  rig.answerNotice(noticeFor(45, 0));
  // This channel fetches the package without asking, then asks to restart.
  ASSERT_EQ(rig.downloads.size(), 1u);
  EXPECT_FALSE(kit.isShown("update-available-dialog"));
  // Finishes the download with 45, the same number as the notice's LatestVerCode.
  rig.downloads.front()(45);
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("update-ready-dialog"); }));
  EXPECT_EQ(titleOf(kit, "update-ready-title"), QStringLiteral("Version 3.2.0 is ready to install"));
  EXPECT_TRUE(kit.property("update-ready-message", "text").toString().endsWith(
      QStringLiteral("It installs when you quit the app, or restart now.")));
  ASSERT_TRUE(kit.click("update-restart-now"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("update-ready-dialog"); }));
  // The restart is held back by the transfer and recorded as `waiting`, though applyUpdate would
  // have answered true.
  EXPECT_EQ(rig.updates->error(), UpdateErrorCode::waiting);
  EXPECT_EQ(rig.page->shellNotices().current(), (ShellNotice{"updateWaiting", {}}));
  kit.settle();
  EXPECT_EQ(kit.property("shell-notice-text", "text").toString(),
            QStringLiteral("Finish active transfers, then retry the update download."));
}

TEST(UpdatePrompts, ErrorCodesReadAsTheirTexts) {
  EXPECT_EQ(updateErrorText("waiting"), "updateWaiting");
  EXPECT_EQ(updateErrorText("manual_install"), "updateManualInstall");
  EXPECT_EQ(updateErrorText("install_permission"), "updateInstallPermission");
  EXPECT_EQ(updateErrorText("failed"), "updateFailed");
  // A code without a text of its own falls back to the general failure text.
  EXPECT_EQ(updateErrorText("anything"), "updateFailed");
}

// Four days of use and ten transfers: a review may be asked for.
void eligible(Rig& rig) {
  const std::int64_t now = rig.clock.wallMs() / 1000;
  // Four days are 4 * 86400 = 345600 seconds before the manual clock's now. The stream is a
  // temporary, so the file is flushed and closed at the end of this statement, before initialize()
  // runs.
  std::ofstream(rig.support / "store_review") << (now - 4 * 86400) << " 10 0 0 0";
  rig.review->initialize();
}

// Uses two revisions, `revision` and the one after it, so callers step by at least two. The
// transfer is shown running first, so that its completion arrives as a change.
void complete(Rig& rig, std::int64_t revision, const char* id) {
  rig.engine.push(testing::snapshot(revision, {testing::sendTask(id, TransferTaskStatus::transferring)}));
  testing::settle();
  rig.engine.push(testing::snapshot(revision + 1, {testing::sendTask(id, TransferTaskStatus::completed)}));
  testing::settle();
}

TEST(StoreReviewTiming, OneRequestASecondAfterTheLastCompletion) {
  Rig rig;
  eligible(rig);
  rig.start();
  // Passes the rig along. The local name hides the function it calls, hence the qualified call
  // inside.
  auto complete = [&](std::int64_t revision, const char* id) { tarnuvo::ui::complete(rig, revision, id); };
  complete(2, "a");
  EXPECT_TRUE(rig.page->reviewPending());
  // The second completion, at 600 ms, starts the second anew. Another 999 ms brings the clock to
  // 1599 without a request, and it comes at 1600; counted from the first completion it would have
  // come at 1000.
  rig.clock.advance(600);
  complete(4, "b");
  rig.clock.advance(999);
  EXPECT_EQ(rig.page->reviewRequests(), 0);
  rig.clock.advance(1);
  EXPECT_EQ(rig.page->reviewRequests(), 1);
  EXPECT_FALSE(rig.page->reviewPending());

  // The review test answers false while a details page is open.
  EXPECT_TRUE(rig.page->canPresentStoreReview());
  rig.page->openTransferDetails(QStringLiteral("a"));
  EXPECT_FALSE(rig.page->canPresentStoreReview());
  // Closed before the next check, so that the inactive application alone is the reason for its
  // false answer.
  rig.page->transferDetailsClosed(QStringLiteral("a"));
  rig.page->setApplicationActive(false);
  EXPECT_FALSE(rig.page->canPresentStoreReview());
  rig.page->setApplicationActive(true);
}

TEST(StoreReviewTiming, AFailureWithinTheSecondCancelsTheRequest) {
  Rig rig;
  eligible(rig);
  rig.start();
  complete(rig, 6, "c");
  EXPECT_TRUE(rig.page->reviewPending());
  // Another transfer starts and fails while the clock stands still, so the failure falls within
  // the second after "c" completed.
  rig.engine.push(testing::snapshot(8, {testing::sendTask("d", TransferTaskStatus::transferring)}));
  testing::settle();
  rig.engine.push(testing::snapshot(9, {testing::sendTask("d", TransferTaskStatus::failed)}));
  testing::settle();
  EXPECT_FALSE(rig.page->reviewPending());
  // Far beyond the second, so a request that was only put off would show here as well.
  rig.clock.advance(5000);
  EXPECT_EQ(rig.page->reviewRequests(), 0);
}

// Two themes and three languages with three images each, the required, optional and ready dialogs,
// make 18 images.
TEST(UpdatePrompts, ScreenshotsInBothThemesAndThreeLanguages) {
  struct Language {
    l10n::CatalogueLocale locale;
    const char* name;
  };
  for (bool dark : {false, true}) {
    for (const Language& language : {Language{l10n::CatalogueLocale::en, "en"},
                                     Language{l10n::CatalogueLocale::en_XA, "en_XA"},
                                     Language{l10n::CatalogueLocale::ar, "ar"}}) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << language.name);
      const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
      const QString locale = QString::fromLatin1(language.name);
      testing::Look look(dark, language.locale);
      for (const bool required : {false, true}) {
        // Declared inside the loop so that each rig is gone before the next one takes over the
        // clock and the launcher.
        Rig rig(UpdateChannel::macAppStore);
        QuickKit kit({960, 640});
        ASSERT_TRUE(show(kit, rig));
        rig.start();
        rig.answerNotice(noticeFor(45, required ? 45 : 0));
        ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("update-available-dialog"); }));
        kit.settle();
        EXPECT_TRUE(kit.screenshot(required ? QStringLiteral("update-required") : QStringLiteral("update-available"),
                                   theme, locale));
      }
      {
        // Built without a store channel, since the ready dialog follows a package that the
        // controller downloaded itself.
        Rig rig;
        QuickKit kit({960, 640});
        ASSERT_TRUE(show(kit, rig));
        rig.start();
        rig.answerNotice(noticeFor(45, 0));
        rig.downloads.front()(45);
        ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("update-ready-dialog"); }));
        kit.settle();
        EXPECT_TRUE(kit.screenshot(QStringLiteral("update-ready"), theme, locale));
      }
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
