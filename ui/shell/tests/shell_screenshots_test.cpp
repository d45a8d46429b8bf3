// The shell's screens in both themes and four languages (English, the
// pseudo-locale, Arabic mirrored, Japanese): loading, the engine-start
// failure, the three tabs and the banner, saved for review.
#include <gtest/gtest.h>

#include <QQmlContext>

#include <memory>

#include "../../app/tests/shell_fixture.hpp"
#include "shell_test_env.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui {
namespace {

using testing::QuickKit;

// Walks the shell through six screens in each of eight looks and saves an image of each. The Look
// is created before a page and its view, so the palette, catalogue and direction are set when the
// scene loads, and it is restored after both are gone. Each look uses two pages: one whose engine
// start fails, and one that starts before its view is loaded and then moves through the tabs to
// the banner. Between an action and its image the test settles, so that the picture shows the
// finished state.
struct Page {
  // Declared ahead of `page`, which is given pointers to these four and has to be destroyed before
  // them.
  testing::FakeEngineApi engine;
  testing::FakeFiles files;
  testing::RecordingDesktop desktop;
  testing::RecordingClipboard clipboard;
  std::unique_ptr<ShellPage> page;

  Page() {
    // The first call registers the QML modules, which must happen before any scene is loaded.
    testing::shellEnvironment();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &testing::shellEnvironment().receive;
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    page = std::make_unique<ShellPage>(std::move(with));
  }
};

// Two themes times four languages, with six images each, make 48 images in a full run.
TEST(ShellScreenshots, EveryScreenInBothThemesAndFourLanguages) {
  struct Language {
    l10n::CatalogueLocale locale;
    // Used in the failure trace and passed to each screenshot call, so images of one screen in
    // different languages can be told apart.
    const char* name;
  };
  for (bool dark : {false, true}) {
    for (const Language& language : {Language{l10n::CatalogueLocale::en, "en"},
                                     Language{l10n::CatalogueLocale::en_XA, "en_XA"},
                                     Language{l10n::CatalogueLocale::ar, "ar"},
                                     Language{l10n::CatalogueLocale::ja, "ja"}}) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << language.name);
      const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
      const QString locale = QString::fromLatin1(language.name);
      testing::Look look(dark, language.locale);

      // Loading, then the engine-start failure.
      {
        // The inner block ends this page and its view before the started page below is built.
        Page page;
        page.engine.initializeAnswer = fail(EngineCallError::startup("startup.library_missing", "no library"));
        QuickKit kit({960, 600});
        kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
        ASSERT_TRUE(kit.load(testing::kMirroredShellScene));
        // Nothing has been started yet, so the view stays on its loading state for the first
        // image.
        kit.settle();
        EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-loading"), theme, locale));
        page.page->start();
        ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-failed"); }));
        kit.settle();
        EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-failed"), theme, locale));
      }

      // The tabs over a started engine, then the banner.
      Page page;
      DashboardSnapshot first = testing::snapshot(1);
      first.localDeviceName = "Warm Cedar";
      page.engine.firstSnapshot = testing::share(first);
      bool started = false;
      page.page->start([&] { started = true; });
      // Unlike the failure case, the start is awaited before the scene loads, so this view never
      // needs its loading state.
      ASSERT_TRUE(testing::spinUntil([&] { return started; }));
      QuickKit kit({960, 600});
      kit.engine().rootContext()->setContextProperty(QStringLiteral("shellUnderTest"), page.page.get());
      ASSERT_TRUE(kit.load(testing::kMirroredShellScene));
      for (const char* tab : {"send", "receive", "settings"}) {
        // The tab's name builds every key: "send" gives the button `nav-send`, the page
        // `page-send` and the image `shell-send`.
        ASSERT_TRUE(kit.click(QStringLiteral("nav-") + QString::fromLatin1(tab)));
        kit.settle();
        EXPECT_TRUE(kit.isShown(QStringLiteral("page-") + QString::fromLatin1(tab)));
        EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-") + QString::fromLatin1(tab), theme, locale));
      }
      // The loop ends on the settings tab; going back puts the banner's image over the send tab.
      ASSERT_TRUE(kit.click("nav-send"));
      // Staged only now, so the refresh that follows is the command that fails and raises the
      // banner.
      page.engine.commandAnswer = testing::CommandAnswer(fail(EngineCallError::engineText("refused")));
      page.page->controller().refresh();
      ASSERT_TRUE(kit.waitUntil([&] { return kit.isShown("dashboard-message"); }));
      kit.settle();
      EXPECT_TRUE(kit.screenshot(QStringLiteral("shell-banner"), theme, locale));
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
