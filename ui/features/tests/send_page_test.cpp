// The send page over the real shell controller and the scripted engine,
// with a selection the test holds: the selection card's groups, summary,
// sizes and folding, the devices section by discovery status, the send
// records' Clear, the choices' compact width and busy rule, and names
// written to mislead.
#include <gtest/gtest.h>

#include <QQuickItem>

#include <memory>

#include "fake_shell.hpp"
#include "receive_fixture.hpp"
#include "tarnuvo/ui/features/send_page_model.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;
using Status = TransferTaskStatus;

// The page reports in two ways. Install and manual connection are signals, noted in seen;
// choosing, clearing, removing and sending go through the seams to SendSources and end up in
// Sources::asked.
const QByteArray kSendPage = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    id: root
    color: Theme.background
    property var seen: []
    function note(what) { seen = seen.concat([what]) }
    SendPage {
      anchors.fill: parent
      anchors.margins: 0
      seams: seamsUnderTest
      onInstallElsewhere: root.note("install")
      onManualConnection: root.note("connection")
    }
  }
)";

// The shell's side: the selection the test sets, and what the page asked.
struct Sources {
  // Only the tests change this. The callbacks log what the page asks for and leave the selection
  // as it is, so a click on remove or clear does not alter what is shown.
  std::vector<SelectedFileMetadata> selection;
  bool reading = false;
  std::vector<std::string> asked;
};

// Every callback holds the shared state and reads it when called, so a test can change the
// selection or the reading flag after the page is up. The page learns of it through the seams'
// changed signal.
SendSources sourcesOver(const std::shared_ptr<Sources>& state) {
  SendSources send;
  send.selection = [state] { return state->selection; };
  send.clipboardReading = [state] { return state->reading; };
  send.chooseFiles = [state] { state->asked.push_back("files"); };
  send.chooseFolder = [state] { state->asked.push_back("folder"); };
  send.chooseText = [state] { state->asked.push_back("text"); };
  send.chooseClipboard = [state] { state->asked.push_back("clipboard"); };
  send.clearSelection = [state] { state->asked.push_back("clear"); };
  // Writes the positions in the order the page passed them, so removing items 0 and 2 is logged as
  // "remove 0 2".
  send.removeItems = [state](std::vector<std::size_t> positions) {
    std::string line = "remove";
    for (std::size_t at : positions) line += " " + std::to_string(at);
    state->asked.push_back(line);
  };
  send.sendTo = [state](std::string id) { state->asked.push_back("send " + id); };
  return send;
}

// The path is the name below /picked/, and item keys in the scene are built from that path. A
// slash in the name puts the file in a folder: "photos/a.jpg" and "photos/b.jpg" form one group.
SelectedFileMetadata file(std::string name, std::int64_t size = 2048) {
  return SelectedFileMetadata{"/picked/" + name, name, size, false, false, false, std::nullopt};
}
SelectedFileMetadata folderItem(std::string name) {
  return SelectedFileMetadata{"/picked/" + name, name, 0, true, false, false, std::nullopt};
}
// Both kinds of text share one path and every item is 12 bytes, so differences between typed,
// clipboard and titled text on the card can come only from the flags and the title.
SelectedFileMetadata staged(bool isText, bool clipboard, std::optional<std::string> title = std::nullopt) {
  return SelectedFileMetadata{isText ? "/support/outgoing-text/t.txt" : "/support/outgoing-clipboard/c.png",
                              isText ? "t.txt" : "c.png", 12, false, isText, clipboard, std::move(title)};
}

// Member order matters: state must exist before world, whose sources capture it, and kit comes
// last so that the scene is destroyed before the world it shows.
struct SendWorld {
  std::shared_ptr<Sources> state = std::make_shared<Sources>();
  testing::ReceiveWorld world{"linux", sourcesOver(state)};
  QuickKit kit;

  explicit SendWorld(DashboardSnapshot first, QSize size = {640, 1800}) : kit(size) {
    testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed start is recorded here and the test carries on.
    EXPECT_TRUE(world.start(std::move(first)));
    EXPECT_TRUE(testing::show(kit, world, kSendPage));
  }
  // The selection is replaced first and announced second, because the sources are read only when
  // asked; without the signal the page would have no notice of the new items.
  void select(std::vector<SelectedFileMetadata> items) {
    state->selection = std::move(items);
    emit world.seams.changed();
    kit.settle();
  }
  QString text(const QString& key) const { return kit.property(key, "text").toString(); }
  QString label(const std::string& path) const {
    return kit.property(QString::fromStdString("send-selection-label-" + path), "fullText").toString();
  }
  // Counts the rows that are shown, not those that merely exist, so a row hidden by folding is
  // left out.
  int rows() const {
    int shown = 0;
    for (QQuickItem* item : kit.findAll("send-selection-row-")) shown += kit.isShown(item->objectName()) ? 1 : 0;
    return shown;
  }
  QStringList seen() const { return kit.root()->property("seen").toStringList(); }
};

