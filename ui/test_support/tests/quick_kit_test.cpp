// The test kit itself: finding by key (popups by their content item),
// clicks at the centre of what shows, keys and typing, settling the layout,
// the bounded wait and the grab.
#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui::testing {
namespace {

// Shared by three tests. The disabled button would add 100 to the same counter that the working
// one raises by 1, so a click that wrongly got through stands out. The timer sets late after 30
// ms, which gives a wait something that comes true only while events run.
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

// The steps build on one another: presses keeps its count from click to click, and the key presses
// depend on which item the step before left with the focus.
TEST(QuickKitTest, FindsClicksTypesAndWaits) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(kScene));
  QQuickItem* root = kit.root();

  EXPECT_EQ(kit.find(QStringLiteral("missing")), nullptr);
  // The key is only a prefix here; the Repeater names its rows row-a, row-b and row-c, hence
  // three.
  EXPECT_EQ(kit.findAll(QStringLiteral("row-")).size(), 3u);
  EXPECT_FALSE(kit.isShown(QStringLiteral("hidden")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("press")));

  ASSERT_TRUE(kit.click(QStringLiteral("press")));
  ASSERT_TRUE(kit.click(QStringLiteral("press")));
  EXPECT_EQ(root->property("presses").toInt(), 2);
  ASSERT_TRUE(kit.click(QStringLiteral("off")));  // clicked, but it is disabled
  // Still 2: had the disabled button's handler run, the count would be 102.
  EXPECT_EQ(root->property("presses").toInt(), 2);
  auto missing = kit.click(QStringLiteral("missing"));
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("missing"), std::string::npos);
  EXPECT_FALSE(kit.click(QStringLiteral("hidden")));

  ASSERT_TRUE(kit.typeInto(QStringLiteral("field"), QStringLiteral("héllo")));
  EXPECT_EQ(kit.property(QStringLiteral("field"), "text").toString(), QStringLiteral("héllo"));
  // No item is named for this key, so it relies on typeInto having left the focus in the field
  // with the cursor at the end. One Backspace then turns héllo into héll.
  kit.key(Qt::Key_Backspace);
  EXPECT_EQ(kit.property(QStringLiteral("field"), "text").toString(), QStringLiteral("héll"));

  // The text field still has the focus from the typing; root takes it so that Escape goes straight
  // to its own Keys handler.
  root->forceActiveFocus();
  kit.key(Qt::Key_Escape);
  EXPECT_EQ(root->property("escapes").toInt(), 1);

  ASSERT_TRUE(kit.waitUntil([&] { return root->property("late").toBool(); }, 2000));
  QElapsedTimer bound;
  bound.start();
  auto never = kit.waitUntil([] { return false; }, 100, "never");
  EXPECT_FALSE(never);
  // The wait was given 100 ms. The looser 2000 leaves room for a slow machine and still catches a
  // wait that overruns its limit by far.
  EXPECT_LT(bound.elapsed(), 2000);
  EXPECT_NE(std::string(never.message()).find("within 100 ms"), std::string::npos);
}

// The Popup has no objectName of its own, so its content item's key stands for it. Opening and
// closing are waited for, not checked right after the click, since a popup need not finish either
// within the click.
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
  // A grab is measured in device pixels: at a ratio of 2 the 300 by 200 window gives a 600 by 400
  // image.
  EXPECT_EQ(image.size(), QSize(300, 200) * image.devicePixelRatio());
  // The red swatch covers 40 by 40 at the origin, so this pixel lies inside it at a ratio of 1 and
  // also at 2, where it is the point (5, 5) of the scene.
  EXPECT_EQ(QColor(image.pixel(10, 10)), QColor(0xff, 0, 0));

  QTemporaryDir dir;
  // Set only around the one call, so that screenshots of later tests in this process do not go to
  // a folder that is deleted with dir.
  qputenv("TARNUVO_SCREENSHOT_DIR", dir.path().toUtf8());
  ASSERT_TRUE(kit.screenshot(QStringLiteral("kit"), QStringLiteral("light"), QStringLiteral("en")));
  qunsetenv("TARNUVO_SCREENSHOT_DIR");
  // The three arguments, joined by dashes, make up the file name.
  QImage saved(dir.filePath(QStringLiteral("kit-light-en.png")));
  EXPECT_EQ(saved.size(), image.size());
}

TEST(QuickKitTest, ABrokenSceneSaysWhy) {
  QuickKit kit;
  auto result = kit.load("import QtQuick\nItem { nonsense: 1 }");
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("nonsense"), std::string::npos);
  // This scene is valid QML, but its root is a plain QtObject, not an Item, so load has to refuse
  // it for another reason than a compile error.
  QuickKit notAnItem;
  EXPECT_FALSE(notAnItem.load("import QtQml\nQtObject {}"));
}

