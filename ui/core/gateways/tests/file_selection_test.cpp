// File and folder selection over a scripted picker, and the Qt Quick picker's
// own failure when it cannot show.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickWindow>

#include <filesystem>
#include <memory>

#include "fake_host.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/gateways/file_selection.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::spinUntil;

// Answers each pick with the next scripted outcome, later, as a dialog would.
class ScriptedPicker final : public FilePicker {
 public:
  // Outcomes are used up from the front, one per pick. A test must queue enough of them
  // beforehand, as front() on an empty vector is undefined.
  std::vector<Result<std::vector<std::string>, ChannelError>> files;
  std::vector<Result<std::optional<std::string>, ChannelError>> folders;
  std::function<void()> beforeAnswer;  // runs between the pick and its answer

  // The outcome is taken at once but delivered from a posted task, so the caller sees pickFiles
  // return before its callback runs. beforeAnswer runs in that same task, which lets a test change
  // the disk after the pick and before the gateway sees the paths.
  void pickFiles(FilesDone done) override {
    auto next = files.front();
    files.erase(files.begin());
    messenger.post([this, done = std::move(done), next] {
      if (beforeAnswer) beforeAnswer();
      done(next);
    });
  }
  void pickDirectory(FolderDone done) override {
    auto next = folders.front();
    folders.erase(folders.begin());
    messenger.post([done = std::move(done), next] { done(next); });
  }

  // Used here only to post the delayed answers.
  BinaryMessenger messenger;
};

struct SelectionFixture : ::testing::Test {
  tarnuvo::testing::TempDir dir;
  // Must stay above the gateway: it is passed to the gateway's initialiser, and members are built
  // in the order they are declared.
  ScriptedPicker picker;
  NativeFileSelectionGateway gateway{picker};
  std::string p(std::string_view name) const { return (dir / name).string(); }

