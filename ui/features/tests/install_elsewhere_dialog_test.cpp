// The install-elsewhere dialog in a window: the tiles in order with their
// subtitles, what a tap opens, the link row and the Copy link button, the
// QR code read back by a real decoder, a launcher that cannot open, and
// screenshots in both themes and two languages.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <stdexcept>

#include "features_test_env.hpp"
#include "tarnuvo/ui/features/install_elsewhere.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"
#include "tarnuvo/ui/testing/clipboard_host.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::environment;
using testing::QuickKit;

// The host macro is a string literal, joined to its neighbours at compile time. Tests add a
// section to this address as a fragment, such as "#mac".
const QString kLanding = QStringLiteral("https://" TARNUVO_SITE_HOST "/getapp/");

// The finished property counts the signals instead of only noting one, so a test can tell exactly
// one close from none or from a repeated one.
QByteArray scene() {
  return R"(
    import QtQuick
    import Tarnuvo.App
    import Tarnuvo.Features
    Rectangle {
      color: Theme.background
      property alias dialog: dialog
      id: root
      property int finished: 0
      InstallElsewhereDialog {
        id: dialog
        onFinished: root.finished += 1
      }
    }
  )";
}

class InstallElsewhereDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    // The launcher is one object shared by the process. It is saved and then replaced by one that
    // records the address and reports success, so a click in a test opens no browser.
    saved_ = urlLauncher();
    urlLauncher() = [this](const QUrl& url) {
      opened_.push_back(url);
      return true;
    };
  }
  // The recording launcher captures this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { urlLauncher() = saved_; }

  testing::ClipboardHostStandIn clipboardHost_;

  ::testing::AssertionResult open(QuickKit& kit, std::optional<DistributionChannel> channel = {}) {
    auto loaded = kit.load(scene());
    if (!loaded) return loaded;
    // The options are set before the dialog opens, so it is laid out with the channel's list from
    // the start. Without a channel the dialog keeps its own default options.
    if (channel) dialogOf(kit)->setProperty("options", InstallElsewhere::optionsFor(*channel));
    QMetaObject::invokeMethod(dialogOf(kit), "open");
    auto opened = kit.waitUntil([&] { return dialogOf(kit)->property("opened").toBool(); },
                                testing::kDefaultWaitMs, "the dialog's opening");
    if (!opened) return opened;
    // The tiles are placed one under the other once the dialog is laid out.
    return kit.waitUntil(
        [&] {
          // An opened dialog may still have its tiles in one place, where a click could hit the
          // wrong one. The layout counts as done once there are at least two subtitles and the
          // last is more than 56 units below the first.
          const auto tiles = kit.findAll(QStringLiteral("install-option-subtitle-"));
          return tiles.size() > 1 && tiles.back()->mapToScene(QPointF(0, 0)).y() >
                                         tiles.front()->mapToScene(QPointF(0, 0)).y() + 56;
        },
        testing::kDefaultWaitMs, "the dialog's layout");
  }
  static QObject* dialogOf(QuickKit& kit) { return kit.root()->property("dialog").value<QObject*>(); }
  static QString text(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }

  UrlLauncher saved_;
  // Grows over the whole test, also when the dialog is opened again, so the second click's address
  // is at index 1.
  std::vector<QUrl> opened_;
};

