// The settings page over the real shell controller and the scripted
// engine: this device's row, the language menu, the receive folder with
// its fallbacks, the allowlist and the blocked devices, and names from
// other devices drawn as text.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTextLayout>

#include "settings_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"

namespace tarnuvo::ui {
namespace {

using testing::enabledItem;
using testing::QuickKit;
using testing::SettingsWorld;
using testing::textOf;

const QByteArray kSettingsPage = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    property QtObject theme: Theme
    property int installs: 0
    SettingsPage {
      anchors.fill: parent
      anchors.margins: 16
      seams: settingsUnderTest
      onInstallElsewhere: parent.installs += 1
    }
  }
)";

class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
  void TearDown() override { testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
};

DashboardSnapshot settingsBase(std::int64_t revision = 1) {
  DashboardSnapshot made = testing::snapshot(revision);
  made.localDeviceName = "Calm Brook";
  made.localDeviceId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  made.receiveDirectory = "/home/ada/Downloads/Tarnuvo";
  return made;
}

TEST_F(SettingsPageTest, DeviceRowShowsNameAndCodeAndOpensTheNameDialogOnlyWhenKnownAndIdle) {
  struct Case {
    const char* name;
    const char* id;
    const char* subtitle;
    bool opens;
  };
  const Case cases[] = {
      {"", "0a1b2c3d", "Preparing", false},
      {"Calm Brook", "0a1b2c3d4e5f", "Calm Brook \u00B7 Code: 0A1B", true},
      {"Calm Brook", "fallback-x1y2z", "Calm Brook \u00B7 Code: ----", true},
      // Names are text, never markup.
      {"<b>x</b>", "fallback-abcd99", "<b>x</b> \u00B7 Code: ABCD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtitle);
    SettingsWorld world;
    DashboardSnapshot first = settingsBase();
    first.localDeviceName = c.name;
    first.localDeviceId = c.id;
    ASSERT_TRUE(world.start(first));
    QuickKit kit({600, 900});
    ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
    EXPECT_EQ(textOf(kit, "settings-device-name-subtitle"), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(kit.property("settings-device-name-subtitle", "textFormat").toInt(), 0 /* Text.PlainText */);
    ASSERT_TRUE(kit.click("settings-device-name-tap"));
    kit.settle();
    EXPECT_EQ(kit.isShown("device-name-dialog"), c.opens);
    if (!c.opens) continue;
    kit.key(Qt::Key_Escape);
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("device-name-dialog"); }));
    // A running command makes the row inert.
    world.base.hold();
    kit.settle();
    ASSERT_TRUE(kit.click("settings-device-name-tap"));
    kit.settle();
    EXPECT_FALSE(kit.isShown("device-name-dialog"));
    world.base.release();
  }
}

// Where the cursor before each character of a line stands, laid out in one
// line with the paragraph direction taken from the text, as a Text item
// lays it out.
std::vector<qreal> cursorsOf(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(100000);
  layout.endLayout();
  std::vector<qreal> out;
  for (int i = 0; i < text.size(); ++i) out.push_back(line.cursorToX(i));
  return out;
}

