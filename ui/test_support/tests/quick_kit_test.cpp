// The test kit itself: finding by key (popups by their content item),
// clicks at the centre, keys and typing, the bounded wait and the grab.
#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui::testing {
namespace {

constexpr const char* kScene = R"(
import QtQuick
import QtQuick.Controls
Item {
  id: root
  property int presses: 0
  property int escapes: 0
  property bool late: false
  Keys.onEscapePressed: root.escapes += 1
  focus: true
  Rectangle { objectName: "swatch"; x: 0; y: 0; width: 40; height: 40; color: "#ff0000" }
  Button { objectName: "press"; x: 50; y: 0; width: 100; height: 40; onClicked: root.presses += 1 }
  Button { objectName: "off"; x: 160; y: 0; width: 100; height: 40; enabled: false; onClicked: root.presses += 100 }
  Item { objectName: "hidden"; visible: false; width: 10; height: 10 }
  TextField { objectName: "field"; x: 0; y: 60; width: 200; height: 40 }
  Repeater {
    model: ["a", "b", "c"]
    Rectangle { objectName: "row-" + modelData; y: 110 + index * 30; width: 50; height: 20 }
  }
  Button { objectName: "open"; x: 300; y: 0; width: 100; height: 40; onClicked: popup.open() }
  Popup {
    id: popup
    x: 100; y: 300; width: 200; height: 100
    contentItem: Rectangle {
      objectName: "popup-content"
      Button { objectName: "popup-close"; anchors.centerIn: parent; width: 80; height: 30; onClicked: popup.close() }
    }
  }
  Timer { interval: 30; running: true; onTriggered: root.late = true }
}
)";

TEST(QuickKitTest, FindsClicksTypesAndWaits) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(kScene));
  QQuickItem* root = kit.root();

  EXPECT_EQ(kit.find(QStringLiteral("missing")), nullptr);
  EXPECT_EQ(kit.findAll(QStringLiteral("row-")).size(), 3u);
  EXPECT_FALSE(kit.isShown(QStringLiteral("hidden")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("press")));

  ASSERT_TRUE(kit.click(QStringLiteral("press")));
  ASSERT_TRUE(kit.click(QStringLiteral("press")));
  EXPECT_EQ(root->property("presses").toInt(), 2);
  ASSERT_TRUE(kit.click(QStringLiteral("off")));  // clicked, but it is disabled
  EXPECT_EQ(root->property("presses").toInt(), 2);
  auto missing = kit.click(QStringLiteral("missing"));
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("missing"), std::string::npos);
  EXPECT_FALSE(kit.click(QStringLiteral("hidden")));

  ASSERT_TRUE(kit.typeInto(QStringLiteral("field"), QStringLiteral("héllo")));
  EXPECT_EQ(kit.property(QStringLiteral("field"), "text").toString(), QStringLiteral("héllo"));
  kit.key(Qt::Key_Backspace);
  EXPECT_EQ(kit.property(QStringLiteral("field"), "text").toString(), QStringLiteral("héll"));

  root->forceActiveFocus();
  kit.key(Qt::Key_Escape);
  EXPECT_EQ(root->property("escapes").toInt(), 1);

  ASSERT_TRUE(kit.waitUntil([&] { return root->property("late").toBool(); }, 2000));
  QElapsedTimer bound;
  bound.start();
  auto never = kit.waitUntil([] { return false; }, 100, "never");
  EXPECT_FALSE(never);
  EXPECT_LT(bound.elapsed(), 2000);
  EXPECT_NE(std::string(never.message()).find("within 100 ms"), std::string::npos);
}

TEST(QuickKitTest, PopupsAreFoundByTheirContentItem) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(kScene));
  EXPECT_FALSE(kit.isShown(QStringLiteral("popup-content")));
  ASSERT_TRUE(kit.click(QStringLiteral("open")));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("popup-content")); }));
  ASSERT_TRUE(kit.click(QStringLiteral("popup-close")));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown(QStringLiteral("popup-content")); }));
}

TEST(QuickKitTest, GrabsTheWindowAndSavesScreenshots) {
  QuickKit kit(QSize(300, 200));
  ASSERT_TRUE(kit.load(kScene));
  QImage image = kit.grab();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(300, 200) * image.devicePixelRatio());
  EXPECT_EQ(QColor(image.pixel(10, 10)), QColor(0xff, 0, 0));

  QTemporaryDir dir;
  qputenv("TARNUVO_SCREENSHOT_DIR", dir.path().toUtf8());
  ASSERT_TRUE(kit.screenshot(QStringLiteral("kit"), QStringLiteral("light"), QStringLiteral("en")));
  qunsetenv("TARNUVO_SCREENSHOT_DIR");
  QImage saved(dir.filePath(QStringLiteral("kit-light-en.png")));
  EXPECT_EQ(saved.size(), image.size());
}

TEST(QuickKitTest, ABrokenSceneSaysWhy) {
  QuickKit kit;
  auto result = kit.load("import QtQuick\nItem { nonsense: 1 }");
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("nonsense"), std::string::npos);
  QuickKit notAnItem;
  EXPECT_FALSE(notAnItem.load("import QtQml\nQtObject {}"));
}

}  // namespace
}  // namespace tarnuvo::ui::testing
