// The receive page over the real shell controller and the scripted engine:
// which sections show, the clear button and the busy rule, the status line
// and notices per platform, the device code, the address line by
// orientation, and the folder card.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "receive_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"

namespace tarnuvo::ui {
namespace {

using testing::enabledItem;
using testing::QuickKit;
using testing::ReceiveWorld;
using testing::textOf;
using Status = TransferTaskStatus;

// The object name seamsUnderTest is a context property that show() sets before it loads this text,
// so the page can't be loaded without it. The root repeats Theme as a property of its own because
// themeColor() reads colours through the scene root. The margin of 16 is also the lowest y the
// long-list test accepts for the first card.
const QByteArray kPage = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property var accepted: []
    property QtObject theme: Theme
    ReceivePage {
      anchors.fill: parent
      anchors.margins: 16
      seams: seamsUnderTest
      onAcceptIncoming: (id) => root.accepted = root.accepted.concat([id])
    }
  }
)";

// The expected texts below are literal English, so these tests depend on the catalogue that the
// base class sets before each one.
class ReceivePageTest : public testing::ReceiveTest {};

// A quiet device: named, discoverable and with a receive folder, so a test changes just the field
// it is about. The id begins with 0a1b, which the page shows as the code 0A1B. Tests that stream
// more than one snapshot pass a new revision for each.
DashboardSnapshot base(std::int64_t revision = 1) {
  DashboardSnapshot made = testing::snapshot(revision);
  made.localDeviceName = "Calm Brook";
  made.localDeviceId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  made.discoveryStatus = DiscoveryStatus::ready;
  made.receiveDirectory = "/home/ada/Downloads/Tarnuvo";
  return made;
}

// Walks one world through its states in order: a running and a waiting record, then a finished
// one, a busy controller, a confirmed clear, and last the offers and conflicts. Each step starts
// from what the one before left on the page, so steps can't be reordered freely.
TEST_F(ReceivePageTest, SectionsShowOnlyWithTheirEntriesAndClearOnlyWithFinishedRecords) {
  ReceiveWorld world;
  DashboardSnapshot first = base();
  first.transfers = {testing::receiveTask("r1", Status::transferring), testing::receiveTask("r2", Status::awaitingAcceptance),
                     testing::sendTask("s1", Status::completed)};
  ASSERT_TRUE(world.start(first));
  QuickKit kit({520, 900});
  ASSERT_TRUE(testing::show(kit, world, kPage));

  EXPECT_FALSE(kit.isShown("incoming-requests-title"));
  EXPECT_FALSE(kit.isShown("file-conflicts-title"));
  EXPECT_TRUE(kit.isShown("transfers-title"));
  EXPECT_TRUE(kit.isShown("task-r1"));
  EXPECT_TRUE(kit.isShown("task-r2"));
  // A null item is stricter than a hidden one: no card was made for the sent record at all.
  EXPECT_EQ(kit.find("task-s1"), nullptr);  // sent records are not listed here
  EXPECT_FALSE(kit.isShown("transfers-empty"));
  EXPECT_FALSE(kit.isShown("clear-records"));

  // Each finished status is tried alone beside a record that is still running, so any one of the
  // three must be enough to bring the button, and a running record must not hide it.
  for (Status finished : {Status::completed, Status::failed, Status::cancelled}) {
    // The status's own number goes into the revision, so the three passes stream three different
    // revisions.
    DashboardSnapshot next = base(first.revision + 1 + static_cast<int>(finished));
    next.transfers = {testing::receiveTask("r1", Status::transferring), testing::receiveTask("r3", finished)};
    world.stream(next);
    kit.settle();
    EXPECT_TRUE(kit.isShown("clear-records")) << static_cast<int>(finished);
    EXPECT_TRUE(enabledItem(kit, "clear-records"));
  }
  // A running command disables it; the confirmation then clears once.
  world.hold();
  // hold() leaves a refresh unanswered, which is what keeps the controller busy here.
  kit.settle();
  EXPECT_TRUE(kit.isShown("clear-records"));
  // The check that the button is shown comes first because enabledItem() is also false for an item
  // that does not exist.
  EXPECT_FALSE(enabledItem(kit, "clear-records"));
  // The held refresh is answered with the snapshot the controller already has, so the finished
  // record and its button are still there to click.
  world.release();
  kit.settle();
  ASSERT_TRUE(kit.click("clear-records"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("confirm-clear-records"); }));
  // hold() emptied the scripted answer, so a new one must be in place before the confirmation is
  // clicked; otherwise the clear command would be held too and the list would not empty. The
  // answer carries a snapshot without transfers, and that is what makes the empty text appear.
  world.shell.engine.commandAnswer = DashboardCommandResult{testing::share(base(50)), std::nullopt};
  ASSERT_TRUE(kit.click("confirm-clear-records"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("transfers-empty"); }));
  // commands() leaves refreshes out, so the one from hold() does not count, and the list must hold
  // exactly one clear.
  EXPECT_EQ(world.commands(), std::vector<std::string>{"clearTransferRecords"});
  EXPECT_EQ(textOf(kit, "transfers-empty"), QStringLiteral("No transfers yet."));

  // Offers and conflicts bring their titles.
  DashboardSnapshot asks = base(60);
  // This snapshot has an offer and a conflict but no transfers, so the two titles must come from
  // their own entries.
  asks.incomingOffers = {testing::offer("o1")};
  asks.conflictRequests = {ConflictRequest{"c1", "notes.txt", 0}};
  world.stream(asks);
  kit.settle();
  EXPECT_TRUE(kit.isShown("incoming-requests-title"));
  EXPECT_TRUE(kit.isShown("incoming-o1"));
  EXPECT_TRUE(kit.isShown("file-conflicts-title"));
  EXPECT_TRUE(kit.isShown("conflict-request-c1"));
}

