// The transfer details page in the Qt Quick kit over the real shell
// controller and the scripted engine with its detail streams: the page
// without a task, the two layouts, the ring, bar and sparkline, the queue,
// the action bar while busy, the cancel confirmation, the completion sheet
// and how each way out closes it, and screenshots.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "fake_shell.hpp"
#include "receive_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/features/progress_glide.hpp"
#include "tarnuvo/ui/features/transfer_details_model.hpp"

namespace tarnuvo::ui {
namespace {

using testing::enabledItem;
using testing::QuickKit;
using testing::ReceiveWorld;
using testing::textOf;
using Status = TransferTaskStatus;

// The page inside a loader that the page's own `closed` ends, as the shell
// does.
const QByteArray kHost = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property QtObject theme: Theme
    property bool open: true
    property int closes: 0
    property var notices: []
    Connections {
      target: seamsUnderTest
      function onNotice(text) { root.notices = root.notices.concat([text]) }
    }
    Loader {
      anchors.fill: parent
      active: root.open
      sourceComponent: TransferDetailsPage {
        seams: seamsUnderTest
        transferId: idUnderTest
        onClosed: { root.closes += 1; root.open = false }
      }
    }
  }
)";

class TransferDetailsPageTest : public testing::ReceiveTest {};

TransferTask sending(std::string id, Status status, std::int64_t items = 3) {
  TransferTask made = testing::sendTask(std::move(id), status);
  made.itemCount = items;
  made.totalBytes = 8 * 1024 * 1024;
  made.transferredBytes = 3 * 1024 * 1024;
  made.bytesPerSecond = status == Status::transferring ? 1536 * 1024 : 0;
  made.peerName = "Studio Mac";
  return made;
}

struct World {
  ReceiveWorld world;
  int revision = 10;
  explicit World(std::vector<TransferTask> tasks, std::string platform = "linux") : world(std::move(platform)) {
    DashboardSnapshot first = testing::snapshot(1, std::move(tasks));
    first.localDeviceName = "Calm Brook";
    EXPECT_TRUE(world.start(std::move(first)));
  }
  ::testing::AssertionResult show(QuickKit& kit, const char* id) {
    kit.engine().rootContext()->setContextProperty(QStringLiteral("idUnderTest"), QString::fromLatin1(id));
    return testing::show(kit, world, kHost);
  }
  void stream(std::vector<TransferTask> tasks) { world.stream(testing::snapshot(++revision, std::move(tasks))); }
  testing::FakeEngineApi& engine() { return world.shell.engine; }
  void detail(QuickKit& kit, TransferDetailSnapshot value, std::size_t stream = 0) {
    engine().detailStreams.at(stream).add(std::make_shared<const TransferDetailSnapshot>(std::move(value)));
    kit.settle();
  }
  // The commands sent, without the detail watches.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string& call : world.commands()) {
      if (!call.starts_with("watchTransferDetails")) out.push_back(call);
    }
    return out;
  }
};

int closes(QuickKit& kit) { return kit.root()->property("closes").toInt(); }

TransferDetailSnapshot listed(std::int64_t total, std::int64_t omitted = 0) {
  TransferDetailSnapshot made;
  made.itemCount = total;
  made.fileCount = total;
  made.peerPlatform = "macOS";
  made.peerCode = "7F3A";
  made.peerAddress = "192.168.1.24:41000";
  made.omittedItemCount = omitted;
  const char* names[] = {"holiday-photos", "report.tar.gz", "PHOTO.JPG", "notes", "zip"};
  for (std::int64_t i = 0; i < std::min<std::int64_t>(total - omitted, 5); ++i) {
    TransferDetailItem item;
    item.name = names[i];
    item.totalBytes = 2 * 1024 * 1024;
    item.status = i == 0 ? TransferDetailItemStatus::transferring
                 : i == 1 ? TransferDetailItemStatus::completed
                          : TransferDetailItemStatus::waiting;
    item.transferredBytes = i == 1 ? item.totalBytes : i == 0 ? item.totalBytes / 3 : 0;
    item.bytesPerSecond = i < 2 ? 900 * 1024 : 0;
    if (i == 0) {
      item.isDirectory = true;
      item.fileCount = 24;
      item.activeChild = TransferActiveChild{"IMG_20260612_a_very_long_name_from_the_camera_roll_of_a_phone_that_names_its_files_with_every_detail_it_knows_about_them_0042.jpg", 400000, 120000};
    }
    made.items.push_back(item);
  }
  return made;
}

