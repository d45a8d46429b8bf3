// A finished record's menu, opening a received file, and the text and error
// dialogs, over the real shell controller and the scripted engine: which
// entries each record offers, what the engine and the main program are
// asked, which files go to the opener (a stub xdg-open on PATH) and which
// are only revealed, and what the dialogs read and show.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QGuiApplication>
#include <QClipboard>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "receive_fixture.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/features/record_actions.hpp"
#include "tarnuvo/ui/testing/clipboard_host.hpp"
#include "tarnuvo/ui/testing/look_scope.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::QuickKit;
using testing::ReceiveWorld;
using Status = TransferTaskStatus;

// The cards get just an id and look up the record through the seams. The list of ids starts empty
// and is filled by Records after loading. A Repeater makes a card for each id, also for those
// below the window's edge. Requests for details are gathered in `seen` for the tests to read.
const QByteArray kRecords = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property var tasks: []
    property var seen: []
    Column {
      id: column
      anchors.fill: parent
      anchors.margins: 16
      Repeater {
        model: root.tasks
        TransferCard {
          width: column.width
          seams: seamsUnderTest
          taskId: modelData
          onOpenTransferDetails: (id) => root.seen = root.seen.concat(["details " + id])
        }
      }
    }
  }
)";

// The path is just a name for the card to show. Where the file really lies is what the scripted
// engine answers for the id, and a test must set that itself.
TransferTask fileTask(std::string id, TransferDirection direction, Status status) {
  TransferTask made = testing::task(std::move(id), direction, status);
  made.itemPath = "report.pdf";
  made.itemCount = 1;
  made.totalBytes = 4096;
  return made;
}

// The byte count matters: the text dialog shows a file only if its size is exactly this number, so
// a test picks it to match or to differ.
TransferTask textTask(std::string id, std::int64_t totalBytes, bool clipboard = false) {
  TransferTask made = testing::task(std::move(id), TransferDirection::receive, Status::completed);
  made.isText = true;
  made.isClipboard = clipboard;
  made.itemCount = 1;
  made.totalBytes = totalBytes;
  return made;
}

struct Records {
  testing::ClipboardHostStandIn clipboardHost;
  ReceiveWorld world;
  QuickKit kit;
  std::vector<QString> notices;

  // Checks here are EXPECT and not ASSERT, since a fatal assertion returns from its function and
  // can't be used in a constructor.
  explicit Records(std::vector<TransferTask> tasks, QStringList ids, std::string platform = "linux",
                   QSize window = {600, 1400})
      : world(std::move(platform)), kit(window) {
    // These tests don't derive from ReceiveTest, so the English they compare with is set here,
    // before anything is shown.
    testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    QObject::connect(&world.seams, &PageSeams::notice, [this](const QString& key) { notices.push_back(key); });
    EXPECT_TRUE(world.start(testing::snapshot(1, std::move(tasks))));
    EXPECT_TRUE(testing::show(kit, world, kRecords));
    // The ids are set last, when the controller already has the snapshot, so each card finds its
    // record as it is made.
    kit.root()->setProperty("tasks", ids);
    kit.settle();
  }

  // The entries the menu of `id` shows, opened by its button.
  QStringList menuOf(const QString& id) {
    // A missing button gives a list with words in it, which differs from the empty list of a menu
    // without entries and names the cause in the failure.
    if (!kit.click("record-menu-" + id)) return {QStringLiteral("no button")};
    kit.settle();
    QStringList shown = entriesShown();
    // The entries have the same keys in every record's menu, so this one must be closed before the
    // next is opened and read.
    kit.key(Qt::Key_Escape);
    kit.settle();
    return shown;
  }
  // Returns the part of the key before the first dash, so details-record-menu becomes "details".
  // The order is that of the keys below, not the order on screen, and the expected lists follow
  // it.
  QStringList entriesShown() const {
    QStringList shown;
    for (const char* key : {"details-record-menu", "reveal-record-menu", "delete-record-menu"}) {
      if (kit.isShown(QString::fromLatin1(key))) shown << QString::fromLatin1(key).section('-', 0, 0);
    }
    return shown;
  }
  // A secondary click in the middle of the card.
  void rightClick(const QString& id) {
    // The click lands halfway across the card and 20 below its top edge, turned into window
    // coordinates for QTest. If the card is missing, the assertion ends this helper but not the
    // test that called it.
    QQuickItem* card = kit.find("task-" + id);
    ASSERT_NE(card, nullptr);
    const QPointF middle = card->mapToScene(QPointF(card->width() / 2, 20));
    QTest::mouseClick(&kit.view(), Qt::RightButton, Qt::NoModifier, middle.toPoint());
    kit.settle();
  }
  QStringList seen() const { return kit.root()->property("seen").toStringList(); }
};

