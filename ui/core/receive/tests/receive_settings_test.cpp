// The receiving settings in a window: the conflict-policy row opens its
// dialog, a chosen policy is stored, Cancel changes nothing, the status
// row shows a failed change; screenshots in both themes.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

#include "receive_test_support.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/receive/receive_module.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

// Drives the settings scene with clicks and keys and compares what the window shows, what the
// shared preferences object answers and what lies on disk. One environment serves the whole
// process: the modules are registered once, with one store. SetUp therefore wipes the support
// folder and initializes that store again before a test loads its own window. Failures are
// provoked by putting a folder where the policy file belongs, so that the write itself fails.
struct SettingsEnvironment {
  testing::Folder folder;
  l10n::LocalizationScope scope{l10n::catalogueFor(l10n::CatalogueLocale::en)};
  // Built from folder, which must stay declared above it: members are initialized in declaration
  // order.
  DevicePreferences devices{(folder / "devices").string()};
  ReceivePreferences store;
  AppTheme* theme = nullptr;
};

// The static pointer's initializer runs on the first call only, so the modules are registered once
// per process. The object is never deleted, so the scope, device preferences and store handed to
// them stay alive for every scene.
SettingsEnvironment& environment() {
  static SettingsEnvironment* env = [] {
    auto* created = new SettingsEnvironment();
    l10n::registerLocalizationModule(&created->scope);
    created->theme = &registerAppModule(created->scope, created->devices);
    registerReceiveModule(created->store);
    return created;
  }();
  return *env;
}

// Two ReceiveSettings share one column, the first limited to its status row. An object name can
// therefore match twice, and the tests count matches to tell which parts each of the two shows.
const QByteArray kScene = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Receive
  Rectangle {
    color: Theme.background
    Column {
      x: 24; y: 24
      width: parent.width - 48
      spacing: 16
      ReceiveSettings { objectName: "status-row-only"; statusOnly: true; width: parent.width }
      ReceiveSettings { width: parent.width }
    }
  }
)";

class ReceiveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = environment();
    support = env.folder / "support";
    // The store outlives a test and so would its policy file. Without the wipe, a "rename" stored
    // by one test would break another's expectation of "Ask" with no file on disk.
    std::filesystem::remove_all(support);
    ASSERT_TRUE(env.store.initialize(support, (env.folder / "downloads").string()));
  }
  ReceivePreferences& store() { return environment().store; }
  // Reads the file directly, bypassing the store, so a test can tell a saved policy from one held
  // only in memory. A file that cannot be opened gives no value, which differs from an empty file.
  std::optional<std::string> stored() { return environment().folder.get("support/receive-conflict-policy"); }

  std::filesystem::path support;
};

TEST_F(ReceiveSettingsTest, ThePolicyRowOpensTheDialogAndStoresTheChoice) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(kScene));
  auto dialogShown = [&] { return kit.isShown(QStringLiteral("conflict-policy-dialog")); };
  EXPECT_FALSE(kit.isShown(QStringLiteral("receive-settings-status")));
  EXPECT_EQ(kit.findAll(QStringLiteral("settings-conflict-policy-value")).size(), 1u);  // only the full settings
  EXPECT_EQ(kit.property(QStringLiteral("settings-conflict-policy-value"), "text").toString(), QStringLiteral("Ask"));

  // Cancel changes nothing.
  ASSERT_TRUE(kit.click(QStringLiteral("settings-conflict-policy")));
  ASSERT_TRUE(kit.waitUntil(dialogShown));
  EXPECT_TRUE(kit.property(QStringLiteral("conflict-policy-mark-ask"), "filled").toBool());
  for (const char* name : {"ask", "rename", "overwrite", "skip"}) {
    EXPECT_TRUE(kit.isShown(QStringLiteral("conflict-policy-") + QLatin1String(name))) << name;
  }
  ASSERT_TRUE(kit.click(QStringLiteral("conflict-policy-cancel")));
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogShown(); }));
  EXPECT_EQ(store().conflictPolicy(), ConflictPolicy::ask);
  // No file exists at all: cancelling must not write the default policy either.
  EXPECT_FALSE(stored());

  // Rename is stored and shown.
  ASSERT_TRUE(kit.click(QStringLiteral("settings-conflict-policy")));
  ASSERT_TRUE(kit.waitUntil(dialogShown));
  ASSERT_TRUE(kit.click(QStringLiteral("conflict-policy-rename")));
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogShown(); }));
  EXPECT_EQ(store().conflictPolicy(), ConflictPolicy::rename);
  EXPECT_EQ(stored(), "rename");
  ASSERT_TRUE(kit.waitUntil([&] {
    return kit.property(QStringLiteral("settings-conflict-policy-value"), "text").toString() == QStringLiteral("Rename");
  }));

  // The dialog marks the stored policy next time; Escape also changes nothing.
  ASSERT_TRUE(kit.click(QStringLiteral("settings-conflict-policy")));
  ASSERT_TRUE(kit.waitUntil(dialogShown));
  EXPECT_TRUE(kit.property(QStringLiteral("conflict-policy-mark-rename"), "filled").toBool());
  kit.key(Qt::Key_Escape);
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogShown(); }));
  EXPECT_EQ(stored(), "rename");
}

