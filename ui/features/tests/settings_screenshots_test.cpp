// The settings page for review: its top with the lists unfolded, the
// language box open, and the about section with a download running, in
// English light and dark and in Arabic (right to left). The language box
// and its list draw in the theme's colours, not the style's.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <cstdlib>

#include "fake_shell.hpp"
#include "settings_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_theme.hpp"
#include "tarnuvo/ui/testing/look_scope.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;
using testing::SettingsWorld;

// The mirroring follows the application's layout direction and is inherited by the children;
// without childrenInherit it would touch the outer Rectangle alone and the Arabic pictures would
// keep their rows left to right. The shortcuts object has the one label the test gives the page.
const QByteArray kShotPage = R"qml(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    QtObject {
      id: shortcuts
      property string screenshotHotkeyLabel: "Ctrl+Shift+A"
    }
    SettingsPage {
      anchors.fill: parent
      anchors.margins: 16
      seams: settingsUnderTest
      shortcuts: shortcuts
    }
  }
)qml";

// Fixed data, so that every look draws the same rows. One allowed device is switched on and one
// off, and the first blocked device has no name, which makes its row show the start of its id.
DashboardSnapshot shotSnapshot() {
  DashboardSnapshot made = testing::snapshot(1);
  made.localDeviceName = "Calm Brook";
  made.localDeviceId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  made.receiveDirectory = "/home/ada/Downloads/Tarnuvo";
  made.autoReceiveRules = {AutoReceiveRule{"c0ffee00c0ffee00c0ffee00c0ffee00", "Ada's laptop", true},
                           AutoReceiveRule{"d00dd00dd00dd00dd00dd00dd00dd00d", "Kitchen tablet", false}};
  made.blockedDevices = {BlockedDevice{"0123456789abcdef0123456789abcdef", ""},
                         BlockedDevice{"feedfacefeedfacefeedfacefeedface", "Unknown phone"}};
  made.diagnostics = {"route lan ok", "session 3 ready", "relay idle"};
  return made;
}

// Whether the pixel at `at` of `image` (scene points on a window of
// `ratio` pixels a point) is `colour` within 6 per channel.
::testing::AssertionResult pixelIs(const QImage& image, QPointF at, qreal ratio, const QColor& colour) {
  // A grab is measured in pixels and the scene in points: with a ratio of 2 the point (360, 4) is
  // read at pixel (720, 8).
  const QColor pixel = image.pixelColor((at * ratio).toPoint());
  if (std::abs(pixel.red() - colour.red()) <= 6 && std::abs(pixel.green() - colour.green()) <= 6 &&
      std::abs(pixel.blue() - colour.blue()) <= 6) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel " << pixel.name().toStdString() << " at " << at.x() << ","
                                       << at.y() << ", expected " << colour.name().toStdString();
}

TEST(SettingsScreenshots, PageAndAboutWithADownloadRunning) {
  struct Look {
    const char* theme;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "en"}, Look{"dark", "en"}, Look{"light", "ar"}, Look{"light", "de"},
                           Look{"light", "ja"}}) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.locale);
    // Declared before the world and the window, so the look outlives both in each round. The
    // second argument is true for Arabic alone.
    testing::LookScope scope(std::string(look.theme) == "dark", std::string(look.locale) == "ar");
    // The result is dereferenced at once, so a locale added to the table needs a catalogue of its
    // own.
    testing::environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(look.locale)));
    SettingsWorld world;
    ASSERT_TRUE(world.start(shotSnapshot()));
    // The world's constructor has already queued the launch check, so there is a request to answer
    // before the page exists. Build 45 against the running 40, with nothing forced, starts the
    // download without a click.
    world.answerNotice(testing::updateNotice(45, 0, 41943040));
    ASSERT_EQ(world.downloads.size(), 1u);
    // 10485760 of 41943040 bytes: the bar stands at a quarter, 10.0 of 40.0 MB.
    world.downloads[0].progress(10485760);
    QuickKit kit({720, 960});
    ASSERT_TRUE(testing::showSettings(kit, world, kShotPage));
    // The page asks for the scan and the version when it loads, so neither can be answered
    // earlier. 13107200 bytes are 12.5 MiB, enough for the storage buttons to show.
    world.answerScan(13107200);
    world.versionAsks.at(0)(QStringLiteral("3.1.0 (40)"));
    ASSERT_TRUE(kit.click("settings-auto-receive-allowlist-tap"));
    ASSERT_TRUE(kit.click("settings-blocked-devices-tap"));
    kit.settle();
    EXPECT_TRUE(kit.screenshot(QStringLiteral("settings-page"), QString::fromLatin1(look.theme),
                               QString::fromLatin1(look.locale)));

    // The language box, closed and open: its field and its list on the
    // theme's surfaces.
    QQuickItem* menu = kit.find(QStringLiteral("settings-language-menu"));
    ASSERT_NE(menu, nullptr);
    const AppTheme& theme = *testing::environment().theme;
    const qreal ratio = kit.view().devicePixelRatio();
    // Half the width across but only four points down, to sample the field's fill away from its
    // middle line.
    const QPointF field = menu->mapToScene(QPointF(menu->width() / 2, 4));
    EXPECT_TRUE(pixelIs(kit.grab(), field, ratio, theme.surfaceMuted()));
    ASSERT_TRUE(kit.click("settings-language-menu"));
    // Option 12 is the last of the thirteen, so the wait covers the list to its end.
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("language-option-12"); }));
    kit.settle();
    // A fresh world has no language chosen and stands at option 0, so row 7 is not the current
    // one.
    QQuickItem* option = kit.find(QStringLiteral("language-option-7"));
    ASSERT_NE(option, nullptr);
    const QImage open = kit.grab();
    const QPointF row = option->mapToScene(QPointF(option->width() - 6, option->height() / 2));
    EXPECT_TRUE(pixelIs(open, row, ratio, theme.surface()));
    EXPECT_TRUE(kit.screenshot(QStringLiteral("settings-language-open"), QString::fromLatin1(look.theme),
                               QString::fromLatin1(look.locale)));
    // The list has to be gone before the page scrolls, or it would cover the last picture.
    kit.key(Qt::Key_Escape);
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("language-option-12"); }));

    // The end of the page: about and help with the download.
    QQuickItem* scroller = kit.find(QStringLiteral("settings-scroller"));
    ASSERT_NE(scroller, nullptr);
    // The furthest scroll position: a content height of 1500 in a view of 900 gives 600.
    scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
    kit.settle();
    EXPECT_TRUE(kit.isShown("update-progress"));
    EXPECT_TRUE(kit.screenshot(QStringLiteral("settings-about"), QString::fromLatin1(look.theme),
                               QString::fromLatin1(look.locale)));
    // The catalogue belongs to the shared environment and this test has no fixture to restore it,
    // so English is put back after each look.
    testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
  }
}

}  // namespace
}  // namespace tarnuvo::ui
