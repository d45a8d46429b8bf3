// The send tab's selection states and the shell's update and text dialogs
// in both themes, English, the pseudo-locale and Arabic mirrored, saved for
// review.
#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQuickItem>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../../app/tests/shell_fixture.hpp"
#include "send_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::QuickKit;

// One page is led through five states in each round: empty, files, text entry, text draft and
// notice. With two themes and three languages that makes 30 images. Each state starts from the one
// before it, so the steps cannot be reordered.
TEST(SendScreenshots, SelectionStatesInBothThemesAndThreeLanguages) {
  struct Language {
    l10n::CatalogueLocale locale;
    const char* name;
  };
  for (bool dark : {false, true}) {
    for (const Language& language : {Language{l10n::CatalogueLocale::en, "en"},
                                     Language{l10n::CatalogueLocale::en_XA, "en_XA"},
                                     Language{l10n::CatalogueLocale::ar, "ar"}}) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << language.name);
      const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
      const QString locale = QString::fromLatin1(language.name);
      testing::Look look(dark, language.locale);

      // A new folder for each round, removed at its end. It serves as the page's support directory
      // and also holds the files that are picked below.
      QTemporaryDir folder;
      const fs::path support = fs::path(folder.path().toStdString());
      testing::FakeEngineApi engine;
      testing::FakeFiles files;
      testing::HeldDesktop desktop;
      testing::HeldClipboard clipboard;
      ShellCollaborators with;
      with.engine = &engine;
      with.files = &files;
      with.desktop = &desktop;
      with.clipboard = &clipboard;
      with.receive = &testing::shellEnvironment().receive;
      with.startUpdates = [] {};
      with.services = AppShellController::Services{};
      // The folder's path is captured by value, so the function does not depend on the local
      // variable.
      with.supportDirectory = [support]() -> std::optional<fs::path> { return support; };
      // A successful read that found no text. Together with the missing image answered at the end,
      // this leaves the clipboard with nothing to send, which is what brings up the notice.
      with.readPlainText = []() -> Result<std::optional<std::string>, SendError> { return std::optional<std::string>(); };
      ShellPage page(std::move(with));
      DashboardSnapshot first = testing::snapshot(1);
      first.localDeviceName = "Warm Cedar";
      DashboardDevice desk;
      desk.id = "peer-1";
      desk.name = "Desk";
      first.devices.push_back(desk);
      engine.firstSnapshot = testing::share(first);
      bool started = false;
      page.start([&] { started = true; });
      ASSERT_TRUE(testing::spinUntil([&] { return started; }));
      QuickKit kit({960, 640});
      // The scene gets a plain pointer. The kit is declared after the page and so is destroyed
      // before it.
      kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), &page);
      ASSERT_TRUE(kit.load(testing::kMirroredShellScene));
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QStringLiteral("send-selection-empty"), theme, locale));

      // Two files and a folder.
      std::vector<SelectedFileMetadata> picked;
      for (const char* name : {"Holiday photos.zip", "Notes.txt"}) {
        const fs::path path = support / name;
        // The temporary stream closes at the end of the statement, so the file is complete on
        // disk, with the 4 bytes its entry below states.
        std::ofstream(path) << "data";
        picked.push_back(SelectedFileMetadata{path.string(), name, 4, false, false, false, std::nullopt});
      }
      // The support folder itself stands for the picked folder under another display name. Rows
      // are keyed by path and not by name, as the check below shows.
      picked.push_back(SelectedFileMetadata{support.string(), "Projects", 0, true, false, false, std::nullopt});
      ASSERT_TRUE(page.appendSendSelection(picked));
      kit.settle();
      EXPECT_TRUE(kit.isShown(QString::fromStdString("send-selection-row-" + support.string())));
      EXPECT_TRUE(kit.screenshot(QStringLiteral("send-selection-files"), theme, locale));

      // The text entry, then its draft.
      ASSERT_TRUE(kit.click("choose-text"));
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("text-entry-dialog"); }));
      ASSERT_TRUE(kit.typeInto("text-entry-input", QStringLiteral("Meeting moved to 3 pm")));
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QStringLiteral("send-text-entry"), theme, locale));
      ASSERT_TRUE(kit.click("confirm-text"));
      // The dialog's closing is not enough: the row to be photographed belongs to the draft, so
      // the test waits until the page has one.
      ASSERT_TRUE(kit.waitUntil([&] { return page.pendingDraftPath().has_value(); }));
      kit.settle();
      // The text alone.
      int rows = 0;
      // Counts only the rows that are shown, since a row that was replaced may still be found in
      // the scene.
      for (QQuickItem* row : kit.findAll("send-selection-row-")) rows += kit.isShown(row->objectName()) ? 1 : 0;
      EXPECT_EQ(rows, 1);
      // Confirming a text replaces the files picked earlier and does not add to them.
      EXPECT_FALSE(kit.isShown(QString::fromStdString("send-selection-row-" + support.string())));
      EXPECT_TRUE(kit.screenshot(QStringLiteral("send-selection-text"), theme, locale));

      // A notice about a clipboard with nothing to send.
      ASSERT_TRUE(kit.click("choose-clipboard"));
      // The fake holds the read until it is answered by hand, so the answer has to come after the
      // click that asks for it.
      clipboard.answer(ClipboardImageReadResult{ClipboardImageReadStatus::noImage});
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("shell-notice-text"); }));
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QStringLiteral("send-notice"), theme, locale));
      // Disposed of while the scene and the fakes it points to still exist.
      page.dispose();
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