// Starts at revision 1 with discovery ready. A test that streams a later snapshot gives it a
// higher revision.
DashboardSnapshot ready(std::vector<DashboardDevice> devices = {}, std::vector<TransferTask> tasks = {}) {
  DashboardSnapshot made = testing::snapshot(1, std::move(tasks));
  made.discoveryStatus = DiscoveryStatus::ready;
  made.devices = std::move(devices);
  return made;
}

TEST(SendPageTest, TheCardShowsWhatIsSelectedAndOnlyWhenSomethingIs) {
  SendWorld page(ready());
  EXPECT_FALSE(page.kit.isShown("send-selection"));

  const struct {
    const char* what;
    SelectedFileMetadata item;
    const char* summary;
    const char* label;
    // An empty glyph means that the row must show no glyph at all.
    const char* glyph;
  } cases[] = {
      {"clipboard image", staged(false, true), "Clipboard image", "Clipboard image", "image"},
      {"typed text", staged(true, false), "Text", "Text", ""},
      {"clipboard text", staged(true, true), "Clipboard text", "Clipboard text", "content_paste"},
      {"titled text", staged(true, false, "Meeting moved"), "Text", "Meeting moved", ""},
  };
  for (const auto& c : cases) {
    page.select({c.item});
    EXPECT_TRUE(page.kit.isShown("send-selection")) << c.what;
    // All items are 12 bytes, so only the words before the dot differ. A title changes the row's
    // label but not the summary, which still says "Text".
    EXPECT_EQ(page.text("send-selection-summary"), QString::fromUtf8(c.summary) + "  \u00B7  12 B") << c.what;
    EXPECT_EQ(page.label(c.item.path), QString::fromUtf8(c.label)) << c.what;
    EXPECT_EQ(page.rows(), 1) << c.what;
    const QString glyphKey = QString::fromStdString("send-selection-glyph-" + c.item.path);
    EXPECT_EQ(page.kit.isShown(glyphKey) ? page.kit.property(glyphKey, "name").toString() : QString(),
              QString::fromUtf8(c.glyph))
        << c.what;
  }

  page.select({});
  EXPECT_FALSE(page.kit.isShown("send-selection"));
}

TEST(SendPageTest, FoldersHaveNoSizeAndZeroSizesShowNone) {
  SendWorld page(ready());
  // Three files make two items, because the two photos form one group: 2048 + 2048 + 1024 = 5120
  // bytes, or 5.0 KB. The group's row is keyed by its first file and shows 4096 bytes as 4.0 KB.
  page.select({file("photos/a.jpg"), file("photos/b.jpg"), file("notes.txt", 1024)});
  EXPECT_EQ(page.text("send-selection-summary"), QStringLiteral("2 items selected  \u00B7  5.0 KB"));
  EXPECT_EQ(page.text("send-selection-size-/picked/photos/a.jpg"), QStringLiteral("4.0 KB"));

  // One folder is enough to drop the total from the summary, as its size is not known, but the
  // file beside it keeps its own size.
  page.select({folderItem("Projects"), file("notes.txt", 1024)});
  EXPECT_EQ(page.text("send-selection-summary"), QStringLiteral("2 items selected"));
  EXPECT_FALSE(page.kit.isShown("send-selection-size-/picked/Projects"));
  EXPECT_TRUE(page.kit.isShown("send-selection-size-/picked/notes.txt"));

  page.select({folderItem("Projects")});
  EXPECT_EQ(page.text("send-selection-summary"), QStringLiteral("1 folder selected"));

  // A total of zero is left out rather than shown as 0 B, in the summary and on the row.
  page.select({file("a.bin", 0), file("b.bin", 0)});
  EXPECT_EQ(page.text("send-selection-summary"), QStringLiteral("2 files selected"));
  EXPECT_FALSE(page.kit.isShown("send-selection-size-/picked/a.bin"));

  // Removing a group removes all its items.
  page.select({file("photos/a.jpg"), file("notes.txt"), file("photos/b.jpg")});
  // The photos sit at positions 0 and 2 with the notes between them, so the request must carry
  // positions in the whole selection, not a range or the row number.
  ASSERT_TRUE(page.kit.click("remove-send-selection-/picked/photos/a.jpg"));
  ASSERT_TRUE(page.kit.click("clear-send-selection"));
  EXPECT_EQ(page.state->asked, (std::vector<std::string>{"remove 0 2", "clear"}));
}

