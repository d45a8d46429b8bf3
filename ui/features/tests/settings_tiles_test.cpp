// The settings rows with state of their own: storage use with diagnosis
// and cache clearing, and the about tile over the landed update controller
// (its notice requests and downloads answered by the test), the version
// line and the install id.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include "settings_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/testing/clipboard_host.hpp"

namespace tarnuvo::ui {
namespace {

using testing::enabledItem;
using testing::QuickKit;
using testing::SettingsWorld;
using testing::textOf;

// The page, or the about tile alone at a width the test sets.
const QByteArray kTilesPage = R"qml(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    property QtObject theme: Theme
    SettingsPage { anchors.fill: parent; seams: settingsUnderTest }
  }
)qml";
// The raw string needs its own delimiter: the version line holds a bracket followed by a quote,
// which would end a plain one. There is no snack bar here, so the tile's notices are kept in
// `shown`, where the tests read them, and the alias lets a test resize the tile without resizing
// the window.
const QByteArray kAboutTile = R"qml(
  import QtQuick
  import QtQuick.Layouts
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    property QtObject theme: Theme
    property alias tileWidth: tile.width
    property string shown: ""
    AboutTile {
      id: tile
      width: 520
      seams: settingsUnderTest
      versionLine: "3.1.0 (40)"
      onNotice: (text) => parent.shown = text
    }
  }
)qml";

class SettingsTilesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }

  // Made anew with the fixture for each test, so a refusal set in one test does not reach the
  // next.
  testing::ClipboardHostStandIn clipboardHost_;
};

// The two diagnostics lines are what the page counts in its "2 bounded routing/session events"
// subtitle. A test that streams a second snapshot passes a higher revision.
DashboardSnapshot tilesBase(std::int64_t revision = 1) {
  DashboardSnapshot made = testing::snapshot(revision);
  made.localDeviceName = "Calm Brook";
  made.localDeviceId = "0a1b2c3d";
  made.diagnostics = {"route a", "route b"};
  return made;
}

