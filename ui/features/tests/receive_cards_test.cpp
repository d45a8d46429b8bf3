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

// The scene has one Repeater for each of its four list properties, so a test shows cards by
// setting a list of ids and the ids left out get no card. seamsUnderTest is not declared here and
// has to exist by the time the scene loads. Signals that cards hand to their host are written to
// seen as "verb id" instead of being acted on, which lets a test tell a card's own engine command
// from a request to its surroundings. The 16 margin enters the width sums further down.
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

// Fixture for the tests that need the whole scene. It adds two static helpers and no state, so
// what a test changes lives in its own world and kit or in the shared test environment.
class CardsTest : public testing::ReceiveTest {
 protected:

  // Loads the scene with empty lists, then fills one of them and lets the cards settle. A failed
  // load is returned as it came, so ASSERT_TRUE prints its message. Tests that need several kinds
  // of card at once call testing::show and set the lists themselves.
  static ::testing::AssertionResult show(QuickKit& kit, ReceiveWorld& world, const char* list, QStringList ids) {
    auto shown = testing::show(kit, world, kCards);
    if (!shown) return shown;
    // The name has to match a root property of the scene. QObject::setProperty with an unknown
    // name just adds a dynamic property that no Repeater reads, so a typo surfaces later as
    // missing cards and not here.
    kit.root()->setProperty(list, ids);
    kit.settle();
    return ::testing::AssertionSuccess();
  }
  // The scene's log in the order the signals came, for example "accept o1". It is empty as long as
  // no card has emitted one of the logged signals.
  static QStringList seen(QuickKit& kit) { return kit.root()->property("seen").toStringList(); }
};

// Mind the argument order: offers, conflicts, tasks here, but tasks before offers in
// testing::snapshot. The revision is 1 for a test's starting state and 2 for a snapshot that a
// command answers with.
DashboardSnapshot with(std::int64_t revision, std::vector<IncomingOffer> offers, std::vector<ConflictRequest> conflicts = {},
                       std::vector<TransferTask> tasks = {}) {
  // testing::snapshot is given no conflicts, so they are set on the finished snapshot on the next
  // line.
  DashboardSnapshot made = testing::snapshot(revision, std::move(tasks), std::move(offers));
  made.conflictRequests = std::move(conflicts);
  return made;
}

// An offer with its title fields chosen by the test and a fixed size: 2048 bytes is 2 x 1024,
// which the offer line prints as "2.0 KiB".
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
  // Two regional indicators that form one visible character but take four UTF-16 units; the family
  // above takes eight. Cutting a title by code units could split either of them.
  const QString flag = QStringLiteral("\U0001F1EF\U0001F1F5");
  const QString name29 = QStringLiteral("abcdefghijklmno") + family + flag + QStringLiteral("e\u0301fghijklmno") + QStringLiteral("z");
  // Dropping one code unit drops one visible character here because the last one is a plain z. The
  // result is the longest name the table expects unshortened.
  const QString name28 = name29.left(name29.size() - 1);
  struct Case {
    IncomingOffer offer;
    QString title;
  };
  // The kind wins over name and count: the clipboard image ignores "shot.png" and the text offer
  // ignores both "notes.txt" and its count of 4. For files, a count above one is appended. The
  // 29-character name keeps its first 17 characters (15 letters, family, flag) and its last 10
  // around an ellipsis, 28 in total, with neither emoji split.
  const Case cases[] = {
      {offerOf("a", "shot.png", 1, false, true), QStringLiteral("Clipboard image")},
      {offerOf("b", "", 1, true, true), QStringLiteral("Clipboard text")},
      {offerOf("c", "notes.txt", 4, true), QStringLiteral("Text")},
      {offerOf("d", "holiday.jpg", 3), QStringLiteral("holiday.jpg (3 files)")},
      {offerOf("e", name29.toStdString(), 1),
       QStringLiteral("abcdefghijklmno") + family + flag + QChar(0x2026) + QStringLiteral("ghijklmnoz")},
      {offerOf("f", name28.toStdString(), 1), name28},
  };
  // Declared before the kit here and in the other tests, so it is destroyed after it: the cards
  // are gone before the controller they read from.
  ReceiveWorld world;
  std::vector<IncomingOffer> offers;
  QStringList ids;
  // The snapshot and the scene's id list are filled from the same table, so each card finds the
  // offer it is asked to show.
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
    // The size is the 2048 bytes set in offerOf. With no remark stored for the sender, the line
    // falls back to the name the peer reported.
    EXPECT_EQ(textOf(kit, "offer-line-" + id), QStringLiteral("2.0 KiB \u00B7 From Peer of ") + id);
  }
}