TEST_F(ReceiveSettingsTest, FailedChangesShowTheirStatusRow) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(kScene));
  // The file's place is taken by a folder: the write fails.
  std::filesystem::create_directories(support / "receive-conflict-policy" / "x");
  // The scene is already loaded, so the row has to appear through a live update. The error code is
  // checked straight after the call, before the event loop runs again: the failure is known when
  // the call returns.
  store().changeConflictPolicy(ConflictPolicy::skip);
  ASSERT_EQ(store().errorCode(), "conflict_settings");
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("receive-settings-status")); }));
  EXPECT_EQ(kit.property(QStringLiteral("receive-settings-status-text"), "text").toString(),
            QStringLiteral("The file conflict setting could not be saved. Try again."));
  // Both settings show it: the page's own and the status-only one above.
  EXPECT_EQ(kit.findAll(QStringLiteral("receive-settings-status-text")).size(), 2u);

  store().change();  // no picker here: the folder cannot be chosen
  ASSERT_TRUE(kit.waitUntil([&] {
    return kit.property(QStringLiteral("receive-settings-status-text"), "text").toString() ==
           QStringLiteral("The folder could not be opened. Check permissions and free storage, then retry.");
  }));
  std::filesystem::remove_all(support / "receive-conflict-policy");
  // The same policy is asked for again, now that its file can be written. The message showing at
  // this point came from the folder change, so a successful policy save must clear that error too.
  store().changeConflictPolicy(ConflictPolicy::skip);
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown(QStringLiteral("receive-settings-status")); }));
}

TEST_F(ReceiveSettingsTest, ScreenshotsInBothThemes) {
  // The palette belongs to the whole application, so it is kept here and put back after the loop
  // for the tests that follow.
  const QPalette original = QGuiApplication::palette();
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    QPalette palette = original;
    palette.setColor(QPalette::Window, QString::fromLatin1(theme) == "dark" ? QColor(0x20, 0x20, 0x24) : QColor(Qt::white));
    QGuiApplication::setPalette(palette);
    // A failed change, so that the status row shows.
    std::filesystem::create_directories(support / "receive-conflict-policy" / "x");
    // Here the change fails before the window exists, the reverse of the order in the test above:
    // a newly loaded scene must show an error that the store already holds.
    store().changeConflictPolicy(ConflictPolicy::overwrite);
    QuickKit kit(QSize(640, 360));
    ASSERT_TRUE(kit.load(kScene));
    kit.settle();
    EXPECT_TRUE(kit.screenshot(QStringLiteral("receive-settings"), QString::fromLatin1(theme), QStringLiteral("en")));
    std::filesystem::remove_all(support / "receive-conflict-policy");

    QuickKit dialogKit(QSize(640, 640));
    ASSERT_TRUE(dialogKit.load(kScene));
    ASSERT_TRUE(dialogKit.click(QStringLiteral("settings-conflict-policy")));
    ASSERT_TRUE(dialogKit.waitUntil([&] {
      // Being shown is not enough for a screenshot: the dialog's parent item may still be fading
      // in. Waiting for opacity 1.0 keeps a half-transparent dialog out of the picture. The
      // pointers are checked first because the dialog may not have been found or given a parent
      // yet.
      QQuickItem* content = dialogKit.find(QStringLiteral("conflict-policy-dialog"));
      return content && dialogKit.isShown(QStringLiteral("conflict-policy-dialog")) &&
             content->parentItem() && content->parentItem()->opacity() == 1.0;
    }));
    dialogKit.settle();
    EXPECT_TRUE(dialogKit.screenshot(QStringLiteral("conflict-policy-dialog"), QString::fromLatin1(theme),
                                     QStringLiteral("en")));
  }
  QGuiApplication::setPalette(original);
}

}  // namespace
}  // namespace tarnuvo::ui