TEST_F(TransferDetailsPageTest, AnUnknownIdShowsOnlyTheWayBackAndClosingCancelsTheStream) {
  {
    World world({sending("t1", Status::transferring)});
    QuickKit kit({700, 600});
    ASSERT_TRUE(world.show(kit, "nope"));
    EXPECT_TRUE(kit.isShown("details-back-home"));
    EXPECT_EQ(textOf(kit, "details-back-home"), QStringLiteral("Back to home"));
    EXPECT_FALSE(kit.isShown("details-action-bar"));
    EXPECT_FALSE(kit.isShown("transfer-details-collapse"));
    ASSERT_TRUE(kit.click("details-back-home"));
    kit.settle();
    EXPECT_EQ(closes(kit), 1);
    EXPECT_EQ(world.engine().detailCancels, 1);
  }
  // Escape closes it on a desktop; so does the collapse button.
  for (const char* way : {"escape", "collapse", "minimize"}) {
    World world({sending("t1", Status::transferring)});
    QuickKit kit({700, 700});
    ASSERT_TRUE(world.show(kit, "t1"));
    if (std::string(way) == "escape") {
      kit.key(Qt::Key_Escape);
    } else {
      ASSERT_TRUE(kit.click(std::string(way) == "collapse" ? "transfer-details-collapse" : "details-minimize-t1"));
    }
    kit.settle();
    EXPECT_EQ(closes(kit), 1) << way;
    EXPECT_EQ(world.engine().detailCancels, 1) << way;
  }
}

TEST_F(TransferDetailsPageTest, TwoColumnsFrom840WithMoreThanTwoItems) {
  struct Case {
    int width;
    std::int64_t items;
    bool two;
  };
  for (const Case& c : {Case{840, 3, true}, Case{840, 2, false}, Case{839, 3, false}}) {
    World world({sending("t1", Status::transferring, c.items)});
    QuickKit kit({c.width, 700});
    ASSERT_TRUE(world.show(kit, "t1"));
    EXPECT_EQ(kit.isShown("details-two-columns"), c.two) << c.width << " " << c.items;
    EXPECT_EQ(kit.isShown("details-one-column"), !c.two) << c.width << " " << c.items;
    EXPECT_TRUE(kit.isShown("details-connection-notice"));
  }
  // The detail snapshot's item count wins over the task's.
  World world({sending("t1", Status::transferring, 1)});
  QuickKit kit({900, 700});
  ASSERT_TRUE(world.show(kit, "t1"));
  EXPECT_FALSE(kit.isShown("details-two-columns"));
  world.detail(kit, listed(4));
  EXPECT_TRUE(kit.isShown("details-two-columns"));
}

TEST_F(TransferDetailsPageTest, RingBarSparklineAndPeerChip) {
  TransferTask empty = sending("t1", Status::transferring);
  empty.totalBytes = 0;
  empty.transferredBytes = 0;
  empty.bytesPerSecond = 0;
  World world({empty});
  QuickKit kit({700, 800});
  ASSERT_TRUE(world.show(kit, "t1"));
  EXPECT_EQ(textOf(kit, "details-percent"), QStringLiteral("0%"));
  EXPECT_TRUE(kit.property("details-progress-bar", "indeterminate").toBool());
  auto* ring = qobject_cast<ProgressRingItem*>(kit.find("details-progress-ring"));
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->sweepDegrees(), 0.0);
  // No samples: the faint line at 72 %.
  auto* spark = qobject_cast<SpeedSparklineItem*>(kit.find("details-sparkline"));
  ASSERT_NE(spark, nullptr);
  EXPECT_EQ(spark->linePoints(), (QVariantList{0.0, 0.72 * 34, 92.0, 0.72 * 34}));
  // No peer code anywhere: no chip.
  EXPECT_FALSE(kit.isShown("details-peer-code-chip"));

  // One sample: a flat line at the top margin.
  TransferTask moving = sending("t1", Status::transferring);
  world.stream({moving});
  kit.settle();
  EXPECT_EQ(spark->linePoints(), (QVariantList{0.0, 4.0, 92.0, 4.0}));
  EXPECT_EQ(textOf(kit, "details-percent"), QStringLiteral("38%"));
  EXPECT_FALSE(kit.property("details-progress-bar", "indeterminate").toBool());
  world.detail(kit, listed(3));
  EXPECT_TRUE(kit.isShown("details-peer-code-chip"));
  EXPECT_EQ(textOf(kit, "details-peer-code"), QStringLiteral("7F3A"));
  EXPECT_EQ(kit.property("details-peer-icon", "name").toString(), QStringLiteral("laptop"));

  TransferTask done = sending("t1", Status::completed);
  done.totalBytes = 0;
  done.transferredBytes = 0;
  world.stream({done});
  kit.settle();
  EXPECT_EQ(textOf(kit, "details-percent"), QStringLiteral("100%"));
  EXPECT_TRUE(kit.waitUntil([&] { return ring->sweepDegrees() == 360.0; }));
  EXPECT_FALSE(kit.isShown("details-connection-notice"));
}