TEST_F(CardsTest, TheSendersRemarkNamesItInTheLineAndTheBlockConfirmationAndCancelSendsNothing) {
  ReceiveWorld world;
  IncomingOffer offer = offerOf("o1", "report.pdf", 1);
  // The remark is stored under this id, not under the peer's name, so the id given to setRemark
  // below must be the same string.
  offer.peerId = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  offer.peerName = "Manual 192.0.2.7:5000";
  offer.textPreview = "first line";
  // The remark is stored before the world starts, so the card has it from its first showing. It
  // lives in the environment's preferences and not in this test's world, hence the call that
  // empties it at the end.
  ASSERT_TRUE(testing::environment().preferences.setRemark(QString(), QString::fromStdString(offer.peerId),
                                                          QStringLiteral("Office printer")));
  ASSERT_TRUE(world.start(with(1, {offer})));
  QuickKit kit({520, 700});
  ASSERT_TRUE(show(kit, world, "offers", {"o1"}));
  EXPECT_EQ(textOf(kit, "offer-preview-o1"), QStringLiteral("first line"));
  EXPECT_EQ(textOf(kit, "offer-line-o1"), QStringLiteral("2.0 KiB \u00B7 From Office printer"));

  ASSERT_TRUE(kit.click("block-o1"));
  // The dialog is awaited, not expected at once, since a click returns before the dialog has to be
  // on screen.
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("block-message-o1"); }));
  EXPECT_TRUE(textOf(kit, "block-message-o1").contains(QStringLiteral("\u201COffice printer\u201D")));
  ASSERT_TRUE(kit.click("cancel-block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("block-message-o1"); }));
  // Opening and cancelling the dialog must leave no trace: no recorded command, and the offer
  // still waiting for a decision.
  EXPECT_TRUE(world.commands().empty());
  EXPECT_TRUE(kit.isShown("incoming-o1"));

  // Confirmed, the block goes out once.
  world.shell.engine.commandAnswer = DashboardCommandResult{testing::share(with(2, {})), std::nullopt};
  // The scripted answer set above carries revision 2 without offers and no error, so the command
  // succeeds and the request is gone from the new state. It has to be in place before the
  // confirming click.
  ASSERT_TRUE(kit.click("block-o1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("confirm-block-o1"); }));
  ASSERT_TRUE(kit.click("confirm-block-o1"));
  // Waits for both conditions: the command has been recorded and the controller has finished with
  // its answer. The comparison of the whole list then also shows that the earlier, cancelled round
  // added nothing.
  ASSERT_TRUE(kit.waitUntil([&] { return !world.shell.controller.busy() && world.commands().size() == 1; }));
  EXPECT_EQ(world.commands(), std::vector<std::string>{"decideIncoming 2 o1"});
  testing::environment().preferences.setRemark(QString(), QString::fromStdString(offer.peerId), QString());
}

TEST_F(CardsTest, AnUnreadableConflictOffersKeepBothAndSkipOnly) {
  ReceiveWorld world;
  // The two requests differ in their last field, 0 for c0 and 1 for c1. The checks below tie the 1
  // to the card without an overwrite button and with the "can't be read" help text.
  ASSERT_TRUE(world.start(with(1, {}, {ConflictRequest{"c0", "a.txt", 0}, ConflictRequest{"c1", "b.txt", 1}})));
  QuickKit kit({520, 700});
  ASSERT_TRUE(show(kit, world, "conflicts", {"c0", "c1"}));
  EXPECT_TRUE(kit.isShown("overwrite-conflict-c0"));
  EXPECT_FALSE(kit.isShown("overwrite-conflict-c1"));
  // Stronger than being hidden: the button does not exist in the scene, so it can't be reached by
  // focus or by a lookup either.
  EXPECT_EQ(kit.find("overwrite-conflict-c1"), nullptr);
  EXPECT_TRUE(kit.isShown("rename-conflict-c1"));
  EXPECT_TRUE(kit.isShown("skip-conflict-c1"));
  EXPECT_EQ(textOf(kit, "conflict-help-c1"),
            QStringLiteral("A file with this name exists but can't be read, so it may or may not be the same."));
  EXPECT_EQ(textOf(kit, "conflict-request-c0-title"), QStringLiteral("a.txt"));

  world.shell.engine.commandAnswer = DashboardCommandResult{testing::share(with(2, {})), std::nullopt};
  ASSERT_TRUE(kit.click("rename-conflict-c1"));
  // Unlike blocking a device, a conflict decision has no confirmation step, so the command follows
  // directly from the click.
  ASSERT_TRUE(kit.waitUntil([&] { return !world.commands().empty(); }));
  EXPECT_EQ(world.commands(), std::vector<std::string>{"decideConflict c1"});
}

TEST_F(CardsTest, ActionsStandInARowFrom420WideAndStackBelowIt) {
  // The action area is the window less the scene's margins (2 x 16) and the
  // card's padding (2 x 16): 64 narrower than the window.
  struct Case {
    // 484 - 64 = 420 is the narrowest area that still gives a row, and 483 - 64 = 419 is the first
    // that stacks. 760 and 400 lie well to either side of the limit.
    int window;
    bool stacked;
  };
  for (const Case& c : {Case{484, false}, Case{483, true}, Case{760, false}, Case{400, true}}) {
    SCOPED_TRACE(c.window);
    // A fresh world and window for each width, so no layout is carried over from the width before.
    ReceiveWorld world;
    ASSERT_TRUE(world.start(with(1, {offerOf("o1", "a.bin", 1)}, {ConflictRequest{"c1", "b.txt", 1}})));
    QuickKit kit({c.window, 700});
    // Uses the loader directly because this scene needs an offer and a conflict together, and the
    // fixture's show fills one list.
    ASSERT_TRUE(testing::show(kit, world, kCards));
    kit.root()->setProperty("offers", QStringList{"o1"});
    kit.root()->setProperty("conflicts", QStringList{"c1"});
    kit.settle();
    // Positions are compared in scene coordinates, since an item's own x and y are relative to its
    // parent and the buttons need not share one. find must succeed here, as its result is
    // dereferenced unchecked.
    auto at = [&](const char* key) { return kit.find(QString::fromLatin1(key))->mapToScene(QPointF(0, 0)); };
    auto width = [&](const char* key) { return kit.find(QString::fromLatin1(key))->width(); };
    const QPointF accept = at("accept-o1"), reject = at("reject-o1"), block = at("block-o1");
    if (c.stacked) {
      // The primary on top, each as wide as the area.
      EXPECT_LT(accept.y(), reject.y());
      EXPECT_LT(reject.y(), block.y());
      EXPECT_EQ(accept.x(), block.x());
      EXPECT_DOUBLE_EQ(width("accept-o1"), c.window - 64.0);
    } else {
      // Block this device, Reject, Receive from left to right, equal widths.
      EXPECT_EQ(accept.y(), block.y());
      EXPECT_LT(block.x(), reject.x());
      EXPECT_LT(reject.x(), accept.x());
      EXPECT_NEAR(width("accept-o1"), width("block-o1"), 0.5);
      // Three equal buttons share what is left after 20 for the gaps: at 484 wide that is (420 -
      // 20) / 3 = 133.3, at 760 it is (696 - 20) / 3 = 225.3. The tolerance of 0.5 allows for
      // rounding to whole pixels.
      EXPECT_NEAR(width("accept-o1"), (c.window - 64.0 - 20.0) / 3, 0.5);
    }
    // Two actions always stand in a row, the primary trailing.
    EXPECT_EQ(at("rename-conflict-c1").y(), at("skip-conflict-c1").y());
    EXPECT_GT(at("rename-conflict-c1").x(), at("skip-conflict-c1").x());
  }
}

TEST_F(CardsTest, WhileACommandRunsEveryDecisionIsDisabledAndNothingReachesTheEngine) {
  ReceiveWorld world;
  TransferTask running = testing::receiveTask("t1", Status::transferring);
  running.totalBytes = 100;
  TransferTask failed = testing::sendTask("t2", Status::failed);
  // With this code the failed send offers both retry and cancel, which puts those two among the
  // decisions checked below.
  failed.errorCode = "network.timeout";
  ASSERT_TRUE(world.start(with(1, {offerOf("o1", "a.bin", 1)}, {ConflictRequest{"c1", "b.txt", 0}}, {running, failed})));
  QuickKit kit({520, 1200});
  ASSERT_TRUE(testing::show(kit, world, kCards));
  kit.root()->setProperty("offers", QStringList{"o1"});
  kit.root()->setProperty("conflicts", QStringList{"c1"});
  kit.root()->setProperty("tasks", QStringList{"t1", "t2"});
  kit.settle();
  // The keys cover the four cards: three for the offer, three for the conflict, two for the
  // running task and two for the failed one. A new decision button has to be added here to be held
  // to the busy rule.
  const QStringList decisions{"accept-o1",           "reject-o1",        "block-o1", "overwrite-conflict-c1",
                              "rename-conflict-c1",  "skip-conflict-c1", "pause-t1", "cancel-t1",
                              "retry-t2",            "cancel-t2"};
  // The baseline: without it, a button that is disabled for some other reason would pass the busy
  // check below.
  for (const QString& key : decisions) EXPECT_TRUE(enabledItem(kit, key)) << key.toStdString();

  // Leaves a refresh unanswered in the engine, which keeps the controller busy until release.
  world.hold();
  kit.settle();
  for (const QString& key : decisions) {
    EXPECT_TRUE(kit.isShown(key)) << key.toStdString();
    EXPECT_FALSE(enabledItem(kit, key)) << key.toStdString();
    // The click itself must be delivered even though the button is disabled; what counts is that
    // it has no effect, checked after the loop.
    ASSERT_TRUE(kit.click(key));
  }
  kit.settle();
  EXPECT_TRUE(world.commands().empty());
  EXPECT_TRUE(seen(kit).isEmpty());
  // Block opens a dialog before it sends anything, so an empty command list alone would not show
  // that its click was ignored.
  EXPECT_FALSE(kit.isShown("block-message-o1"));
  // The only call is the held refresh.
  EXPECT_EQ(world.shell.engine.held.size(), 1u);
  world.release();
  kit.settle();
  for (const QString& key : decisions) EXPECT_TRUE(enabledItem(kit, key)) << key.toStdString();
  ASSERT_TRUE(kit.click("accept-o1"));
  // Exactly one entry: the accept click made during the hold was dropped and not kept for later.
  // Accept is passed to the host as a signal, so it appears in this log and not among the
  // commands.
  EXPECT_EQ(seen(kit), QStringList{"accept o1"});
}

}  // namespace
}  // namespace tarnuvo::ui

namespace tarnuvo::ui {
namespace {

// ---- record cards

TransferTask taskOf(std::string id, TransferDirection direction, Status status) {
  // One file of 4096 bytes, which the record cards print as "4.0 KB". They label the 1024-based
  // unit KB where the offer card writes KiB, so the two texts can't be exchanged in expectations.
  TransferTask made = testing::task(std::move(id), direction, status);
  made.itemPath = "report.pdf";
  made.itemCount = 1;
  made.totalBytes = 4096;
  return made;
}

// Eight records in one scene, each with an id that names its case, so the item keys below read as
// the control followed by the case. The checks run in portrait first and switch to landscape at
// the end.
TEST_F(CardsTest, RecordCardsShowTheirStateAndOfferTheirActions) {
  TransferTask unsized = taskOf("zero", TransferDirection::receive, Status::transferring);
  unsized.totalBytes = 0;
  TransferTask paused = taskOf("paused", TransferDirection::send, Status::paused);
  TransferTask manySent = taskOf("sent3", TransferDirection::send, Status::completed);
  manySent.itemCount = 3;
  manySent.elapsedMs = 950;
  manySent.averageBytesPerSecond = 4096;
  TransferTask manyReceived = taskOf("recv3", TransferDirection::receive, Status::completed);
  manyReceived.itemCount = 3;
  TransferTask rejected = taskOf("rejected", TransferDirection::send, Status::failed);
  rejected.errorCode = "transfer.offer_rejected";
  TransferTask links = taskOf("links", TransferDirection::send, Status::failed);
  links.errorCode = "manifest.symlink_source";
  // The fields are packages with links, single links, and the number not listed. They appear as
  // three lines of the card's text, the last one "and 2 more".
  links.symlinkSummary = SymlinkSummary{{"photos"}, {"latest"}, 2};
  // Copies the link summary along with the rest, so the two cards differ by id and error code
  // alone. The id must be replaced, or two records would share one key.
  TransferTask nothing = links;
  nothing.id = "nothing";
  nothing.errorCode = "manifest.nothing_to_send";
  TransferTask failedHere = taskOf("failed", TransferDirection::receive, Status::failed);
  // A code the catalogue is expected not to know, which is what brings up the details button.
  failedHere.errorCode = "something.unheard_of";

  ReceiveWorld world;
  ASSERT_TRUE(world.start(with(1, {}, {}, {unsized, paused, manySent, manyReceived, rejected, links, nothing, failedHere})));
  QuickKit kit({600, 2000});  // portrait
  ASSERT_TRUE(show(kit, world, "tasks",
                   {"zero", "paused", "sent3", "recv3", "rejected", "links", "nothing", "failed"}));
  // The cards take their orientation from this property, which starts as true in the scene; the
  // window's shape does not set it.
  kit.root()->setProperty("landscape", false);
  kit.settle();

  // No size: the bar runs without a value.
  EXPECT_TRUE(kit.isShown("task-progress-zero"));
  EXPECT_TRUE(kit.property("task-progress-zero", "indeterminate").toBool());

  // Paused: the warning colour, the pause badge, Resume for Pause.
  EXPECT_EQ(textOf(kit, "task-status-paused"), QStringLiteral("Paused  \u00B7  "));
  EXPECT_EQ(kit.property("task-status-paused", "color").value<QColor>(), testing::themeColor(kit, "warning"));
  EXPECT_EQ(kit.property("task-badge-paused", "color").value<QColor>(), testing::themeColor(kit, "warning"));
  EXPECT_EQ(kit.property("task-badge-paused", "glyph").toString(), QStringLiteral("pause"));
  EXPECT_TRUE(kit.isShown("resume-paused"));
  // Resume takes the place of Pause, so the pause button is absent from the scene and not merely
  // hidden.
  EXPECT_EQ(kit.find("pause-paused"), nullptr);
  EXPECT_FALSE(kit.isShown("task-progress-paused"));

  // A sent task of several items names the first with the count; a
  // received one only counts.
  EXPECT_EQ(kit.property("task-title-sent3", "fullText").toString(), QStringLiteral("report.pdf (3 files)"));
  EXPECT_TRUE(kit.isShown("task-title-sent3"));
  EXPECT_EQ(textOf(kit, "task-plain-title-recv3"), QStringLiteral("3 files"));
  EXPECT_FALSE(kit.isShown("task-title-recv3"));
  // 4096 / 1024 gives 4.0 for both size and rate, and 950 ms is printed in milliseconds, not as a
  // fraction of a second. Just the start is compared because the rest of the line depends on the
  // orientation.
  EXPECT_TRUE(textOf(kit, "task-stats-sent3").startsWith(QStringLiteral("4.0 KB  \u00B7  950ms  \u00B7  4.0 KB/s")));

  // The peer decided: its failure line and no actions.
  EXPECT_EQ(textOf(kit, "task-failure-rejected"), QString::fromUtf8(l10n::taskFailureMessage(
                                                      l10n::catalogueFor(l10n::CatalogueLocale::en),
                                                      std::string_view("transfer.offer_rejected")).data()));
  EXPECT_FALSE(kit.isShown("task-failure-actions-rejected"));
  EXPECT_FALSE(kit.isShown("task-control-actions-rejected"));

  // Links: compress, skip, cancel; no retry; known failures no details.
  auto keysOf = [&](const QString& id) {
    QStringList keys;
    for (QQuickItem* item : kit.findAll(QString())) {
      const QString name = item->objectName();
      if (name.endsWith("-" + id) && kit.isShown(name) &&
          (name.startsWith("retry-") || name.startsWith("compress-send-") || name.startsWith("skip-send-") ||
           name.startsWith("error-details-") || name.startsWith("cancel-") || name.startsWith("pause-") ||
           name.startsWith("resume-"))) {
        keys << name;
      }
    }
    return keys;
  };
  // The details button depends on whether the catalogue knows the code, so the expectation asks
  // the catalogue too. If it does, the list is compress, skip, cancel; if not, details stands
  // before cancel.
  const bool symlinkKnown = l10n::isKnownFailure("manifest.symlink_source");
  QStringList expected{"compress-send-links", "skip-send-links"};
  if (!symlinkKnown) expected << "error-details-links";
  expected << "cancel-links";
  // Compares order as well as content, following the order in which findAll returns the items.
  EXPECT_EQ(keysOf("links"), expected);
  EXPECT_EQ(kit.property("task-failure-links", "color").value<QColor>(), testing::themeColor(kit, "warning"));
  EXPECT_EQ(textOf(kit, "task-symlinks-links"),
            QStringLiteral("Packages with links: photos\nLinks: latest\nand 2 more"));
  // This record has the same summary as "links", so the missing skip button is due to its error
  // code.
  EXPECT_FALSE(keysOf("nothing").contains("skip-send-nothing"));
  EXPECT_TRUE(keysOf("nothing").contains("compress-send-nothing"));
  // A failed receive gets neither retry nor cancel; the unknown code leaves the details button as
  // its one action.
  EXPECT_EQ(keysOf("failed"), QStringList{"error-details-failed"});
  ASSERT_TRUE(kit.click("error-details-failed"));
  EXPECT_TRUE(kit.waitUntil([&] { return kit.isShown("error-dialog-failed"); }));
  ASSERT_TRUE(kit.click("close-error-details"));
  // Waits for the dialog to leave the scene entirely, not just to become invisible.
  EXPECT_TRUE(kit.waitUntil([&] { return kit.find("error-dialog-failed") == nullptr; }));

  // Portrait: the peer on its own line, except for a failed task.
  EXPECT_TRUE(kit.isShown("task-peer-sent3"));
  EXPECT_FALSE(textOf(kit, "task-stats-sent3").contains(QStringLiteral("Peer of sent3")));
  EXPECT_FALSE(kit.isShown("task-peer-failed"));
  // A failed task keeps its peer at the end of the stats line even in portrait, which is why it
  // has no separate peer line.
  EXPECT_TRUE(textOf(kit, "task-stats-failed").endsWith(QStringLiteral("  \u00B7  Peer of failed")));
  // Switched on the existing cards, so this also checks that the layout follows the property while
  // it is shown.
  kit.root()->setProperty("landscape", true);
  kit.settle();
  EXPECT_FALSE(kit.isShown("task-peer-sent3"));
  EXPECT_TRUE(textOf(kit, "task-stats-sent3").endsWith(QStringLiteral("  \u00B7  Peer of sent3")));
}

TEST_F(CardsTest, CancelAsksFirstAndResumeRunsAtOnce) {
  ReceiveWorld world;
  ASSERT_TRUE(world.start(with(1, {}, {}, {taskOf("p", TransferDirection::send, Status::paused)})));
  QuickKit kit({600, 500});
  ASSERT_TRUE(show(kit, world, "tasks", {"p"}));
  ASSERT_TRUE(kit.click("cancel-p"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("close-cancel-p"); }));
  ASSERT_TRUE(kit.click("close-cancel-p"));
  kit.settle();
  // Closing the question must leave the transfer alone, as seen in the empty command list.
  EXPECT_TRUE(world.commands().empty());
  // The answer is the current snapshot, so the task is still paused after the cancel command and
  // its resume button remains for the second half of the test.
  world.shell.engine.commandAnswer = DashboardCommandResult{world.shell.controller.snapshot(), std::nullopt};
  ASSERT_TRUE(kit.click("cancel-p"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("confirm-cancel-p"); }));
  ASSERT_TRUE(kit.click("confirm-cancel-p"));
  // Being idle matters here: while the controller is busy the next click would land on a disabled
  // button and send nothing.
  ASSERT_TRUE(kit.waitUntil([&] { return !world.shell.controller.busy() && !world.commands().empty(); }));
  ASSERT_TRUE(kit.click("resume-p"));
  ASSERT_TRUE(kit.waitUntil([&] { return world.commands().size() == 2; }));
  // The record of a call names the command and the task but not which control was used. The order
  // of the clicks tells the first entry, cancel, from the second, resume.
  EXPECT_EQ(world.commands(), (std::vector<std::string>{"controlTransfer p", "controlTransfer p"}));
}

TEST_F(CardsTest, AHostileSnapshotShowsAsPlainShortenedTextWithSaneNumbers) {
  TransferTask html = taskOf("html", TransferDirection::receive, Status::completed);
  html.peerName = "<img src=x>";
  html.itemPath = "<b>bold</b>.txt";
  TransferTask huge = taskOf("huge", TransferDirection::send, Status::completed);
  // 10,003 characters with a distinct ending, so the test can see that shortening keeps the tail
  // and not just the beginning.
  huge.itemPath = std::string(10'000, 'x') + "END";
  TransferTask spoof = taskOf("spoof", TransferDirection::receive, Status::completed);
  spoof.itemPath = "invoice\u202Efdp.exe";
  spoof.peerName = "\u2067Mallory\u2069";
  TransferTask over = taskOf("over", TransferDirection::receive, Status::transferring);
  // 9000 of 4096 bytes is a ratio of about 2.2, more than a progress bar can show; the negative
  // rate below is just as impossible.
  over.transferredBytes = 9000;
  over.totalBytes = 4096;
  over.bytesPerSecond = -5;
  IncomingOffer offer = offerOf("o1", "invoice\u202Efdp.exe", 1);
  offer.peerName = "<img src=x>";

  ReceiveWorld world;
  ASSERT_TRUE(world.start(with(1, {offer}, {ConflictRequest{"c1", "a\u202Eb", 0}}, {html, huge, spoof, over})));
  QuickKit kit({600, 1000});
  ASSERT_TRUE(testing::show(kit, world, kCards));
  kit.root()->setProperty("offers", QStringList{"o1"});
  kit.root()->setProperty("conflicts", QStringList{"c1"});
  kit.root()->setProperty("tasks", QStringList{"html", "huge", "spoof", "over"});
  kit.settle();

  EXPECT_TRUE(textOf(kit, "task-stats-html").endsWith(QStringLiteral("<img src=x>")));
  // The text above proves the string is unchanged; the format proves that it is also drawn as
  // characters and not parsed as markup. Both are needed.
  EXPECT_EQ(kit.property("task-stats-html", "textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(kit.property("task-title-html-text", "textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(kit.property("task-title-html", "fullText").toString(), QStringLiteral("<b>bold</b>.txt"));
  EXPECT_TRUE(textOf(kit, "offer-line-o1").endsWith(QStringLiteral("From <img src=x>")));

  const QString cut = kit.property("task-title-huge", "shownText").toString();
  EXPECT_TRUE(cut.contains(QChar(0x2026)));
  // A zero-width space stands between the letters of the shown title, which gives a long name
  // without blanks places to wrap. The expected ending therefore can't be a plain "END".
  EXPECT_TRUE(cut.endsWith(QStringLiteral("E\u200BN\u200BD")));
  // The limit counts the inserted zero-width spaces too; without shortening, the title would have
  // more than 10,000 units.
  EXPECT_LT(cut.size(), 2000);

  // The override character is removed and the letters stay in their stored order, so the real
  // ending .exe is visible. The same holds for the isolates around the peer's name and for the
  // offer and conflict titles below.
  EXPECT_EQ(kit.property("task-title-spoof", "fullText").toString(), QStringLiteral("invoicefdp.exe"));
  EXPECT_TRUE(textOf(kit, "task-stats-spoof").endsWith(QStringLiteral("  \u00B7  Mallory")));
  EXPECT_EQ(textOf(kit, "incoming-o1-title"), QStringLiteral("invoicefdp.exe"));
  EXPECT_EQ(textOf(kit, "conflict-request-c1-title"), QStringLiteral("ab"));

  EXPECT_FALSE(kit.property("task-progress-over", "indeterminate").toBool());
  // The ratio is held at the full bar instead of running past it. As a total is known, the bar is
  // not indeterminate.
  EXPECT_DOUBLE_EQ(kit.property("task-progress-over", "value").toDouble(), 1.0);
  // A rate of -5 is left out of the line altogether, so no "/s" appears.
  EXPECT_FALSE(textOf(kit, "task-stats-over").contains(QStringLiteral("/s")));
}

}  // namespace
}  // namespace tarnuvo::ui

namespace tarnuvo::ui {
namespace {

// ---- device card

DashboardDevice deviceOf(std::string id, std::string name, std::string platform, bool reachable) {
  // Leaves verified, identity and addresses at their defaults; tests that depend on one of them
  // set it afterwards.
  DashboardDevice made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.platform = std::move(platform);
  made.reachable = reachable;
  return made;
}

TEST_F(CardsTest, DeviceCardsNameRouteAndGateTheirControls) {
  // Without addresses and not reachable: this entry covers the missing route, the reconnect button
  // and the controls that need a device key.
  DashboardDevice v4 = deviceOf("fallback-1", "Manual 192.0.2.7:5000", "manual connection", false);
  DashboardDevice v6 = deviceOf("fallback-2", "Manual [2001:db8::1]:5000", "manual connection", true);
  DashboardDevice host = deviceOf("fallback-3", "Manual nas.local:5000", "manual connection", true);
  v6.addresses = {"[2001:db8::1]:5000"};
  DashboardDevice verified = deviceOf("0123456789abcdef0123456789abcdef", "Desk", "linux", true);
  // Differs from paired below in id and identity, so any difference between their automatic
  // receive switches comes from the identity.
  verified.verified = true;  // but no identity
  verified.addresses = {"192.168.1.4:41000", "fd00::4:41000"};
  DashboardDevice paired = verified;
  paired.id = "fedcba9876543210fedcba9876543210";
  paired.identity = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  ReceiveWorld world;
  DashboardSnapshot first = testing::snapshot(1);
  first.devices = {v4, v6, host, verified, paired};
  ASSERT_TRUE(world.start(first));
  QuickKit kit({600, 2400});
  ASSERT_TRUE(show(kit, world, "devices", {"fallback-1", "fallback-2", "fallback-3", QString::fromStdString(verified.id),
                                           QString::fromStdString(paired.id)}));
  const QString vid = QString::fromStdString(verified.id), pid = QString::fromStdString(paired.id);

  // An entry named after an IP address is retitled with the port removed, and for IPv6 the
  // brackets as well. A host name is not an address, so "Manual nas.local:5000" stays whole.
  EXPECT_EQ(textOf(kit, "device-name-fallback-1"), QStringLiteral("Device at 192.0.2.7"));
  EXPECT_EQ(textOf(kit, "device-name-fallback-2"), QStringLiteral("Device at 2001:db8::1"));
  EXPECT_EQ(textOf(kit, "device-name-fallback-3"), QStringLiteral("Manual nas.local:5000"));

  // The routes, remark, pin and automatic receive controls are checked after expanding the card.
  // Two cards are opened here and the paired one further down.
  for (const QString& id : {QStringLiteral("fallback-1"), vid}) ASSERT_TRUE(kit.click("device-expand-" + id));
  kit.settle();
  EXPECT_EQ(textOf(kit, "device-routes-fallback-1"), QStringLiteral("No usable route advertised"));
  EXPECT_EQ(textOf(kit, "device-routes-" + vid), QStringLiteral("192.168.1.4:41000  \u00B7  fd00::4:41000"));
  // A manual entry has no key: no remark, no pin.
  EXPECT_FALSE(enabledItem(kit, "edit-remark-fallback-1"));
  EXPECT_FALSE(enabledItem(kit, "pin-switch-fallback-1"));
  EXPECT_EQ(textOf(kit, "device-remark-fallback-1"), QStringLiteral("Connect to this device once to pin or set a remark."));
  // Verified without an identity: automatic receive stays off, with why.
  EXPECT_FALSE(enabledItem(kit, "auto-receive-switch-" + vid));
  EXPECT_EQ(textOf(kit, "device-auto-receive-" + vid),
            QStringLiteral("Transfer a file with this device once to enable automatic receive."));
  EXPECT_FALSE(kit.isShown("device-identity-" + vid));

  // Unreachable: Reconnect, enabled even while a command runs; reachable
  // without a selection: a disabled send button.
  EXPECT_TRUE(kit.isShown("reconnect-fallback-1"));
  EXPECT_FALSE(kit.isShown("send-fallback-1"));
  EXPECT_TRUE(kit.isShown("send-" + vid));
  EXPECT_FALSE(enabledItem(kit, "send-" + vid));
  kit.root()->setProperty("hasSelection", true);
  kit.settle();
  // The same button was disabled a moment ago, so the selection alone makes the difference.
  EXPECT_TRUE(enabledItem(kit, "send-" + vid));
  ASSERT_TRUE(kit.click("device-expand-" + pid));
  kit.settle();
  EXPECT_TRUE(enabledItem(kit, "auto-receive-switch-" + pid));

  world.hold();
  kit.settle();
  // Reconnect is the exception to the busy rule; sending and the automatic receive switch follow
  // it like the other cards' decisions.
  EXPECT_TRUE(enabledItem(kit, "reconnect-fallback-1"));
  EXPECT_FALSE(enabledItem(kit, "send-" + vid));
  EXPECT_FALSE(enabledItem(kit, "auto-receive-switch-" + pid));
  world.release();
  kit.settle();
  ASSERT_TRUE(kit.click("send-" + vid));
  // Sending is left to the host through a signal, so it shows in the scene's log. The switch below
  // sends an engine command of its own.
  EXPECT_EQ(seen(kit), QStringList{"send " + vid});
  world.shell.engine.commandAnswer = DashboardCommandResult{world.shell.controller.snapshot(), std::nullopt};
  ASSERT_TRUE(kit.click("auto-receive-switch-" + pid));
  ASSERT_TRUE(kit.waitUntil([&] { return !world.commands().empty(); }));
  // The rule is stored for the device's identity and not for its id, which is why a verified
  // device without an identity can't have one.
  EXPECT_EQ(world.commands(), std::vector<std::string>{"setAutoReceiveRule " + paired.identity});
}

TEST_F(CardsTest, TheRemarkDialogLimitsRefusesAndRemoves) {
  DashboardDevice desk = deviceOf("0123456789abcdef0123456789abcdef", "Desk", "linux", true);
  ReceiveWorld world;
  DashboardSnapshot first = testing::snapshot(1);
  first.devices = {desk};
  ASSERT_TRUE(world.start(first));
  QuickKit kit({600, 900});
  const QString id = QString::fromStdString(desk.id);
  ASSERT_TRUE(show(kit, world, "devices", {id}));
  ASSERT_TRUE(kit.click("device-expand-" + id));
  kit.settle();
  ASSERT_TRUE(kit.click("edit-remark-" + id));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("device-remark-input"); }));

  // 32 characters fit; a 33rd typed is refused.
  const QString full = QString(31, QLatin1Char('r')) + QStringLiteral("\U0001F1EF\U0001F1F5");
  kit.find("device-remark-input")->setProperty("text", full);
  kit.settle();
  // Goes through typing and not the property, since it is the refusal of further input that is
  // tested. The text must come back unchanged, with the flag still whole.
  ASSERT_TRUE(kit.typeInto("device-remark-input", QStringLiteral("x")));
  EXPECT_EQ(textOf(kit, "device-remark-input"), full);
  EXPECT_EQ(textOf(kit, "device-remark-counter"), QStringLiteral("32/32"));

  // A right-to-left mark is refused with the help text; nothing stored.
  kit.find("device-remark-input")->setProperty("text", QStringLiteral("Desk\u200F"));
  kit.settle();
  // The mark is accepted into the field and refused on saving: the dialog stays open with the help
  // text, so the user can correct the name.
  ASSERT_TRUE(kit.click("device-remark-save"));
  kit.settle();
  EXPECT_TRUE(kit.isShown("device-remark-input"));
  EXPECT_EQ(textOf(kit, "device-remark-help"),
            QStringLiteral("Up to 32 characters. Names cannot include control or direction-changing characters."));
  // Checked in the preferences themselves, as an open dialog alone does not prove that nothing was
  // stored.
  EXPECT_FALSE(testing::environment().preferences.remarkForDevice(QString(), id).has_value());

  kit.find("device-remark-input")->setProperty("text", QStringLiteral("Study"));
  kit.settle();
  ASSERT_TRUE(kit.click("device-remark-save"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("device-remark-input"); }));
  // Once stored, the remark replaces the reported name in the card's heading, and it also appears
  // in the remark row.
  EXPECT_EQ(textOf(kit, "device-name-" + id), QStringLiteral("Study"));
  EXPECT_EQ(textOf(kit, "device-remark-" + id), QStringLiteral("Study"));

  // Empty removes it: the reported name again.
  ASSERT_TRUE(kit.click("edit-remark-" + id));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("device-remark-clear"); }));
  // Clearing empties the field; the save click after it is what removes the stored remark and
  // closes the dialog.
  ASSERT_TRUE(kit.click("device-remark-clear"));
  ASSERT_TRUE(kit.click("device-remark-save"));
  ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("device-remark-input"); }));
  EXPECT_EQ(textOf(kit, "device-name-" + id), QStringLiteral("Desk"));
  // No value at all, as opposed to a stored empty string. It also leaves the preferences without
  // this remark for the tests that follow.
  EXPECT_FALSE(testing::environment().preferences.remarkForDevice(QString(), id).has_value());
}

