// The settings page for review: its top with the lists unfolded, and the
// about section with a download running, in English light and dark and in
// Arabic (right to left).
#include <gtest/gtest.h>

#include <QQuickItem>

#include "fake_shell.hpp"
#include "settings_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/testing/look_scope.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;
using testing::SettingsWorld;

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

TEST(SettingsScreenshots, PageAndAboutWithADownloadRunning) {
  struct Look {
    const char* theme;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "en"}, Look{"dark", "en"}, Look{"light", "ar"}, Look{"light", "de"},
                           Look{"light", "ja"}}) {
    SCOPED_TRACE(std::string(look.theme) + " " + look.locale);
    testing::LookScope scope(std::string(look.theme) == "dark", std::string(look.locale) == "ar");
    testing::environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(look.locale)));
    SettingsWorld world;
    ASSERT_TRUE(world.start(shotSnapshot()));
    world.answerNotice(testing::updateNotice(45, 0, 41943040));
    ASSERT_EQ(world.downloads.size(), 1u);
    world.downloads[0].progress(10485760);
    QuickKit kit({720, 960});
    ASSERT_TRUE(testing::showSettings(kit, world, kShotPage));
    world.answerScan(13107200);
    world.versionAsks.at(0)(QStringLiteral("3.1.0 (40)"));
    ASSERT_TRUE(kit.click("settings-auto-receive-allowlist-tap"));
    ASSERT_TRUE(kit.click("settings-blocked-devices-tap"));
    kit.settle();
    EXPECT_TRUE(kit.screenshot(QStringLiteral("settings-page"), QString::fromLatin1(look.theme),
                               QString::fromLatin1(look.locale)));

    // The end of the page: about and help with the download.
    QQuickItem* scroller = kit.find(QStringLiteral("settings-scroller"));
    ASSERT_NE(scroller, nullptr);
    scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
    kit.settle();
    EXPECT_TRUE(kit.isShown("update-progress"));
    EXPECT_TRUE(kit.screenshot(QStringLiteral("settings-about"), QString::fromLatin1(look.theme),
                               QString::fromLatin1(look.locale)));
    testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
  }
}

}  // namespace
}  // namespace tarnuvo::ui