// The entries depend on the kind of record, its direction, its status and whether this run saw it
// finish. The first snapshot therefore has `during` still running, and the second one finishes it.
TEST(RecordMenuTest, EachFinishedRecordOffersItsEntries) {
  TransferTask during = fileTask("during", TransferDirection::receive, Status::transferring);
  Records records({textTask("text", 5), fileTask("before", TransferDirection::receive, Status::completed), during,
                   fileTask("failed-in", TransferDirection::receive, Status::failed),
                   fileTask("cancelled-in", TransferDirection::receive, Status::cancelled),
                   fileTask("failed-out", TransferDirection::send, Status::failed),
                   fileTask("running", TransferDirection::send, Status::transferring)},
                  {"text", "before", "during", "failed-in", "cancelled-in", "failed-out", "running"});
  // `during` completes while this run watches.
  during.status = Status::completed;
  // Repeated unchanged: this record was finished in the first snapshot already, so it must stay
  // without the details entry that `during` gains.
  TransferTask sibling = fileTask("before", TransferDirection::receive, Status::completed);
  records.world.stream(testing::snapshot(2, {textTask("text", 5), sibling, during,
                                             fileTask("failed-in", TransferDirection::receive, Status::failed),
                                             fileTask("cancelled-in", TransferDirection::receive, Status::cancelled),
                                             fileTask("failed-out", TransferDirection::send, Status::failed),
                                             fileTask("running", TransferDirection::send, Status::transferring)}));
  records.kit.settle();

  // Text offers just delete, and so do received files that failed or were cancelled. A failed send
  // still offers reveal. Details appear for `during` alone, the one record that went from running
  // to finished between the two snapshots.
  const struct {
    const char* id;
    QStringList entries;
  } cases[] = {
      {"text", {"delete"}},
      {"before", {"reveal", "delete"}},
      {"during", {"details", "reveal", "delete"}},
      {"failed-in", {"delete"}},
      {"cancelled-in", {"delete"}},
      {"failed-out", {"reveal", "delete"}},
  };
  for (const auto& c : cases) EXPECT_EQ(records.menuOf(c.id), c.entries) << c.id;

  // A running record has no menu, and a secondary click on it opens none.
  EXPECT_FALSE(records.kit.isShown("record-menu-running"));
  // The menu was closed after each case above, so an entry shown now could come only from this
  // click.
  records.rightClick("running");
  EXPECT_EQ(records.entriesShown(), QStringList{});
  // On a finished one it opens the menu at the pointer.
  records.rightClick("during");
  EXPECT_EQ(records.entriesShown(), (QStringList{"details", "reveal", "delete"}));
  EXPECT_TRUE(records.kit.screenshot("record-menu", "light", "en"));
  ASSERT_TRUE(records.kit.click("details-record-menu"));
  EXPECT_EQ(records.seen(), QStringList{"details during"});
  // Opening menus and asking for details must not send the engine any command.
  EXPECT_TRUE(records.world.commands().empty());
}

