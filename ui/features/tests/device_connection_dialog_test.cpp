// The device connection dialog in a window over a fake shell: the QR code
// read back by a real decoder, the module snapping, the code's expiry on
// the UI clock and a refresh, the wide and narrow layouts, the address
// entries, the add-device attempt with its failures, and screenshots.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "fake_shell.hpp"
#include "features_test_env.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/features/device_connection_model.hpp"
#include "tarnuvo/ui/features/qr_code.hpp"
#include "tarnuvo/ui/testing/clipboard_host.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::environment;
using testing::FakeShell;
using testing::QuickKit;

// A signed connection code as the engine writes one (its characters and
// length are what matters to the QR code).
const std::string kCode =
    "tarnuvo-connect:v1:eyJkZXZpY2UiOiJDYWxtIEJyb29rIiwiYWRkcmVzc2VzIjpbIjE5Mi4xNjguMS40Mjo1MzMxNyJdLCJleHBpcmVzIjoxNzAw"
    "MDAwMzAwfQ.Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5d2FsZG9mcmVkcGx1Z2h4eXp6eQ";

// Pastes the tab and the input straight into QML string literals, so neither may hold a quote, a
// backslash or a line break. The seams start as null and are set by open(). The root counts
// finished signals and shows notices in a snack bar outside the dialog, where they outlive its
// closing.
QByteArray scene(const char* tab, const char* input) {
  return QByteArray(R"(
    import QtQuick
    import Tarnuvo.App
    import Tarnuvo.Features
    Rectangle {
      id: root
      color: Theme.background
      property alias dialog: dialog
      property ShellDialogSeams seams
      property int finished: 0
      DeviceConnectionDialog {
        id: dialog
        seams: root.seams
        initialTab: ")") +
         tab + R"("
        initialInput: ")" + input + R"("
        onNotice: (text) => snack.show(text)
        onFinished: root.finished += 1
      }
      SnackBar { id: snack }
    }
  )";
}

// The expiry is in whole seconds on the same clock as nowSeconds(). The default addresses suit
// tests that look at something else.
FallbackConnectionDetails details(std::string code, std::int64_t expiresAt,
                                  std::vector<std::string> addresses = {"lan 192.168.1.42:53317",
                                                                        "vpn 100.64.0.7:53317"}) {
  return {std::move(addresses), std::move(code), expiresAt};
}

// The shell records requests and answers nothing by itself, and the clock moves when a test
// advances it. Each test thereby decides when an answer comes and when a code expires.
class DeviceConnectionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    // Set before a test loads its dialog, so that the dialog's timing runs on clock_ from the
    // start.
    UiClock::setCurrent(&clock_);
  }
  // The clock is a member of the fixture and dies with it, so the global pointer must not outlast
  // the test.
  void TearDown() override { UiClock::setCurrent(nullptr); }

  ::testing::AssertionResult open(QuickKit& kit, const char* tab = "thisDevice", const char* input = "") {
    auto loaded = kit.load(scene(tab, input));
    if (!loaded) return loaded;
    // The dialog asks for its details as it opens, so the seams have to be in place before the
    // call to open.
    kit.root()->setProperty("seams", QVariant::fromValue(&shell_.seams));
    QMetaObject::invokeMethod(dialogOf(kit), "open");
    // Opening may take several frames; a test that clicked earlier could miss its target.
    return kit.waitUntil([&] { return dialogOf(kit)->property("opened").toBool(); }, testing::kDefaultWaitMs,
                         "the dialog's opening");
  }
  // Answers the oldest unanswered details request.
  void answer(QuickKit& kit, std::optional<FallbackConnectionDetails> answer) {
    // A failure here leaves this helper, not the test that called it, so the calling test runs on.
    ASSERT_FALSE(shell_.detailRequests.empty());
    auto done = shell_.detailRequests.front();
    // Taken off the list before it is called, since the callback may put a new request there.
    // Passing nullopt to it plays a failed fetch.
    shell_.detailRequests.erase(shell_.detailRequests.begin());
    done(std::move(answer));
    kit.settle();
  }
  static QObject* dialogOf(QuickKit& kit) { return kit.root()->property("dialog").value<QObject*>(); }
  static bool enabled(QuickKit& kit, const QString& key) {
    QQuickItem* item = kit.find(key);
    // A missing item also counts as not enabled. Where the difference matters, a test checks
    // isShown() as well.
    return item && item->isEnabled();
  }
  static QString text(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }
  // Rounds down to the whole second, the unit the expiry is given in: 5,900 ms is second 5.
  std::int64_t nowSeconds() const { return clock_.wallMs() / 1000; }

  testing::ClipboardHostStandIn clipboardHost_;

  ManualUiClock clock_;
  FakeShell shell_;
};

