// The translation rule tables: the real catalogue passes every table, and
// the validator refuses one small broken fixture per rule family, naming
// the language and the key.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarnuvo/l10n_gen/catalogue.hpp"
#include "tarnuvo/l10n_gen/rules.hpp"

namespace tarnuvo::l10n::gen {
namespace {

namespace fs = std::filesystem;

const fs::path kModule = fs::path(TARNUVO_SOURCE_DIR) / "ui" / "l10n";
const fs::path kRuleFixtures = fs::path(TARNUVO_TEST_DATA_DIR) / "rules";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string allProblems(const std::vector<RuleError>& errors) {
  std::string out;
  for (const auto& error : errors) out += error.describe() + "\n";
  return out;
}

TEST(RulesTest, EveryTranslatedLocalePassesItsTable) {
  CatalogueOptions options;
  options.locales = {"ar", "de", "en", "en_XA", "es", "fr", "id", "ja", "ko",
                     "pt", "pt_BR", "ru", "zh", "zh_Hans", "zh_Hant"};
  options.settings = {{"TARNUVO_SITE_HOST", "tarnuvo.example"}};
  auto catalogue = load_catalogue(catalogue_files(kModule / "catalogue"), options);
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().front().describe();
  for (const char* locale : {"ar", "de", "es", "fr", "id", "ja", "ko", "pt", "pt_BR", "ru", "zh", "zh_Hans", "zh_Hant"})
    EXPECT_TRUE(fs::exists(kModule / "rules" / (std::string(locale) + ".json"))) << locale;
  auto errors = check_rule_tables(*catalogue, kModule / "rules");
  EXPECT_TRUE(errors.empty()) << allProblems(errors);
}

// The fixture catalogue: a small master and German; a case folder holds
// only what it breaks (de.json, rules/de.json), the rest comes from valid/.
struct Fixture {
  std::vector<RuleError> errors;
  bool loaded = false;
};

Fixture checkFixture(const std::string& folder) {
  auto pick = [&](const fs::path& relative) {
    fs::path own = kRuleFixtures / folder / relative;
    return fs::exists(own) ? own : kRuleFixtures / "valid" / relative;
  };
  CatalogueOptions options;
  options.locales = {"en", "de"};
  options.settings = {{"SITE", "example.org"}};
  auto catalogue = load_catalogue({kRuleFixtures / "master" / "en.json", pick("de.json")}, options);
  if (!catalogue) {
    ADD_FAILURE() << folder << ": " << catalogue.error().front().describe();
    return {};
  }
  return {check_locale_rules(*catalogue, "de", readFile(pick("rules/de.json")),
                             readFile(kRuleFixtures / "valid" / "rules" / "common.json")),
          true};
}

TEST(RulesTest, TheValidFixturePasses) {
  auto fixture = checkFixture("valid");
  ASSERT_TRUE(fixture.loaded);
  EXPECT_TRUE(fixture.errors.empty()) << allProblems(fixture.errors);
}

struct RuleRefusal {
  const char* folder;
  RuleErrorKind kind;
  const char* key;
};

class RuleRefusalTest : public testing::TestWithParam<RuleRefusal> {};

TEST_P(RuleRefusalTest, NamesLanguageAndKey) {
  const RuleRefusal& refusal = GetParam();
  auto fixture = checkFixture(refusal.folder);
  ASSERT_TRUE(fixture.loaded);
  ASSERT_FALSE(fixture.errors.empty()) << refusal.folder << " passed";
  for (const auto& error : fixture.errors) {
    EXPECT_EQ(error.kind, refusal.kind) << error.describe();
    EXPECT_EQ(error.locale, "de");
    EXPECT_EQ(error.key, refusal.key) << error.describe();
    // The build log line names both, so the author finds the text at once.
    EXPECT_EQ(error.describe().rfind("de: key `" + std::string(refusal.key) + "`: ", 0), 0u) << error.describe();
    EXPECT_NE(error.describe().find(error.code()), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrokenFixtures, RuleRefusalTest,
    testing::Values(
        // transferFiles without its one form; with a zero form German lacks
        RuleRefusal{"missing_form", RuleErrorKind::missing_form, "transferFiles"},
        RuleRefusal{"extra_form", RuleErrorKind::extra_form, "transferFiles"},
        // itemsSelected keeps the English master, but the file translates it
        RuleRefusal{"translated_english_master", RuleErrorKind::english_master, "itemsSelected"},
        // accept shares its text with receive
        RuleRefusal{"unequal_pair", RuleErrorKind::equal_texts, "accept"},
        RuleRefusal{"changed_telling_row", RuleErrorKind::telling_row, "transferDetailsItemAvgRate"},
        // "1,000" in German, which writes "1.000"
        RuleRefusal{"english_grouping", RuleErrorKind::literal_number, "messageSelectionLimit"},
        RuleRefusal{"dropped_placeholder", RuleErrorKind::placeholder, "sendToDevice"},
        // English quotation marks around the device name
        RuleRefusal{"foreign_quotes", RuleErrorKind::quotation, "blockDeviceMessage"},
        // the French space before a German colon
        RuleRefusal{"spaced_colon", RuleErrorKind::colon, "deviceShortCode"},
        RuleRefusal{"lost_site_address", RuleErrorKind::build_setting, "privacyPolicyOpenFailed"},
        RuleRefusal{"toolkit_accelerator", RuleErrorKind::toolkit_label, "copy"},
        RuleRefusal{"fixed_text", RuleErrorKind::fixed_text, "appName"},
        // "Details" reads as in English, but the table no longer says so
        RuleRefusal{"english_leftover", RuleErrorKind::english_leftover, "details"},
        // the table forgets a count key of the master
        RuleRefusal{"unlisted_count_key", RuleErrorKind::invalid_table, "transferFiles"}),
    [](const testing::TestParamInfo<RuleRefusal>& info) { return std::string(info.param.folder); });

// The fixtures of the rules Japanese, Russian and Chinese need: a master
// with a sender and a count in one text, and ja, ru, zh and zh_Hant (a
// variant of zh); a case folder holds only the files it breaks.
const fs::path kMoreFixtures = fs::path(TARNUVO_TEST_DATA_DIR) / "rules_ja_ru_zh";

struct LocaleRefusal {
  const char* folder;
  const char* locale;
  RuleErrorKind kind;
  const char* key;
};

std::expected<std::vector<RuleError>, std::string> checkMoreFixture(const std::string& folder,
                                                                    const std::string& locale) {
  auto pick = [&](const fs::path& relative) {
    fs::path own = kMoreFixtures / folder / relative;
    return fs::exists(own) ? own : kMoreFixtures / "valid" / relative;
  };
  CatalogueOptions options;
  options.locales = {"en", "ja", "ru", "zh", "zh_Hant"};
  auto catalogue = load_catalogue({kMoreFixtures / "master" / "en.json", pick("ja.json"), pick("ru.json"),
                                   pick("zh.json"), pick("zh_Hant.json")},
                                  options);
  if (!catalogue) return std::unexpected(catalogue.error().front().describe());
  return check_locale_rules(*catalogue, locale, readFile(pick("rules/" + locale + ".json")),
                            readFile(kMoreFixtures / "valid" / "rules" / "common.json"));
}

TEST(RulesTest, TheValidJapaneseRussianAndChineseFixturesPass) {
  for (const char* locale : {"ja", "ru", "zh", "zh_Hant"}) {
    auto errors = checkMoreFixture("valid", locale);
    ASSERT_TRUE(errors.has_value()) << errors.error();
    EXPECT_TRUE(errors->empty()) << allProblems(*errors);
  }
}

class LocaleRuleRefusalTest : public testing::TestWithParam<LocaleRefusal> {};

TEST_P(LocaleRuleRefusalTest, NamesLanguageAndKey) {
  const LocaleRefusal& refusal = GetParam();
  auto errors = checkMoreFixture(refusal.folder, refusal.locale);
  ASSERT_TRUE(errors.has_value()) << errors.error();
  ASSERT_FALSE(errors->empty()) << refusal.folder << " passed";
  for (const auto& error : *errors) {
    EXPECT_EQ(error.kind, refusal.kind) << error.describe();
    EXPECT_EQ(error.locale, refusal.locale);
    EXPECT_EQ(error.key, refusal.key) << error.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrokenFixtures, LocaleRuleRefusalTest,
    testing::Values(
        // Japanese one form "ファイル 1 個" beside the other form "ファイル {count} 件"
        LocaleRefusal{"one_form_wording", "ja", RuleErrorKind::one_form, "transferFiles"},
        // the sender before the count where the master's order holds
        LocaleRefusal{"sender_after_count", "ja", RuleErrorKind::placement, "transferCompletedSentSubtitle"},
        // the Traditional variant inherits the Simplified 拒绝
        LocaleRefusal{"simplified_in_traditional", "zh_Hant", RuleErrorKind::script, "reject"},
        // "1 файл" in the Russian one form, which 21 and 31 also take
        LocaleRefusal{"russian_one_without_count", "ru", RuleErrorKind::placeholder, "transferFiles"}),
    [](const testing::TestParamInfo<LocaleRefusal>& info) { return std::string(info.param.folder); });

TEST(RulesTest, ATableMustBeWellFormed) {
  CatalogueOptions options;
  options.locales = {"en", "de"};
  options.settings = {{"SITE", "example.org"}};
  auto catalogue = load_catalogue({kRuleFixtures / "master" / "en.json", kRuleFixtures / "valid" / "de.json"}, options);
  ASSERT_TRUE(catalogue.has_value());
  struct Case {
    const char* table;
    RuleErrorKind kind;
  };
  const Case cases[] = {
      {R"({"locale": "fr"})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "colour": "blue"})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "count_forms": {"transferFiles": ["one"]}})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "count_forms": {"transferFiles": ["single", "other"]}})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "english_master": ["sendLater"]})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "toolkit_labels": {"copy": {"qt": ["QLineEdit"]}}})", RuleErrorKind::toolkit_label},
      {R"({"locale": "de", "label_colon": {"form": "-", "keys": []}})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "overrides": []})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "placeholder_order": {"transferFiles": ["size"]}})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "one_reads_as_other": "yes"})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "script": "Latn"})", RuleErrorKind::invalid_table},
      {R"({"locale": "de", "toolkit_labels": {"copy": {"team_word": "x", "catalogue": "qt_de"}}})",
       RuleErrorKind::toolkit_label},
      {"{\"locale\": \"de\",", RuleErrorKind::invalid_table},
  };
  for (const auto& c : cases) {
    auto errors = check_locale_rules(*catalogue, "de", c.table, "");
    ASSERT_FALSE(errors.empty()) << c.table;
    EXPECT_EQ(errors.front().kind, c.kind) << c.table << ": " << errors.front().describe();
  }
  // A rule table for a locale the catalogue does not have.
  auto unknown = check_locale_rules(*catalogue, "fr", R"({"locale": "fr"})", "");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown.front().kind, RuleErrorKind::invalid_table);
}

}  // namespace
}  // namespace tarnuvo::l10n::gen