TEST_F(TransferDetailsPageTest, QueueRowsPlaceholdersAndTheShortenedChild) {
  World world({sending("t1", Status::preparing)});
  QuickKit kit({700, 1400});
  ASSERT_TRUE(world.show(kit, "t1"));
  EXPECT_TRUE(kit.isShown("details-queue-placeholder"));
  EXPECT_EQ(textOf(kit, "details-queue-placeholder-text"), QStringLiteral("Preparing file list\u2026"));
  world.detail(kit, TransferDetailSnapshot{});  // an empty snapshot changes nothing
  EXPECT_TRUE(kit.isShown("details-queue-placeholder"));

  world.stream({sending("t1", Status::paused)});
  kit.settle();
  EXPECT_EQ(textOf(kit, "details-queue-placeholder-text"), QStringLiteral("Resume the transfer to view file details."));

  // Transferring with an empty list: counts only.
  world.stream({sending("t1", Status::transferring)});
  world.detail(kit, listed(10, 10));
  EXPECT_FALSE(kit.isShown("details-queue-placeholder"));
  EXPECT_TRUE(kit.isShown("details-queue-pill"));
  EXPECT_EQ(kit.findAll("details-queue-item-").size(), 0u);

  // Three listed, seven left out: four rows, the note last.
  world.detail(kit, listed(10, 7));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("details-queue-note"); }));
  EXPECT_TRUE(kit.isShown("details-queue-item-0"));
  EXPECT_TRUE(kit.isShown("details-queue-item-2"));
  EXPECT_EQ(kit.find("details-queue-item-3"), nullptr);
  EXPECT_EQ(textOf(kit, "details-queue-note-text"), QStringLiteral("7 more items queued or processed"));
  EXPECT_EQ(kit.property("details-queue-icon-1", "name").toString(), QStringLiteral("folder_zip"));
  EXPECT_EQ(kit.property("details-queue-icon-2", "name").toString(), QStringLiteral("photo_camera"));
  // The child's name is cut in its middle; "Sending: " stays whole.
  // (The shaper puts zero-width spaces between characters so that a name
  // breaks anywhere.)
  const QString child = kit.property("details-queue-child-0", "shownText").toString().remove(QChar(0x200B));
  EXPECT_TRUE(child.startsWith(QStringLiteral("Sending: IMG_"))) << child.toStdString();
  EXPECT_TRUE(child.contains(QChar(0x2026))) << child.toStdString();
  EXPECT_TRUE(child.endsWith(QStringLiteral(".jpg"))) << child.toStdString();

  // Paused: the active item in the warning colour without speed.
  world.stream({sending("t1", Status::paused)});
  kit.settle();
  EXPECT_EQ(kit.property("details-queue-percent-0", "color").value<QColor>(), testing::themeColor(kit, "warning"));
  EXPECT_FALSE(kit.isShown("details-queue-speed-0"));
}