TEST_F(DeviceConnectionDialogTest, TheQrCodeReadsBackAsTheConnectionTextExactly) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // A missing decoder fails the test instead of skipping it, so the round trip can't silently go
  // unchecked.
  ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg is missing: run scripts/setup";
  // The code is taken unchanged: leading and trailing spaces and every
  // character outside ASCII stay.
  const std::string code = " " + kCode + " \u00e9\u00f1 ";
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit));
  // The request is still unanswered here, so the loading state has to be on screen.
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-details-loading")));
  answer(kit, details(code, nowSeconds() + 300));
  ASSERT_TRUE(kit.isShown(QStringLiteral("fallback-qr-image")));
  QQuickItem* qr = kit.find(QStringLiteral("fallback-qr-image"));
  const int modules = qr->property("moduleCount").toInt();
  ASSERT_GT(modules, 0);
  // The numbers of the wide layout: a target edge of 196, a largest edge of 216 and a border of 10
  // on each side. The module count comes from the item, as it depends on the text.
  const QrPlacement expected = placeQr(196, 216, modules, 10);
  EXPECT_EQ(qr->width(), expected.box);
  EXPECT_EQ(qr->height(), expected.box);
  EXPECT_EQ(qr->property("moduleSize").toReal(), expected.moduleSize);

  const QImage window = kit.grab();
  // The item's place is found in scene coordinates, whatever its parents are.
  const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
  // The grab is in device pixels and the scene in logical ones. At a ratio of 2, an item 200 wide
  // covers 400 pixels of the image, so both the position and the size are scaled before the crop.
  const qreal scale = window.width() / qreal(kit.view().width());
  const QImage image = window.copy(QRectF(area.topLeft() * scale, area.size() * scale).toAlignedRect());
  // The border is white all round, in either theme.
  EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(image.width() - 3, image.height() - 3), QColor(Qt::white));
  // The decoder reads an image file. The directory removes itself and the file at the end of the
  // test.
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(image.save(file));
  QProcess decoder;
  decoder.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), file});
  // A bounded wait, so that a hanging decoder fails the test instead of blocking the run.
  ASSERT_TRUE(decoder.waitForFinished(20000));
  EXPECT_EQ(decoder.exitCode(), 0) << decoder.readAllStandardError().toStdString();
  // Binary mode gives the symbol's bytes exactly, with nothing added.
  EXPECT_EQ(decoder.readAllStandardOutput().toStdString(), code);
}

TEST(QrPlacementTest, ModulesSnapToHalfPixelsAndATooLongTextKeepsThePlainEdge) {
  // The usable edge is the smaller of the target and the largest edge less two borders of 10.
  // Dividing it by the modules and rounding down to a half gives the module size; that times the
  // modules is the edge, and 20 more makes the box. For 260, 150 and 57 modules: 130 / 57 = 2.28,
  // down to 2, then 114 and 134. The floor of one pixel per module comes before fitting, so 177
  // modules give a box of 197 although the largest edge is 60.
  struct Case {
    double target, largest;
    int modules;
    double moduleSize, edge, box;
  };
  const Case cases[] = {
      {196, 216, 45, 4.0, 180, 200},     // 196 / 45 = 4.36, down to 4
      {196, 216, 25, 7.5, 187.5, 207.5},  // 7.84 down to 7.5: half-pixel edges
      {196, 216, 21, 9.0, 189, 209},     // 9.33 down to 9
      {260, 300, 33, 7.5, 247.5, 267.5},  // narrow: the target edge limits
      {260, 150, 57, 2.0, 114, 134},     // narrow window: the largest edge limits (130 / 57)
      {260, 60, 177, 1.0, 177, 197},     // never under one pixel per module
      {196, 216, 0, 0, 196, 216},        // no module count: the plain edge
      {260, 150, 0, 0, 130, 150},
      {196, 12, 0, 0, 0, 20},            // no room at all
  };
  for (const Case& c : cases) {
    const QrPlacement placed = placeQr(c.target, c.largest, c.modules, 10);
    // Exact comparison of doubles holds here because whole and half numbers have exact binary
    // forms.
    EXPECT_EQ(placed.moduleSize, c.moduleSize) << c.target << " " << c.largest << " " << c.modules;
    EXPECT_EQ(placed.edge, c.edge) << c.target << " " << c.largest << " " << c.modules;
    EXPECT_EQ(placed.box, c.box) << c.target << " " << c.largest << " " << c.modules;
  }
}

