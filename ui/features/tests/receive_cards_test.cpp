// The request, record and device cards over the real shell controller and
// the scripted engine: titles, lines and actions from the records, the
// busy rule (a held command disables every decision and no call reaches
// the engine), the confirmations, and a snapshot written to mislead.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "receive_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/features/receive_cards.hpp"
#include "tarnuvo/ui/features/receive_signal.hpp"

namespace tarnuvo::ui {
namespace {

using testing::enabledItem;
using testing::QuickKit;
using testing::ReceiveWorld;
using testing::textOf;
using Status = TransferTaskStatus;

const QByteArray kCards = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property QtObject theme: Theme
    property var offers: []
    property var conflicts: []
    property var tasks: []
    property var devices: []
    property bool landscape: true
    property bool hasSelection: false
    property var seen: []
    function note(what) { seen = seen.concat([what]) }
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    Flickable {
      anchors.fill: parent
      anchors.margins: 16
      contentHeight: column.height
      Column {
        id: column
        width: parent.width
        Repeater {
          model: root.offers
          OfferCard { width: column.width; seams: seamsUnderTest; offerId: modelData; onAccept: (id) => root.note("accept " + id) }
        }
        Repeater {
          model: root.conflicts
          ConflictCard { width: column.width; seams: seamsUnderTest; conflictId: modelData }
        }
        Repeater {
          model: root.tasks
          TransferCard {
            width: column.width
            seams: seamsUnderTest
            taskId: modelData
            landscape: root.landscape
            onOpenTransferDetails: (id) => root.note("details " + id)
            onShowErrorDetails: (id) => root.note("error " + id)
            onCopyReceivedItem: (id) => root.note("copy " + id)
          }
        }
        Repeater {
          model: root.devices
          DeviceCard {
            width: column.width
            seams: seamsUnderTest
            deviceId: modelData
            hasSelection: root.hasSelection
            onSendTo: (id) => root.note("send " + id)
          }
        }
      }
    }
  }
)";

class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }

  static ::testing::AssertionResult show(QuickKit& kit, ReceiveWorld& world, const char* list, QStringList ids) {
    auto shown = testing::show(kit, world, kCards);
    if (!shown) return shown;
    kit.root()->setProperty(list, ids);
    kit.settle();
    return ::testing::AssertionSuccess();
  }
  static QStringList seen(QuickKit& kit) { return kit.root()->property("seen").toStringList(); }
};

DashboardSnapshot with(std::int64_t revision, std::vector<IncomingOffer> offers, std::vector<ConflictRequest> conflicts = {},
                       std::vector<TransferTask> tasks = {}) {
  DashboardSnapshot made = testing::snapshot(revision, std::move(tasks), std::move(offers));
  made.conflictRequests = std::move(conflicts);
  return made;
}

IncomingOffer offerOf(std::string id, std::string name, std::int64_t count, bool isText = false, bool isClipboard = false) {
  IncomingOffer made = testing::offer(std::move(id));
  made.itemName = std::move(name);
  made.itemCount = count;
  made.isText = isText;
  made.isClipboard = isClipboard;
  made.totalBytes = 2048;
  return made;
}

// ---- request cards

TEST_F(CardsTest, OfferTitlesFollowTheKindCountAndNameLength) {
  // 29 characters with a family (ZWJ sequence) and a flag among them.
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const QString flag = QStringLiteral("\U0001F1EF\U0001F1F5");
  const QString name29 = QStringLiteral("abcdefghijklmno") + family + flag + QStringLiteral("e\u0301fghijklmno") + QStringLiteral("z");
  const QString name28 = name29.left(name29.size() - 1);
  struct Case {
    IncomingOffer offer;
    QString title;
  };
  const Case cases[] = {
      {offerOf("a", "shot.png", 1, false, true), QStringLiteral("Clipboard image")},
      {offerOf("b", "", 1, true, true), QStringLiteral("Clipboard text")},
      {offerOf("c", "notes.txt", 4, true), QStringLiteral("Text")},
      {offerOf("d", "holiday.jpg", 3), QStringLiteral("holiday.jpg (3 files)")},
      {offerOf("e", name29.toStdString(), 1),
       QStringLiteral("abcdefghijklmno") + family + flag + QChar(0x2026) + QStringLiteral("ghijklmnoz")},
      {offerOf("f", name28.toStdString(), 1), name28},
  };
  ReceiveWorld world;
  std::vector<IncomingOffer> offers;
  QStringList ids;
  for (const Case& c : cases) {
    offers.push_back(c.offer);
    ids << QString::fromStdString(c.offer.id);
  }
  ASSERT_TRUE(world.start(with(1, offers)));
  QuickKit kit({520, 1400});
  ASSERT_TRUE(show(kit, world, "offers", ids));
  for (const Case& c : cases) {
    const QString id = QString::fromStdString(c.offer.id);
    EXPECT_EQ(textOf(kit, "incoming-" + id + "-title"), c.title) << c.offer.id;
    // Without a preview only the size-and-sender line shows.
    EXPECT_FALSE(kit.isShown("offer-preview-" + id));
    EXPECT_EQ(textOf(kit, "offer-line-" + id), QStringLiteral("2.0 KiB \u00B7 From Peer of ") + id);
  }
}