// The storage model is driven through scans the test holds back: each request leaves the row at
// "Preparing" until answerScan delivers a size. The sizes lie on both sides of ten mebibytes, and
// the clearing rounds start from the larger one because the buttons must be there to click.
TEST_F(SettingsTilesTest, StorageActionsFromTenMebibytesAndClearingRescansAndTellsTheOutcome) {
  SettingsWorld world;
  ASSERT_TRUE(world.start(tilesBase()));
  QuickKit kit({600, 900});
  ASSERT_TRUE(testing::showSettings(kit, world, kTilesPage));
  EXPECT_EQ(textOf(kit, "settings-storage-usage-row-subtitle"), QStringLiteral("Preparing"));
  ASSERT_EQ(world.scans.size(), 1u);
  // One byte under 10 × 1048576. The text already rounds to 10.0 MB while the buttons stay hidden,
  // so the limit is judged on the bytes and not on the number shown.
  world.answerScan(10485759);
  kit.settle();
  EXPECT_EQ(textOf(kit, "settings-storage-usage-row-subtitle"), QStringLiteral("10.0 MB"));
  EXPECT_FALSE(kit.isShown("settings-diagnose"));
  EXPECT_FALSE(kit.isShown("settings-clear-cache"));

  // Diagnose scans again and shows the scan's lines.
  world.base.stream([] { auto s = tilesBase(2); return s; }());
  world.seams.changed();
  QQuickItem* storage = kit.find(QStringLiteral("settings-storage-usage"));
  ASSERT_NE(storage, nullptr);
  // Diagnose is called on the model itself, since below the limit there is no button to click.
  auto* model = storage->property("model").value<QObject*>();
  ASSERT_NE(model, nullptr);
  QMetaObject::invokeMethod(model, "diagnose");
  kit.settle();
  EXPECT_EQ(textOf(kit, "settings-storage-usage-row-subtitle"), QStringLiteral("Preparing"));
  // Exactly the limit, which counts as enough. The lines passed here are the ones the dialog is
  // opened for.
  world.answerScan(10485760, {"support 10.0 MB", "cache 0.0 MB"});
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("diagnostics-dialog"); }));
  EXPECT_TRUE(kit.isShown("settings-diagnose"));
  EXPECT_TRUE(kit.isShown("settings-clear-cache"));
  kit.key(Qt::Key_Escape);
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("diagnostics-dialog"); }));

  struct Case {
    Result<std::int64_t, EngineCallError> engineFreed;
    std::int64_t systemFreed;
    const char* said;
  };
  // The outcome depends on both amounts: nothing from either means no cache, an engine error with
  // nothing freed is a failure, and 1048576 from the engine plus 1048576 from the system make the
  // 2.0 MB of the last case.
  const Case cases[] = {
      {std::int64_t{0}, 0, "No cache to clear."},
      {fail(EngineCallError::engineText("busy")), 0, "Could not clear cache. Try again later."},
      {std::int64_t{1048576}, 1048576, "Cache cleared. Freed 2.0 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // Both answers are in place before the dialog is confirmed, because the clearing takes them
    // from there.
    world.base.shell.engine.cacheAnswer = c.engineFreed;
    world.base.shell.systemCacheFreed = c.systemFreed;
    // Cancel clears nothing.
    ASSERT_TRUE(kit.click("settings-clear-cache"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("settings-clear-cache-dialog"); }));
    ASSERT_TRUE(kit.click("settings-clear-cache-cancel"));
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("settings-clear-cache-dialog"); }));
    EXPECT_FALSE(model->property("clearing").toBool());
    ASSERT_TRUE(kit.click("settings-clear-cache"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("settings-clear-cache-confirm"); }));
    ASSERT_TRUE(kit.click("settings-clear-cache-confirm"));
    // While it clears, both buttons are disabled and a second clearing is refused.
    if (model->property("clearing").toBool()) {
      EXPECT_FALSE(enabledItem(kit, "settings-clear-cache"));
      EXPECT_FALSE(enabledItem(kit, "settings-diagnose"));
      // Starts as true so that a call that never reaches the model fails the check too, instead of
      // passing on the initial value.
      bool again = true;
      QMetaObject::invokeMethod(model, "clear", Q_RETURN_ARG(bool, again));
      EXPECT_FALSE(again);
    }
    // Each case has a different text, so a message left over from the round before cannot end this
    // wait.
    ASSERT_TRUE(kit.waitUntil([&] { return textOf(kit, "snack-bar-text") == QString::fromUtf8(c.said); }));
    // The size is scanned again.
    EXPECT_EQ(textOf(kit, "settings-storage-usage-row-subtitle"), QStringLiteral("Preparing"));
    // Answered with the limit again: a smaller size would hide the clear button that the next
    // round clicks.
    world.answerScan(10485760);
    kit.settle();
    EXPECT_TRUE(enabledItem(kit, "settings-clear-cache"));
  }
  // The calls are gathered over the whole test. Three confirmed clearings give three; a cancelled
  // dialog or a refused second clearing that reached the engine would raise the count.
  EXPECT_EQ(std::count(world.base.shell.engine.calls.begin(), world.base.shell.engine.calls.end(),
                       std::string("clearPrivateCache")),
            3);
}

TEST_F(SettingsTilesTest, WithoutAChannelTheTileShowsOnlyNameAndVersion) {
  // The update controller exists but is never initialized, so it knows no build, and the tile must
  // cope with that instead of with a null pointer.
  SettingsWorld world(false);
  ASSERT_TRUE(world.start(tilesBase()));
  QuickKit kit({520, 300});
  ASSERT_TRUE(testing::showSettings(kit, world, kAboutTile));
  EXPECT_EQ(textOf(kit, "settings-app-name"), QStringLiteral("Tarnuvo"));
  EXPECT_FALSE(kit.isShown("check-updates"));
  EXPECT_FALSE(kit.isShown("update-status-block"));
}

