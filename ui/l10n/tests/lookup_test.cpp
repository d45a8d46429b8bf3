// Which catalogue a locale gets, and the error for a language outside the
// eleven.
#include <gtest/gtest.h>

#include "tarnuvo/l10n/app_localizations.hpp"

namespace tarnuvo::l10n {
namespace {

// The third column is the name of the catalogue chosen, not of the locale asked for: en_GB reports
// "en". A variant is used when its own name fits, otherwise the base language, so pt_BR keeps its
// catalogue while pt_PT gets pt. Hyphens and underscores are equivalent.
TEST(LookupTest, LocaleTable) {
  struct Case {
    const char* locale;
    CatalogueLocale catalogue;
    const char* localeName;
  };
  const Case cases[] = {
      {"zh_Hant_TW", CatalogueLocale::zh_Hant, "zh_Hant"},
      {"zh_Hans_CN", CatalogueLocale::zh_Hans, "zh_Hans"},
      {"zh_TW", CatalogueLocale::zh, "zh"},  // no script: the base language
      {"zh", CatalogueLocale::zh, "zh"},
      {"en_XA", CatalogueLocale::en_XA, "en_XA"},
      {"en_US", CatalogueLocale::en, "en"},
      {"en_GB", CatalogueLocale::en, "en"},
      {"pt_BR", CatalogueLocale::pt_BR, "pt_BR"},
      {"pt_PT", CatalogueLocale::pt, "pt"},
      {"pt", CatalogueLocale::pt, "pt"},
      {"in", CatalogueLocale::id, "id"},   // legacy code of Indonesian
      {"in_ID", CatalogueLocale::id, "id"},
      {"de_DD", CatalogueLocale::de, "de"},  // legacy country code
      {"ar_EG", CatalogueLocale::ar, "ar"},
      {"ru-RU", CatalogueLocale::ru, "ru"},
      {"zh-Hant-HK", CatalogueLocale::zh_Hant, "zh_Hant"},
  };
  for (const auto& c : cases) {
    auto texts = lookupAppLocalizations(c.locale);
    ASSERT_TRUE(texts.has_value()) << c.locale;
    EXPECT_EQ(texts->catalogue(), c.catalogue) << c.locale;
    EXPECT_EQ(texts->localeName(), c.localeName) << c.locale;
    // The yes-or-no check has to agree with the lookup on each row, as callers may use either.
    EXPECT_TRUE(isSupportedLocale(c.locale)) << c.locale;
  }
}

// Replacing a legacy code is not enough to be supported: "in" succeeds above because id has a
// catalogue, while "iw" becomes "he", which has none.
TEST(LookupTest, UnsupportedLanguageRaisesTheErrorText) {
  for (const char* locale : {"iw", "iw_IL", "he_IL", "nl", "yi"}) {
    auto texts = lookupAppLocalizations(locale);
    ASSERT_FALSE(texts.has_value()) << locale;
    EXPECT_EQ(texts.error().code(), "l10n.unsupported_locale");
    EXPECT_TRUE(texts.error().message().starts_with("AppLocalizations.delegate failed to load unsupported locale \""))
        << texts.error().message();
    EXPECT_FALSE(isSupportedLocale(locale)) << locale;
  }
  // The locale is named in its canonical text form: Hebrew's current code.
  EXPECT_NE(lookupAppLocalizations("iw_IL").error().message().find("\"he_IL\""), std::string::npos);
}

// The comparison covers order as well as content, so adding a locale means placing it here too.
// The names run alphabetically, which puts each base ahead of its variants, as with zh before
// zh_Hans and zh_Hant.
TEST(LookupTest, SupportedLocalesInTheirFixedOrder) {
  std::vector<std::string_view> names;
  for (auto locale : supportedLocales()) names.push_back(catalogueLocaleName(locale));
  EXPECT_EQ(names, (std::vector<std::string_view>{"ar", "de", "en", "en_XA", "es", "fr", "id", "ja", "ko", "pt",
                                                  "pt_BR", "ru", "zh", "zh_Hans", "zh_Hant"}));
}

}  // namespace
}  // namespace tarnuvo::l10n