TEST_F(TransferDetailsPageTest, ActionBarWhileBusyAndTheCancelConfirmation) {
  World world({sending("t1", Status::transferring)});
  QuickKit kit({700, 800});
  ASSERT_TRUE(world.show(kit, "t1"));
  EXPECT_TRUE(enabledItem(kit, "details-pause-t1"));
  world.world.hold();
  kit.settle();
  EXPECT_FALSE(enabledItem(kit, "details-pause-t1"));
  EXPECT_FALSE(enabledItem(kit, "details-cancel-t1"));
  EXPECT_TRUE(enabledItem(kit, "details-minimize-t1"));
  world.world.release();
  kit.settle();

  // Close, Escape and a click outside leave the transfer running.
  for (const char* way : {"close", "escape", "outside"}) {
    ASSERT_TRUE(kit.click("details-cancel-t1"));
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("confirm-cancel-t1"); }));
    if (std::string(way) == "close") {
      ASSERT_TRUE(kit.click("close-cancel-t1"));
    } else if (std::string(way) == "escape") {
      kit.key(Qt::Key_Escape);
    } else {
      QTest::mouseClick(&kit.view(), Qt::LeftButton, {}, QPoint(5, 5));
    }
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("confirm-cancel-t1"); })) << way;
    kit.settle();
  }
  EXPECT_EQ(closes(kit), 0);
  EXPECT_TRUE(world.commands().empty());
  ASSERT_TRUE(kit.click("details-cancel-t1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("confirm-cancel-t1"); }));
  world.engine().commandAnswer = DashboardCommandResult{world.world.shell.controller.snapshot(), std::nullopt};
  ASSERT_TRUE(kit.click("confirm-cancel-t1"));
  kit.settle();
  EXPECT_EQ(world.commands(), std::vector<std::string>{"controlTransfer t1"});

  // Paused: Resume is the filled button.
  world.stream({sending("t1", Status::paused)});
  kit.settle();
  EXPECT_TRUE(kit.isShown("details-resume-t1"));
  EXPECT_EQ(kit.find("details-pause-t1"), nullptr);
  EXPECT_TRUE(kit.find("details-resume-t1")->inherits("QQuickButton"));
}

TEST_F(TransferDetailsPageTest, ARevealedReceiveGoesToTheHostAndAFailureIsANotice) {
  TransferTask received = testing::receiveTask("r1", Status::completed);
  World world({received});
  world.engine().revealPathAnswer = "/home/ada/Downloads/Tarnuvo/photos";
  QuickKit kit({700, 800});
  ASSERT_TRUE(world.show(kit, "r1"));
  ASSERT_TRUE(kit.isShown("details-reveal-r1"));
  EXPECT_TRUE(kit.isShown("details-done-r1"));
  ASSERT_TRUE(kit.click("details-reveal-r1"));
  ASSERT_TRUE(kit.waitUntil([&] { return !world.world.desktop.opened.empty(); }));
  EXPECT_EQ(world.world.desktop.opened, std::vector<std::string>{"reveal /home/ada/Downloads/Tarnuvo/photos"});
  EXPECT_EQ(closes(kit), 0);  // the page stays
  world.engine().revealPathAnswer.reset();
  ASSERT_TRUE(kit.click("details-reveal-r1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.root()->property("notices").toList().size() == 1; }));
  EXPECT_EQ(kit.root()->property("notices").toList().front().toString(), QStringLiteral("recordRevealUnavailable"));
}

TEST_F(TransferDetailsPageTest, TheSheetAndItsWaysOut) {
  struct Way {
    const char* key;  // "" for a click outside
    bool closesPage;
  };
  for (const Way& way : {Way{"completed-sheet-close", true}, Way{"completed-sheet-finish", true},
                         Way{"completed-sheet-reveal", true}, Way{"completed-sheet-view-all", false}, Way{"", false}}) {
    SCOPED_TRACE(way.key);
    TransferTask task = testing::receiveTask("r1", Status::transferring);
    task.totalBytes = 4096;
    World world({task});
    world.engine().revealPathAnswer = "/downloads/r1";
    QuickKit kit({700, 900});
    ASSERT_TRUE(world.show(kit, "r1"));
    world.detail(kit, listed(5));
    task.status = Status::completed;
    task.elapsedMs = 999;
    world.stream({task});
    EXPECT_FALSE(kit.isShown("transfer-completed-sheet-r1"));  // items still open
    TransferDetailSnapshot all = listed(5);
    all.completedItemCount = 5;
    world.detail(kit, all);
    ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfer-completed-sheet-r1"); }));
    EXPECT_EQ(textOf(kit, "completed-sheet-time"), QStringLiteral("< 1s"));
    EXPECT_EQ(textOf(kit, "completed-sheet-view-all"), QStringLiteral("View all 5 items"));
    EXPECT_TRUE(kit.isShown("completed-sheet-preview-2"));
    EXPECT_EQ(kit.find("completed-sheet-preview-3"), nullptr);
    if (*way.key != '\0') {
      ASSERT_TRUE(kit.click(QString::fromLatin1(way.key)));
    } else {
      QTest::mouseClick(&kit.view(), Qt::LeftButton, {}, QPoint(4, 4));
    }
    kit.settle();
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.isShown("transfer-completed-sheet-r1"); }));
    EXPECT_EQ(closes(kit), way.closesPage ? 1 : 0);
    if (std::string(way.key) == "completed-sheet-reveal") {
      ASSERT_TRUE(kit.waitUntil([&] { return !world.world.desktop.opened.empty(); }));
      EXPECT_EQ(world.world.desktop.opened, std::vector<std::string>{"reveal /downloads/r1"});
    }
    if (!way.closesPage) {
      // A later snapshot does not bring it back.
      task.elapsedMs = 2000;
      world.stream({task});
      kit.settle();
      EXPECT_FALSE(kit.isShown("transfer-completed-sheet-r1"));
    }
  }
}

