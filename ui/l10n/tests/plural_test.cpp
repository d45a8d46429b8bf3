// Plural choice: the CLDR categories of the catalogue's languages, written
// out here, against ICU; then the exact rule and the fallbacks.
#include <gtest/gtest.h>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/l10n/plural.hpp"

namespace tarnuvo::l10n {
namespace {

using enum PluralCategory;

// Categories of whole numbers in the catalogue's languages.
PluralCategory expectedCategory(std::string_view language, std::int64_t n) {
  const std::int64_t mod10 = n % 10;
  const std::int64_t mod100 = n % 100;
  const bool millions = n != 0 && n % 1'000'000 == 0;
  if (language == "ar") {
    if (n == 0) return zero;
    if (n == 1) return one;
    if (n == 2) return two;
    if (mod100 >= 3 && mod100 <= 10) return few;
    if (mod100 >= 11 && mod100 <= 99) return many;
    return other;
  }
  if (language == "de" || language == "en") return n == 1 ? one : other;
  if (language == "es") return n == 1 ? one : millions ? many : other;
  if (language == "fr" || language == "pt") return n <= 1 ? one : millions ? many : other;
  if (language == "ru") {
    if (mod10 == 1 && mod100 != 11) return one;
    if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return few;
    return many;
  }
  return other;  // id, ja, ko, zh
}

TEST(PluralTest, CategoryTableAgreesWithIcuForEveryCatalogueLocale) {
  std::vector<std::int64_t> counts;
  for (std::int64_t n = 0; n <= 1000; ++n) counts.push_back(n);
  counts.push_back(1'000'000);
  counts.push_back(2'000'000);
  for (auto locale : supportedLocales()) {
    std::string_view name = catalogueLocaleName(locale);
    std::string_view language = name.substr(0, name.find('_'));
    for (std::int64_t n : counts) {
      ASSERT_EQ(pluralCategory(name, n), expectedCategory(language, n)) << name << " " << n;
    }
  }
}

TEST(PluralTest, RulesFallBackToTheLanguageThenToOther) {
  EXPECT_EQ(pluralCategory("en_XA", 1), one);     // through "en"
  EXPECT_EQ(pluralCategory("pt-br", 0), one);     // canonical pt_BR, then "pt"
  EXPECT_EQ(pluralCategory("zh_Hant", 1), other);
  EXPECT_EQ(pluralCategory("xx", 1), other);      // no rules at all
  EXPECT_EQ(canonicalLocaleName("pt-br"), "pt_BR");
  EXPECT_EQ(canonicalLocaleName("zh-Hant"), "zh_Hant");
  EXPECT_EQ(canonicalLocaleName("en"), "en");
}

TEST(PluralTest, FormChoiceWithTheExactRuleAndFallbacks) {
  const std::vector<PluralCategory> all{zero, one, two, few, many, other};
  const std::vector<PluralCategory> oneOther{one, other};
  const std::vector<PluralCategory> twoFewManyOther{two, few, many, other};
  const std::vector<PluralCategory> otherOnly{other};
  struct Case {
    const char* locale;
    const std::vector<PluralCategory>* forms;
    std::int64_t n;
    PluralCategory form;
  };
  const Case cases[] = {
      // Arabic with every form.
      {"ar", &all, 0, zero}, {"ar", &all, 1, one}, {"ar", &all, 2, two}, {"ar", &all, 3, few},
      {"ar", &all, 10, few}, {"ar", &all, 11, many}, {"ar", &all, 99, many}, {"ar", &all, 100, other},
      {"ar", &all, 102, other},
      // Arabic writing only one and other: other for all but 1.
      {"ar", &oneOther, 0, other}, {"ar", &oneOther, 1, one}, {"ar", &oneOther, 2, other},
      {"ar", &oneOther, 3, other},
      // Arabic without zero and one forms.
      {"ar", &twoFewManyOther, 2, two}, {"ar", &twoFewManyOther, 3, few}, {"ar", &twoFewManyOther, 10, few},
      {"ar", &twoFewManyOther, 0, other},
      // English and the exact one.
      {"en", &oneOther, 0, other}, {"en", &oneOther, 1, one}, {"en", &oneOther, 2, other},
      // French 0 takes one, Spanish 0 other, millions many when written.
      {"fr", &oneOther, 0, one}, {"es", &oneOther, 0, other}, {"es", &all, 1'000'000, many},
      {"fr", &oneOther, 1'000'000, other},
      // Russian.
      {"ru", &all, 21, one}, {"ru", &all, 22, few}, {"ru", &all, 25, many}, {"ru", &all, 11, many},
      // Exactly 1 takes a one form even where the only category is other.
      {"ja", &oneOther, 1, one}, {"ja", &oneOther, 2, other},
      // A message with only other gives it for every count.
      {"en", &otherOnly, 1, other}, {"ar", &otherOnly, 0, other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectPluralForm(c.locale, c.n, *c.forms), c.form) << c.locale << " " << c.n;
  }
}

TEST(PluralTest, EnglishFormTableAndPlainDigits) {
  auto en = catalogueFor(CatalogueLocale::en);
  struct Case {
    std::int64_t n;
    const char* files;
    const char* devices;
  };
  const Case cases[] = {
      {0, "0 files", "0 devices"},
      {1, "1 file", "1 device"},
      {2, "2 files", "2 devices"},
      {1000, "1000 files", "1000 devices"},  // never grouped
      {1'000'000, "1000000 files", "1000000 devices"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(en.transferFiles(c.n), c.files);
    EXPECT_EQ(en.nearbyDeviceCount(c.n), c.devices);
  }
  // Each count chooses its own form.
  EXPECT_EQ(en.transferCompletedItemsWithFiles(1, 3), "1 item (3 files)");
  EXPECT_EQ(en.transferCompletedItemsWithFiles(2, 1), "2 items (1 file)");
  EXPECT_EQ(en.diagnosticEventCount(1), "1 bounded routing/session event");
  EXPECT_EQ(en.diagnosticEventCount(0), "0 bounded routing/session events");
}

TEST(PluralTest, EnglishTextsInOtherLanguagesKeepEnglishPluralRules) {
  // A count text that a language leaves in English reads as in English for
  // every count, whatever that language's own categories (French counts 0
  // as one, Russian 21).
  auto en = catalogueFor(CatalogueLocale::en);
  int checked = 0;
  for (auto locale : supportedLocales()) {
    auto texts = catalogueFor(locale);
    for (auto key : {MessageKey::transferFiles, MessageKey::filesSelected, MessageKey::transferDetailsItemCount,
                     MessageKey::skippedSentCount}) {
      const MessageArgument two[] = {std::int64_t{2}};
      if (texts.format(key, two) != en.format(key, two)) continue;
      for (std::int64_t n : {0, 1, 21, 1'000'000}) {
        const MessageArgument count[] = {n};
        EXPECT_EQ(texts.format(key, count), en.format(key, count)) << texts.localeName() << " " << n;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tarnuvo::l10n