TEST_F(SettingsTilesTest, CheckingWithoutAnUpdateSaysUpToDateOrFailed) {
  SettingsWorld world;
  ASSERT_TRUE(world.start(tilesBase()));
  ASSERT_EQ(world.notices.size(), 1u);  // the launch check
  // Clears the launch check out of the queue. answerNotice serves the oldest request, so leaving
  // it there would make the later answers go to the wrong check. Empty bytes count as no update.
  world.answerNotice(QByteArray());
  QuickKit kit({520, 300});
  ASSERT_TRUE(testing::showSettings(kit, world, kAboutTile));
  EXPECT_FALSE(kit.isShown("update-status-block"));
  // This build's channel has no rating link.
  EXPECT_FALSE(kit.isShown("settings-rate-app"));
  ASSERT_TRUE(kit.isShown("check-updates"));
  ASSERT_TRUE(kit.click("check-updates"));
  // The request is held in the world's queue, so the check is still running here and the button
  // has to be disabled.
  kit.settle();
  EXPECT_FALSE(enabledItem(kit, "check-updates"));
  world.answerNotice(QByteArray());
  ASSERT_TRUE(kit.waitUntil([&] { return kit.root()->property("shown").toString() == QStringLiteral("You are up to date."); }));
  EXPECT_TRUE(enabledItem(kit, "check-updates"));
  EXPECT_FALSE(kit.isShown("update-status-block"));
  ASSERT_TRUE(kit.click("check-updates"));
  // Bytes that do not parse are a failed check, unlike the empty reply above. The message differs
  // from the one already in `shown`, so the wait cannot end on the old text.
  world.answerNotice(QByteArray("{not json"));
  ASSERT_TRUE(kit.waitUntil([&] {
    return kit.root()->property("shown").toString() == QStringLiteral("Could not check or download the update. Please retry.");
  }));
}

TEST_F(SettingsTilesTest, DownloadShowsMegabyteProgressThenRestartOnly) {
  SettingsWorld world;
  ASSERT_TRUE(world.start(tilesBase()));
  // Offered 45 is above the running build 40 and forced 0 is below it, which makes the update
  // optional. The download is requested straight from the answer, without a click.
  world.answerNotice(testing::updateNotice(45, 0, 41943040));
  ASSERT_EQ(world.updates->action(), UpdateAction::optional);
  ASSERT_EQ(world.downloads.size(), 1u);
  QuickKit kit({520, 300});
  ASSERT_TRUE(testing::showSettings(kit, world, kAboutTile));
  EXPECT_EQ(textOf(kit, "update-status"), QStringLiteral("Downloading the update…"));
  EXPECT_TRUE(kit.isShown("update-progress-bar"));
  // The bar is determinate before the first progress report, since the notice has already given
  // the package size.
  EXPECT_TRUE(kit.property("update-progress-bar", "indeterminate").toBool() == false);
  EXPECT_FALSE(kit.isShown("update-status-icon"));
  // 10485760 / 41943040 = 0.25; divided by 1048576 the two amounts read 10.0 and 40.0 MB.
  world.downloads[0].progress(10485760);
  kit.settle();
  EXPECT_EQ(textOf(kit, "update-progress"), QStringLiteral("10.0 / 40.0 MB \u00B7 25%"));
  EXPECT_DOUBLE_EQ(kit.property("update-progress-bar", "value").toDouble(), 0.25);
  // While the download runs the tile offers none of its action buttons.
  EXPECT_TRUE(kit.findAll(QStringLiteral("about-")).empty());
  EXPECT_FALSE(kit.isShown("check-updates"));

  // Staged and optional: Restart to update only.
  world.downloads[0].done(45);
  kit.settle();
  EXPECT_EQ(textOf(kit, "update-status"),
            QStringLiteral("Update downloaded. It installs when you quit the app, or restart now."));
  EXPECT_TRUE(kit.isShown("about-update-restart"));
  EXPECT_FALSE(kit.isShown("about-update-later"));
  EXPECT_FALSE(kit.isShown("about-download-update"));
  EXPECT_FALSE(kit.isShown("update-progress-bar"));

  // A hand-off that cannot be written: the error's text in a notice, in the
  // error colour on the tile, and no restart button.
  world.handoffRefusal = UpdateErrorCode::manualInstall;
  ASSERT_TRUE(kit.click("about-update-restart"));
  ASSERT_TRUE(kit.waitUntil([&] {
    return kit.root()->property("shown").toString() ==
           QStringLiteral("This copy can't update itself. Download the latest installer from the website.");
  }));
  EXPECT_EQ(textOf(kit, "update-status"), kit.root()->property("shown").toString());
  EXPECT_EQ(kit.property("update-status", "color").value<QColor>(), testing::themeColor(kit, "error"));
  EXPECT_FALSE(kit.isShown("about-update-restart"));
}

