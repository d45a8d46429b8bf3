// The send selection on the shell page with the main program's ends held by
// the test: the selection's edge cases with drafts checked on disk, the busy
// send, staged files of a page closed meanwhile, the open-paths passes, the
// paste shortcut, the global shortcut and the desktop events.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QKeyEvent>
#include <QQmlContext>
#include <QQuickItem>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../app/tests/shell_fixture.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::QuickKit;

// Adds short steps to the held fixture, so that a case reads as what the user does. A new Page
// brings its own temporary folder, engine and held queues, so nothing staged or noted in one case
// can reach the next.
struct Page : testing::HeldShellPage {
  // Starts over a snapshot with one device, "peer-1".
  void start() {
    // Revision 1 leaves room for later answers: the snapshots that commands bring back in these
    // tests are numbered 2 and 3.
    DashboardSnapshot first = testing::snapshot(1);
    DashboardDevice device;
    device.id = "peer-1";
    device.name = "Desk";
    device.reachable = true;
    first.devices.push_back(device);
    startWith(std::move(first));
  }

  // Writes a real file through file() and describes it. The size 3 matches the three bytes that
  // file() writes when no size is given, so the two must change together. The same name gives the
  // same path again.
  SelectedFileMetadata item(const std::string& name) {
    return SelectedFileMetadata{file(name), name, 3, false, false, false, std::nullopt};
  }
  // The picker answers these files.
  void pick(std::vector<SelectedFileMetadata> items) {
    // The answer is set before the page asks, and the call settles before it returns, so a case
    // can check names() right after a pick.
    files.filesAnswer = std::move(items);
    page->chooseFiles();
    testing::settle();
  }
  // Goes the way of the text dialog: open the entry, then finish it with the text. The entry must
  // be open before it can be finished. A failed assertion leaves only this helper, not the case
  // that called it.
  void type(std::string text) {
    page->chooseText();
    ASSERT_TRUE(page->textEntryOpen());
    page->finishTextEntry(QString::fromStdString(text));
    testing::settle();
  }
  // A staged clipboard image in the staging folder.
  ClipboardImageReadResult image() {
    // An output stream makes no folders, so the staging folder has to exist before the image is
    // written.
    fs::create_directories(supportDir() / kClipboardStagingFolder);
    const fs::path path = supportDir() / kClipboardStagingFolder / "Image-1.png";
    // The unnamed stream closes at the end of the statement, so the three bytes are on disk before
    // the path is handed out; read.size below states the same three.
    std::ofstream(path) << "png";
    ClipboardImageReadResult read;
    read.status = ClipboardImageReadStatus::ok;
    read.path = path.string();
    read.displayName = "Image-1.png";
    read.size = 3;
    return read;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> made;
    // Keeps the order of the selection, so the ElementsAre checks also prove that new files go to
    // the end.
    for (const auto& item : page->sendSelection()) made.push_back(item.name);
    return made;
  }
  std::optional<ShellNotice> notice() const { return page->shellNotices().current(); }
};

// Notices are compared by key and arguments, so these checks do not depend on the wording or the
// language of a notice.
ShellNotice noticeOf(const char* key, QVariantList args = {}) { return ShellNotice{key, std::move(args)}; }

