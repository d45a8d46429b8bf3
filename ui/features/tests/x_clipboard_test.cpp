// The pages' clipboard over the real X clipboard of an Xvfb, with xclip as
// the other program: the text dialog's Copy reaches it, and the text
// entry's Paste takes its text (and nothing from an image).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "receive_fixture.hpp"
#include "tarnuvo/testing/support.hpp"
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

TEST(XClipboardTest, TheTextDialogsCopyReachesOtherPrograms) {
  SKIP_WITHOUT_X_CLIPBOARD();
  QTemporaryDir dir;
  const std::string text = "Meet at the station, 8 pm \xE2\x80\x94 platform 3";
  const fs::path file = fs::path(dir.path().toStdString()) / "t-1.txt";
  std::ofstream(file, std::ios::binary) << text;
  TransferTask task = testing::task("t-1", TransferDirection::receive, TransferTaskStatus::completed);
  task.isText = true;
  task.itemCount = 1;
  task.totalBytes = static_cast<std::int64_t>(text.size());
  testing::ReceiveWorld world;
  world.shell.engine.textPaths["t-1"] = file.string();
  ASSERT_TRUE(world.start(testing::snapshot(1, {task})));
  QuickKit kit({640, 560});
  ASSERT_TRUE(testing::show(kit, world, kRecord));
  ASSERT_TRUE(kit.click("task-area-t-1"));
  ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("copy-received-text"); }));
  ASSERT_TRUE(kit.click("copy-received-text"));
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

}  // namespace
}  // namespace tarnuvo::ui