// Whether the list is open survives a change of selection only if no new item came with it. The
// number on the toggle is the number of groups beyond the three rows shown.
TEST(SendPageTest, MoreThanThreeGroupsFoldAndANewItemFoldsAgain) {
  SendWorld page(ready());
  page.select({file("a"), file("b"), file("c"), file("d")});
  EXPECT_EQ(page.rows(), 3);
  EXPECT_EQ(page.text("toggle-send-selection-text"), QStringLiteral("Show all (+1)"));
  ASSERT_TRUE(page.kit.click("toggle-send-selection"));
  EXPECT_EQ(page.rows(), 4);
  EXPECT_EQ(page.text("toggle-send-selection-text"), QStringLiteral("Show less"));

  // Removing keeps it open; a new item folds it.
  page.select({file("a"), file("b"), file("c"), file("d"), file("e")});
  // Adding e folds the open list: five groups less three rows gives +2.
  EXPECT_EQ(page.rows(), 3);
  EXPECT_EQ(page.text("toggle-send-selection-text"), QStringLiteral("Show all (+2)"));
  ASSERT_TRUE(page.kit.click("toggle-send-selection"));
  // Dropping d brings nothing new, so the list stays open and all four remaining rows show.
  page.select({file("a"), file("b"), file("c"), file("e")});
  EXPECT_EQ(page.rows(), 4);

  // Three groups: no toggle.
  page.select({file("a"), file("b"), file("c")});
  EXPECT_FALSE(page.kit.isShown("toggle-send-selection"));

  // A selection of 10,000 items stays at three rows.
  std::vector<SelectedFileMetadata> many;
  // Each name is different and has no folder, so there are as many groups as files and the toggle
  // must say 10000 - 3 = 9997.
  for (int i = 0; i < 10000; ++i) many.push_back(file("f" + std::to_string(i), 1));
  page.select(many);
  EXPECT_EQ(page.rows(), 3);
  EXPECT_EQ(page.text("toggle-send-selection-text"), QStringLiteral("Show all (+9997)"));
}

// Streams snapshots into one page and checks each state in turn: no devices, one device, loading,
// then denied.
TEST(SendPageTest, DevicesByDiscoveryStatusAndRecordsWithClearOnlyWhenFinished) {
  TransferTask running = testing::sendTask("run", Status::transferring);
  TransferTask incoming = testing::receiveTask("in", Status::completed);
  SendWorld page(ready({}, {running, incoming}));
  EXPECT_TRUE(page.kit.isShown("devices-empty"));
  // The install link has two places, inside the empty state and beside a list of devices, and only
  // one of them shows at a time.
  EXPECT_TRUE(page.kit.isShown("devices-empty-install-elsewhere"));
  EXPECT_FALSE(page.kit.isShown("devices-install-elsewhere"));
  ASSERT_TRUE(page.kit.click("devices-empty-install-elsewhere"));
  EXPECT_EQ(page.seen(), QStringList{"install"});
  EXPECT_EQ(page.text("nearby-device-count"), QStringLiteral("0 devices"));
  // Only a running send: its card, no Clear; the received one is not here.
  EXPECT_TRUE(page.kit.isShown("task-run"));
  // A received task gets no item at all here, which is stricter than being hidden.
  EXPECT_EQ(page.kit.find("task-in"), nullptr);
  EXPECT_FALSE(page.kit.isShown("clear-records"));
  EXPECT_FALSE(page.kit.isShown("transfers-empty"));

  DashboardDevice hostile;
  hostile.id = "dev-1";
  hostile.name = "<b>x</b>";
  hostile.platform = "linux";
  // This snapshot replaces the whole task list. The finished send brings up Clear even though
  // another send is still running.
  DashboardSnapshot next = ready({hostile}, {running, testing::sendTask("done", Status::completed)});
  next.revision = 2;
  page.world.stream(next);
  page.kit.settle();
  EXPECT_FALSE(page.kit.isShown("devices-empty"));
  EXPECT_TRUE(page.kit.isShown("device-dev-1"));
  EXPECT_EQ(page.text("device-name-dev-1"), QStringLiteral("<b>x</b>"));
  // Qt's Text guesses the format by default and would render these tags as bold, so the format
  // itself is checked as well as the string.
  EXPECT_EQ(page.kit.property("device-name-dev-1", "textFormat").toInt(), static_cast<int>(Qt::PlainText));
  EXPECT_TRUE(page.kit.isShown("devices-install-elsewhere"));
  EXPECT_EQ(page.text("nearby-device-count"), QStringLiteral("1 device"));
  EXPECT_TRUE(page.kit.isShown("clear-records"));

  next.discoveryStatus = DiscoveryStatus::loading;
  next.revision = 3;
  page.world.stream(next);
  page.kit.settle();
  EXPECT_TRUE(page.kit.isShown("discovery-loading"));
  // The snapshot still lists the device; the loading status alone takes it off the page.
  EXPECT_FALSE(page.kit.isShown("device-dev-1"));
  next.discoveryStatus = DiscoveryStatus::denied;
  next.revision = 4;
  page.world.stream(next);
  page.kit.settle();
  EXPECT_TRUE(page.kit.isShown("discovery-denied"));
}