TEST_F(DeviceConnectionDialogTest, ATextTooLongForAnyQrVersionGetsThePlainEdge) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit));
  // The largest QR symbol holds 2953 bytes, so 3000 can't be encoded at any version. The empty
  // address list is a second case checked in the same dialog.
  answer(kit, details(std::string(3000, 'x'), nowSeconds() + 300, {}));
  QQuickItem* qr = kit.find(QStringLiteral("fallback-qr-image"));
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->property("moduleCount").toInt(), 0);
  // The plain edge of 196 plus a border of 10 on both sides.
  EXPECT_EQ(qr->width(), 216);
  EXPECT_EQ(qr->property("moduleSize").toReal(), 0);
  // An empty address list still shows the code, with the no-address text.
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-no-addresses")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-payload")));
}

TEST_F(DeviceConnectionDialogTest, AtTheExpirySecondTheCodeGivesWayAndRefreshBringsANewOne) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit));
  const std::int64_t expiry = nowSeconds() + 300;
  answer(kit, details(kCode, expiry));
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-image")));
  EXPECT_TRUE(enabled(kit, QStringLiteral("copy-fallback-qr")));
  // Emptied first, so that text left by an earlier copy can't satisfy the wait below.
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(kit.click(QStringLiteral("copy-fallback-qr")));
  EXPECT_TRUE(kit.waitUntil([&] { return QGuiApplication::clipboard()->text() == QString::fromStdString(kCode); }));

  // One millisecond before the expiry second nothing changes; at it, the
  // QR code gives way without any user action.
  clock_.advance(expiry * 1000 - clock_.wallMs() - 1);
  kit.settle();
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-image")));
  // Takes the clock to exactly the expiry second, which shows that the code is already invalid at
  // that second and not just after it.
  clock_.advance(1);
  kit.settle();
  EXPECT_FALSE(kit.isShown(QStringLiteral("fallback-qr-image")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-expired")));
  EXPECT_EQ(text(kit, QStringLiteral("fallback-qr-expired")),
            QStringLiteral("This QR code has expired. Tap Refresh to generate a new one."));
  EXPECT_FALSE(enabled(kit, QStringLiteral("copy-fallback-qr")));
  EXPECT_EQ(text(kit, QStringLiteral("fallback-qr-payload")).toStdString(), kCode);  // the text stays

  // Refresh: the old details stay while it runs, the button is disabled.
  ASSERT_TRUE(kit.click(QStringLiteral("refresh-fallback-details")));
  kit.settle();
  EXPECT_FALSE(enabled(kit, QStringLiteral("refresh-fallback-details")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-expired")));
  // Differs from the first code, so the later check can tell a new QR code from the old one shown
  // again.
  const std::string fresh = kCode + "-2";
  // The clock stands at the first expiry by now, so the new code runs out 300 seconds after the
  // old one.
  const std::int64_t freshExpiry = nowSeconds() + 300;
  answer(kit, details(fresh, freshExpiry));
  EXPECT_TRUE(enabled(kit, QStringLiteral("refresh-fallback-details")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-image")));
  EXPECT_EQ(kit.property(QStringLiteral("fallback-qr-image"), "text").toString().toStdString(), fresh);
  EXPECT_TRUE(enabled(kit, QStringLiteral("copy-fallback-qr")));
  // The new code has a timer of its own.
  clock_.advance(freshExpiry * 1000 - clock_.wallMs());
  kit.settle();
  // Shows that the expired state came from the second timer, since the first had already run out
  // before the refresh.
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-expired")));

  // A failed refresh replaces the details with the no-address text.
  ASSERT_TRUE(kit.click(QStringLiteral("refresh-fallback-details")));
  answer(kit, std::nullopt);
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-details-unavailable")));
  EXPECT_FALSE(kit.isShown(QStringLiteral("fallback-qr-row")));
}

TEST_F(DeviceConnectionDialogTest, AnAlreadyPastExpiryShowsExpiredAtOnce) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit));
  // Five seconds in the past, with the clock left alone: the expired state has to come from
  // comparing the times when the answer arrives, not from a timer.
  answer(kit, details(kCode, nowSeconds() - 5));
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-qr-expired")));
  EXPECT_FALSE(enabled(kit, QStringLiteral("copy-fallback-qr")));
}

TEST_F(DeviceConnectionDialogTest, BesideTheAddressesFrom460PixelsBelowThemUnder) {
  struct Case {
    int windowWidth;
    bool beside;
  };
  // The limit applies to the row's width, not the window's, and the check on row->width() confirms
  // that each window falls on the side its case expects. The windows are tall, so that height does
  // not decide the layout.
  for (const Case c : {Case{720, true}, Case{420, false}}) {
    SCOPED_TRACE(c.windowWidth);
    QuickKit kit(QSize(c.windowWidth, 1000));
    ASSERT_TRUE(open(kit));
    answer(kit, details(kCode, nowSeconds() + 300));
    QQuickItem* row = kit.find(QStringLiteral("fallback-qr-row"));
    QQuickItem* qr = kit.find(QStringLiteral("fallback-qr-image"));
    QQuickItem* addresses = kit.find(QStringLiteral("fallback-local-addresses"));
    ASSERT_TRUE(row && qr && addresses);
    EXPECT_EQ(row->width() >= 460, c.beside) << row->width();
    // The code and the list may have different parents, so both are compared in scene coordinates.
    const QRectF code = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
    const QRectF list = addresses->mapRectToScene(QRectF(0, 0, addresses->width(), addresses->height()));
    const int modules = qr->property("moduleCount").toInt();
    if (c.beside) {
      EXPECT_GE(code.left(), list.right());
      // With the check above this means side by side: the code starts to the right of the list,
      // yet its top is above the list's bottom edge.
      EXPECT_LT(code.top(), list.bottom());
      EXPECT_EQ(qr->width(), placeQr(196, 216, modules, 10).box);
    } else {
      EXPECT_GE(code.top(), list.bottom());
      // One pixel of slack, because centring an odd remainder can land on half a pixel.
      EXPECT_NEAR(code.center().x(), row->mapToScene(QPointF(row->width() / 2, 0)).x(), 1);
      // The largest edge is the row's width, the target 260.
      EXPECT_EQ(qr->width(), placeQr(260, row->width(), modules, 10).box);
      // The code must not spill out of the narrow row.
      EXPECT_LE(qr->width(), row->width());
    }
  }
}

TEST_F(DeviceConnectionDialogTest, AddressEntriesShowTheirKindAndCopyTheAddressAlone) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit));
  // One known word, an entry with no word at all, another known word and an unknown one. "wired"
  // is labelled Other, but is still cut from the address. The IPv6 entry has colons and brackets
  // inside the address, which must not be taken for separators.
  answer(kit, details(kCode, nowSeconds() + 300,
                      {"vpn 100.64.0.7:53317", "[fd00::1]:53317", "hotspot 10.0.0.1:53317", "wired 10.1.1.1:1"}));
  struct Case {
    const char* address;
    const char* label;
  };
  const Case cases[] = {{"100.64.0.7:53317", "VPN"},
                        {"[fd00::1]:53317", "Other"},
                        {"10.0.0.1:53317", "Hotspot"},
                        {"10.1.1.1:1", "Other"}};
  for (const Case& c : cases) {
    const QString address = QString::fromLatin1(c.address);
    // The keys are built from the address without its kind word, so finding the items already
    // shows that the word was split off.
    EXPECT_EQ(text(kit, QStringLiteral("fallback-address-kind-") + address), QString::fromLatin1(c.label)) << c.address;
    EXPECT_EQ(text(kit, QStringLiteral("fallback-address-value-") + address), address);
    ASSERT_TRUE(kit.click(QStringLiteral("copy-fallback-address-") + address));
    EXPECT_TRUE(kit.waitUntil([&] { return QGuiApplication::clipboard()->text() == address; })) << c.address;
  }
  // The rows keep the engine's order.
  const auto rows = kit.findAll(QStringLiteral("fallback-address-value-"));
  // Stops the test before the indexing below if a row is missing. The heights then show that the
  // first entry is above the last.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_LT(rows[0]->mapToScene({0, 0}).y(), rows[3]->mapToScene({0, 0}).y());
}