// In Arabic the line "name · code" reads from the right: the name first, at
// the right end, and the code whole, its four characters left to right with
// nothing of the Arabic label drawn among them (as "9E4Aالرمز: 9" did).
TEST_F(SettingsPageTest, TheArabicDeviceLineKeepsTheNameAndTheCodeWholeInReadingOrder) {
  testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::ar));
  SettingsWorld world;
  DashboardSnapshot first = settingsBase();
  first.localDeviceName = "Starry Wren";
  first.localDeviceId = "9e4a9c3d4e5f60718293a4b5c6d7e8f9";
  ASSERT_TRUE(world.start(first));
  QuickKit kit({600, 900});
  ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
  const QString line = textOf(kit, "settings-device-name-subtitle");
  const auto code = line.indexOf(QStringLiteral("9E4A"));
  const auto name = line.indexOf(QStringLiteral("Starry Wren"));
  ASSERT_GE(code, 0) << line.toStdString();
  ASSERT_GE(name, 0) << line.toStdString();
  const auto label = line.indexOf(QChar(0x0627));  // the label's first letter
  ASSERT_GE(label, 0) << line.toStdString();
  const std::vector<qreal> x = cursorsOf(line, kit.find("settings-device-name-subtitle")->property("font").value<QFont>());
  // (The cursor before the code's first character stands where the label's
  // run ends, so the code is read from its second character on.)
  for (qsizetype i = code + 1; i < code + 3; ++i) EXPECT_LT(x[i], x[i + 1]) << "code character " << i - code;
  const qreal low = x[code + 1], high = x[code + 3];
  for (qsizetype i = 0; i < line.size(); ++i) {
    if ((i >= code && i < code + 4) || line[i].category() == QChar::Other_Format) continue;
    EXPECT_FALSE(x[i] >= low && x[i] <= high) << "character " << i << " drawn inside the code";
  }
  EXPECT_LT(high, x[label]) << "the code follows the label, to its left";
  EXPECT_GT(x[name], x[label]) << "the name stands right of the label";
  EXPECT_GT(x[name], x[code]);
}

TEST_F(SettingsPageTest, LanguageMenuListsTheNamesInTheirOwnScriptsAndSetsOrClearsTheChoice) {
  const QStringList names = {QStringLiteral("System language"), QStringLiteral("English"),
                             QStringLiteral("简体中文"), QStringLiteral("繁體中文"),
                             QStringLiteral("Español"), QStringLiteral("العربية"),
                             QStringLiteral("Português (Brasil)"), QStringLiteral("Bahasa Indonesia"),
                             QStringLiteral("Français"), QStringLiteral("日本語"),
                             QStringLiteral("한국어"), QStringLiteral("Русский"),
                             QStringLiteral("Deutsch")};
  for (const l10n::CatalogueLocale locale : {l10n::CatalogueLocale::en, l10n::CatalogueLocale::ar,
                                             l10n::CatalogueLocale::ja}) {
    SCOPED_TRACE(std::string(l10n::catalogueLocaleName(locale)));
    testing::environment().scope.setCatalogue(l10n::catalogueFor(locale));
    SettingsWorld world;
    ASSERT_TRUE(world.start(settingsBase()));
    QuickKit kit({600, 900});
    ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
    QQuickItem* menu = kit.find(QStringLiteral("settings-language-menu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->property("count").toInt(), 13);
    for (int i = 1; i < 13; ++i) {
      QString shown;
      QMetaObject::invokeMethod(menu, "textAt", Q_RETURN_ARG(QString, shown), Q_ARG(int, i));
      EXPECT_EQ(shown, names[i]) << i;
    }
    if (locale != l10n::CatalogueLocale::en) continue;
    EXPECT_EQ(menu->property("currentIndex").toInt(), 0);

    // Deutsch, then System language.
    ASSERT_TRUE(kit.click("settings-language-menu"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("language-option-12"); }));
    ASSERT_TRUE(kit.click("language-option-12"));
    ASSERT_TRUE(kit.waitUntil([&] { return world.locale.localeTag() == QStringLiteral("de"); }));
    kit.settle();
    EXPECT_EQ(menu->property("currentIndex").toInt(), 12);
    ASSERT_TRUE(kit.click("settings-language-menu"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("language-option-0"); }));
    ASSERT_TRUE(kit.click("language-option-0"));
    ASSERT_TRUE(kit.waitUntil([&] { return world.locale.localeTag().isEmpty(); }));
    EXPECT_FALSE(world.locale.locale().has_value());
    kit.settle();
    EXPECT_EQ(menu->property("currentIndex").toInt(), 0);
  }
}