TEST_F(SettingsTilesTest, AFailedDownloadOffersLaterAndDownloadBelowTheStatusUnder520Wide) {
  SettingsWorld world;
  ASSERT_TRUE(world.start(tilesBase()));
  world.answerNotice(testing::updateNotice(45, 0, 0));
  ASSERT_EQ(world.downloads.size(), 1u);
  // A download ends with the staged build's number, or with no value when it failed. The failure
  // comes before the tile is loaded, so the tile has to read it from the controller's state and
  // not from a signal.
  world.downloads[0].done(std::nullopt);
  // The window is wider than both tile widths, so only the tile's own width decides the layout.
  QuickKit kit({600, 300});
  ASSERT_TRUE(testing::showSettings(kit, world, kAboutTile));
  EXPECT_EQ(textOf(kit, "update-status"), QStringLiteral("Could not check or download the update. Please retry."));
  EXPECT_TRUE(kit.isShown("update-message"));
  // The two sides of the limit: 520 still puts the buttons in the header, 519 moves them below the
  // status.
  for (const int width : {520, 519}) {
    SCOPED_TRACE(width);
    kit.root()->setProperty("tileWidth", width);
    kit.settle();
    const bool wide = width >= 520;
    EXPECT_EQ(kit.isShown("update-buttons-header"), wide);
    EXPECT_EQ(kit.isShown("update-buttons-below"), !wide);
    EXPECT_TRUE(kit.isShown("about-update-later"));
    EXPECT_TRUE(kit.isShown("about-download-update"));
    // Later before the main button, in reading order.
    QQuickItem* later = kit.find(QStringLiteral("about-update-later"));
    QQuickItem* download = kit.find(QStringLiteral("about-download-update"));
    ASSERT_TRUE(later && download);
    EXPECT_LT(later->mapToScene({0, 0}).x(), download->mapToScene({0, 0}).x());
    // This is the y of the status text's top edge. The comparison with !wide checks both layouts:
    // the download button lies lower than that edge in the narrow one and must not in the wide
    // one.
    const double statusBottom = kit.find(QStringLiteral("update-status"))->mapToScene({0, 0}).y();
    EXPECT_EQ(download->mapToScene({0, 0}).y() > statusBottom, !wide);
  }
  // Download fetches again.
  ASSERT_TRUE(kit.click("about-download-update"));
  // The world keeps the finished download in its list, so the retry is the second entry and is
  // answered as downloads[1].
  EXPECT_EQ(world.downloads.size(), 2u);
  EXPECT_TRUE(world.updates->downloading());
  // Later silences it.
  world.downloads[1].done(std::nullopt);
  kit.settle();
  // The retry had to fail first: the button for later is not offered while a download runs.
  ASSERT_TRUE(kit.click("about-update-later"));
  EXPECT_EQ(world.updates->action(), UpdateAction::silenced);
}

TEST_F(SettingsTilesTest, ARequiredUpdateOnAStoreBuildReadsRequiredAndHasNoLater) {
  // The world builds its own website controller as well, and that one sends its launch check
  // first. The store controller's request therefore lands second in the same queue.
  SettingsWorld world;
  // A store build: the controller built for one.
  UpdateController::Seams seams;
  seams.sendNotice = [&](const QString&, FetchDone done) { world.notices.push_back(std::move(done)); };
  seams.startupCleanup = [](std::int64_t) { return std::optional<std::int64_t>(); };
  seams.sendReport = [](std::function<void()> done) { done(); };
  // The declaration order matters: the seams made below point to this controller and it uses the
  // world's queue, so each is destroyed before what it refers to.
  UpdateController store(world.support, std::move(seams), UpdateChannel::macAppStore,
                         StoreIds{QStringLiteral("123456789"), QString()});
  store.initialize(VersionReply{{"version", "3.1.0"}, {"build", "40"}});
  SettingsSeams storeSeams;
  // Only the update controller is exchanged; the scan, version and install id functions are the
  // world's own, so its lists still record those requests.
  storeSeams.attach(SettingsSeams::Parts{&world.base.seams, &world.locale, &store, world.seams.parts().scanStorage,
                                         world.seams.parts().versionLabel, world.seams.parts().installId});
  ASSERT_TRUE(world.start(tilesBase()));
  world.notices.erase(world.notices.begin());  // the website controller's launch check
  // A forced code of 45 is above the running build 40, which turns the same offer from optional
  // into required.
  world.answerNotice(testing::updateNotice(45, 45, 0));
  ASSERT_EQ(store.action(), UpdateAction::required);
  QuickKit kit({520, 420});
  // Bound by hand because showSettings would give the tile the world's seams, with the website
  // controller. The property must be set before the load that reads it.
  kit.engine().rootContext()->setContextProperty(QStringLiteral("settingsUnderTest"), &storeSeams);
  ASSERT_TRUE(kit.load(kAboutTile));
  kit.settle();
  EXPECT_EQ(textOf(kit, "update-status"), QStringLiteral("Update required \u00B7 3.2.0 (45)"));
  EXPECT_FALSE(kit.isShown("about-update-later"));
  EXPECT_TRUE(kit.isShown("about-update-store"));
  EXPECT_EQ(textOf(kit, "update-message"), QString());  // the box's text is its child's
  // The launcher notes the address before it reports failure, so the test sees both the attempt
  // and the notice about it.
  world.launcherOpens = false;
  ASSERT_TRUE(kit.click("about-update-store"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.root()->property("shown").toString().isEmpty(); }));
  EXPECT_FALSE(world.opened.empty());

  // The rating link of a store build opens the store's review page, and
  // says so when it cannot.
  ASSERT_TRUE(kit.isShown("settings-rate-app"));
  // Both the addresses and the notice are emptied, so what is read next can come only from the
  // rating row. The check further down looks at the first address tried.
  world.opened.clear();
  kit.root()->setProperty("shown", QString());
  ASSERT_TRUE(kit.click("settings-rate-app-tap"));
  ASSERT_TRUE(kit.waitUntil([&] {
    return kit.root()->property("shown").toString() == QStringLiteral("Couldn't open the app store review page.");
  }));
  ASSERT_FALSE(world.opened.empty());
  EXPECT_TRUE(world.opened.front().toString().contains(QStringLiteral("action=write-review")))
      << world.opened.front().toString().toStdString();
}