// A device's code is its identity's, wherever the device was learned: a
// device added by a signed link (listed under a key that hashes the link)
// shows the code the device shows of itself. Without an identity the
// entry's own id gives it.
TEST(DeviceCardCodeTest, ComesFromTheIdentityWhereverTheDeviceWasLearned) {
  const l10n::AppLocalizations texts = l10n::catalogueFor(l10n::CatalogueLocale::en);
  struct Case {
    const char* id;
    const char* identity;
    const char* code;
  };
  // 64 characters of which the first four make the code. It is a named variable because the table
  // below keeps a bare pointer from c_str(), which must stay valid through the loop.
  const std::string identity = "9d93" + std::string(60, '1');
  // With an identity the code is its first four characters in capitals, whatever the id says.
  // Without one it comes from the id, and a "fallback-" prefix is skipped: "fallback-3840aa" gives
  // 3840.
  for (const Case& c : {Case{"fallback-3840aa", identity.c_str(), "9D93"},
                        Case{"9d931111111111111111111111111111", "", "9D93"},
                        Case{"fallback-3840aa", "", "3840"}}) {
    DashboardDevice device;
    device.id = c.id;
    device.identity = c.identity;
    device.name = "Starry Wren";
    EXPECT_EQ(deviceCardView(device, texts, nullptr).code, QString::fromLatin1(c.code)) << c.id << " " << c.identity;
  }
}