TEST_F(DeviceConnectionDialogTest, ThisDeviceShowsTheSnapshotNameAndThePlatform) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit));
  EXPECT_FALSE(kit.isShown(QStringLiteral("local-device-name")));  // no snapshot: "Unavailable"
  // The name carries markup on purpose. Another device's user could choose such a name, so it has
  // to appear letter for letter instead of as bold text.
  shell_.publish({}, "Quiet <b>Fox</b>");
  kit.settle();
  EXPECT_EQ(text(kit, QStringLiteral("local-device-name")), QStringLiteral("Quiet <b>Fox</b>"));
  EXPECT_EQ(kit.property(QStringLiteral("local-device-name"), "textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(text(kit, QStringLiteral("local-device-type")), QStringLiteral("Linux"));
  EXPECT_TRUE(kit.isShown(QStringLiteral("this-device-tab-content")));
  EXPECT_FALSE(kit.isShown(QStringLiteral("add-device-tab-content")));
  EXPECT_TRUE(kit.isShown(QStringLiteral("close-fallback")));
  EXPECT_FALSE(kit.isShown(QStringLiteral("connect-fallback")));
  // The details fetch starts on opening, on either tab.
  EXPECT_EQ(shell_.detailRequests.size(), 1u);
}

TEST_F(DeviceConnectionDialogTest, AHandedOverLinkIsSentAsTypedAndSuccessCloses) {
  QuickKit kit(QSize(720, 900));
  // The spaces round the link must reach the shell untouched, which shows that the dialog does no
  // trimming of its own.
  ASSERT_TRUE(open(kit, "addDevice", "  tarnuvo://connect/abc  "));
  EXPECT_EQ(shell_.detailRequests.size(), 1u);
  EXPECT_TRUE(kit.isShown(QStringLiteral("add-device-tab-content")));
  EXPECT_EQ(text(kit, QStringLiteral("fallback-connection-input")), QStringLiteral("  tarnuvo://connect/abc  "));
  ASSERT_TRUE(kit.click(QStringLiteral("connect-fallback")));
  // Stops here if the click sent nothing, as the lines below index the first attempt.
  ASSERT_EQ(shell_.adds.size(), 1u);
  EXPECT_EQ(shell_.adds[0].text, "  tarnuvo://connect/abc  ");  // the controller trims it
  kit.settle();
  // While connecting: the tabs and both buttons are disabled, the input is
  // not, and Enter does nothing.
  EXPECT_FALSE(enabled(kit, QStringLiteral("connect-fallback")));
  EXPECT_FALSE(enabled(kit, QStringLiteral("cancel-fallback")));
  EXPECT_FALSE(enabled(kit, QStringLiteral("device-dialog-tab-thisDevice")));
  EXPECT_TRUE(enabled(kit, QStringLiteral("fallback-connection-input")));
  // The field still takes text while connecting, and the Enter that follows must not start a
  // second attempt. The count below stays at 1.
  ASSERT_TRUE(kit.typeInto(QStringLiteral("fallback-connection-input"), QStringLiteral("x")));
  kit.key(Qt::Key_Return);
  kit.settle();
  EXPECT_EQ(shell_.adds.size(), 1u);
  shell_.adds[0].done(true);
  // Closing may take some frames, so the test waits for the dialog to become invisible instead of
  // checking once.
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogOf(kit)->property("visible").toBool(); }));
  EXPECT_EQ(kit.root()->property("finished").toInt(), 1);
  EXPECT_FALSE(kit.isShown(QStringLiteral("snack-bar-text")));
}