// A change lays the window out again only in its next frame; settle waits
// for that frame, so places read after it are the ones drawn.
TEST(QuickKitTest, SettleLeavesNoLayoutPending) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(R"(
    import QtQuick
    Item {
      property bool grown: false
      Column {
        Rectangle { width: 200; height: grown ? 300 : 20 }
        Rectangle { objectName: "below"; width: 200; height: 40 }
      }
    })"));
  // The binding changes the first rectangle's height at once, but the Column moves the second one
  // only when it is laid out for a frame. The second sits right below the first, so its y is 300
  // when grown and 20 when not. Going back and forth covers both growing and shrinking.
  for (bool grown : {true, false, true}) {
    kit.root()->setProperty("grown", grown);
    kit.settle();
    EXPECT_EQ(kit.property(QStringLiteral("below"), "y").toReal(), grown ? 300 : 20) << grown;
  }
}

// An item taller than the view it scrolls in is clicked in the part that
// shows, not at its centre behind the view's edge.
TEST(QuickKitTest, ClicksTheShownPartOfAClippedItem) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(R"(
    import QtQuick
    import QtQuick.Controls
    Item {
      property int hits: 0
      property int missed: 0
      Flickable {
        y: 20; width: 200; height: 100; clip: true
        contentHeight: 900
        Button { objectName: "target"; width: 200; height: 900; onPressed: hits += 1 }
      }
      MouseArea { y: 130; width: 200; height: 500; onPressed: missed += 1 }
    })"));
  // The view shows only y 20 to 120 of the window, while the button's centre is at 20 + 900 / 2 =
  // 470. That point belongs to the MouseArea, which spans 130 to 630, so a click at the plain
  // centre would raise missed instead of hits.
  ASSERT_TRUE(kit.click(QStringLiteral("target")));
  EXPECT_EQ(kit.root()->property("hits").toInt(), 1);
  EXPECT_EQ(kit.root()->property("missed").toInt(), 0);
}

// Typing needs the click to reach the field; when it does not, or the field
// is gone after it, typeInto says so and types nothing. (The fields that go
// away on the press are plain text inputs: a control's text field pressed
// and then deleted before the release leaks the press it keeps.)
TEST(QuickKitTest, TypingFailsWhenTheClickDoesNotReachTheField) {
  struct Case {
    const char* name;
    const char* scene;
    const char* says;
  };
  // The covered field already has the focus, so focus alone cannot prove that the click arrived;
  // the MouseArea declared after it lies on top and takes the press. In the popup case the null
  // transitions let the popup close without an animation. In the last, contentY 300 shows content
  // from 300 to 400 while the field lies at 0 to 40, and it too has the focus beforehand.
  const Case cases[] = {
      {"covered by another item while it has the focus", R"(
        import QtQuick
        import QtQuick.Controls
        Item {
          TextField { objectName: "field"; focus: true; width: 200; height: 40 }
          MouseArea { width: 200; height: 40 }
        })",
       "reached another item"},
      {"deleted when pressed", R"(
        import QtQuick
        import QtQuick.Controls
        Item {
          TextInput { objectName: "field"; width: 200; height: 40; onActiveFocusChanged: if (activeFocus) destroy() }
        })",
       "deleted"},
      {"its popup closes on the press", R"(
        import QtQuick
        import QtQuick.Controls
        Item {
          Timer { running: true; interval: 0; onTriggered: popup.open() }
          Popup {
            id: popup
            width: 240; height: 80
            enter: null; exit: null
            contentItem: TextInput { objectName: "field"; onActiveFocusChanged: if (activeFocus) popup.close() }
          }
        })",
       "left the window"},
      {"scrolled out of sight", R"(
        import QtQuick
        import QtQuick.Controls
        Item {
          Flickable {
            width: 200; height: 100; clip: true
            contentHeight: 400; contentY: 300
            TextField { objectName: "field"; focus: true; width: 200; height: 40 }
          }
        })",
       "out of sight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickKit kit;
    ASSERT_TRUE(kit.load(c.scene));
    // One popup is opened by a timer, so its field shows only after events have run. The scrolled
    // field passes as well: being shown here does not mean being inside the clipped view.
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("field")); }));
    auto typed = kit.typeInto(QStringLiteral("field"), QStringLiteral("x"));
    EXPECT_FALSE(typed);
    EXPECT_NE(std::string(typed.message()).find(c.says), std::string::npos) << typed.message();
    // Checked apart from the message, since a right message alone would not prove that no text
    // went in.
    EXPECT_NE(kit.property(QStringLiteral("field"), "text").toString(), QStringLiteral("x"));
  }
}


}  // namespace
}  // namespace tarnuvo::ui::testing
