// The catalogue generator's checks: each refusal on a small broken file,
// naming the file and the key, and the parsed shape of a sound catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarnuvo/l10n_gen/catalogue.hpp"
#include "tarnuvo/l10n_gen/emit.hpp"
#include "tarnuvo/l10n_gen/json.hpp"

namespace tarnuvo::l10n::gen {
namespace {

namespace fs = std::filesystem;

// TARNUVO_TEST_DATA_DIR has to be defined for the compiler by the build; without it this file
// doesn't compile. Folder names in the tests below are relative to this path.
const fs::path kFixtures = fs::path(TARNUVO_TEST_DATA_DIR) / "catalogue";

// Puts the shared master en.json in front of the folder's own files, so a fixture folder holds
// just the other locales and all fixtures are checked against one set of English keys. Changing a
// key in that master therefore affects the refusal cases and the sound catalogue alike.
std::vector<fs::path> withMaster(const std::string& folder) {
  std::vector<fs::path> files{kFixtures / "master" / "en.json"};
  for (const auto& file : catalogue_files(kFixtures / folder)) files.push_back(file);
  return files;
}

// The folder name does double duty: it locates the fixture and becomes the suffix of the test
// name. GoogleTest accepts only letters, digits and underscores there and wants each suffix
// unique, so two rows can't share a folder.
struct Refusal {
  const char* folder;
  CatalogueErrorKind kind;
  const char* file;
  const char* key;
};

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, NamesFileAndKey) {
  const Refusal& refusal = GetParam();
  auto catalogue = load_catalogue(withMaster(refusal.folder), {});
  ASSERT_FALSE(catalogue.has_value());
  // A fixture must hold one fault and no more, since a second would raise the count to 2 and stop
  // the test here. This also guards the front() call that follows.
  ASSERT_EQ(catalogue.error().size(), 1u) << catalogue.error().front().describe();
  const CatalogueError& error = catalogue.error().front();
  EXPECT_EQ(error.kind, refusal.kind) << error.describe();
  EXPECT_EQ(error.file, refusal.file);
  EXPECT_EQ(error.key(), refusal.key);
  // The build log line carries both, so the author finds the text at once.
  EXPECT_NE(error.describe().find(refusal.file), std::string::npos);
  // Searching with the backticks included means the key must stand as a whole name: `sendNow`
  // would not be satisfied by a longer key that merely contains it.
  EXPECT_NE(error.describe().find(std::string("`") + refusal.key + "`"), std::string::npos);
}

// The folder name need not equal the error kind: unbalanced_braces is reported as message_syntax.
// An extra key in the variant pt_BR has its own kind, apart from the unknown_key that a base
// locale such as de gets.
INSTANTIATE_TEST_SUITE_P(
    BrokenFixtures, RefusalTest,
    testing::Values(
        Refusal{"missing_key", CatalogueErrorKind::missing_key, "de.json", "transferFiles"},
        Refusal{"unknown_key", CatalogueErrorKind::unknown_key, "de.json", "sendLater"},
        Refusal{"unknown_placeholder", CatalogueErrorKind::unknown_placeholder, "de.json", "sendToDevice"},
        Refusal{"plural_without_other", CatalogueErrorKind::plural_without_other, "de.json", "transferFiles"},
        Refusal{"unbalanced_braces", CatalogueErrorKind::message_syntax, "de.json", "sendToDevice"},
        Refusal{"variant_unknown_key", CatalogueErrorKind::variant_unknown_key, "pt_BR.json", "sendNow"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.folder); });

// The indices below rest on two orders asserted first: keys are send 0, sendToDevice 1,
// transferFiles 2, and locales are en 0, en_XA 1, fr 2, fr_CA 3. A new key or locale in the
// fixture can shift them.
TEST(GeneratorTest, SoundCatalogueParsesIntoNodesWithVariantsAndPseudoTexts) {
  auto catalogue = load_catalogue(withMaster("valid"), {.master = "en", .locales = {"en", "en_XA", "fr", "fr_CA"}});
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().front().describe();
  ASSERT_EQ(catalogue->keys, (std::vector<std::string>{"send", "sendToDevice", "transferFiles"}));
  ASSERT_EQ(catalogue->locales.size(), 4u);

  const auto& fr = catalogue->locales[2];
  const auto& fr_ca = catalogue->locales[3];
  EXPECT_FALSE(fr.base.has_value());
  // A base is a position in the locales list, so 2 means fr.
  EXPECT_EQ(fr_ca.base, 2u);
  // The variant holds only its override; the rest comes from its base.
  EXPECT_TRUE(fr_ca.messages[0].has_value());
  EXPECT_FALSE(fr_ca.messages[1].has_value());
  // An untranslated key is the master's text, under English plural rules.
  ASSERT_TRUE(fr.messages[2].has_value());
  EXPECT_TRUE(fr.messages[2]->english_plurals);
  // The nodes equal the master's, so the flag above is what tells this text from a real French
  // one; without it French rules would pick the one form for a count of 0.
  EXPECT_EQ(fr.messages[2]->nodes, catalogue->locales[0].messages[2]->nodes);
  EXPECT_FALSE(fr.messages[1]->english_plurals);

  const auto& plural = catalogue->locales[0].messages[2]->nodes;
  ASSERT_EQ(plural.size(), 1u);
  EXPECT_EQ(plural[0].kind, MessageNode::Kind::plural);
  ASSERT_EQ(plural[0].forms.size(), 2u);
  EXPECT_EQ(plural[0].forms[1].category, PluralCategory::other);
  // The text "{count} files" splits into the argument and the literal " files", whose leading
  // space has to survive parsing.
  ASSERT_EQ(plural[0].forms[1].nodes.size(), 2u);
  EXPECT_EQ(plural[0].forms[1].nodes[0].kind, MessageNode::Kind::argument);
  EXPECT_EQ(plural[0].forms[1].nodes[1].text, " files");

  // The pseudo-locale answers exactly the listed keys.
  const auto& xa = catalogue->locales[1];
  // Unlike fr, which receives a copy of the master's text for a missing key, the pseudo-locale
  // leaves the slot empty.
  EXPECT_FALSE(xa.messages[0].has_value());
  ASSERT_TRUE(xa.messages[1].has_value());
  // Accents and brackets go on the literals alone. The placeholder stays a separate argument node
  // between them, so the device name is still filled in.
  ASSERT_EQ(xa.messages[1]->nodes.size(), 3u);
  EXPECT_EQ(xa.messages[1]->nodes.front().text, "[Šëñð ţö ");
  EXPECT_EQ(xa.messages[1]->nodes[1].kind, MessageNode::Kind::argument);
  EXPECT_EQ(xa.messages[1]->nodes.back().text, "——]");
}

// The two lists must match in both directions. A requested ja without a file is reported under the
// file name it would have had, and a present en_XA.json that nobody requested is refused too.
TEST(GeneratorTest, RequestedLocalesMustMatchTheFiles) {
  auto missing = load_catalogue(withMaster("valid"), {.master = "en", .locales = {"en", "en_XA", "fr", "fr_CA", "ja"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().front().kind, CatalogueErrorKind::missing_locale);
  EXPECT_EQ(missing.error().front().file, "ja.json");

  auto extra = load_catalogue(withMaster("valid"), {.master = "en", .locales = {"en", "fr", "fr_CA"}});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().front().kind, CatalogueErrorKind::unexpected_locale);
  EXPECT_EQ(extra.error().front().file, "en_XA.json");
}

TEST(GeneratorTest, MessageSyntaxRefusals) {
  const std::vector<Parameter> params{{"count", ParameterKind::integer}, {"name", ParameterKind::text}};
  struct Case {
    const char* text;
    CatalogueErrorKind kind;
  };
  // The first text opens four braces and closes three, and the third repeats the form one. The
  // last names a parameter absent from params. Doubled or quoting apostrophes, # and =0 are ICU
  // syntax that gets a refusal instead of being shown literally.
  const Case cases[] = {
      {"{count, plural, one{1} other{{count}}", CatalogueErrorKind::message_syntax},
      {"closing } alone", CatalogueErrorKind::message_syntax},
      {"{count, plural, one{1} one{one} other{n}}", CatalogueErrorKind::message_syntax},
      {"{name, plural, one{1} other{n}}", CatalogueErrorKind::plural_of_text},
      {"{count, select, one{1} other{n}}", CatalogueErrorKind::unsupported_syntax},
      {"{count, plural, =0{none} other{n}}", CatalogueErrorKind::unsupported_syntax},
      {"{count, plural, one{# file} other{# files}}", CatalogueErrorKind::unsupported_syntax},
      {"It''s {name}", CatalogueErrorKind::unsupported_syntax},
      {"'{name}'", CatalogueErrorKind::unsupported_syntax},
      {"{size}", CatalogueErrorKind::unknown_placeholder},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message(c.text, params);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text << ": " << parsed.error().detail;
  }
  // Plain apostrophes are ordinary text.
  auto apostrophe = parse_message("Couldn't open {name}'s file", params);
  ASSERT_TRUE(apostrophe.has_value());
  EXPECT_EQ(apostrophe->front().text, "Couldn't open ");
  EXPECT_EQ(apostrophe->back().text, "'s file");
}

TEST(GeneratorTest, JsonReaderRefusesWhatWouldHideAText) {
  const char* bad[] = {
      R"({"messages": {"send": "a", "send": "b"}})",  // a repeated key would silently win
      R"({"send": "unterminated})",
      "{\"send\": \"bad \xC3\x28 utf8\"}",
      R"({"send": "a",})",
      R"({"send": "\ud800"})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_json(text).has_value()) << text;

  auto good = parse_json("{\"b\": \"\\u00e9\\n\", \"a\": [1, true, null]}");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->object[0].name, "b");  // order kept
  EXPECT_EQ(good->object[0].value.string, "é\n");
  EXPECT_EQ(good->object[1].value.array.size(), 3u);