TEST_F(InstallElsewhereDialogTest, TilesInOrderWithTheirSourcesAndTheSectionTheyOpen) {
  QuickKit kit(QSize(560, 900));
  ASSERT_TRUE(open(kit));
  struct Tile {
    const char* anchor;
    const char* title;
    const char* subtitle;
  };
  // The order matters: entry i is compared with the i-th tile found, and its anchor is also the
  // end of the tile's object name.
  const Tile tiles[] = {
      {"android", "Android", "Google Play \u00B7 Website download"},
      {"ios", "iPhone / iPad", "App Store"},
      {"windows", "Windows", "Website download"},
      {"mac", "Mac", "Mac App Store \u00B7 Website download"},
      {"linux", "Linux", "Website download"},
  };
  std::vector<QQuickItem*> found;
  // The prefix also matches the title and subtitle items inside the tiles. Those are left out, so
  // that found holds one item for each tile.
  for (QQuickItem* item : kit.findAll(QStringLiteral("install-option-"))) {
    if (!item->objectName().startsWith(QStringLiteral("install-option-title-")) &&
        !item->objectName().startsWith(QStringLiteral("install-option-subtitle-"))) {
      found.push_back(item);
    }
  }
  // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(found.size(), std::size(tiles));
  // Starts below zero so that a first tile at y = 0 still passes the greater-than check.
  qreal previousY = -1;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Tile& tile = tiles[i];
    const QString anchor = QString::fromLatin1(tile.anchor);
    EXPECT_EQ(found[i]->objectName(), QStringLiteral("install-option-") + anchor);
    EXPECT_EQ(text(kit, QStringLiteral("install-option-title-") + anchor), QString::fromUtf8(tile.title));
    EXPECT_EQ(text(kit, QStringLiteral("install-option-subtitle-") + anchor), QString::fromUtf8(tile.subtitle));
    // The order in which items are found need not be the order on the screen, so the drawn
    // position is checked as well as the name.
    const qreal y = found[i]->mapToScene(QPointF(0, 0)).y();
    EXPECT_GT(y, previousY) << tile.anchor;  // drawn in the options' order
    previousY = y;
  }
  // The default options have no entry for other devices. It appears below, once the options are
  // those of the store channel.
  EXPECT_EQ(kit.find(QStringLiteral("install-option-all")), nullptr);

  ASSERT_TRUE(kit.click(QStringLiteral("install-option-mac")));
  ASSERT_EQ(opened_.size(), 1u);
  // The tile's anchor becomes the fragment, so the page opens at the section for that device.
  EXPECT_EQ(opened_[0].toString().toStdString(), (kLanding + QStringLiteral("#mac")).toStdString());
  EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());

  // A store build's Mac entry is store-only and opens its own section.
  ASSERT_TRUE(open(kit, DistributionChannel::appStore));
  EXPECT_EQ(text(kit, QStringLiteral("install-option-subtitle-mac-store")), QStringLiteral("Mac App Store"));
  EXPECT_EQ(text(kit, QStringLiteral("install-option-title-all")), QStringLiteral("Other devices"));
  ASSERT_TRUE(kit.click(QStringLiteral("install-option-mac-store")));
  // The Mac tile's click from the first opening is still counted, so this one makes two.
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1].toString().toStdString(), (kLanding + QStringLiteral("#mac-store")).toStdString());
}

TEST_F(InstallElsewhereDialogTest, TheLinkShowsNoSchemeButEveryCopyCarriesIt) {
  QuickKit kit(QSize(560, 900));
  ASSERT_TRUE(open(kit));
  EXPECT_EQ(text(kit, QStringLiteral("install-elsewhere-link")), QStringLiteral(TARNUVO_SITE_HOST "/getapp/"));
  EXPECT_EQ(text(kit, QStringLiteral("install-elsewhere-hint")), QStringLiteral("Scan with a phone camera"));
  for (const char* key : {"copy-install-link", "copy-install-link-button"}) {
    // Put back before each click. Otherwise the second control would pass on the address that the
    // first one had copied.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ASSERT_TRUE(kit.click(QString::fromLatin1(key)));
    EXPECT_TRUE(kit.waitUntil([&] { return QGuiApplication::clipboard()->text() == kLanding; })) << key;
  }
  EXPECT_TRUE(kit.waitUntil(
      [&] { return text(kit, QStringLiteral("copy-install-link-button")) == QStringLiteral("\u2713 Copied"); }));
  // Copying must not go through the launcher: neither the link row nor the button opens a page.
  EXPECT_TRUE(opened_.empty());
  ASSERT_TRUE(kit.click(QStringLiteral("close-install-elsewhere")));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.root()->property("finished").toInt() == 1; }));
}

TEST_F(InstallElsewhereDialogTest, TheQrCodeReadsBackAsTheLandingAddress) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // A missing decoder fails the test instead of skipping it, so the code is never left unread
  // without notice.
  ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg is missing: run scripts/setup";
  QuickKit kit(QSize(560, 900));
  ASSERT_TRUE(open(kit));
  QQuickItem* qr = kit.find(QStringLiteral("install-elsewhere-qr"));
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->width(), 200);
  EXPECT_EQ(qr->height(), 200);
  // A module count above zero means that the item holds a code and is not just an empty square of
  // the right size.
  EXPECT_GT(qr->property("moduleCount").toInt(), 0);
  // Grabbing draws a frame and lays out what was pending; the place is
  // read after it.
  const QImage window = kit.grab();
  const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
  // The item's place is in logical units but the picture may be in device pixels. A picture 1120
  // wide for a view of 560 gives a scale of 2, and the 200-unit code is cut out as 400 pixels.
  // toAlignedRect rounds outwards, so no edge is lost.
  const qreal scale = window.width() / qreal(kit.view().width());
  const QImage code = window.copy(QRectF(area.topLeft() * scale, area.size() * scale).toAlignedRect());
  // The quiet zone is white all round: the code sits inside its border.
  EXPECT_EQ(code.pixelColor(2, 2), QColor(Qt::white));
  // The same distance from the opposite corner: in a picture 200 pixels wide, where the last index
  // is 199, this is pixel 197.
  EXPECT_EQ(code.pixelColor(code.width() - 3, code.height() - 3), QColor(Qt::white));

  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(code.save(file));
  QProcess decoder;
  // With --raw the decoder prints the content without the name of the code type, and -q leaves out
  // its statistics. Only the line break at the end remains to be trimmed.
  decoder.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  // Also false when the decoder could not be started, so the exit code below comes from a real
  // run.
  ASSERT_TRUE(decoder.waitForFinished(20000));
  EXPECT_EQ(decoder.exitCode(), 0) << decoder.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed().toStdString(), kLanding.toStdString());
}