TEST_F(CardsTest, TheSendersRemarkNamesItInTheLineAndTheBlockConfirmationAndCancelSendsNothing) {
  ReceiveWorld world;
  IncomingOffer offer = offerOf("o1", "report.pdf", 1);
  offer.peerId = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  offer.peerName = "Manual 192.0.2.7:5000";
  offer.textPreview = "first line";
  ASSERT_TRUE(testing::environment().preferences.setRemark(QString(), QString::fromStdString(offer.peerId),
                                                          QStringLiteral("Office printer")));
  ASSERT_TRUE(world.start(with(1, {offer})));
  QuickKit kit({520, 700});
  ASSERT_TRUE(show(kit, world, "offers", {"o1"}));
  EXPECT_EQ(textOf(kit, "offer-preview-o1"), QStringLiteral("first line"));
  EXPECT_EQ(textOf(kit, "offer-line-o1"), QStringLiteral("2.0 KiB \u00B7 From Office printer"));

  ASSERT_TRUE(kit.click("block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("block-message-o1"); }));
  EXPECT_TRUE(textOf(kit, "block-message-o1").contains(QStringLiteral("\u201COffice printer\u201D")));
  ASSERT_TRUE(kit.click("cancel-block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("block-message-o1"); }));
  EXPECT_TRUE(world.commands().empty());
  EXPECT_TRUE(kit.isShown("incoming-o1"));

  // Confirmed, the block goes out once.
  world.shell.engine.commandAnswer = DashboardCommandResult{testing::share(with(2, {})), std::nullopt};
  ASSERT_TRUE(kit.click("block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("confirm-block-o1"); }));
  ASSERT_TRUE(kit.click("confirm-block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return !world.shell.controller.busy() && world.commands().size() == 1; }));
  EXPECT_EQ(world.commands(), std::vector<std::string>{"decideIncoming 2 o1"});
  testing::environment().preferences.setRemark(QString(), QString::fromStdString(offer.peerId), QString());
}

TEST_F(CardsTest, AnUnreadableConflictOffersKeepBothAndSkipOnly) {
  ReceiveWorld world;
  ASSERT_TRUE(world.start(with(1, {}, {ConflictRequest{"c0", "a.txt", 0}, ConflictRequest{"c1", "b.txt", 1}})));
  QuickKit kit({520, 700});
  ASSERT_TRUE(show(kit, world, "conflicts", {"c0", "c1"}));
  EXPECT_TRUE(kit.isShown("overwrite-conflict-c0"));
  EXPECT_FALSE(kit.isShown("overwrite-conflict-c1"));
  EXPECT_EQ(kit.find("overwrite-conflict-c1"), nullptr);
  EXPECT_TRUE(kit.isShown("rename-conflict-c1"));
  EXPECT_TRUE(kit.isShown("skip-conflict-c1"));
  EXPECT_EQ(textOf(kit, "conflict-help-c1"),
            QStringLiteral("A file with this name exists but can't be read, so it may or may not be the same."));
  EXPECT_EQ(textOf(kit, "conflict-request-c0-title"), QStringLiteral("a.txt"));

  world.shell.engine.commandAnswer = DashboardCommandResult{testing::share(with(2, {})), std::nullopt};
  ASSERT_TRUE(kit.click("rename-conflict-c1"));
  ASSERT_TRUE(kit.waitUntil([&] { return !world.commands().empty(); }));
  EXPECT_EQ(world.commands(), std::vector<std::string>{"decideConflict c1"});
}

TEST_F(CardsTest, WhileACommandRunsEveryDecisionIsDisabledAndNothingReachesTheEngine) {
  ReceiveWorld world;
  TransferTask running = testing::receiveTask("t1", Status::transferring);
  running.totalBytes = 100;
  TransferTask failed = testing::sendTask("t2", Status::failed);
  failed.errorCode = "network.timeout";
  ASSERT_TRUE(world.start(with(1, {offerOf("o1", "a.bin", 1)}, {ConflictRequest{"c1", "b.txt", 0}}, {running, failed})));
  QuickKit kit({520, 1200});
  ASSERT_TRUE(testing::show(kit, world, kCards));
  kit.root()->setProperty("offers", QStringList{"o1"});
  kit.root()->setProperty("conflicts", QStringList{"c1"});
  kit.root()->setProperty("tasks", QStringList{"t1", "t2"});
  kit.settle();
  const QStringList decisions{"accept-o1",           "reject-o1",        "block-o1", "overwrite-conflict-c1",
                              "rename-conflict-c1",  "skip-conflict-c1", "pause-t1", "cancel-t1",
                              "retry-t2",            "cancel-t2"};
  for (const QString& key : decisions) EXPECT_TRUE(enabledItem(kit, key)) << key.toStdString();

  world.hold();
  kit.settle();
  for (const QString& key : decisions) {
    EXPECT_TRUE(kit.isShown(key)) << key.toStdString();
    EXPECT_FALSE(enabledItem(kit, key)) << key.toStdString();
    ASSERT_TRUE(kit.click(key));
  }
  kit.settle();
  EXPECT_TRUE(world.commands().empty());
  EXPECT_TRUE(seen(kit).isEmpty());
  EXPECT_FALSE(kit.isShown("block-message-o1"));
  // The only call is the held refresh.
  EXPECT_EQ(world.shell.engine.held.size(), 1u);
  world.release();
  kit.settle();
  for (const QString& key : decisions) EXPECT_TRUE(enabledItem(kit, key)) << key.toStdString();
  ASSERT_TRUE(kit.click("accept-o1"));
  EXPECT_EQ(seen(kit), QStringList{"accept o1"});
}

}  // namespace
}  // namespace tarnuvo::ui