TEST_F(DeviceConnectionDialogTest, FailuresKeepTheInputAndShowTheMessage) {
  // The blank input: the controller sets its code and answers at once,
  // without the engine.
  shell_.seams.deviceConnection.addFallbackConnection = [this](std::string text, std::function<void(bool)> done) {
    // Every attempt is recorded, blank ones too, so the counts below include them. The callback is
    // left null until the attempt is known to need a later answer.
    shell_.adds.push_back({text, nullptr});
    if (QString::fromStdString(text).trimmed().isEmpty()) {
      shell_.messageCode = "connection_input_required";
      // Answers before the call has returned, so the dialog must cope with a result that arrives
      // while it is still submitting.
      done(false);
      return;
    }
    // Kept with the entry just added, for the test to answer when it chooses.
    shell_.adds.back().done = std::move(done);
  };
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit, "addDevice"));
  // Three spaces make an input that is not empty but is blank once trimmed.
  ASSERT_TRUE(kit.typeInto(QStringLiteral("fallback-connection-input"), QStringLiteral("   ")));
  kit.key(Qt::Key_Return);  // Enter submits the field
  kit.settle();
  ASSERT_EQ(shell_.adds.size(), 1u);
  EXPECT_TRUE(kit.isShown(QStringLiteral("fallback-connection-error")));
  EXPECT_EQ(text(kit, QStringLiteral("fallback-connection-error-text")),
            QStringLiteral("Enter a numeric address or signed QR payload."));
  EXPECT_TRUE(dialogOf(kit)->property("visible").toBool());

  // A refused code: its text; the error box goes while the next attempt runs.
  ASSERT_TRUE(kit.typeInto(QStringLiteral("fallback-connection-input"), QStringLiteral("tarnuvo-connect:v1:x")));
  ASSERT_TRUE(kit.click(QStringLiteral("connect-fallback")));
  kit.settle();
  EXPECT_FALSE(kit.isShown(QStringLiteral("fallback-connection-error")));
  ASSERT_EQ(shell_.adds.size(), 2u);
  // Set before the answer, because the dialog looks up the message when the failure arrives.
  shell_.messageCode = "connection_tampered";
  shell_.adds[1].done(false);
  kit.settle();
  EXPECT_EQ(text(kit, QStringLiteral("fallback-connection-error-text")),
            QStringLiteral("This signed connection payload is invalid or has been modified."));
  // The three spaces of the first attempt are still in front: the failure kept the field's text,
  // and the second typing was added to it.
  EXPECT_EQ(text(kit, QStringLiteral("fallback-connection-input")), QStringLiteral("   tarnuvo-connect:v1:x"));
  EXPECT_TRUE(enabled(kit, QStringLiteral("connect-fallback")));

  // No code (another command was running): no error box.
  ASSERT_TRUE(kit.click(QStringLiteral("connect-fallback")));
  // Cleared before the answer, so this failure arrives with no message to show.
  shell_.messageCode.reset();
  shell_.adds[2].done(false);
  kit.settle();
  EXPECT_FALSE(kit.isShown(QStringLiteral("fallback-connection-error")));
  // Showing an error in the dialog leaves the controller's message where it is; none of the three
  // failures cleared it.
  EXPECT_EQ(shell_.messageClears, 0);

  // Switching tabs keeps the input.
  ASSERT_TRUE(kit.click(QStringLiteral("device-dialog-tab-thisDevice")));
  // Goes to the other tab and back, so the text has to survive its field being hidden.
  kit.settle();
  EXPECT_TRUE(kit.isShown(QStringLiteral("this-device-tab-content")));
  ASSERT_TRUE(kit.click(QStringLiteral("device-dialog-tab-addDevice")));
  kit.settle();
  EXPECT_EQ(text(kit, QStringLiteral("fallback-connection-input")), QStringLiteral("   tarnuvo-connect:v1:x"));
}