TEST_F(SettingsPageTest, ReceiveFolderFallsBackToTheEngineAndOpensOnlyWhenTheEngineHasOne) {
  // The preferences hold no folder: the engine's is shown and opened.
  {
    SettingsWorld world;
    ASSERT_TRUE(world.start(settingsBase()));
    QuickKit kit({600, 900});
    ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
    EXPECT_EQ(textOf(kit, "settings-receive-directory-subtitle"), QStringLiteral("/home/ada/Downloads/Tarnuvo"));
    ASSERT_TRUE(kit.click("settings-receive-directory-tap"));
    EXPECT_EQ(world.base.desktop.opened, std::vector<std::string>{"folder /home/ada/Downloads/Tarnuvo"});
  }
  // The preferences hold one and the engine none: the stored one is shown; a
  // tap does nothing, the open button still opens the stored folder.
  {
    SettingsWorld world;
    QTemporaryDir downloads;
    ASSERT_TRUE(world.base.receive.initialize(world.support, downloads.path().toStdString()).has_value());
    const std::string stored = world.base.receive.directory();
    ASSERT_FALSE(stored.empty());
    DashboardSnapshot first = settingsBase();
    first.receiveDirectory.clear();
    ASSERT_TRUE(world.start(first));
    QuickKit kit({600, 900});
    ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
    EXPECT_EQ(textOf(kit, "settings-receive-directory-subtitle"), QString::fromStdString(stored));
    ASSERT_TRUE(kit.click("settings-receive-directory-tap"));
    EXPECT_TRUE(world.base.desktop.opened.empty());
    ASSERT_TRUE(kit.click("settings-open-receive-folder"));
    EXPECT_EQ(world.base.desktop.opened, std::vector<std::string>{"folder " + stored});
  }
}