TEST(InstallElsewhereQr, SmallestVersionAtLevelLAndNothingForTooMuch) {
  struct Case {
    qsizetype bytes;
    int size;  // modules per side; 0: no code
  };
  // Level L in 8-bit mode holds 17 bytes in version 1 (21 modules), 32 in
  // version 2 and 2953 in version 40 (177 modules).
  const Case cases[] = {{17, 21}, {18, 25}, {32, 25}, {33, 29}, {2953, 177}, {2954, 0}, {0, 0}};
  // The cases sit on both sides of the capacity limits. The side is 17 + 4 * version: 17 bytes fit
  // version 1 with 21 modules, 18 need version 2 with 25, and 33 need version 3 with 29.
  for (const Case& c : cases) {
    // A lower-case letter is not in the QR alphanumeric set, so the text needs 8-bit mode and the
    // byte capacities above apply.
    const auto matrix = encodeQr(QByteArray(c.bytes, 'a'));
    // An empty result is compared as size 0, which covers both one byte too many and no bytes at
    // all.
    EXPECT_EQ(matrix ? matrix->size : 0, c.size) << c.bytes;
  }
}

TEST_F(InstallElsewhereDialogTest, ALauncherThatCannotOpenShowsTheNoticeAndTheDialogStays) {
  struct Case {
    const char* name;
    UrlLauncher launcher;
  };
  // A launcher can fail by returning false or by throwing. Both must end in the same notice, so
  // the exception may not escape from the click.
  const Case cases[] = {
      {"refused", [](const QUrl&) { return false; }},
      {"threw", [](const QUrl&) -> bool { throw std::runtime_error("no browser"); }},
  };
  for (const Case& c : cases) {
    // A new window for each case, so that the notice of the first failure cannot make the second
    // one pass.
    QuickKit kit(QSize(560, 900));
    ASSERT_TRUE(open(kit));
    // Replaced only after the dialog is open, so the dialog has to ask for the launcher when the
    // tile is clicked and not keep an earlier one. TearDown puts back the saved one.
    urlLauncher() = c.launcher;
    EXPECT_FALSE(kit.isShown(QStringLiteral("install-open-failed"))) << c.name;
    ASSERT_TRUE(kit.click(QStringLiteral("install-option-linux")));
    EXPECT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("install-open-failed")); })) << c.name;
    EXPECT_EQ(text(kit, QStringLiteral("install-open-failed")),
              QStringLiteral("Could not open the browser. Copy the link and open it manually."))
        << c.name;
    EXPECT_TRUE(dialogOf(kit)->property("visible").toBool()) << c.name;
    EXPECT_EQ(kit.root()->property("finished").toInt(), 0) << c.name;
  }
}

TEST_F(InstallElsewhereDialogTest, ScreenshotsInBothThemesAndTwoLanguages) {
  const QPalette original = QGuiApplication::palette();
  for (const char* theme : {"light", "dark"}) {
    QPalette palette = original;
    palette.setColor(QPalette::Window,
                     QString::fromLatin1(theme) == "dark" ? QColor(0x20, 0x20, 0x24) : QColor(Qt::white));
    QGuiApplication::setPalette(palette);
    for (const char* locale : {"en", "en_XA"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      // The palette and the language are both in place before the kit is made, so the dialog is
      // built with them.
      environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      QuickKit kit(QSize(560, 900));
      ASSERT_TRUE(open(kit));
      EXPECT_TRUE(kit.screenshot(QStringLiteral("install-elsewhere-dialog"), QString::fromLatin1(theme),
                                 QString::fromLatin1(locale)));
    }
  }
  // SetUp resets the language but not the palette, so the palette has to be put back here.
  QGuiApplication::setPalette(original);
}

}  // namespace
}  // namespace tarnuvo::ui