// Covers both directions of layout and both ways to open the menu, four openings in all, because
// the button and the pointer give the menu different starting points.
TEST(RecordMenuTest, AMenuNearTheWindowsEdgesStaysInsideTheWindow) {
  // The last record ends near the window's bottom: its menu, opened by its
  // button or by a secondary click, is moved up and in to show whole.
  std::vector<TransferTask> tasks;
  QStringList ids;
  for (const char* id : {"a", "b", "c", "d"}) {
    tasks.push_back(fileTask(id, TransferDirection::send, Status::completed));
    ids << QString::fromLatin1(id);
  }
  for (bool rightToLeft : {false, true}) {
    SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
    // Set before the cards are made, so they are laid out in this direction from the start.
    testing::LookScope look(false, rightToLeft);
    // The tasks are passed by value, so the second pass starts from the same four records.
    Records records(tasks, ids, "linux", {600, 400});
    QQuickItem* last = records.kit.find("task-d");
    ASSERT_NE(last, nullptr);
    // A guard for the test itself. Unless the last card ends below 320 in this window of 400, a
    // menu could fit under it without being moved, and the checks below would prove nothing.
    ASSERT_GT(last->mapToScene(QPointF(0, last->height())).y(), 400 - 80) << "the record is not near the bottom";
    for (bool byButton : {true, false}) {
      SCOPED_TRACE(byButton ? "button" : "secondary click");
      if (byButton) {
        ASSERT_TRUE(records.kit.click("record-menu-d"));
        records.kit.settle();
      } else {
        records.rightClick("d");
      }
      ASSERT_EQ(records.entriesShown(), (QStringList{"reveal", "delete"}));
      for (const char* key : {"reveal-record-menu", "delete-record-menu"}) {
        QQuickItem* entry = records.kit.find(QString::fromLatin1(key));
        // An entry's own coordinates start at its corner, so it is mapped to the scene to be
        // compared with the window's edges.
        const QRectF box = entry->mapRectToScene(QRectF(0, 0, entry->width(), entry->height()));
        EXPECT_GE(box.top(), 0) << key;
        EXPECT_GE(box.left(), 0) << key;
        // The menu must end at 392 or above, keeping a gap of 8 from the window's bottom; at the
        // other edges touching is allowed.
        EXPECT_LE(box.bottom(), 400 - 8) << key;
        EXPECT_LE(box.right(), 600) << key;
      }
      // Closes the menu so that the next way of opening it starts from none.
      records.kit.key(Qt::Key_Escape);
      records.kit.settle();
    }
  }
}

// The same finished record that offers reveal and delete on linux keeps only delete here, and the
// secondary click opens nothing.
TEST(RecordMenuTest, OffAPhoneNoRevealAndNoSecondaryClick) {
  Records records({fileTask("before", TransferDirection::receive, Status::completed)}, {"before"}, "android");
  EXPECT_EQ(records.menuOf("before"), QStringList{"delete"});
  records.rightClick("before");
  EXPECT_EQ(records.entriesShown(), QStringList{});
}

TEST(RecordMenuTest, RevealAsksTheEngineAndDeleteWaitsForNoCommand) {
  Records records({fileTask("kept", TransferDirection::receive, Status::completed),
                   fileTask("gone", TransferDirection::send, Status::failed)},
                  {"kept", "gone"});
  // Only `kept` gets a path. For `gone` the engine has none, which is the case of the notice
  // below.
  records.world.shell.engine.revealPaths["kept"] = "/home/user/Downloads/report.pdf";

  ASSERT_TRUE(records.kit.click("record-menu-kept"));
  ASSERT_TRUE(records.kit.click("reveal-record-menu"));
  records.kit.settle();
  // The path comes from the engine's answer and not from the record, whose own path is just a file
  // name.
  EXPECT_EQ(records.world.desktop.opened, std::vector<std::string>{"reveal /home/user/Downloads/report.pdf"});
  // No path from the engine: the notice, nothing revealed.
  ASSERT_TRUE(records.kit.click("record-menu-gone"));
  ASSERT_TRUE(records.kit.click("reveal-record-menu"));
  records.kit.settle();
  EXPECT_EQ(records.notices, std::vector<QString>{"recordRevealUnavailable"});
  EXPECT_EQ(records.world.desktop.opened.size(), 1u);

  // While a command runs Delete is disabled and a choice does nothing.
  records.world.hold();
  // The menu itself still opens while a command runs; just its delete entry is off.
  ASSERT_TRUE(records.kit.click("record-menu-kept"));
  EXPECT_FALSE(records.kit.find("delete-record-menu")->isEnabled());
  ASSERT_TRUE(records.kit.click("delete-record-menu"));
  records.kit.settle();
  // The held command is a refresh, which commands() leaves out, so an empty list means that no
  // delete was sent.
  EXPECT_TRUE(records.world.commands().empty());
  records.kit.key(Qt::Key_Escape);
  records.world.release();
  // hold() left the engine without an answer, so one is needed for the delete to finish. It
  // repeats the current snapshot, as this test checks the request and not the record's removal.
  records.world.shell.engine.commandAnswer = DashboardCommandResult{records.world.shell.controller.snapshot(), std::nullopt};
  ASSERT_TRUE(records.kit.click("record-menu-kept"));
  ASSERT_TRUE(records.kit.click("delete-record-menu"));
  records.kit.settle();
  EXPECT_EQ(records.world.commands(), std::vector<std::string>{"deleteTransferRecord kept"});
}