TEST_F(SettingsPageTest, AllowlistAndBlockedDevicesFoldUnfoldAndSendTheirCommandsWhenIdle) {
  SettingsWorld world;
  // Empty lists: the empty texts, no chevron, a tap does nothing.
  ASSERT_TRUE(world.start(settingsBase()));
  QuickKit kit({600, 1400});
  ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
  EXPECT_EQ(textOf(kit, "settings-auto-receive-allowlist-row-subtitle"),
            QStringLiteral("No devices are allowed. Automatic receive is off by default."));
  EXPECT_EQ(textOf(kit, "settings-blocked-devices-row-subtitle"), QStringLiteral("No blocked devices."));
  EXPECT_FALSE(kit.isShown("settings-auto-receive-allowlist-chevron"));
  EXPECT_FALSE(kit.isShown("settings-blocked-devices-chevron"));
  ASSERT_TRUE(kit.click("settings-blocked-devices-tap"));
  EXPECT_TRUE(kit.findAll(QStringLiteral("settings-unblock-")).empty());

  // Rules and blocked devices; a stored remark names its device; a blocked
  // device without a name shows the start of its id; U+202E is dropped.
  ASSERT_TRUE(testing::environment().preferences.setRemark(QString(), QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), QStringLiteral("Desk")));
  DashboardSnapshot next = settingsBase(2);
  next.autoReceiveRules = {AutoReceiveRule{"dev-a", "Laptop", true}, AutoReceiveRule{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Phone", false}};
  next.blockedDevices = {BlockedDevice{"0123456789abcdef", ""}, BlockedDevice{"dev-c", "evil\u202Etxt.exe"}};
  world.base.stream(next);
  kit.settle();
  EXPECT_EQ(textOf(kit, "settings-auto-receive-allowlist-row-subtitle"), QStringLiteral("Laptop \u00B7 Desk"));
  EXPECT_EQ(textOf(kit, "settings-blocked-devices-row-subtitle"),
            QStringLiteral("0123456789ab \u00B7 eviltxt.exe"));
  EXPECT_TRUE(kit.isShown("settings-auto-receive-allowlist-chevron"));
  ASSERT_TRUE(kit.click("settings-auto-receive-allowlist-tap"));
  ASSERT_TRUE(kit.click("settings-blocked-devices-tap"));
  kit.settle();
  EXPECT_EQ(textOf(kit, "settings-auto-receive-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-title"), QStringLiteral("Desk"));
  EXPECT_TRUE(kit.property("settings-auto-receive-switch-dev-a", "checked").toBool());
  EXPECT_EQ(textOf(kit, "settings-blocked-0123456789abcdef-title"), QStringLiteral("0123456789ab"));

  // While a command runs the switches and Unblock are disabled.
  world.base.hold();
  kit.settle();
  EXPECT_FALSE(enabledItem(kit, "settings-auto-receive-switch-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
  EXPECT_FALSE(enabledItem(kit, "settings-unblock-dev-c"));
  world.base.release();
  kit.settle();
  EXPECT_TRUE(enabledItem(kit, "settings-unblock-dev-c"));

  // The switch sends the rule and shows what the command's snapshot says.
  world.base.shell.engine.calls.clear();
  DashboardSnapshot ruled = next;
  ruled.revision = 5;
  ruled.autoReceiveRules[1].enabled = true;
  world.base.shell.engine.commandAnswer = DashboardCommandResult{testing::share(ruled), std::nullopt};
  ASSERT_TRUE(kit.click("settings-auto-receive-switch-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
  ASSERT_TRUE(kit.waitUntil([&] { return !world.base.shell.controller.busy(); }));
  kit.settle();
  EXPECT_EQ(world.base.commands(), std::vector<std::string>{"setAutoReceiveRule bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"});
  EXPECT_TRUE(kit.property("settings-auto-receive-switch-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "checked").toBool());

  // Unblocking the last blocked device folds the tile.
  DashboardSnapshot one = ruled;
  one.revision = 6;
  one.blockedDevices = {BlockedDevice{"dev-c", "Evil"}};
  world.base.stream(one);
  kit.settle();
  EXPECT_TRUE(kit.isShown("settings-blocked-dev-c"));
  world.base.shell.engine.calls.clear();
  DashboardSnapshot none = one;
  none.revision = 7;
  none.blockedDevices.clear();
  world.base.shell.engine.commandAnswer = DashboardCommandResult{testing::share(none), std::nullopt};
  ASSERT_TRUE(kit.click("settings-unblock-dev-c"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("settings-blocked-dev-c"); }));
  EXPECT_EQ(world.base.commands(), std::vector<std::string>{"unblockDevice dev-c"});
  EXPECT_EQ(textOf(kit, "settings-blocked-devices-row-subtitle"), QStringLiteral("No blocked devices."));
  EXPECT_FALSE(kit.isShown("settings-blocked-devices-chevron"));
  // Blocked again later: the tile starts folded.
  world.base.stream(one);
  kit.settle();
  EXPECT_FALSE(kit.isShown("settings-blocked-dev-c"));
}

TEST_F(SettingsPageTest, HelpAndPrivacyOpenTheSitePagesInTheInterfaceLanguageOrSaySoInTheSnackBar) {
  SettingsWorld world;
  ASSERT_TRUE(world.start(settingsBase()));
  QuickKit kit({600, 1400});
  ASSERT_TRUE(testing::showSettings(kit, world, kSettingsPage));
  world.launcherOpens = false;
  ASSERT_TRUE(kit.click("settings-help-tap"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("snack-bar-text"); }));
  EXPECT_EQ(textOf(kit, "snack-bar-text"),
            QStringLiteral("Could not open the help page. Check your network and try again."));
  ASSERT_EQ(world.opened.size(), 1u);
  EXPECT_EQ(world.opened[0].path(), QStringLiteral("/help/index.php"));
  EXPECT_EQ(world.opened[0].query(), QStringLiteral("lang=en"));
  world.launcherOpens = true;
  ASSERT_TRUE(kit.click("settings-privacy-policy-tap"));
  ASSERT_EQ(world.opened.size(), 2u);
  EXPECT_EQ(world.opened[1].path(), QStringLiteral("/privacy/"));
  // The install row asks the shell for its dialog.
  ASSERT_TRUE(kit.click("open-install-elsewhere"));
  EXPECT_EQ(kit.root()->property("installs").toInt(), 1);
}

}  // namespace
}  // namespace tarnuvo::ui
