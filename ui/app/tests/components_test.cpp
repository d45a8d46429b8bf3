// The shared components in a window: the clear-records confirmation, plain
// text for outside names, the middle-shortened text, and the gallery in
// both themes and two languages (saved as screenshots).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>

#include "app_test_env.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

// TARNUVO_SOURCE_DIR comes in as a macro at compile time, so the gallery is read from the source
// tree and the test does not depend on its working directory.
const QString kGallery = QString::fromUtf8(TARNUVO_SOURCE_DIR) + QStringLiteral("/ui/app/tests/gallery/Gallery.qml");
// Fifty-five characters: too long for the 220 pixel window of the shortening test, and shown whole
// once that window is 900 wide.
const QString kLongName = QStringLiteral("Quarterly-report-final-version-2026-with-appendices.pdf");

// The localization scope is shared by the whole process, so a test that stops while another
// language is set would pass it on. SetUp puts English back before each test.
class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::appEnvironment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
  }
  ::testing::AssertionResult loadGallery(QuickKit& kit) {
    // A failed load is returned as it is, so ASSERT_TRUE at the caller prints the kit's own
    // message.
    auto loaded = kit.loadFile(kGallery);
    if (!loaded) return loaded;
    // The properties exist only once the root is loaded, so they are set afterwards, and settle()
    // lets the bindings follow before a test looks. The tags in the name show whether an item
    // reads it as markup.
    kit.root()->setProperty("deviceName", QStringLiteral("<b>x</b> Desk"));
    kit.root()->setProperty("deviceId", QStringLiteral("0f3e9a12b4c5d6e7f80912a3b4c5d6e7"));
    kit.root()->setProperty("longName", kLongName);
    kit.settle();
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ComponentsTest, ClearRecordsOnlyOnConfirmAndOnlyOnce) {
  QuickKit kit;
  ASSERT_TRUE(loadGallery(kit));
  QQuickItem* root = kit.root();
  // Looks the dialog up again on each call, so it can serve as the condition of waitUntil both for
  // opening and, negated, for closing.
  auto dialogShown = [&] { return kit.isShown(QStringLiteral("clear-records-dialog")); };

  // Cancel never clears.
  ASSERT_TRUE(kit.click(QStringLiteral("gallery-clear")));
  ASSERT_TRUE(kit.waitUntil(dialogShown));
  ASSERT_TRUE(kit.click(QStringLiteral("cancel-clear-records")));
  // The counter is read only after the dialog has gone, so that a clear triggered during closing
  // would still be counted.
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogShown(); }));
  EXPECT_EQ(root->property("cleared").toInt(), 0);

  // Neither does Escape.
  ASSERT_TRUE(kit.click(QStringLiteral("gallery-clear")));
  ASSERT_TRUE(kit.waitUntil(dialogShown));
  kit.key(Qt::Key_Escape);
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogShown(); }));
  EXPECT_EQ(root->property("cleared").toInt(), 0);

  // Clear clears once, even when pressed twice as the dialog closes.
  ASSERT_TRUE(kit.click(QStringLiteral("gallery-clear")));
  ASSERT_TRUE(kit.waitUntil(dialogShown));
  // The button is looked up once and kept, because the second press has to reach the same item
  // while its dialog is closing. That press may find the item no longer clickable, so its result
  // is not asserted.
  QQuickItem* confirm = kit.find(QStringLiteral("confirm-clear-records"));
  ASSERT_TRUE(kit.click(confirm));
  kit.click(confirm);
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogShown(); }));
  EXPECT_EQ(root->property("cleared").toInt(), 1);
}