// Each row builds a world of its own because the platform is handed to the seams once, when the
// world is constructed.
TEST_F(ReceivePageTest, StatusLineAndNoticeFollowTheDiscoveryStatusAndPlatform) {
  // One row gives the inputs, platform and status, and what the page must show for them. The
  // colour is the name of a Theme property and not a value, so the rows hold whatever palette is
  // in force.
  struct Case {
    const char* platform;
    DiscoveryStatus status;
    const char* text;
    const char* colour;  // a Theme property
    const char* notice;  // none: ""
  };
  // The text and colour depend on the status alone; the platform decides just the notice. For
  // example, denied reads the same on both platforms, but the firewall notice appears on windows
  // and no notice on linux, while wirelessDataDenied brings its notice on both.
  const Case cases[] = {
      {"linux", DiscoveryStatus::loading, "Looking for devices on the local network.", "warning", ""},
      {"linux", DiscoveryStatus::ready, "Online \u00B7 Ready to receive", "success", ""},
      {"linux", DiscoveryStatus::denied, "Local network access needs to be enabled in system settings.", "error", ""},
      {"windows", DiscoveryStatus::denied, "Local network access needs to be enabled in system settings.", "error",
       "windows-firewall-notice"},
      {"windows", DiscoveryStatus::ready, "Online \u00B7 Ready to receive", "success", ""},
      {"windows", DiscoveryStatus::loading, "Looking for devices on the local network.", "warning", ""},
      {"linux", DiscoveryStatus::wirelessDataDenied, "Wireless Data is off in system settings.", "error",
       "ios-wireless-data-notice"},
      {"windows", DiscoveryStatus::wirelessDataDenied, "Wireless Data is off in system settings.", "error",
       "ios-wireless-data-notice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.text);
    ReceiveWorld world(c.platform);
    DashboardSnapshot first = base();
    first.discoveryStatus = c.status;
    ASSERT_TRUE(world.start(first));
    QuickKit kit({520, 700});
    ASSERT_TRUE(testing::show(kit, world, kPage));
    EXPECT_EQ(textOf(kit, "receive-status"), QString::fromUtf8(c.text));
    EXPECT_EQ(kit.property("receive-status", "color").value<QColor>(), testing::themeColor(kit, c.colour));
    // All three notices are checked in every row, so a row with an empty name demands that none is
    // shown, and the local network notice is expected in no row.
    for (const char* notice : {"windows-firewall-notice", "ios-wireless-data-notice", "local-network-notice"}) {
      EXPECT_EQ(kit.isShown(QString::fromLatin1(notice)), std::string(notice) == c.notice) << notice;
    }
    // The firewall notice is a link to help: one click must reach the desktop end as a single
    // request.
    if (std::string(c.notice) == "windows-firewall-notice") {
      ASSERT_TRUE(kit.click(QString::fromLatin1(c.notice)));
      EXPECT_EQ(world.desktop.opened, std::vector<std::string>{"network-help"});
    } else if (*c.notice != '\0') {
      // The wireless data notice can be clicked too, but on these platforms the click must not ask
      // the desktop end for anything.
      ASSERT_TRUE(kit.click(QString::fromLatin1(c.notice)));
      EXPECT_TRUE(world.desktop.opened.empty());
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui

namespace tarnuvo::ui {
namespace {

// A snapshot with something of everything the page shows.
DashboardSnapshot busyDay(std::int64_t revision) {
  // Starts from base(), so the device card and folder are filled in as well, and the screenshots
  // show each section with content.
  DashboardSnapshot made = base(revision);
  IncomingOffer photos = testing::offer("o1");
  photos.peerName = "Ada's phone";
  photos.itemName = "holiday-2026.jpg";
  photos.itemCount = 3;
  photos.totalBytes = 48'300'000;
  // A text offer next to the file offer above, so both kinds of card are drawn. Its preview is
  // shorter than the 120 bytes it announces.
  IncomingOffer note = testing::offer("o2");
  note.peerName = "Manual 192.0.2.7:5000";
  note.isText = true;
  note.itemCount = 1;
  note.totalBytes = 120;
  note.textPreview = "Meet at the station at 6";
  made.incomingOffers = {photos, note};
  made.conflictRequests = {ConflictRequest{"c1", "quarterly-report.pdf", 0}, ConflictRequest{"c2", "locked.db", 1}};
  // The numbers fit together: 360 of 900 million bytes is 40 percent, and the 540 million left at
  // 24 million a second take 22.5 seconds.
  TransferTask running = testing::receiveTask("r1", Status::transferring);
  running.itemPath = "camera-roll";
  running.itemCount = 1;
  running.totalBytes = 900'000'000;
  running.transferredBytes = 360'000'000;
  running.bytesPerSecond = 24'000'000;
  TransferTask paused = testing::receiveTask("r2", Status::paused);
  paused.itemPath = "notes.txt";
  paused.itemCount = 1;
  paused.totalBytes = 2048;
  // 1.5 billion bytes in 61.5 seconds is about 24.4 million a second, the average given here, so
  // the card's figures agree with each other.
  TransferTask done = testing::receiveTask("r3", Status::completed);
  done.itemCount = 12;
  done.totalBytes = 1'500'000'000;
  done.elapsedMs = 61'500;
  done.averageBytesPerSecond = 24'400'000;
  TransferTask failed = testing::receiveTask("r4", Status::failed);
  failed.itemPath = "video.mp4";
  failed.itemCount = 1;
  failed.totalBytes = 700'000'000;
  // A made-up code, so the failed card is drawn for an error the page can't know by name.
  failed.errorCode = "something.unheard_of";
  // A received clipboard text. Its 21 bytes are the length of the preview, and 21 bytes in 0.95
  // seconds round to the 22 a second below.
  TransferTask clip = testing::receiveTask("r5", Status::completed);
  clip.isClipboard = true;
  clip.isText = true;
  clip.textPreview = "https://example.org/a";
  clip.totalBytes = 21;
  clip.elapsedMs = 950;
  clip.averageBytesPerSecond = 22;
  made.transfers = {running, paused, done, failed, clip};
  return made;
}

// A thousand stored records: the page makes cards only for those in sight
// (and a little beyond), and scrolling to the end brings the last record and
// the folder card below it.
TEST_F(ReceivePageTest, StoredRecordsHaveCardsOnlyWhileInSight) {
  ReceiveWorld world;
  DashboardSnapshot first = base();
  // Every third record is failed and the others completed. The last one, r999, is failed because
  // 999 divides by 3, and the end of the test turns it into a cancelled one.
  for (int i = 0; i < 1000; ++i) {
    TransferTask task = testing::receiveTask("r" + std::to_string(i), i % 3 == 0 ? Status::failed : Status::completed);
    task.totalBytes = 1000 + i;
    first.transfers.push_back(std::move(task));
  }
  ASSERT_TRUE(world.start(first));
  QuickKit kit({520, 900});
  ASSERT_TRUE(testing::show(kit, world, kPage));
  EXPECT_TRUE(kit.isShown("task-r0"));
  // Each card has one item under this prefix, so the count is the number of cards alive. The bound
  // of 30 leaves room for the few kept beyond the window's edge, yet is far below a thousand.
  EXPECT_LT(kit.findAll("task-area-").size(), 30u);
  // The page opens at its top: this device's card whole above the records,
  // however its height settled.
  QQuickItem* ready = kit.find("receive-ready-card");
  ASSERT_NE(ready, nullptr);
  // The page's margin is 16, so a smaller y would mean that the list had opened scrolled past its
  // first card.
  EXPECT_GE(ready->mapToScene({0, 0}).y(), 16.0);
  EXPECT_EQ(kit.find("task-r999"), nullptr);

  QQuickItem* list = kit.find("receive-list");
  ASSERT_NE(list, nullptr);
  // The jump is repeated inside the wait because a list view estimates the height of rows it has
  // not made yet. A single jump can stop short of the end once the real heights are known.
  ASSERT_TRUE(kit.waitUntil([&] {
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    kit.settle();
    return kit.isShown("task-r999") && kit.isShown("receive-directory");
  }, 60000, "the end of the records in sight"));
  // Cards that leave the sight must be destroyed, or the count would grow as the user scrolls.
  EXPECT_EQ(kit.find("task-r0"), nullptr);
  EXPECT_LT(kit.findAll("task-area-").size(), 30u);
  // The cards in sight follow the snapshot like any other.
  first.revision = 2;
  // start() took its snapshot by value, so this edit reaches the controller only through the
  // stream() below.
  first.transfers.back().status = Status::cancelled;
  world.stream(first);
  kit.settle();
  EXPECT_EQ(kit.property("task-badge-r999", "glyph").toString(), QStringLiteral("close"));
}

// Three windows in three looks make nine pictures, each with a world and window of its own so that
// nothing carries over.
TEST_F(ReceivePageTest, Screenshots) {
  struct Shot {
    const char* screen;
    QSize size;
    bool full;
  };
  for (const Shot& shot : {Shot{"receive-page-empty", {900, 700}, false}, Shot{"receive-page", {1400, 1300}, true},
                           Shot{"receive-page-portrait", {480, 1500}, true}}) {
    for (const testing::ScreenLook& look : testing::kScreenLooks) {
      SCOPED_TRACE(std::string(shot.screen) + " " + look.theme + " " + look.locale);
      // Declared before the world and the window so that it is destroyed after them: the language,
      // palette and direction stay in force from the building of the page to its end.
      testing::ScreenLookScope scope(look);
      ReceiveWorld world;
      // Set before the page is shown, because the page reads these details from the engine itself.
      world.shell.engine.detailsAnswer = FallbackConnectionDetails{{"192.168.1.20:41000", "fd00::20:41000"}, "x", 0};
      DashboardSnapshot first = shot.full ? busyDay(1) : base();
      ASSERT_TRUE(world.start(first));
      QuickKit kit(shot.size);
      ASSERT_TRUE(testing::show(kit, world, kPage));
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QString::fromLatin1(shot.screen), QString::fromLatin1(look.theme),
                                 QString::fromLatin1(look.locale)));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui

namespace tarnuvo::ui {
namespace {

TEST_F(ReceivePageTest, DeviceCodeAddressesByOrientationAndTheFolderCard) {
  struct Case {
    const char* id;
    const char* code;
  };
  // The code is the first four characters of the id in capitals, after a leading "fallback-" is
  // dropped. So fallback-12ab34 gives 12AB, while fallback-abc leaves three characters, too few,
  // and gives four dashes, as the empty id does.
  for (const Case& c : {Case{"fallback-abc", "----"}, Case{"fallback-12ab34", "12AB"}, Case{"", "----"},
                        Case{"0a1b2c3d", "0A1B"}}) {
    ReceiveWorld world;
    DashboardSnapshot first = base();
    first.localDeviceId = c.id;
    ASSERT_TRUE(world.start(first));
    QuickKit kit({700, 500});
    ASSERT_TRUE(testing::show(kit, world, kPage));
    EXPECT_EQ(textOf(kit, "receive-device-code"), QStringLiteral("Code: ") + QString::fromLatin1(c.code)) << c.id;
  }

  // This one world serves all the windows below, so what the desktop end records adds up from here
  // to the end of the test.
  ReceiveWorld world;
  world.shell.engine.detailsAnswer = FallbackConnectionDetails{{"192.168.1.20:41000", "fd00::20:41000"}, "x", 0};
  ASSERT_TRUE(world.start(base()));
  {
    QuickKit kit({900, 600});  // landscape
    ASSERT_TRUE(testing::show(kit, world, kPage));
    // The addresses come from an engine read, so the text may still be empty right after the page
    // is shown.
    ASSERT_TRUE(kit.waitUntil([&] { return !textOf(kit, "receive-addresses").isEmpty(); }));
    EXPECT_TRUE(kit.isShown("receive-addresses"));
    EXPECT_EQ(textOf(kit, "receive-addresses"), QStringLiteral("192.168.1.20:41000 \u00B7 fd00::20:41000"));
  }
  {
    QuickKit kit({480, 800});  // portrait
    ASSERT_TRUE(testing::show(kit, world, kPage));
    // Settling first gives the addresses time to arrive, so their absence is due to the window
    // being taller than it is wide.
    kit.settle();
    EXPECT_FALSE(kit.isShown("receive-addresses"));
  }

  // The stored folder is empty: the engine's names the card and opens.
  QuickKit kit({700, 900});
  ASSERT_TRUE(testing::show(kit, world, kPage));
  // With no folder chosen in the preferences, the label and the click below must both fall back on
  // the folder of the snapshot.
  EXPECT_TRUE(world.receive.directory().empty());
  EXPECT_EQ(textOf(kit, "receive-directory-label"), QStringLiteral("/home/ada/Downloads/Tarnuvo"));
  EXPECT_EQ(textOf(kit, "receive-directory-title"), QStringLiteral("View received files"));
  ASSERT_TRUE(kit.click("receive-directory"));
  EXPECT_EQ(world.desktop.opened, std::vector<std::string>{"folder /home/ada/Downloads/Tarnuvo"});

  // No folder yet: said so, and not tappable.
  DashboardSnapshot none = base(5);
  none.receiveDirectory.clear();
  world.stream(none);
  kit.settle();
  EXPECT_EQ(textOf(kit, "receive-directory-label"), QStringLiteral("The receive folder is being prepared."));
  EXPECT_EQ(textOf(kit, "receive-directory-title"), QStringLiteral("File receive location"));
  ASSERT_TRUE(kit.click("receive-directory"));
  // The click itself is delivered, but the count stays at the one folder opened before.
  EXPECT_EQ(world.desktop.opened.size(), 1u);

  // Without a name: "Preparing", and the name cannot be edited.
  DashboardSnapshot unnamed = base(6);
  // base() brings the folder back, so the name is the one thing missing here.
  unnamed.localDeviceName.clear();
  world.stream(unnamed);
  kit.settle();
  EXPECT_EQ(textOf(kit, "receive-device-name"), QStringLiteral("Preparing"));
  EXPECT_FALSE(enabledItem(kit, "receive-edit-device-name"));
}

}  // namespace
}  // namespace tarnuvo::ui