// ---- opening received files

// A folder of received files and a PATH whose xdg-open writes what it was
// given into a log; PATH comes back when the test ends.
struct Opener {
  // The members are initialised in this order and each uses the ones before it: the folder, the
  // paths inside it, then the PATH as it was before a test changes it.
  QTemporaryDir dir;
  fs::path root = dir.path().toStdString();
  fs::path log = root / "opened.log";
  QByteArray oldPath = qgetenv("PATH");

  Opener() {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "empty");
    fs::create_directories(root / "in");
    // The stub adds its first argument as one line to the log, so the number of lines is the
    // number of files opened. The stream is a temporary and is closed at the end of this
    // statement, before the script's permissions are set.
    std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    // Without the execute permission a lookup on PATH would pass the script by.
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  }
  ~Opener() { qputenv("PATH", oldPath); }
  // The permissions are set outright after writing, so whether a file can be executed is decided
  // by the argument and not by the process's umask.
  fs::path file(const std::string& name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path path = root / "in" / name;
    std::ofstream(path) << "content of " << name;
    fs::permissions(path, perms);
    return path;
  }
  // PATH is replaced, not extended, so an xdg-open installed on the machine can't be found in
  // place of the stub.
  void withStub() { qputenv("PATH", QByteArray::fromStdString((root / "bin").string())); }
  void withoutAny() { qputenv("PATH", QByteArray::fromStdString((root / "empty").string())); }
  // No log yet means that nothing was opened, and gives an empty list, not an error.
  QStringList lines() const {
    QFile file(QString::fromStdString(log.string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }
};

TEST(OpenReceivedFileTest, OnlyAPlainRegularFileGoesToTheOpener) {
  Opener opener;
  const fs::path plain = opener.file("notes.txt");
  // The link leads to the plain file, which may be opened itself, so being a link is the one
  // reason to refuse it.
  fs::create_symlink(plain, opener.root / "in" / "link.txt");
  const fs::path executable = opener.file("run.sh", fs::perms::owner_all);
  // Has no execute permission, so it must be recognised by its ending, and the capital D shows
  // that the case of the letters does not matter.
  const fs::path launcher = opener.file("app.Desktop");
  const fs::path fifo = opener.root / "in" / "pipe";
  // A pipe without a writer would block whoever opens it for reading, so it has to be told apart
  // by its type before it is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The path under gone.txt is never created, so the engine names a file that is not there. The
  // record no-path, added below, is the other case: the engine names nothing.
  const std::vector<std::pair<std::string, fs::path>> files{
      {"plain", plain}, {"link", opener.root / "in" / "link.txt"}, {"exec", executable},
      {"launcher", launcher}, {"fifo", fifo}, {"missing", opener.root / "in" / "gone.txt"}};
  std::vector<TransferTask> tasks;
  QStringList ids;
  for (const auto& [id, path] : files) {
    tasks.push_back(fileTask(id, TransferDirection::receive, Status::completed));
    ids << QString::fromStdString(id);
  }
  tasks.push_back(fileTask("no-path", TransferDirection::receive, Status::completed));
  ids << "no-path";
  Records records(std::move(tasks), ids);
  for (const auto& [id, path] : files) records.world.shell.engine.revealPaths[id] = path.string();

  // The stub is in place before the first click, so a file wrongly handed over would leave a line
  // in the log.
  opener.withStub();
  // What might run or be followed is revealed, never handed to the opener.
  for (const char* id : {"link", "exec", "launcher", "fifo"}) {
    ASSERT_TRUE(records.kit.click(QStringLiteral("task-area-%1").arg(id)));
    records.kit.settle();
  }
  std::vector<std::string> revealed;
  for (const char* id : {"link", "exec", "launcher", "fifo"}) {
    revealed.push_back("reveal " + records.world.shell.engine.revealPaths[id]);
  }
  // Compares the whole list, so each of the four was revealed once and in the order of the clicks.
  EXPECT_EQ(records.world.desktop.opened, revealed);
  // Nothing there, or no path from the engine: the notice.
  ASSERT_TRUE(records.kit.click("task-area-missing"));
  ASSERT_TRUE(records.kit.click("task-area-no-path"));
  records.kit.settle();
  EXPECT_EQ(records.notices, (std::vector<QString>{"recordRevealUnavailable", "recordRevealUnavailable"}));

  // The plain file goes to xdg-open as a file URL; it is the only one.
  ASSERT_TRUE(records.kit.click("task-area-plain"));
  // The opener is a process of its own and writes its line in its own time, so the log is waited
  // for.
  ASSERT_TRUE(records.kit.waitUntil([&] { return !opener.lines().isEmpty(); }, 10000, "xdg-open's log"));
  // The log gathers everything since the start of the test. Being equal to this single line also
  // proves that none of the files clicked before went to the opener.
  EXPECT_EQ(opener.lines(), QStringList{QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(plain.string())).toEncoded())});
  EXPECT_EQ(records.notices.size(), 2u);

  // No opener on PATH: recordOpenNoApp.
  opener.withoutAny();
  ASSERT_TRUE(records.kit.click("task-area-plain"));
  records.kit.settle();
  EXPECT_EQ(records.notices.back(), QStringLiteral("recordOpenNoApp"));
  // The count is still one, so the second click on the same file opened nothing.
  EXPECT_EQ(opener.lines().size(), 1);
}