TEST_F(ComponentsTest, OutsideNamesShowTheirTags) {
  QuickKit kit;
  ASSERT_TRUE(kit.load(R"(
    import QtQuick
    import Tarnuvo.App
    Item {
      PlainText { objectName: "plain"; text: "<b>x</b>" }
      Text { objectName: "markup"; text: "<b>x</b>" }
    }
  )"));
  QQuickItem* plain = kit.find(QStringLiteral("plain"));
  QQuickItem* markup = kit.find(QStringLiteral("markup"));
  ASSERT_TRUE(plain && markup);
  // Qt's default reads the tags as markup and draws only "x"; plain text
  // draws all eight characters.
  EXPECT_GT(plain->implicitWidth(), markup->implicitWidth() * 3);

  QuickKit gallery;
  ASSERT_TRUE(loadGallery(gallery));
  EXPECT_EQ(gallery.property(QStringLiteral("gallery-device-name"), "text").toString(), QStringLiteral("<b>x</b> Desk"));
  EXPECT_EQ(gallery.property(QStringLiteral("gallery-device-name"), "textFormat").toInt(), 0);  // Text.PlainText
}

TEST_F(ComponentsTest, MiddleEllipsisTextShortensToItsWidthAndKeepsTheFullName) {
  // The narrow window forces the shortening; the same kit is widened at the end to see the text
  // come back.
  QuickKit kit(QSize(220, 400));
  ASSERT_TRUE(loadGallery(kit));
  QQuickItem* shortened = kit.find(QStringLiteral("gallery-shortened"));
  ASSERT_TRUE(shortened);
  const QString shown = shortened->property("shownText").toString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  // The shown text can hold zero-width spaces between its characters, which would break up
  // "Quarter" and ".pdf", so they are taken out of a copy before comparing.
  EXPECT_TRUE(QString(shown).remove(QChar(0x200B)).startsWith(QStringLiteral("Quarter")));
  EXPECT_TRUE(QString(shown).remove(QChar(0x200B)).endsWith(QStringLiteral(".pdf")));
  EXPECT_EQ(shortened->property("fullText").toString(), kLongName);
  // Two layouts of the whole text plus a binary search over the number of kept characters: 2^6 =
  // 64 is the first power of two that covers the name, hence 6 steps.
  EXPECT_LE(shortened->property("layoutCount").toInt(), 2 + 6);  // n = 56 characters

  // Its accessible name is the full text.
  QuickKit probe;
  // An 80 pixel item has to shorten this name. The probe binds its own text to the accessible
  // name, so the test can read it as an ordinary property, prefix included.
  ASSERT_TRUE(probe.load(R"(
    import QtQuick
    import Tarnuvo.App
    Item {
      MiddleEllipsisText { id: shortened; width: 80; prefix: "To "; text: "an-extremely-long-device-name" }
      PlainText { objectName: "probe"; text: shortened.Accessible.name }
    }
  )"));
  EXPECT_EQ(probe.property(QStringLiteral("probe"), "text").toString(), QStringLiteral("To an-extremely-long-device-name"));

  kit.view().resize(900, 400);
  // Equality with the plain name means that neither an ellipsis nor zero-width spaces remain. The
  // new size reaches the item through the event loop, hence the wait.
  ASSERT_TRUE(kit.waitUntil([&] { return shortened->property("shownText").toString() == kLongName; }));
}

TEST_F(ComponentsTest, GalleryInBothThemesAndTwoLanguages) {
  // The palette belongs to the application, not to a window, so it is saved here and put back
  // after the last round.
  const QPalette original = QGuiApplication::palette();
  for (const char* theme : {"light", "dark"}) {
    QPalette palette = original;
    palette.setColor(QPalette::Window, QString::fromLatin1(theme) == "dark" ? QColor(0x20, 0x20, 0x24) : QColor(Qt::white));
    QGuiApplication::setPalette(palette);
    for (const char* locale : {"en", "en_XA"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      // Set before the gallery is loaded, so that it is built with this language's texts. Two
      // themes times two locales give four rounds, each with a window of its own.
      testing::appEnvironment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      QuickKit kit(QSize(480, 640));
      ASSERT_TRUE(loadGallery(kit));
      // The theme object was created once for the process, so this holds only if it follows the
      // palette set above.
      EXPECT_EQ(testing::appEnvironment().theme->dark(), QString::fromLatin1(theme) == "dark");
      QObject* dialog = kit.root()->property("dialog").value<QObject*>();
      QMetaObject::invokeMethod(dialog, "open");
      ASSERT_TRUE(kit.waitUntil([&] { return dialog->property("opened").toBool(); }, testing::kDefaultWaitMs,
                                "the dialog's opening"));
      const QImage image = kit.grab();
      // The page background is the palette's.
      const QColor expected = QString::fromLatin1(theme) == "dark" ? AppColors::dark().background : AppColors::light().background;
      // Samples a point near the lower left corner and compares only which half of the 0 to 255
      // lightness range it falls in, so a small shift in shade does not fail the test.
      EXPECT_EQ(QColor(image.pixel(2, image.height() - 2)).lightness() < 128, expected.lightness() < 128);
      EXPECT_TRUE(kit.screenshot(QStringLiteral("gallery"), QString::fromLatin1(theme), QString::fromLatin1(locale)));
    }
  }
  QGuiApplication::setPalette(original);
  testing::appEnvironment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
}

}  // namespace
}  // namespace tarnuvo::ui