TEST_F(DeviceConnectionDialogTest, AnAlreadyListedDeviceClosesWithTheSnackBar) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit, "addDevice", "192.168.1.9:53317"));
  ASSERT_TRUE(kit.click(QStringLiteral("connect-fallback")));
  ASSERT_EQ(shell_.adds.size(), 1u);
  shell_.messageCode = "device_already_listed";
  // The answer is a failure, yet the dialog must close: this one code is treated as a notice, not
  // as an error to correct.
  shell_.adds[0].done(false);
  ASSERT_TRUE(kit.waitUntil([&] { return !dialogOf(kit)->property("visible").toBool(); }));
  // The controller's message is cleared, so the shell's banner shows nothing.
  EXPECT_EQ(shell_.messageClears, 1);
  EXPECT_FALSE(shell_.messageCode.has_value());
  // The snack bar belongs to the window, not the dialog, so it can appear after the dialog has
  // gone.
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown(QStringLiteral("snack-bar-text")); }));
  EXPECT_EQ(text(kit, QStringLiteral("snack-bar-text")),
            QStringLiteral("This device is already in the nearby devices list. Select it there to send."));
  // Not kept after its time.
  clock_.advance(4000);
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown(QStringLiteral("snack-bar-text")); }));
}

TEST_F(DeviceConnectionDialogTest, LateAnswersAfterClosingChangeNothing) {
  QuickKit kit(QSize(720, 900));
  ASSERT_TRUE(open(kit, "addDevice", "10.0.0.2:1"));
  ASSERT_TRUE(kit.click(QStringLiteral("connect-fallback")));
  ASSERT_EQ(shell_.adds.size(), 1u);
  // Closed from code, because the cancel button is disabled while an attempt is running.
  QMetaObject::invokeMethod(dialogOf(kit), "close");
  kit.settle();
  // This code would normally clear the message and show the snack bar, so any reaction to the late
  // answer is visible in the two checks at the end. The details request is answered late as well.
  shell_.messageCode = "device_already_listed";
  shell_.adds[0].done(false);
  answer(kit, details(kCode, nowSeconds() + 300));
  kit.settle();
  EXPECT_EQ(shell_.messageClears, 0);
  EXPECT_FALSE(kit.isShown(QStringLiteral("snack-bar-text")));
}