TEST(SendPageTest, ChoicesAreCompactBelow600AndDisabledWhileACommandRuns) {
  // The two widths sit on either side of the limit: 599 is compact with choices 64 high, and 600
  // already has the full 84.
  for (const int width : {599, 600}) {
    SendWorld page(ready(), QSize(width, 1200));
    EXPECT_EQ(page.kit.property("page-send", "compact").toBool(), width < 600) << width;
    EXPECT_EQ(page.kit.property("choose-files", "implicitHeight").toInt(), width < 600 ? 64 : 84) << width;
  }

  SendWorld page(ready());
  // U+202E makes the text after it run right to left, so "gpj.exe" would read as "exe.jpg". The
  // label must drop the character, while the path keeps it and is therefore still needed to find
  // the row.
  page.select({SelectedFileMetadata{"/picked/\u202Egpj.exe", "\u202Egpj.exe", 10, false, false, false, std::nullopt}});
  EXPECT_EQ(page.label("/picked/\u202Egpj.exe"), QStringLiteral("gpj.exe"));
  for (const char* key : {"choose-files", "choose-folder", "choose-text", "choose-clipboard"}) {
    ASSERT_TRUE(page.kit.click(key)) << key;
  }
  EXPECT_EQ(page.state->asked, (std::vector<std::string>{"files", "folder", "text", "clipboard"}));
  // Reading the clipboard is a busy state of its own, seen here without any command running: the
  // choice changes its label and cannot be clicked.
  page.state->reading = true;
  emit page.world.seams.changed();
  page.kit.settle();
  EXPECT_EQ(page.text("choose-clipboard-label"), QStringLiteral("Loading…"));
  EXPECT_FALSE(page.kit.find("choose-clipboard")->isEnabled());
  page.state->reading = false;

  // Between hold and release the page counts as busy, which disables the four choices and also
  // refresh and the fallback connection.
  page.world.hold();
  for (const char* key : {"choose-files", "choose-folder", "choose-text", "choose-clipboard", "refresh-devices",
                          "add-fallback-connection"}) {
    EXPECT_FALSE(page.kit.find(key)->isEnabled()) << key;
  }
  page.world.release();
  // The click can succeed only if release made the control usable again.
  ASSERT_TRUE(page.kit.click("add-fallback-connection"));
  EXPECT_EQ(page.seen(), QStringList{"connection"});
}

TEST(SendPageTest, Screenshots) {
  DashboardDevice laptop;
  laptop.id = "0123456789abcdef";
  laptop.name = "Studio laptop";
  laptop.platform = "linux";
  laptop.verified = true;
  DashboardDevice phone;
  phone.id = "fedcba9876543210";
  phone.name = "Pixel";
  phone.platform = "android";
  TransferTask sent = testing::sendTask("done", Status::completed);
  sent.itemPath = "Quarterly report.pdf";
  sent.itemCount = 1;
  // The figures agree with each other: 3145728 bytes in 2.4 seconds is 1310720 bytes per second.
  sent.totalBytes = 3 * 1024 * 1024;
  sent.elapsedMs = 2400;
  sent.averageBytesPerSecond = 1310720;
  for (const char* theme : {"light", "dark"}) {
    for (const char* locale : {"en", "ar", "de", "ja"}) {
      // Dark is taken in English only, which makes five passes with two pictures each.
      if (std::string(theme) == "dark" && std::string(locale) != "en") continue;
      SCOPED_TRACE(std::string(theme) + " " + locale);
      testing::LookScope look(std::string(theme) == "dark", std::string(locale) == "ar");
      SendWorld page(ready({laptop, phone}, {sent}), QSize(720, 1100));
      // Has to follow the SendWorld line, because that constructor sets the English catalogue and
      // would overwrite a locale chosen earlier.
      testing::environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(locale)));
      page.kit.settle();
      EXPECT_TRUE(page.kit.screenshot("send-page-empty", theme, locale));
      // Five files make four groups, as the two photos share a folder, so the picture shows the
      // folded card with its toggle as well as a name too long for the row.
      page.select({file("Holiday photos.zip", 48 * 1024 * 1024), file("photos/beach.jpg", 2 * 1024 * 1024),
                   file("photos/sunset.jpg", 3 * 1024 * 1024), file("Notes.txt", 1200),
                   file("A very long file name that needs shortening in the middle of it.pdf", 900000)});
      EXPECT_TRUE(page.kit.screenshot("send-page-selection", theme, locale));
      testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
