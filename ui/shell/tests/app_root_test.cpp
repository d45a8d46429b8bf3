// The root's language: the catalogue in force, the font family of each
// language with this system's Noto families after the named ones, the
// reading direction, and the window title sent once and never twice in a
// row.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <optional>

#include "shell_test_env.hpp"
#include "tarnuvo/ui/shell/app_root.hpp"

namespace tarnuvo::ui {
namespace {

// Drives an AppRoot through its LocaleController and reads the outcome from the root, the
// LocalizationScope, the application's layout direction and the titles kept by RecordingDesktop.
// Each check follows construction or setLocale directly, with no event loop run between, so the
// root has to apply a language before the call returns. The font lookup is also tested alone,
// through free functions that need no root.
TEST(AppRootTest, EachLanguageGetsItsFontDirectionAndCatalogue) {
  QTemporaryDir folder;
  l10n::LocalizationScope scope(l10n::catalogueFor(l10n::CatalogueLocale::en));
  testing::RecordingDesktop desktop;
  LocaleController locales(folder.path().toStdString());
  // The lambda stands in for the system's language, so the result doesn't depend on the machine;
  // with nothing chosen yet, en_US decides the checks below.
  AppRoot root(locales, scope, desktop, [] { return icu::Locale("en_US"); });
  EXPECT_EQ(root.fontFamily(), QStringLiteral("Segoe UI"));
  EXPECT_FALSE(root.rightToLeft());

  struct Case {
    const char* locale;
    const char* family;
    bool rightToLeft;
    l10n::CatalogueLocale catalogue;
  };
  // Order matters: en_XA after ar proves the direction turns back, and ending on en leaves the
  // application left to right.
  for (const Case& c : {
           Case{"ja", "Yu Gothic UI", false, l10n::CatalogueLocale::ja},
           Case{"zh_Hant", "Microsoft JhengHei UI", false, l10n::CatalogueLocale::zh_Hant},
           Case{"zh_Hans", "Microsoft YaHei UI", false, l10n::CatalogueLocale::zh_Hans},
           Case{"ko", "Malgun Gothic", false, l10n::CatalogueLocale::ko},
           Case{"ar", "Segoe UI", true, l10n::CatalogueLocale::ar},
           Case{"en_XA", "Segoe UI", false, l10n::CatalogueLocale::en_XA},
           Case{"en", "Segoe UI", false, l10n::CatalogueLocale::en},
       }) {
    SCOPED_TRACE(c.locale);
    locales.setLocale(icu::Locale(c.locale));
    EXPECT_EQ(root.fontFamily(), QString::fromLatin1(c.family));
    EXPECT_EQ(root.rightToLeft(), c.rightToLeft);
    EXPECT_EQ(QGuiApplication::layoutDirection(), c.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(scope.catalogue().catalogue(), c.catalogue);
    // The named families first, in their order, then Noto's.
    const QStringList families = root.font().families();
    // Fatal, so front() is never called on an empty list.
    ASSERT_GE(families.size(), 8);
    EXPECT_EQ(families.front(), QString::fromLatin1(c.family));
    // indexOf gives -1 for an absent family, so a list without Noto Sans fails here.
    EXPECT_LT(families.indexOf(QStringLiteral("Segoe UI Symbol")), families.indexOf(QStringLiteral("Noto Sans")));
  }
  // Every catalogue names the app alike, so the title went once.
  EXPECT_EQ(desktop.titles, (std::vector<std::string>{"Tarnuvo"}));
}

TEST(AppRootTest, ChineseWithoutTheTraditionalScriptUsesTheSimplifiedFamily) {
  // zh_TW names a region but no script, and the region alone must not select the traditional
  // family.
  for (const char* name : {"zh", "zh_TW", "zh_CN", "zh_Hans_SG"}) {
    EXPECT_EQ(languageFontFamily(icu::Locale(name)), QStringLiteral("Microsoft YaHei UI")) << name;
  }
  EXPECT_EQ(languageFontFamily(icu::Locale("zh_Hant_TW")), QStringLiteral("Microsoft JhengHei UI"));
  EXPECT_TRUE(languageFontFamilies(icu::Locale("ja")).contains(QStringLiteral("Noto Sans CJK JP")));
}

TEST(AppRootTest, TheSystemLanguageAppliesWithoutAChoice) {
  QTemporaryDir folder;
  l10n::LocalizationScope scope(l10n::catalogueFor(l10n::CatalogueLocale::en));
  testing::RecordingDesktop desktop;
  LocaleController locales(folder.path().toStdString());
  AppRoot root(locales, scope, desktop, [] { return icu::Locale("ar_EG"); });
  EXPECT_TRUE(root.rightToLeft());
  EXPECT_EQ(scope.catalogue().catalogue(), l10n::CatalogueLocale::ar);
  // Clearing the choice falls back to ar_EG, already in force, so no second title is sent.
  locales.setLocale(std::nullopt);
  EXPECT_TRUE(root.rightToLeft());
  EXPECT_EQ(desktop.titles.size(), 1u);
  // The direction belongs to the application and outlives this root; later tests in the process
  // would otherwise start right to left.
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace tarnuvo::ui
