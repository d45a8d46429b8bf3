// The pages' clipboard over the real X clipboard of an Xvfb, through the
// main program's end of the clipboard channel, with xclip as the other
// program: the text dialog's Copy reaches it, a claim the server ignores
// is a failed copy, and the text entry's Paste takes its text (and nothing
// from an image).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <qpa/qplatformnativeinterface.h>

#include <filesystem>
#include <fstream>

#include "receive_fixture.hpp"
#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"
#include "tarnuvo/host/clipboard/x_server_time.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/features/record_actions.hpp"
#include "tarnuvo/ui/testing/x_session.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::QuickKit;
using testing::runServing;
using testing::XclipOffer;

#define SKIP_WITHOUT_X_CLIPBOARD()                                                        \
  do {                                                                                    \
    if (!testing::xSkipReason().empty()) GTEST_SKIP() << testing::xSkipReason();          \
    if (!tarnuvo::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed"; \
  } while (false)

const QByteArray kRecord = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    TransferCard { width: parent.width; seams: seamsUnderTest; taskId: "t-1" }
  }
)";

// The main program's end of the clipboard channel, on the process's
// messenger as in the program.
struct ProgramClipboard {
  host::HostChannels channels;
  host::QtSystemClipboard system;
  host::ClipboardChannel clipboard{channels, system};
};

// The text dialog of a received text, open with its Copy shown.
bool openTextDialog(QuickKit& kit, testing::ReceiveWorld& world, const QTemporaryDir& dir, const std::string& text) {
  const fs::path file = fs::path(dir.path().toStdString()) / "t-1.txt";
  std::ofstream(file, std::ios::binary) << text;
  TransferTask task = testing::task("t-1", TransferDirection::receive, TransferTaskStatus::completed);
  task.isText = true;
  task.itemCount = 1;
  task.totalBytes = static_cast<std::int64_t>(text.size());
  world.shell.engine.textPaths["t-1"] = file.string();
  return world.start(testing::snapshot(1, {task})) && testing::show(kit, world, kRecord) &&
         kit.click("task-area-t-1") && kit.waitUntil([&] { return kit.isShown("copy-received-text"); });
}

TEST(XClipboardTest, TheTextDialogsCopyReachesOtherPrograms) {
  SKIP_WITHOUT_X_CLIPBOARD();
  ProgramClipboard program;
  QTemporaryDir dir;
  const std::string text = "Meet at the station, 8 pm \xE2\x80\x94 platform 3";
  testing::ReceiveWorld world;
  QuickKit kit({640, 560});
  ASSERT_TRUE(openTextDialog(kit, world, dir, text));
  ASSERT_TRUE(kit.click("copy-received-text"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.property("copy-received-text", "text").toString() == "Copied"; }));
  EXPECT_EQ(runServing("timeout 10 xclip -selection clipboard -o").output, text);
}

const QByteArray kEntry = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    property QtObject dialog: entry
    TextEntryDialog { id: entry }
  }
)";

TEST(XClipboardTest, PasteTakesAnotherProgramsTextAndNothingFromAnImage) {
  SKIP_WITHOUT_X_CLIPBOARD();
  testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en));
  QTemporaryDir dir;
  const fs::path words = fs::path(dir.path().toStdString()) / "words.txt";
  std::ofstream(words, std::ios::binary) << "from another program";
  const fs::path picture = fs::path(dir.path().toStdString()) / "picture.png";
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n";

  QuickKit kit({720, 520});
  ASSERT_TRUE(kit.load(kEntry));
  QMetaObject::invokeMethod(kit.root()->property("dialog").value<QObject*>(), "open");
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-input"); }));
  {
    XclipOffer offer("UTF8_STRING", words);
    ASSERT_TRUE(offer.ready());
    ASSERT_TRUE(kit.click("paste-text"));
    ASSERT_TRUE(kit.waitUntil([&] { return !kit.property("text-entry-input", "text").toString().isEmpty(); }));
    EXPECT_EQ(kit.property("text-entry-input", "text").toString(), QStringLiteral("from another program"));
  }
  {
    XclipOffer offer("image/png", picture);
    ASSERT_TRUE(offer.ready());
    ASSERT_TRUE(kit.click("paste-text"));
    kit.settle();
    EXPECT_EQ(kit.property("text-entry-input", "text").toString(), QStringLiteral("from another program"));
    EXPECT_FALSE(kit.isShown("text-entry-error"));
  }
}

// Another program holds the clipboard and the server ignores this
// program's claim (Qt's time carried past the server's clock, a stamp from
// another clock): Copy shows no Copied, the dialog stays, and the other
// program keeps the clipboard. Last in this file: Qt's time stays ahead.
TEST(XClipboardTest, ACopyWhoseClaimTheServerIgnoresReportsFailure) {
  SKIP_WITHOUT_X_CLIPBOARD();
  ProgramClipboard program;
  QTemporaryDir dir;
  testing::ReceiveWorld world;
  QuickKit kit({640, 560});
  ManualUiClock clock;
  UiClock::setCurrent(&clock);
  ASSERT_TRUE(openTextDialog(kit, world, dir, "ours"));
  auto* model = kit.find("received-text-dialog-t-1")->findChild<TextContentModel*>();
  ASSERT_NE(model, nullptr);
  QSignalSpy failed(model, &TextContentModel::copyFailed);
  const fs::path theirs = fs::path(dir.path().toStdString()) / "theirs.txt";
  std::ofstream(theirs, std::ios::binary) << "theirs";
  XclipOffer offer("UTF8_STRING", theirs);
  ASSERT_TRUE(offer.ready());
  const std::optional<std::uint32_t> now = host::x_server_time();
  ASSERT_TRUE(now.has_value());
  using SetScreenTime = void (*)(QScreen*, std::uint32_t);
  auto set = reinterpret_cast<SetScreenTime>(reinterpret_cast<void (*)()>(
      QGuiApplication::platformNativeInterface()->nativeResourceFunctionForScreen("setapptime")));
  ASSERT_NE(set, nullptr);
  set(QGuiApplication::primaryScreen(), *now + 600'000u);

  ASSERT_TRUE(kit.click("copy-received-text"));
  ASSERT_TRUE(kit.waitUntil([&] { return failed.count() == 1; }));
  clock.advance(TextContentModel::kCloseAfterCopyMs);
  kit.settle();
  EXPECT_EQ(kit.property("copy-received-text", "text").toString(), QStringLiteral("Copy"));
  EXPECT_TRUE(kit.isShown("copy-received-text"));
  EXPECT_EQ(runServing("timeout 10 xclip -selection clipboard -o").output, "theirs");
  UiClock::setCurrent(nullptr);
}

}  // namespace
}  // namespace tarnuvo::ui