  // Turns the callback into a return value by running the event loop until the answer is in. If
  // none comes in 5 s, the EXPECT records the failure and the truncated error gives the caller
  // something to read.
  Result<std::vector<SelectedFileMetadata>, ChannelError> selectFiles() {
    std::optional<Result<std::vector<SelectedFileMetadata>, ChannelError>> result;
    gateway.selectFiles([&](auto r) { result = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    return result.value_or(fail(ChannelError::plain(ChannelErrorKind::truncated)));
  }
  Result<std::optional<std::vector<SelectedFileMetadata>>, ChannelError> selectDirectory() {
    // The two optionals mean different things: the outer one is empty until an answer arrives, the
    // inner one is empty when the answer holds no folder.
    std::optional<Result<std::optional<std::vector<SelectedFileMetadata>>, ChannelError>> result;
    gateway.selectDirectory([&](auto r) { result = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    return result.value_or(fail(ChannelError::plain(ChannelErrorKind::truncated)));
  }
};

using FileSelection = SelectionFixture;

TEST_F(FileSelection, PickedFilesComeInThePickersOrderWithTheirSizes) {
  tarnuvo::testing::write_file(dir / "c.bin", std::string(30, 'c'));
  tarnuvo::testing::write_file(dir / "a.txt", "a");
  tarnuvo::testing::write_file(dir / "b b", "");
  // Two outcomes for two calls: three files in an order that is not alphabetical, so sorting would
  // show, and then an empty list, which stands for a cancelled dialog and must come back as a
  // success.
  picker.files = {std::vector<std::string>{p("c.bin"), p("a.txt"), p("b b")}, std::vector<std::string>{}};
  auto items = selectFiles();
  ASSERT_TRUE(items) << items.error().code();
  const std::vector<SelectedFileMetadata> expected = {
      {p("c.bin"), "c.bin", 30, false, false, false, std::nullopt},
      {p("a.txt"), "a.txt", 1, false, false, false, std::nullopt},
      {p("b b"), "b b", 0, false, false, false, std::nullopt},
  };
  EXPECT_EQ(*items, expected);
  auto cancelled = selectFiles();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->empty());
}

TEST_F(FileSelection, AFileRemovedBeforeItsLengthIsReadFailsTheSelection) {
  tarnuvo::testing::write_file(dir / "a.txt", "a");
  tarnuvo::testing::write_file(dir / "gone.txt", "g");
  picker.files = {std::vector<std::string>{p("a.txt"), p("gone.txt")}};
  // The file exists when the pick starts and is gone when the paths are delivered, so reading its
  // size fails with ENOENT. The good a.txt does not rescue the selection.
  picker.beforeAnswer = [&] { fs::remove(dir / "gone.txt"); };
  auto items = selectFiles();
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().kind, ChannelErrorKind::io);
  ASSERT_NE(items.error().get<IoError>(), nullptr);
  EXPECT_EQ(items.error().get<IoError>()->os_error, ENOENT);
}

TEST_F(FileSelection, PickerFailuresReachTheCaller) {
  picker.files = {fail(ChannelError::picker_failed("no display"))};
  picker.folders = {fail(ChannelError::picker_failed("no display"))};
  EXPECT_EQ(selectFiles().error().kind, ChannelErrorKind::picker_failed);
  EXPECT_EQ(selectDirectory().error().kind, ChannelErrorKind::picker_failed);
}

TEST_F(FileSelection, AFolderIsOneItemNamedByItsLastPiece) {
  struct Case {
    std::optional<std::string> picked;
    std::optional<std::vector<SelectedFileMetadata>> expected;
  };
  // The test creates none of these folders, so the items have to come from the path text alone.
  // Trailing slashes stay in the path but not in the name, and a backslash is an ordinary
  // character. A path without a name gives the same empty success as a cancelled dialog.
  const std::vector<Case> cases = {
      {"/home/u/Photos", std::vector<SelectedFileMetadata>{{"/home/u/Photos", "Photos", 0, true, false, false, std::nullopt}}},
      {"/home/u/Photos//", std::vector<SelectedFileMetadata>{{"/home/u/Photos//", "Photos", 0, true, false, false, std::nullopt}}},
      {"/srv/back\\slash", std::vector<SelectedFileMetadata>{{"/srv/back\\slash", "back\\slash", 0, true, false, false, std::nullopt}}},
      {"/", std::nullopt},  // the root has no piece to name it by
      {"", std::nullopt},
      {std::nullopt, std::nullopt},  // cancelled
  };
  // Queued in table order up front; the loop below takes them out in the same order, one per call.
  for (const auto& c : cases) picker.folders.push_back(c.picked);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked.value_or("(cancelled)"));
    auto r = selectDirectory();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(FileSelectionNeutral, MediaIsEmptyAndPreparationKeepsTheList) {
  ScriptedPicker picker;
  NativeFileSelectionGateway gateway(picker);
  EXPECT_TRUE(gateway.selectMedia().empty());
  // One flag and the text are set to values other than those a picked file gets, so a preparation
  // step that rebuilt the items from their paths would be noticed.
  const std::vector<SelectedFileMetadata> items = {{"/a", "a", 1, false, true, false, std::string("hello")}};
  EXPECT_EQ(gateway.prepareForSend(items), items);
}

TEST(QuickPicker, ADialogThatCannotOpenFailsInsteadOfWaitingForEver) {
  QQmlEngine engine;
  QuickFilePicker picker(engine);  // no window to show it over
  std::optional<Result<std::vector<std::string>, ChannelError>> files;
  picker.pickFiles([&](auto r) { files = std::move(r); });
  // The answer is waited for rather than expected at once, so the test holds whether the picker
  // reports the failure directly or from the event loop.
  ASSERT_TRUE(spinUntil([&] { return files.has_value(); }));
  ASSERT_FALSE(files->has_value());
  EXPECT_EQ(files->error().kind, ChannelErrorKind::picker_failed);
}

// The open dialog the picker made (its only child object with a "fileMode"
// or "selectedFolder" property).
QObject* openDialogOf(QQmlEngine& engine, const char* property) {
  for (QObject* o : engine.findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Reading a property that an object does not have gives an invalid value, so the name tells
    // the file dialog from the folder dialog. The visibility test passes over a dialog that is
    // closed but still exists.
    if (o->property(property).isValid() && o->property("visible").toBool()) return o;
  }
  return nullptr;
}

TEST(QuickPicker, OverAWindowTheDialogsOpenAndAnswerOnce) {
  tarnuvo::testing::TempDir dir;
  QQmlEngine engine;
  QQuickWindow window;
  window.resize(640, 480);
  window.show();
  QuickFilePicker picker(engine, &window);
  // Each shows modal over the window: a press on the page behind would
  // close it unanswered, and a screen reader would find that page showing.
  auto shownModal = [&window](const char* type) {
    // The dialog's visible part is looked up by class name, as these are private Qt types. Not
    // finding one gives false, so the expectations below check both that the dialog shows and that
    // it is modal.
    for (QObject* shown : window.findChildren<QObject*>()) {
      if (shown->inherits(type) && shown->property("visible").toBool()) return shown->property("modal").toBool();
    }
    return false;
  };

  std::optional<Result<std::vector<std::string>, ChannelError>> files;
  picker.pickFiles([&](auto r) { files = std::move(r); });
  QObject* dialog = openDialogOf(engine, "fileMode");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(shownModal("QQuickFileDialogImpl"));
  // Called by name through the meta-object system, which stands in for the user pressing Cancel
  // without needing the dialog's C++ type.
  QMetaObject::invokeMethod(dialog, "reject");
  ASSERT_TRUE(spinUntil([&] { return files.has_value(); }));
  ASSERT_TRUE(files->has_value());
  EXPECT_TRUE((*files)->empty());  // cancelled

  std::optional<Result<std::optional<std::string>, ChannelError>> folder;
  picker.pickDirectory([&](auto r) { folder = std::move(r); });
  dialog = openDialogOf(engine, "selectedFolder");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(shownModal("QQuickFolderDialogImpl"));
  // The property holds a URL, while the picker is expected to answer with a plain local path.
  // Setting it and then calling accept plays the user's choice.
  dialog->setProperty("selectedFolder", QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(spinUntil([&] { return folder.has_value(); }));
  ASSERT_TRUE(folder->has_value());
  // The first dereference opens the result, the second the optional folder inside it.
  EXPECT_EQ(**folder, dir.path().string());
}

TEST(QuickPicker, TheNextDialogOpensWhereTheLastAcceptedOneWasElseAtHome) {
  // Held by pointer so that the folder can be deleted halfway through the test.
  auto dir = std::make_unique<tarnuvo::testing::TempDir>();
  const QString folder = QString::fromStdString(dir->path().string());
  const QString sub = folder + QStringLiteral("/photos");
  ASSERT_TRUE(QDir().mkpath(sub));
  QQmlEngine engine;
  QQuickWindow window;
  window.resize(640, 480);
  window.show();
  QuickFilePicker picker(engine, &window);
  // cleanPath on both sides of a comparison removes differences such as a trailing slash.
  auto openedIn = [](QObject* dialog) { return QDir::cleanPath(dialog->property("currentFolder").toUrl().toLocalFile()); };
  // Opens a file dialog, compares its starting folder and cancels it, so a round leaves no dialog
  // open for the next lookup. An ASSERT in here leaves only this lambda, not the test.
  auto files = [&](bool expectAt, const QString& where) {
    std::optional<Result<std::vector<std::string>, ChannelError>> answer;
    picker.pickFiles([&](auto r) { answer = std::move(r); });
    QObject* dialog = openDialogOf(engine, "fileMode");
    ASSERT_NE(dialog, nullptr);
    if (expectAt) {
      EXPECT_EQ(openedIn(dialog), QDir::cleanPath(where));
    }
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  };

  // At first: the home folder, not the working folder; a cancelled dialog
  // changes nothing.
  files(true, QDir::homePath());
  files(true, QDir::homePath());

  // The user picks a folder in the folder.
  std::optional<Result<std::optional<std::string>, ChannelError>> chosen;
  picker.pickDirectory([&](auto r) { chosen = std::move(r); });
  QObject* dialog = openDialogOf(engine, "selectedFolder");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(openedIn(dialog), QDir::cleanPath(QDir::homePath()));
  // Accepts folder/photos. The next dialogs are expected in its parent, the place where the choice
  // was made, and not inside photos.
  dialog->setProperty("selectedFolder", QUrl::fromLocalFile(sub));
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(spinUntil([&] { return chosen.has_value(); }));
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ(**chosen, sub.toStdString());

  // Both pickers open there next.
  files(true, folder);
  // Asks the picker directly as well, without opening a dialog.
  EXPECT_EQ(QDir::cleanPath(picker.startFolder().toLocalFile()), QDir::cleanPath(folder));

  // A folder that went meanwhile: the home folder again.
  dir.reset();
  // The remembered folder has just been deleted, so the answer must depend on what is on disk now
  // and not only on the last accepted choice.
  EXPECT_EQ(QDir::cleanPath(picker.startFolder().toLocalFile()), QDir::cleanPath(QDir::homePath()));
  files(true, QDir::homePath());
}

}  // namespace
}  // namespace tarnuvo::ui
