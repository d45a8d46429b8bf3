// Language choice and formats: the resolution rules, the stored choice and
// its file, and byte texts checked against a second implementation of the
// locale data (Qt's QLocale).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <filesystem>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;

std::string resolvedTag(const char* tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  EXPECT_TRUE(U_SUCCESS(status)) << tag;
  return languageTag(resolveAppLocale(locale));
}

std::vector<std::string> tags(const std::vector<icu::Locale>& locales) {
  std::vector<std::string> out;
  for (const auto& l : locales) out.push_back(languageTag(l));
  return out;
}

void drainEvents() { QCoreApplication::processEvents(); }

TEST(AppLocaleTest, ResolutionTable) {
  struct Case {
    const char* platform;
    const char* resolved;
  };
  const Case cases[] = {
      {"zh-TW", "zh-Hant"},   {"zh-HK", "zh-Hant"},   {"zh-MO", "zh-Hant"},     {"zh-Hant-CN", "zh-Hant"},
      {"zh-Hans-TW", "zh-Hant"}, {"zh-hant", "zh-Hant"}, {"zh", "zh-Hans"},     {"zh-CN", "zh-Hans"},
      {"zh-Hans-SG", "zh-Hans"}, {"zh-SG", "zh-Hans"},   {"in-ID", "id"},        {"iw", "en"},
      {"en-US", "en"},        {"en-XA", "en-XA"},     {"fr-CA", "fr"},          {"pt-PT", "pt-BR"},
      {"pt", "pt-BR"},        {"sv", "en"},           {"de-DD", "de"},          {"ar-EG", "ar"},
      {"ja-JP", "ja"},        {"ko", "ko"},           {"es-419", "es"},         {"ru-RU", "ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvedTag(c.platform), c.resolved) << c.platform;
  EXPECT_EQ(languageTag(resolveAppLocale(std::nullopt)), "en");
  // The legacy language code and country code are compared in their current form.
  const std::vector<icu::Locale> withCountry{icu::Locale("de_DE"), icu::Locale("de")};
  EXPECT_EQ(languageTag(resolveAppLocale(icu::Locale("de_DD"), withCountry)), "de-DE");
}

TEST(AppLocaleTest, SupportedLocalesChoicesAndStoredForms) {
  EXPECT_EQ(tags(appSupportedLocales()),
            (std::vector<std::string>{"ar", "de", "en", "en-XA", "es", "fr", "id", "ja", "ko", "pt-BR", "ru", "zh",
                                      "zh-Hans", "zh-Hant"}));
  EXPECT_EQ(tags(languageChoices()), (std::vector<std::string>{"en", "zh-Hans", "zh-Hant", "es", "ar", "pt-BR", "id",
                                                               "fr", "ja", "ru", "de", "ko"}));
  struct Case {
    const char* stored;
    const char* choice;  // nullptr: none
  };
  const Case cases[] = {
      {"ZH-HANT", "zh-Hant"}, {" pt-br \n", "pt-BR"}, {"EN", "en"}, {"de", "de"}, {"pt", nullptr},
      {"en-US", nullptr},     {"", nullptr},          {"zh_Hant", nullptr},        {"en-XA", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parseStoredChoice(c.stored);
    if (c.choice) {
      ASSERT_TRUE(parsed) << c.stored;
      EXPECT_EQ(languageTag(*parsed), c.choice) << c.stored;
    } else {
      EXPECT_FALSE(parsed) << c.stored;
    }
  }
}

TEST(AppLocaleTest, StoredOverrideNeverFails) {
  testing::TempDir dir;
  EXPECT_FALSE(storedOverride(dir / "missing"));
  fs::create_directory(dir / "locale_preference");  // a folder in its place
  EXPECT_FALSE(storedOverride(dir.path()));
  testing::TempDir other;
  testing::write_file(other / "locale_preference", "EN");
  ASSERT_TRUE(storedOverride(other.path()));
  EXPECT_EQ(languageTag(*storedOverride(other.path())), "en");
}

TEST(AppLocaleTest, ControllerRestoresSavesAndKeepsOnlyTheNewestChoice) {
  testing::TempDir dir;
  const fs::path file = dir / "locale_preference";
  testing::write_file(file, "de");
  {
    LocaleController controller(dir.path());
    int changes = 0;
    QObject::connect(&controller, &LocaleController::localeChanged, [&] { ++changes; });
    EXPECT_FALSE(controller.locale());  // restored shortly after, not at once
    drainEvents();
    EXPECT_EQ(controller.localeTag(), "de");
    EXPECT_EQ(changes, 1);

    controller.setLocale(icu::Locale("fr"));
    drainEvents();
    EXPECT_EQ(testing::read_file(file), "fr");
    controller.setLocale(icu::Locale("fr"));  // same choice: no notice
    EXPECT_EQ(changes, 2);
  }
  {
    // German, then the system language before the first save ran: the file
    // ends deleted, never holding "de".
    LocaleController controller(dir.path());
    controller.setLocale(icu::Locale("de"));
    controller.setLocale(std::nullopt);
    drainEvents();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(controller.locale());  // the restore came too late to apply
  }
  {
    // A choice made before the restore ran wins over the stored one.
    testing::write_file(file, "ja");
    LocaleController controller(dir.path());
    controller.setLocaleTag("ko");
    drainEvents();
    EXPECT_EQ(controller.localeTag(), "ko");
    EXPECT_EQ(testing::read_file(file), "ko");
    // A locale that is none of the twelve applies for the run but is never written.
    controller.setLocale(icu::Locale("sv"));
    drainEvents();
    EXPECT_EQ(controller.localeTag(), "sv");
    EXPECT_EQ(testing::read_file(file), "ko");
    // The support folder is made when missing.
    LocaleController fresh(dir / "new" / "folder");
    fresh.setLocale(icu::Locale("zh_Hant"));
    drainEvents();
    EXPECT_EQ(testing::read_file(dir / "new" / "folder" / "locale_preference"), "zh-Hant");
  }
}

TEST(AppLocaleTest, BytesInEnglishAndGerman) {
  LocaleFormats en("en");
  struct Case {
    std::int64_t count;
    const char* text;
  };
  const Case cases[] = {
      {1023, "1,023 B"},         {1024, "1.0 KiB"},  {1048575, "1,024.0 KiB"}, {1048576, "1.0 MiB"},
      {-5, "0 B"},               {0, "0 B"},         {1073741824, "1.0 GiB"},   {1536, "1.5 KiB"},
      {5'000'000'000'000, "4,656.6 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(en.bytes(c.count), c.text) << c.count;
  EXPECT_EQ(LocaleFormats("de").bytes(1536), "1,5 KiB");
  EXPECT_EQ(LocaleFormats("de").bytes(1023), "1.023 B");
}

TEST(AppLocaleTest, BytesAgreeWithQtsLocaleDataInArabicFrenchAndJapanese) {
  // Values chosen away from rounding ties, where the two may round apart.
  const std::int64_t counts[] = {0, 7, 1023, 1536, 123'456, 98'765'432, 5'368'709'120, 1'234'567'890'123};
  for (const char* name : {"ar", "fr", "ja"}) {
    LocaleFormats formats(name);
    QLocale qt{QString::fromLatin1(name)};
    for (std::int64_t count : counts) {
      QString expected;
      if (count >= (1LL << 30)) {
        expected = qt.toString(static_cast<double>(count) / (1LL << 30), 'f', 1) + " GiB";
      } else if (count >= (1LL << 20)) {
        expected = qt.toString(static_cast<double>(count) / (1LL << 20), 'f', 1) + " MiB";
      } else if (count < 1024) {
        expected = qt.toString(static_cast<qlonglong>(count)) + " B";
      } else {
        expected = qt.toString(static_cast<double>(count) / 1024, 'f', 1) + " KiB";
      }
      EXPECT_EQ(QString::fromStdString(formats.bytes(count)), expected) << name << " " << count;
    }
  }
  // The digits and separators are the locale's own.
  EXPECT_EQ(LocaleFormats("ar").bytes(1536), "\xD9\xA1\xD9\xAB\xD9\xA5 KiB");             // ١٫٥
  EXPECT_EQ(LocaleFormats("fr").bytes(1048575), "1\xE2\x80\xAF" "024,0 KiB");            // U+202F
}

}  // namespace
}  // namespace tarnuvo::ui