  auto located = parse_json("{\n  \"a\": \"x\",\n  \"a\": \"y\"\n}");
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().line, 3u);
  EXPECT_NE(located.error().reason.find("repeated member \"a\""), std::string::npos) << located.error().reason;
}

TEST(GeneratorTest, BuildSettingsAreSubstitutedAndUnknownOnesRefused) {
  const fs::path dir = fs::path(testing::TempDir()) / "l10n_settings";
  fs::create_directories(dir);
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_catalogue reads it.
    std::ofstream(dir / "en.json") << R"({"locale": "en", "messages": {"visit": "Visit https://${SITE}/privacy/"}})";
  }
  auto with = load_catalogue({dir / "en.json"}, {.settings = {{"SITE", "example.org"}}});
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->locales[0].messages[0]->nodes[0].text, "Visit https://example.org/privacy/");
  // Same file, no settings: the refusal can come only from the missing SITE value.
  auto without = load_catalogue({dir / "en.json"}, {});
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().front().kind, CatalogueErrorKind::unknown_setting);
  EXPECT_EQ(without.error().front().key(), "visit");
}

// The name delete is reserved in both C++ and QML's JavaScript. The name format is no keyword, but
// the texts class already has a format method taking a key and arguments.
TEST(GeneratorTest, KeywordKeysGetUsableCppNames) {
  EXPECT_EQ(cpp_identifier("delete"), "delete_");
  EXPECT_EQ(cpp_identifier("format"), "format_");
  EXPECT_EQ(cpp_identifier("copy"), "copy");
  EXPECT_EQ(qml_identifier("delete"), "delete_");
  EXPECT_EQ(qml_identifier("close"), "close");
}

}  // namespace
}  // namespace tarnuvo::l10n::gen