// Each row is a small script over a page of its own. Many check the disk as well as the selection,
// because a draft is a file that the page has to delete when it drops it and keep when it was
// sent.
TEST(SendSelection, EdgeCasesOfTheSources) {
  struct Case {
    const char* what;
    std::function<void(Page&)> run;
  };
  const std::vector<Case> cases = {
      {"files replace a typed draft and delete its file",
       [](Page& p) {
         p.type("hello");
         // Read before the pick: once files have replaced the text, pendingDraftPath() is empty
         // and the path could no longer be asked for.
         const std::string draft = p.page->pendingDraftPath().value_or("");
         // Without this check, the last expectation would also pass for a draft that was never
         // written.
         ASSERT_TRUE(fs::exists(draft));
         EXPECT_TRUE(p.page->sendSelection().front().isText);
         p.pick({p.item("a.txt")});
         EXPECT_THAT(p.names(), ElementsAre("a.txt"));
         EXPECT_FALSE(p.page->pendingDraftPath());
         EXPECT_FALSE(fs::exists(draft));
       }},
      {"text replaces files",
       [](Page& p) {
         p.pick({p.item("a.txt"), p.item("b.txt")});
         p.type("note");
         ASSERT_EQ(p.page->sendSelection().size(), 1u);
         EXPECT_TRUE(p.page->sendSelection().front().isText);
         // The pending draft and the one selected item are the same file, so the page knows which
         // path to delete when the item goes.
         EXPECT_EQ(p.page->pendingDraftPath(), p.page->sendSelection().front().path);
       }},
      {"the same file twice is added once and one skip is noted",
       [](Page& p) {
         // Made once, so that both picks name the same path.
         const SelectedFileMetadata a = p.item("a.txt");
         p.pick({a});
         p.pick({a});
         EXPECT_THAT(p.names(), ElementsAre("a.txt"));
         // The argument is the number of files skipped. The second pick offers one file and that
         // one is already selected, which gives 1.
         EXPECT_EQ(p.notice(), noticeOf("duplicateSelectionSkipped", {QVariant::fromValue<qint64>(1)}));
       }},
      {"removing the last item deletes the draft",
       [](Page& p) {
         p.type("bye");
         const std::string draft = *p.page->pendingDraftPath();
         p.page->removeSelectionItem(0);
         EXPECT_TRUE(p.page->sendSelection().empty());
         EXPECT_FALSE(p.page->pendingDraftPath());
         EXPECT_FALSE(fs::exists(draft));
       }},
      {"a sent draft's file stays",
       [](Page& p) {
         p.type("sent");
         const std::string draft = *p.page->pendingDraftPath();
         TransferTask text = testing::sendTask("t1", TransferTaskStatus::preparing);
         text.isText = true;
         // Set before sendTo, with no error code beside the snapshot, so the send counts as
         // accepted and the selection may be emptied.
         p.engine.commandAnswer =
             DashboardCommandResult{testing::share(testing::snapshot(2, {text})), std::nullopt};
         p.page->sendTo(QStringLiteral("peer-1"));
         // The answer comes back through the event loop, so the case waits for the emptied
         // selection instead of looking at once.
         ASSERT_TRUE(testing::spinUntil([&] { return p.page->sendSelection().empty(); }));
         EXPECT_FALSE(p.page->pendingDraftPath());
         // The task is still at preparing when the selection empties. Deleting the draft here, as
         // a removal does, would take the file away while its transfer is only starting.
         EXPECT_TRUE(fs::exists(draft));
         EXPECT_THAT(p.engine.calls, ElementsAre("startSend peer-1 kind 3"));
         // A text opens no details page.
         EXPECT_EQ(p.page->openDetailsId(), QString());
       }},
      {"1,048,576 bytes are staged, one more is ignored without a notice",
       [](Page& p) {
         // The limit is inclusive: 1024 * 1024 bytes pass and one more does not.
         p.type(std::string(1048576, 'a'));
         ASSERT_EQ(p.page->sendSelection().size(), 1u);
         const std::string draft = *p.page->pendingDraftPath();
         EXPECT_EQ(fs::file_size(draft), 1048576u);
         p.type(std::string(1048577, 'b'));
         // The old path with its old size shows that the oversized text neither replaced the draft
         // nor was written over it.
         EXPECT_EQ(p.page->pendingDraftPath(), draft);
         EXPECT_EQ(fs::file_size(draft), 1048576u);
         EXPECT_FALSE(p.notice());
         // A cancelled entry changes nothing either.
         p.page->chooseText();
         // An invalid QVariant is how the dialog reports a cancel, as opposed to a string.
         p.page->finishTextEntry(QVariant());
         EXPECT_EQ(p.page->pendingDraftPath(), draft);
       }},
      {"clipboard files append",
       [](Page& p) {
         p.pick({p.item("a.txt")});
         const std::string b = p.file("b.txt");
         p.page->chooseClipboard();
         // The held clipboard has the callback but has not answered, so the page must show that it
         // is reading until answer() runs.
         EXPECT_TRUE(p.page->clipboardLoading());
         ClipboardImageReadResult read;
         read.status = ClipboardImageReadStatus::files;
         read.paths = {b};
         p.clipboard.answer(read);
         EXPECT_FALSE(p.page->clipboardLoading());
         EXPECT_THAT(p.names(), ElementsAre("a.txt", "b.txt"));
         // Copied files stay where the user keeps them. If they became the pending draft, the page
         // would delete them along with the selection.
         EXPECT_FALSE(p.page->pendingDraftPath());
       }},
      {"a staged clipboard image replaces",
       [](Page& p) {
         p.pick({p.item("a.txt")});
         p.page->chooseClipboard();
         // The page names the folder before the read begins. The literal fixes the folder name
         // that image() reaches through kClipboardStagingFolder.
         EXPECT_EQ(p.clipboard.stagingDirs.back(), (p.supportDir() / "outgoing-clipboard").string());
         const ClipboardImageReadResult read = p.image();
         p.clipboard.answer(read);
         EXPECT_THAT(p.names(), ElementsAre("Image-1.png"));
         // Unlike copied files, a staged image is a file made for this selection, so it becomes
         // the pending draft and is the page's to delete.
         EXPECT_EQ(p.page->pendingDraftPath(), read.path);
       }},
      {"a cancelled capture changes nothing",
       [](Page& p) {
         p.pick({p.item("a.txt")});
         p.page->captureScreenshot();
         EXPECT_TRUE(p.page->capturingScreenshot());
         // Only the status is given; a cancelled capture brings no path, and so nothing to stage.
         p.screenshot.answer(ScreenshotCaptureResult{ScreenshotCaptureStatus::cancelled});
         EXPECT_FALSE(p.page->capturingScreenshot());
         EXPECT_THAT(p.names(), ElementsAre("a.txt"));
         EXPECT_FALSE(p.notice());
       }},
      {"a capture replaces, switches to send and says so",
       [](Page& p) {
         p.pick({p.item("a.txt")});
         // Leaves the send tab first, as otherwise the check for the switch back would prove
         // nothing.
         p.page->selectTab(QStringLiteral("settings"));
         p.page->captureScreenshot();
         const std::string shot = p.file("Screenshot.png", 5);
         ScreenshotCaptureResult result{ScreenshotCaptureStatus::captured, shot, "Screenshot.png", 5, 10, 10};
         p.screenshot.answer(result);
         EXPECT_THAT(p.names(), ElementsAre("Screenshot.png"));
         EXPECT_EQ(p.page->pendingDraftPath(), shot);
         EXPECT_EQ(p.page->selectedTab(), DashboardTab::send);
         EXPECT_EQ(p.notice(), noticeOf("screenshotCopied"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    page.start();
    c.run(page);
  }
}

// The page starts with one file selected, so that an outcome which brings nothing usable can be
// seen to leave the selection alone. Two rows share the status noImage: there the plain text
// decides, none giving clipboardEmpty and 1,048,577 bytes giving clipboardTextTooLarge.
TEST(SendSelection, ClipboardOutcomesBecomeTheirNotices) {
  struct Case {
    ClipboardImageReadStatus status;
    std::optional<std::string> code;
    std::optional<std::string> text;  // the clipboard's text when no image
    const char* notice;
  };
  const std::vector<Case> cases = {
      {ClipboardImageReadStatus::noImage, {}, std::nullopt, "clipboardEmpty"},
      {ClipboardImageReadStatus::unsupportedFiles, {}, {}, "clipboardUnsupportedFiles"},
      {ClipboardImageReadStatus::noImage, {}, std::string(1048577, 't'), "clipboardTextTooLarge"},
      {ClipboardImageReadStatus::tooLarge, "too_large", {}, "clipboardImageTooLarge"},
      {ClipboardImageReadStatus::denied, {}, {}, "clipboardReadDenied"},
      {ClipboardImageReadStatus::files, {}, {}, "droppedItemsFailed"},
      {ClipboardImageReadStatus::error, "busy", {}, "clipboardReadFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    Page page;
    page.start();
    page.pick({page.item("a.txt")});
    // Set before the answer, because the page turns to the plain text once the read has found no
    // image.
    page.clipboardText = c.text;
    page.page->chooseClipboard();
    ClipboardImageReadResult read;
    read.status = c.status;
    read.code = c.code;
    // The status promises files but the path does not exist, so nothing can be added and the
    // notice is the one for failed items.
    if (c.status == ClipboardImageReadStatus::files) read.paths = {"/nonexistent/tarnuvo/nothing"};
    page.clipboard.answer(read);
    EXPECT_EQ(page.notice(), noticeOf(c.notice));
    EXPECT_THAT(page.names(), ElementsAre("a.txt"));
    // Each outcome has to end the loading state, the failures included.
    EXPECT_FALSE(page.page->clipboardLoading());
  }
}

// Covers two ways for a send not to happen, a controller that is busy and an engine that answers
// an error. Both must leave the text where the user can send it again.
TEST(SendSelection, ARefusedOrFailedSendKeepsTheSelectionAndTheDraft) {
  Page page;
  page.start();
  page.type("keep me");
  const std::string draft = *page.page->pendingDraftPath();

  // Another command runs: the send is refused without a message code.
  page.engine.commandAnswer.reset();
  // With no answer set, the engine holds this refresh and the controller stays busy until
  // answerHeld() below.
  page.page->controller().refresh();
  // If the controller were free, the next call would be an ordinary send and the refusal would not
  // be tested.
  ASSERT_TRUE(page.page->controller().busy());
  page.page->sendTo(QStringLiteral("peer-1"));
  testing::settle();
  EXPECT_FALSE(page.page->controller().messageCode());
  EXPECT_EQ(page.page->pendingDraftPath(), draft);
  EXPECT_EQ(page.page->sendSelection().size(), 1u);
  EXPECT_TRUE(fs::exists(draft));
  // Ends the held refresh, so that the second send starts from a free controller.
  page.engine.answerHeld(DashboardCommandResult{testing::share(testing::snapshot(2)), std::nullopt});
  testing::settle();

  // The engine answers an error: the banner says it, the selection stays.
  page.engine.commandAnswer =
      DashboardCommandResult{testing::share(testing::snapshot(3)), DashboardErrorCode::peerUnavailable};
  DashboardDevice device;
  device.id = "peer-1";
  page.page->sendTo(device);
  // The selection must not change here, so it cannot tell when the answer has arrived; the message
  // code can.
  ASSERT_TRUE(testing::spinUntil([&] { return page.page->controller().messageCode().has_value(); }));
  testing::settle();
  EXPECT_EQ(page.page->pendingDraftPath(), draft);
  EXPECT_EQ(page.page->sendSelection().size(), 1u);
  EXPECT_TRUE(fs::exists(draft));
}

TEST(SendSelection, AFileSendOpensItsDetailsPage) {
  Page page;
  page.start();
  page.pick({page.item("a.txt")});
  page.engine.commandAnswer = DashboardCommandResult{
      testing::share(testing::snapshot(2, {testing::sendTask("t9", TransferTaskStatus::preparing)})), std::nullopt};
  page.page->sendTo(QStringLiteral("peer-1"));
  ASSERT_TRUE(testing::spinUntil([&] { return page.page->sendSelection().empty(); }));
  // The id comes from the answered snapshot: the page started without transfers, and t9 is the
  // task that this send added.
  EXPECT_EQ(page.page->openDetailsId(), QStringLiteral("t9"));
  EXPECT_THAT(page.engine.calls, ElementsAre("startSend peer-1 kind 1"));
}

// Each block closes the page at another moment. A staged file that arrives after the close has no
// selection to join, so it must be deleted on arrival.
TEST(SendSelection, APageClosedDuringAReadOrACaptureDeletesTheStagedFile) {
  {
    Page page;
    page.start();
    page.page->chooseClipboard();
    page.page->dispose();
    // Written after dispose(), so the closing itself cannot have removed it; only the late answer
    // can.
    const ClipboardImageReadResult read = page.image();
    ASSERT_TRUE(fs::exists(*read.path));
    page.clipboard.answer(read);
    EXPECT_FALSE(fs::exists(*read.path));
    EXPECT_TRUE(page.page->sendSelection().empty());
  }
  {
    Page page;
    page.start();
    page.page->captureScreenshot();
    // Goes further than dispose(): the page object is destroyed, and the callback still held must
    // do its clean-up without it.
    page.page.reset();
    const std::string shot = page.file("Screenshot.png", 5);
    page.screenshot.answer(ScreenshotCaptureResult{ScreenshotCaptureStatus::captured, shot, "Screenshot.png", 5, 1, 1});
    EXPECT_FALSE(fs::exists(shot));
  }
  {
    // Closing the page deletes a draft it still holds.
    Page page;
    page.start();
    page.type("unsent");
    const std::string draft = *page.page->pendingDraftPath();
    page.page->dispose();
    EXPECT_FALSE(fs::exists(draft));
  }
}

// Events that arrive during a pass are merged. Of three events, the first starts a pass and the
// other two together ask for one more, so with the start-up pass the count ends at 3, not 4.
TEST(SendSelection, TwoOpenPathsEventsGiveTwoPassesOneAfterTheOther) {
  Page page;
  page.start();
  // The start-up pass found nothing.
  EXPECT_EQ(page.desktop.openPathCalls, 1);
  // From here the desktop end holds its answers, so a pass stays open while more events arrive.
  page.desktop.openPathsAnswer.reset();
  // Away from the send tab, so that the switch back to it can be seen once a file is added.
  page.page->selectTab(QStringLiteral("receive"));
  page.desktop.events().add(DesktopEvent{DesktopEventType::openPathsReady});
  page.desktop.events().add(DesktopEvent{DesktopEventType::openPathsReady});
  page.desktop.events().add(DesktopEvent{DesktopEventType::openPathsReady});
  testing::settle();
  // One pass runs; the two events during it ask for one more.
  EXPECT_EQ(page.desktop.openPathCalls, 2);
  ASSERT_EQ(page.desktop.openPaths.size(), 1u);
  page.desktop.answerOpenPaths({page.file("a.txt")});
  testing::settle();
  EXPECT_EQ(page.desktop.openPathCalls, 3);
  // The further pass began only after the first was answered, and again exactly one is waiting.
  ASSERT_EQ(page.desktop.openPaths.size(), 1u);
  EXPECT_THAT(page.names(), ElementsAre("a.txt"));
  EXPECT_EQ(page.page->selectedTab(), DashboardTab::send);
  // A pass that fails says so and the loop ends.
  page.desktop.answerOpenPaths({"/nonexistent/tarnuvo/nothing"});
  testing::settle();
  EXPECT_EQ(page.desktop.openPathCalls, 3);
  EXPECT_EQ(page.notice(), noticeOf("contextMenuItemsFailed"));
  EXPECT_THAT(page.names(), ElementsAre("a.txt"));
}

}  // namespace
}  // namespace tarnuvo::ui