TEST(FallbackAddressTest, SplitsAtTheFirstSpace) {
  struct Case {
    const char* entry;
    const char* kindKey;
    const char* address;
  };
  // The cut falls at the first space and nowhere else: "lan a b" keeps "a b" as its address. An
  // entry without a space is all address, and one that starts with a space has an empty kind. The
  // kind words are matched by case, so "VPN" counts as other, though it is still removed.
  const Case cases[] = {
      {"lan 192.168.1.2:53317", "addressKindLan", "192.168.1.2:53317"},
      {"hotspot 10.0.0.1:1", "addressKindHotspot", "10.0.0.1:1"},
      {"vpn [fd00::1]:2", "addressKindVpn", "[fd00::1]:2"},
      {"VPN 1.2.3.4:5", "addressKindOther", "1.2.3.4:5"},
      {"1.2.3.4:5", "addressKindOther", "1.2.3.4:5"},
      {"lan a b", "addressKindLan", "a b"},
      {" 1.2.3.4:5", "addressKindOther", "1.2.3.4:5"},
      {"", "addressKindOther", ""},
  };
  for (const Case& c : cases) {
    const FallbackAddress split = splitFallbackAddress(QString::fromUtf8(c.entry));
    EXPECT_EQ(split.kindKey, QString::fromLatin1(c.kindKey)) << c.entry;
    EXPECT_EQ(split.address, QString::fromUtf8(c.address)) << c.entry;
  }
}

// Two themes, four locales and two tabs make 16 pictures. en_XA is a pseudo-locale that shows up
// texts that are cut off, and Arabic is the right-to-left case.
TEST_F(DeviceConnectionDialogTest, Screenshots) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* locale : {"en", "en_XA", "ar", "ja"}) {
      SCOPED_TRACE(std::string(theme) + " " + locale);
      testing::LookScope look(std::string(theme) == "dark", std::string(locale) == "ar");
      // Replaces the English texts for this round; SetUp() brings them back for the next test.
      environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      shell_.adds.clear();
      // The shell is shared by all rounds. A request left over from an earlier dialog would be
      // answered in place of the new one's, since answer() takes the oldest.
      shell_.detailRequests.clear();
      shell_.publish({}, "Calm Brook");
      for (const char* tab : {"thisDevice", "addDevice"}) {
        QuickKit kit(QSize(660, 820));
        ASSERT_TRUE(open(kit, tab));
        answer(kit, details(kCode, nowSeconds() + 300));
        if (std::string(tab) == "addDevice") {
          // Gives the second tab an input worth refusing, as 500 is out of range for an IPv4 part,
          // so the picture shows the error box too.
          ASSERT_TRUE(kit.typeInto(QStringLiteral("fallback-connection-input"), QStringLiteral("192.168.1.500:1")));
          ASSERT_TRUE(kit.click(QStringLiteral("connect-fallback")));
          shell_.messageCode = "invalid_connection";
          shell_.adds.back().done(false);
          kit.settle();
        }
        // Theme, locale and tab are all passed on, so no two rounds describe the same picture.
        EXPECT_TRUE(kit.screenshot(QStringLiteral("device-connection-dialog-") + QString::fromLatin1(tab),
                                   QString::fromLatin1(theme), QString::fromLatin1(locale)));
      }
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