// A manual UI clock in force for one test.
class ClockScope {
 public:
  ClockScope() { UiClock::setCurrent(&clock); }
  ~ClockScope() { UiClock::setCurrent(nullptr); }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;
  ManualUiClock clock;
};

// The header, the queue and the ring tell one story while a transfer runs:
// each step streams the task and its detail snapshot to one page (the same
// number of queue rows as before, so the rows change in place), lets the
// 180 ms of the ring's glide pass on the UI clock, and reads every part.
TEST_F(TransferDetailsPageTest, HeaderQueueAndRingAgreeAtEveryStep) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  using Item = TransferDetailItemStatus;
  struct Step {
    const char* name;
    bool freshPage;
    Status status;
    std::int64_t transferred;  // of the task's 10 MiB
    std::vector<std::pair<Item, std::int64_t>> items;  // state, bytes done (of the item's share)
    const char* percent;
    const char* pill;
    const char* summary;
  };
  const Step steps[] = {
      {"zero", true, Status::transferring, 0, {{Item::waiting, 0}}, "0%", "0/1 items", "0 done \u00B7 0 active \u00B7 1 waiting"},
      {"mid", false, Status::transferring, 6710886, {{Item::transferring, 6710886}}, "64%", "0/1 items",
       "0 done \u00B7 1 active \u00B7 0 waiting"},
      {"paused", false, Status::paused, 6710886, {{Item::transferring, 6710886}}, "64%", "0/1 items",
       "0 done \u00B7 1 active \u00B7 0 waiting"},
      // A cancelled transfer's last snapshot still shows its item moving:
      // the header counts it incomplete, as for a failed transfer.
      {"cancelled", false, Status::cancelled, 6710886, {{Item::transferring, 6710886}}, "64%", "0/1 items",
       "0 done \u00B7 1 incomplete"},
      {"fast", true, Status::transferring, 7030000, {{Item::transferring, 7030000}}, "67%", "0/1 items",
       "0 done \u00B7 1 active \u00B7 0 waiting"},
      {"completed", false, Status::completed, 10 * kMiB, {{Item::completed, 10 * kMiB}}, "100%", "1/1 completed",
       "1 done \u00B7 0 active \u00B7 0 waiting"},
      // Several files: one done, one half way, one waiting (each a third).
      {"files", true, Status::transferring, 5 * kMiB,
       {{Item::completed, 10 * kMiB / 3}, {Item::transferring, 5 * kMiB - 10 * kMiB / 3}, {Item::waiting, 0}}, "50%",
       "1/3 items", "1 done \u00B7 1 active \u00B7 1 waiting"},
  };
  ClockScope time;
  std::unique_ptr<World> world;
  std::unique_ptr<QuickKit> kit;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    TransferTask task = sending("t1", step.status, static_cast<std::int64_t>(step.items.size()));
    task.totalBytes = 10 * kMiB;
    task.transferredBytes = step.transferred;
    task.verifiedBytes = step.transferred;
    task.bytesPerSecond = step.status == Status::transferring && step.transferred > 0 ? 80 * kMiB : 0;
    if (step.freshPage) {
      kit.reset();
      world = std::make_unique<World>(std::vector<TransferTask>{task});
      kit = std::make_unique<QuickKit>(QSize{700, 1400});
      ASSERT_TRUE(world->show(*kit, "t1"));
    } else {
      world->stream({task});
    }
    TransferDetailSnapshot detail;
    detail.itemCount = static_cast<std::int64_t>(step.items.size());
    detail.fileCount = detail.itemCount;
    const std::int64_t share = 10 * kMiB / detail.itemCount;
    for (std::size_t i = 0; i < step.items.size(); ++i) {
      TransferDetailItem item;
      item.name = "file-" + std::to_string(i) + ".bin";
      item.totalBytes = i + 1 == step.items.size() ? 10 * kMiB - share * (detail.itemCount - 1) : share;
      item.status = step.items[i].first;
      item.transferredBytes = step.items[i].second;
      detail.completedItemCount += item.status == Item::completed ? 1 : 0;
      detail.transferringItemCount += item.status == Item::transferring ? 1 : 0;
      detail.waitingItemCount += item.status == Item::waiting ? 1 : 0;
      detail.items.push_back(item);
    }
    world->detail(*kit, detail);
    time.clock.advance(200);
    kit->settle();

    // The ring's text, its arc and the bar.
    EXPECT_EQ(textOf(*kit, "details-percent"), QString::fromUtf8(step.percent));
    auto* ring = qobject_cast<ProgressRingItem*>(kit->find("details-progress-ring"));
    ASSERT_NE(ring, nullptr);
    const double expected = QString::fromUtf8(step.percent).chopped(1).toDouble() / 100;
    EXPECT_NEAR(ring->progress(), expected, 0.005);
    EXPECT_NEAR(ring->sweepDegrees() / 360, expected, 0.005);
    EXPECT_NEAR(kit->property("details-progress-bar", "position").toDouble(), ring->progress(), 1e-9);
    // The header and the queue's counts.
    EXPECT_EQ(kit->property("details-item-pill", "label").toString(), QString::fromUtf8(step.pill));
    EXPECT_EQ(textOf(*kit, "details-queue-summary"), QString::fromUtf8(step.summary));
    // Each row in its state; an active row's percent and bar say what the
    // bytes say.
    for (std::size_t i = 0; i < step.items.size(); ++i) {
      const QString n = QString::number(i);
      const TransferDetailItem& item = detail.items[i];
      const bool active = item.status == Item::transferring;
      EXPECT_EQ(kit->isShown("details-queue-percent-" + n), active) << i;
      EXPECT_EQ(kit->isShown("details-queue-chip-" + n), !active) << i;
      if (active) {
        const double part = static_cast<double>(item.transferredBytes) / static_cast<double>(item.totalBytes);
        EXPECT_EQ(textOf(*kit, "details-queue-percent-" + n), QString::number(std::lround(part * 100)) + "%") << i;
        EXPECT_NEAR(kit->property("details-queue-bar-" + n, "value").toDouble(), part, 1e-9) << i;
      } else {
        EXPECT_EQ(kit->property("details-queue-chip-" + n, "label").toString(),
                  item.status == Item::completed ? QStringLiteral("Completed") : QStringLiteral("Waiting"))
            << i;
      }
    }
    if (step.items.size() == 1) {
      // One file: the row and the ring read the same percent.
      if (detail.items[0].status == Item::transferring) {
        EXPECT_EQ(textOf(*kit, "details-queue-percent-0"), textOf(*kit, "details-percent"));
      }
      EXPECT_TRUE(kit->screenshot(QStringLiteral("transfer-details-") + QString::fromLatin1(step.name),
                                  QStringLiteral("light"), QStringLiteral("en")));
    }
  }
}