TEST(ReceiveSignalTest, RepaintsOnlyWhenItsColourChanges) {
  // A plain TEST has no fixture to prepare anything, so the environment is requested here, ahead
  // of the window.
  testing::environment();
  QuickKit kit({300, 160});
  ASSERT_TRUE(kit.load(R"(
    import QtQuick
    import Tarnuvo.Features
    Item { ReceiveSignalPainter { objectName: "signal"; anchors.fill: parent; color: "#3B7CF6" } }
  )"));
  // The first paint happens some time after loading. Waiting for it and then settling gives a
  // stable count to compare against.
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("signal", "paintCount").toInt() >= 1; }));
  kit.settle();
  const int painted = kit.property("signal", "paintCount").toInt();
  // The same colour as #3B7CF6 in the scene, so the assignment changes nothing and the paint count
  // must stay where it was.
  kit.find("signal")->setProperty("color", QColor(0x3B, 0x7C, 0xF6));
  kit.settle();
  EXPECT_EQ(kit.property("signal", "paintCount").toInt(), painted);
  kit.find("signal")->setProperty("color", QColor(Qt::red));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("signal", "paintCount").toInt() > painted; }));
  // The arcs are drawn in the colour at 11 % over the lower right corner.
  const QImage image = kit.grab();
  // Red at 11 % over a neutral ground lowers green and blue but not red: on white, green drops
  // from 255 to about 227. The upper left pixel must keep red equal to green, which shows that the
  // arcs don't reach it.
  const QColor corner = image.pixelColor(image.width() - 30, image.height() - 30);
  EXPECT_GT(corner.red(), corner.green());
  EXPECT_EQ(image.pixelColor(10, 10).red(), image.pixelColor(10, 10).green());
}

}  // namespace
}  // namespace tarnuvo::ui