// ---- the text dialog

TEST(TextPreviewTest, OnlyTheWholeSentTextOfStrictUtf8IsShown) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  // Written in binary so that the file has exactly the bytes given, since sizes and invalid bytes
  // are what is tested.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
    return root / name;
  };
  const std::string full(kTextPreviewLimit, 'a');
  const fs::path exact = write("exact", full);
  fs::create_symlink(exact, root / "link");
  // The total is the size recorded for the transfer, and most rows break just one rule. "over"
  // matches its total but passes the limit by one byte; "edited" has 6 bytes where 5 were sent;
  // "invalid" has the right 4 bytes, but they end in an overlong sequence that strict UTF-8
  // forbids. The link leads to a file that is shown when opened directly. The last row has one
  // character of four bytes, so the total counts bytes and not characters.
  const struct {
    const char* what;
    fs::path path;
    std::int64_t total;
    bool shown;
  } cases[] = {
      {"1 MiB, as sent", exact, static_cast<std::int64_t>(kTextPreviewLimit), true},
      {"one byte more", write("over", full + "a"), static_cast<std::int64_t>(kTextPreviewLimit) + 1, false},
      {"edited since", write("edited", "hello!"), 5, false},
      {"empty", write("empty", ""), 0, false},
      {"invalid UTF-8", write("invalid", "ab\xC0\xAF"), 4, false},
      {"a link", root / "link", static_cast<std::int64_t>(kTextPreviewLimit), false},
      {"missing", root / "none", 3, false},
      {"four-byte characters", write("emoji", "\xF0\x9F\x98\x80"), 4, true},
  };
  for (const auto& c : cases) EXPECT_EQ(loadTextPreview(c.path, c.total).has_value(), c.shown) << c.what;
}