// A fast receive of one file: the dashboard's task comes every 4 ms, far
// more often than the glide's 16 ms frames, and a detail snapshot every
// 250 ms. At every step the ring's arc and the card's bar draw the same
// value, never further behind the percent beside them than the 180 ms
// move (at or past the value published 180 ms before), and the queue row
// reads what the task read at most one detail publication before. The
// bytes come at a steady rate, or in a burst followed by a crawl (the
// kernel's buffered bytes after a stall, then a slow disk): small steps
// after a large one must not keep the large one waiting.
TEST_F(TransferDetailsPageTest, RingArcAndBarKeepUpWithAFastReceive) {
  constexpr std::int64_t kTotal = 256LL * 1024 * 1024;
  constexpr std::int64_t kStepMs = 4;
  constexpr std::int64_t kBytesPerMs = kTotal / 2000;  // the whole file in two seconds
  const struct {
    const char* name;
    std::int64_t (*bytesAt)(std::int64_t ms);
  } profiles[] = {
      {"steady", [](std::int64_t ms) { return ms * kBytesPerMs; }},
      {"burst then crawl",
       [](std::int64_t ms) {
         if (ms < 400) return ms * kBytesPerMs;
         return 400 * kBytesPerMs + kTotal / 4 + (ms - 400) * (kBytesPerMs / 50);
       }},
      {"crawl, burst, crawl",
       [](std::int64_t ms) {
         const std::int64_t crawl = ms * (kBytesPerMs / 40);
         return ms < 700 ? crawl : crawl + kTotal / 3;
       }},
  };
  for (const auto& profile : profiles) {
    SCOPED_TRACE(profile.name);
    ClockScope time;
    TransferTask task = testing::receiveTask("r1", Status::transferring);
    task.itemCount = 1;
    task.totalBytes = kTotal;
    task.transferredBytes = 0;
    task.bytesPerSecond = kBytesPerMs * 1000;
    World world({task});
    QuickKit kit({700, 1400});
    ASSERT_TRUE(world.show(kit, "r1"));
    auto* ring = qobject_cast<ProgressRingItem*>(kit.find("details-progress-ring"));
    ASSERT_NE(ring, nullptr);

    const auto detailAt = [&](std::int64_t done) {
      TransferDetailSnapshot detail;
      detail.itemCount = 1;
      detail.fileCount = 1;
      detail.transferringItemCount = 1;
      TransferDetailItem item;
      item.name = "disk.img";
      item.totalBytes = kTotal;
      item.transferredBytes = done;
      item.bytesPerSecond = task.bytesPerSecond;
      item.status = TransferDetailItemStatus::transferring;
      detail.items.push_back(item);
      return detail;
    };
    std::vector<std::pair<std::int64_t, double>> published;  // (ms, task progress)
    std::int64_t lastDetailMs = -1000;
    for (std::int64_t ms = 0; ms <= 1600; ms += kStepMs) {
      SCOPED_TRACE(ms);
      task.transferredBytes = profile.bytesAt(ms);
      const double value = static_cast<double>(task.transferredBytes) / kTotal;
      world.stream({task});
      published.emplace_back(ms, value);
      if (ms - lastDetailMs >= 250) {
        world.detail(kit, detailAt(task.transferredBytes));
        lastDetailMs = ms;
      }
      kit.settle();
      // The value published 180 ms ago, the glide's lower bound.
      double floor = 0;
      for (const auto& [at, then] : published) {
        if (at <= ms - kProgressGlideMs) floor = then;
      }
      const double arc = ring->progress();
      EXPECT_NEAR(ring->sweepDegrees() / 360, arc, 1e-9);
      EXPECT_NEAR(kit.property("details-progress-bar", "position").toDouble(), arc, 1e-9);
      EXPECT_LE(arc, value + 1e-9);
      ASSERT_GE(arc, floor - 1e-9);
      EXPECT_EQ(textOf(kit, "details-percent"), QString::number(std::lround(value * 100)) + "%");
      // The row against the task: one detail publication apart at most.
      double rowFloor = 0;
      for (const auto& [at, then] : published) {
        if (at <= ms - 250) rowFloor = then;
      }
      const double row = kit.property("details-queue-bar-0", "value").toDouble();
      EXPECT_LE(row, value + 1e-9);
      EXPECT_GE(row, rowFloor - 1e-9);
      time.clock.advance(kStepMs);
    }
    // Left alone, the arc reaches the percent within one move.
    time.clock.advance(kProgressGlideMs);
    kit.settle();
    EXPECT_NEAR(ring->progress(), published.back().second, 1e-9);
  }
}