TEST_F(SettingsTilesTest, VersionLineFallsBackToTheEngineAndALongPressCopiesTheInstallId) {
  SettingsWorld world(false);
  ASSERT_TRUE(world.start(tilesBase()));
  // Tall enough to hold the version line without scrolling: the mouse events below are sent to a
  // point that must lie inside the window.
  QuickKit kit({600, 1600});
  ASSERT_TRUE(testing::showSettings(kit, world, kTilesPage));
  // The page has asked for the version label but has no answer yet, so the engine's version stands
  // in its place until the label arrives.
  EXPECT_EQ(textOf(kit, "engine-version"), QStringLiteral("C++ 1.2.3"));
  EXPECT_EQ(textOf(kit, "settings-diagnostics-subtitle"), QStringLiteral("2 bounded routing/session events"));
  ASSERT_EQ(world.versionAsks.size(), 1u);
  world.versionAsks[0](QStringLiteral("3.1.0 (40)"));
  kit.settle();
  EXPECT_EQ(textOf(kit, "engine-version"), QStringLiteral("3.1.0 (40)"));

  QQuickItem* press = kit.find(QStringLiteral("engine-version-press"));
  ASSERT_NE(press, nullptr);
  // A known text, so that the later comparison shows a copy really took place.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  const QPoint at = press->mapToScene(QPointF(press->width() / 2, press->height() / 2)).toPoint();
  // The button stays down until the snack bar appears, since the copy is made by holding and not
  // by a click. The wait of 3000 ms leaves time for the hold, and the release ends it before the
  // second press.
  QTest::mousePress(&kit.view(), Qt::LeftButton, {}, at);
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("snack-bar-text"); }, 3000));
  QTest::mouseRelease(&kit.view(), Qt::LeftButton, {}, at);
  EXPECT_EQ(textOf(kit, "snack-bar-text"), QStringLiteral("DID AbCdEf123456"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("AbCdEf123456"));

  // The id could not be put on the clipboard: the snack bar says so, not the id.
  clipboardHost_.refusal = "error:busy";
  // Written by the test straight to the clipboard, which the refusal does not stop. The last check
  // then proves that the refused copy left this text alone.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QTest::mousePress(&kit.view(), Qt::LeftButton, {}, at);
  // The first message may still be showing, so the wait is for the text to change and not merely
  // for the snack bar to be there.
  ASSERT_TRUE(kit.waitUntil([&] { return textOf(kit, "snack-bar-text") != QStringLiteral("DID AbCdEf123456"); }, 3000));
  QTest::mouseRelease(&kit.view(), Qt::LeftButton, {}, at);
  EXPECT_EQ(textOf(kit, "snack-bar-text"), QString::fromUtf8(std::string(l10n::catalogueFor(l10n::CatalogueLocale::en).clipboardWriteFailed())));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}

}  // namespace
}  // namespace tarnuvo::ui