TEST(TextDialogTest, ShowsTheTextCopiesItAndClosesAfterACopy) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  // 1 MiB of lines of 64 bytes.
  std::string line(63, 'x');
  // With the newline a line has 64 bytes, and 16384 of them make exactly 1 MiB, so the loop below
  // ends on the limit and not past it.
  line += '\n';
  std::string full;
  while (full.size() < kTextPreviewLimit) full += line;
  std::ofstream(root / "full", std::ios::binary) << full;
  // These 12 bytes serve two records: `clip` announces 12 and is shown, `edited` announces 99 and
  // is not.
  std::ofstream(root / "short", std::ios::binary) << "see you at 8";
  Records records({textTask("full", static_cast<std::int64_t>(kTextPreviewLimit)), textTask("edited", 99),
                   textTask("clip", 12, true)},
                  {"full", "edited", "clip"});
  records.world.shell.engine.textPaths = {{"full", (root / "full").string()},
                                          {"edited", (root / "short").string()},
                                          {"clip", (root / "short").string()}};
  QuickKit& kit = records.kit;

  // 1 MiB exactly as sent: shown whole, with Copy.
  ASSERT_TRUE(kit.click("task-area-full"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("copy-received-text"); }));
  // The text is plain ASCII, so its length in QString units equals its size in bytes.
  EXPECT_EQ(kit.property("received-text-content", "text").toString().size(), static_cast<qsizetype>(kTextPreviewLimit));
  ASSERT_TRUE(kit.click("close-received-text"));
  // Waits until the dialog is destroyed, because the next one uses the same keys for its text and
  // buttons.
  ASSERT_TRUE(kit.waitUntil([&] { return kit.find("received-text-dialog-full") == nullptr; }));

  // A changed size: unavailable, no Copy, Close still works.
  ASSERT_TRUE(kit.click("task-area-edited"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("received-text-unavailable"); }));
  EXPECT_FALSE(kit.isShown("copy-received-text"));
  EXPECT_EQ(kit.property("received-text-unavailable", "text").toString(),
            QStringLiteral("This text is unavailable. Check that the received file still exists and try again."));
  ASSERT_TRUE(kit.click("close-received-text"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.find("received-text-dialog-edited") == nullptr; }));

  // A copy the main program could not make (another program kept the
  // clipboard): no Copied, the dialog stays open, Copy can be pressed again.
  ManualUiClock clock;
  // The manual clock is in force before this dialog opens, so the delay before closing passes only
  // when the test advances it.
  UiClock::setCurrent(&clock);
  ASSERT_TRUE(kit.click("task-area-clip"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("copy-received-text"); }));
  EXPECT_TRUE(kit.find("received-text-dialog-clip") != nullptr);
  auto* model = kit.find("received-text-dialog-clip")->findChild<TextContentModel*>();
  ASSERT_NE(model, nullptr);
  // The spy must listen before the click, or a failure reported quickly would be missed.
  QSignalSpy failed(model, &TextContentModel::copyFailed);
  // A known text in the clipboard, so that the refused copy can be shown to have left it alone.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  records.clipboardHost.refusal = "error:failed";
  ASSERT_TRUE(kit.click("copy-received-text"));
  ASSERT_TRUE(kit.waitUntil([&] { return failed.count() == 1; }));
  // Lets the whole delay after a copy pass. Had the refused copy started the countdown, the dialog
  // would be gone by now.
  clock.advance(TextContentModel::kCloseAfterCopyMs);
  kit.settle();
  EXPECT_EQ(kit.property("copy-received-text", "text").toString(), QStringLiteral("Copy"));
  EXPECT_TRUE(kit.isShown("received-text-content"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

  // Copy: the clipboard holds the text, Copied shows, and 800 ms later on
  // the clock the dialog closes.
  records.clipboardHost.refusal.reset();
  ASSERT_TRUE(kit.click("copy-received-text"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("copy-received-text", "text").toString() == "Copied"; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("see you at 8"));
  // One millisecond short of the 800, the dialog must still be open; the single step further down
  // then closes it.
  clock.advance(799);
  kit.settle();
  EXPECT_TRUE(kit.isShown("received-text-content"));
  clock.advance(1);
  EXPECT_TRUE(kit.waitUntil([&] { return kit.find("received-text-dialog-clip") == nullptr; }));
  // The clock is a local object, so it is taken out of use before it goes out of scope.
  UiClock::setCurrent(nullptr);
}

// ---- the error dialog

TEST(ErrorDialogTest, TenLinesWithUnknownsAndCopyThatKeepsItOpen) {
  // Two failed records for the two ends of the report: this one has an error code and some
  // progress, the other has neither.
  TransferTask bare = fileTask("t-1", TransferDirection::receive, Status::failed);
  bare.errorCode = "disk.gremlins";
  // Becomes the first number of the progress line, 1024 of 4096.
  bare.verifiedBytes = 1024;
  bare.totalBytes = 4096;
  TransferTask empty = fileTask("t-2", TransferDirection::send, Status::failed);
  // The character before "evil" is the right-to-left override, which would reverse how the text
  // after it is displayed. The report below must give the name without it.
  empty.peerName = "Desk \u202Eevil";
  Records records({bare, empty}, {"t-1", "t-2"});
  QuickKit& kit = records.kit;
  ManualUiClock clock;
  UiClock::setCurrent(&clock);

  ASSERT_TRUE(kit.click("error-details-t-2"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("error-dialog-t-2"); }));
  // The whole report is compared, so its wording and order are fixed here. What the record lacks
  // is written as unknown or as a closing sentence, and no line is left out.
  EXPECT_EQ(kit.property("error-diagnostic-text", "text").toString(),
            QStringLiteral("Transfer ID: t-2\nDirection: send\nPeer: Desk evil\nStatus: failed\n"
                           "Progress: 0 / 4096 bytes\nError code: unknown\nFailure stage: unknown\n\n"
                           "Diagnostic detail:\nNo additional diagnostic detail was recorded."));
  ASSERT_TRUE(kit.click("copy-error-details"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("copy-error-details", "text").toString() == "Copied"; }));
  // The clipboard must get the very text on screen, so the name is without the override there too.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kit.property("error-diagnostic-text", "text").toString());
  // After this time the button reads Copy again. The dialog stays open, unlike the text dialog,
  // which closes after a copy.
  clock.advance(1500);
  kit.settle();
  EXPECT_EQ(kit.property("copy-error-details", "text").toString(), QStringLiteral("Copy"));
  // A copy the main program could not make shows no Copied.
  records.clipboardHost.refusal = "error:failed";
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  ASSERT_TRUE(kit.click("copy-error-details"));
  ASSERT_TRUE(kit.waitUntil([&] { return records.clipboardHost.texts.size() == 2; }));
  kit.settle();
  EXPECT_EQ(kit.property("copy-error-details", "text").toString(), QStringLiteral("Copy"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
  EXPECT_TRUE(kit.isShown("error-dialog-t-2"));
  ASSERT_TRUE(kit.click("close-error-details"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.find("error-dialog-t-2") == nullptr; }));
  // Done before the second dialog opens, as that part does not depend on time.
  UiClock::setCurrent(nullptr);

  // The task as it was when opened, with its code.
  ASSERT_TRUE(kit.click("error-details-t-1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("error-dialog-t-1"); }));
  const QString text = kit.property("error-diagnostic-text", "text").toString();
  // Ten lines again, counting the empty one before the diagnostic detail, so the number does not
  // depend on how much the record knows.
  EXPECT_EQ(text.split('\n').size(), 10);
  EXPECT_TRUE(text.contains(QStringLiteral("Direction: receive\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("Progress: 1024 / 4096 bytes\nError code: disk.gremlins\n")));
}

}  // namespace
}  // namespace tarnuvo::ui