// "Paused" and "Completed" stand whole in the header, beside the item pill,
// in the single column (at most 680 wide) and in the left column of the
// two-column layout at its narrowest (840), in every script the page is
// checked in.
TEST_F(TransferDetailsPageTest, TheStatusTitleIsNeverCutInTheHeader) {
  for (const char* locale : {"en", "de", "ja", "ar"}) {
    for (const Status status : {Status::paused, Status::completed}) {
      for (const int width : {700, 840}) {
        SCOPED_TRACE(std::string(locale) + " " + std::to_string(static_cast<int>(status)) + " " + std::to_string(width));
        testing::ScreenLookScope look(testing::ScreenLook{"light", locale});
        TransferTask task = sending("t1", status, 5);
        if (status == Status::completed) task.transferredBytes = task.totalBytes;
        World world({task});
        QuickKit kit({width, 900});
        ASSERT_TRUE(world.show(kit, "t1"));
        TransferDetailSnapshot detail = listed(5);
        detail.completedItemCount = 3;
        world.detail(kit, detail);
        kit.settle();
        EXPECT_EQ(kit.isShown("details-two-columns"), width == 840);
        QQuickItem* title = kit.find("details-header-title");
        ASSERT_NE(title, nullptr);
        EXPECT_FALSE(title->property("truncated").toBool()) << title->property("text").toString().toStdString();
        EXPECT_GE(title->width() + 0.5, title->implicitWidth());
        EXPECT_TRUE(kit.isShown("details-item-pill"));
        if (width == 840) {
          EXPECT_TRUE(kit.screenshot(status == Status::paused ? QStringLiteral("transfer-details-paused-wide")
                                                              : QStringLiteral("transfer-details-completed-wide"),
                                     QStringLiteral("light"), QString::fromLatin1(locale)));
        }
      }
    }
  }
}