namespace tarnuvo::ui {
namespace {

// One snapshot serves the four screens; which cards appear is decided by the id lists in the
// Screenshots test, so an id changed here has to be changed there too.
DashboardSnapshot everyCard() {
  IncomingOffer photos = offerOf("o1", "holiday-2026.jpg", 3);
  photos.peerName = "Ada's phone";
  IncomingOffer note = offerOf("o2", "", 1, true);
  note.textPreview = "Meet at the station at 6";
  TransferTask running = taskOf("run", TransferDirection::receive, Status::transferring);
  running.itemPath = "camera-roll.zip";
  running.totalBytes = 900'000'000;
  // 360 of 900 million bytes puts the bar at 40 %, clearly neither empty nor full in the picture.
  running.transferredBytes = 360'000'000;
  running.bytesPerSecond = 24'000'000;
  TransferTask paused = taskOf("wait", TransferDirection::send, Status::paused);
  paused.itemCount = 4;
  TransferTask clip = taskOf("clip", TransferDirection::receive, Status::completed);
  clip.isClipboard = true;
  clip.isText = true;
  clip.textPreview = "https://example.org/a";
  clip.elapsedMs = 950;
  clip.averageBytesPerSecond = 4096;
  TransferTask links = taskOf("links", TransferDirection::send, Status::failed);
  links.errorCode = "manifest.symlink_source";
  links.symlinkSummary = SymlinkSummary{{"photos", "music"}, {"latest"}, 3};
  DashboardDevice desk;
  desk.id = "0123456789abcdef0123456789abcdef";
  desk.name = "Desk";
  desk.platform = "Linux";
  desk.reachable = true;
  desk.verified = true;
  desk.identity = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  desk.addresses = {"192.168.1.4:41000"};
  DashboardDevice manual;
  manual.id = "fallback-7";
  manual.name = "Manual 192.0.2.7:5000";
  manual.platform = "manual connection";
  // One conflict of each sort: c1 with overwrite, c2 without it and with the help text about an
  // unreadable file.
  DashboardSnapshot made = with(1, {photos, note}, {ConflictRequest{"c1", "quarterly-report.pdf", 0},
                                                    ConflictRequest{"c2", "locked.db", 1}},
                                {running, paused, clip, links});
  made.devices = {desk, manual};
  return made;
}

TEST_F(CardsTest, Screenshots) {
  struct Form {
    const char* screen;
    const char* list;
    QStringList ids;
  };
  // The second entry is both the scene property to fill and, further down, the key that decides
  // the window height and the extra steps.
  const Form forms[] = {
      {"request-cards", "offers", {"o1", "o2"}},
      {"conflict-cards", "conflicts", {"c1", "c2"}},
      {"record-cards", "tasks", {"run", "wait", "clip", "links"}},
      {"device-cards", "devices", {"0123456789abcdef0123456789abcdef", "fallback-7"}},
  };
  for (const Form& form : forms) {
    for (const testing::ScreenLook& look : testing::kScreenLooks) {
      SCOPED_TRACE(std::string(form.screen) + " " + look.theme + " " + look.locale);
      const bool rtl = look.rightToLeft();
      // Created before the world and the kit and so destroyed after them: the theme and locale
      // hold from the first layout until the scene is gone.
      testing::ScreenLookScope scope(look);
      ReceiveWorld world;
      ASSERT_TRUE(world.start(everyCard()));
      // Records and devices need the taller window, 1000 instead of 560. The list name is a C
      // string, so it is wrapped in std::string to compare the text and not the pointers.
      QuickKit kit({560, std::string(form.list) == "tasks" || std::string(form.list) == "devices" ? 1000 : 560});
      ASSERT_TRUE(show(kit, world, form.list, form.ids));
      if (std::string(form.list) == "devices") {
        // The first device is opened to bring its controls into the picture, while the manual
        // entry stays collapsed, so both states are seen.
        ASSERT_TRUE(kit.click("device-expand-0123456789abcdef0123456789abcdef"));
        kit.settle();
      }
      if (std::string(form.list) == "tasks") {
        // The symbol leads the title: on its right in a right-to-left
        // language.
        QQuickItem* icon = kit.find("task-icon-run");
        QQuickItem* title = kit.find("task-title-run");
        ASSERT_TRUE(icon && title);
        // The horizontal centres are compared in scene coordinates, which makes the check
        // independent of the items' widths and of how mirroring moves their parents.
        const qreal iconX = icon->mapToScene({icon->width() / 2, 0}).x();
        const qreal titleX = title->mapToScene({title->width() / 2, 0}).x();
        // One comparison for both directions: the symbol must be right of the title in a
        // right-to-left look and must not be in the others.
        EXPECT_EQ(iconX > titleX, rtl);
      }
      EXPECT_TRUE(kit.screenshot(QString::fromLatin1(form.screen), QString::fromLatin1(look.theme),
                                 QString::fromLatin1(look.locale)));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