// The screens of the page: one and two columns while transferring, a failed
// transfer with its card, and the completion sheet.
TEST_F(TransferDetailsPageTest, Screenshots) {
  struct Shot {
    const char* screen;
    QSize size;
    Status status;
  };
  for (const Shot& shot : {Shot{"transfer-details", {700, 1100}, Status::transferring},
                           Shot{"transfer-details-wide", {1200, 860}, Status::transferring},
                           Shot{"transfer-details-failed", {700, 1000}, Status::failed},
                           Shot{"transfer-details-sheet", {900, 900}, Status::completed}}) {
    for (const testing::ScreenLook& look : testing::kScreenLooks) {
      SCOPED_TRACE(std::string(shot.screen) + " " + look.theme + " " + look.locale);
      testing::ScreenLookScope scope(look);
      TransferTask task = sending("t1", Status::transferring, 5);
      World world({task});
      QuickKit kit(shot.size);
      ASSERT_TRUE(world.show(kit, "t1"));
      for (int i = 0; i < 12; ++i) {
        task.transferredBytes += 150 * 1024;
        task.bytesPerSecond = (1200 + 90 * ((i * 7) % 5)) * 1024;
        world.stream({task});
      }
      TransferDetailSnapshot detail = listed(12, 7);
      detail.completedItemCount = 4;
      detail.transferringItemCount = 1;
      detail.waitingItemCount = 7;
      world.detail(kit, detail);
      if (shot.status == Status::failed) {
        task.status = Status::failed;
        task.errorCode = "network.timeout";
        task.verifiedBytes = 3 * 1024 * 1024;
        world.stream({task});
      } else if (shot.status == Status::completed) {
        task.status = Status::completed;
        task.transferredBytes = task.totalBytes;
        task.elapsedMs = 6400;
        task.averageBytesPerSecond = 1300 * 1024;
        world.stream({task});
        world.engine().detailStreams.front().end();
        ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfer-completed-sheet-t1"); }));
      }
      kit.settle();
      if (look.rightToLeft()) {
        // The collapse button lies at the row's left end, before the
        // title.
        QQuickItem* collapse = kit.find("transfer-details-collapse");
        QQuickItem* title = kit.find("details-header-title");
        ASSERT_NE(collapse, nullptr);
        ASSERT_NE(title, nullptr);
        EXPECT_LT(collapse->mapToScene({0, 0}).x(), title->mapToScene({0, 0}).x());
      }
      EXPECT_TRUE(kit.screenshot(QString::fromLatin1(shot.screen), QString::fromLatin1(look.theme),
                                 QString::fromLatin1(look.locale)));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
