// The pseudo-locale en_XA: accented, lengthened texts for exactly the keys
// its catalogue file lists; every other key shows the English text.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/l10n_gen/catalogue.hpp"
#include "tarnuvo/l10n_gen/json.hpp"

namespace tarnuvo::l10n {
namespace {

// Gathers the "pseudo" array of the pseudo-locale's own catalogue file into a set, so a name
// listed twice counts once when sizes are compared below.
std::set<std::string> pseudoKeys() {
  std::ifstream in(std::string(TARNUVO_SOURCE_DIR) + "/ui/l10n/catalogue/en_XA.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto root = gen::parse_json(text.str());
  std::set<std::string> keys;
  for (const auto& item : root->find("pseudo")->array) keys.insert(item.string);
  return keys;
}

TEST(PseudoLocaleTest, EdgeCases) {
  auto xa = *lookupAppLocalizations("en_XA");
  EXPECT_EQ(xa.localeName(), "en_XA");
  EXPECT_EQ(xa.receive(), "[Ŕëçëïṽë——]");
  EXPECT_EQ(xa.accept(), "Receive");  // no pseudo text: the English one
  EXPECT_EQ(xa.settings(), "[Šëţţïñĝš——]");
  EXPECT_EQ(xa.retry(), "[Ŕëţŕÿ——]");
  EXPECT_EQ(xa.language(), "[Låñĝüåĝë——]");
  // The two calls cover both plural forms: 1 takes the singular text and 3 the plural one, and the
  // digits pass through without accents.
  EXPECT_EQ(xa.transferFiles(1), "[1 ƒïlë——]");
  EXPECT_EQ(xa.transferFiles(3), "[3 ƒïlëš——]");
  EXPECT_EQ(xa.nearbyDeviceCount(1), "[1 ðëṽïçë——]");
  EXPECT_EQ(xa.nearbyDeviceCount(4), "[4 ðëṽïçëš——]");
  EXPECT_EQ(xa.incomingNotificationFilesBody("Desk", 1), "[Desk ŵåñţš ţö šëñð 1 ƒïlë. Öþëñ ţö ŕëšþöñð.——]");
  // The argument goes in unaccented.
  std::string offer = xa.offerFrom("Desk");
  EXPECT_TRUE(offer.ends_with("Desk——]")) << offer;
  EXPECT_EQ(offer, "[Ƒŕöṁ Desk——]");
  // The product name stays as it is.
  EXPECT_EQ(xa.screenshotPermissionTitle(), "[Šçŕëëñ Ŕëçöŕðïñĝ Þëŕṁïššïöñ Ñëëðëð——]");
  EXPECT_NE(xa.notificationPermissionDenied().find("Tarnuvo"), std::string::npos);
  EXPECT_EQ(xa.engineVersion("1.2"), "[Ç++ 1.2——]");
}

TEST(PseudoLocaleTest, AccentTable) {
  // Letters without an accented form map to themselves: j, l and q in lower case, and J, L, X, Y
  // and Z in upper case.
  EXPECT_EQ(gen::pseudo_accent("abcdefghijklmnopqrstuvwxyz"), "åƀçðëƒĝĥïjķlṁñöþqŕšţüṽŵẋÿẑ");
  EXPECT_EQ(gen::pseudo_accent("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "ÅƁÇÐËƑĜĦÎJĶLṀÑÖÞǪŔŠŢÛṼŴXYZ");
  // Letters inside braces are accented too, so this function does not itself protect placeholder
  // names, while digits, punctuation and the word Tarnuvo come through unchanged.
  EXPECT_EQ(gen::pseudo_accent("0-9 {count}, Tarnuvo!"), "0-9 {çöüñţ}, Tarnuvo!");
}

TEST(PseudoLocaleTest, CoversExactlyTheListedKeys) {
  auto keys = pseudoKeys();
  // This number is pinned, so adding or removing a listed key means changing it as well.
  EXPECT_EQ(keys.size(), 146u);
  auto en = catalogueFor(CatalogueLocale::en);
  auto xa = catalogueFor(CatalogueLocale::en_XA);
  std::size_t covered = 0;
  for (std::size_t k = 0; k < kMessageKeyCount; ++k) {
    auto key = static_cast<MessageKey>(k);
    std::vector<MessageArgument> arguments;
    // Both locales get the same arguments, built in parameter order and by kind, so a difference
    // between the results can only come from the catalogue texts. Plain keys get an empty list.
    for (const auto& parameter : messageParameters(key)) {
      if (parameter.kind == ParameterKind::integer) arguments.emplace_back(std::int64_t{5});
      else arguments.emplace_back(std::string_view("Desk"));
    }
    std::string english = en.format(key, arguments);
    std::string pseudo = xa.format(key, arguments);
    bool listed = keys.contains(std::string(messageKeyName(key)));
    if (listed) {
      ++covered;
      EXPECT_TRUE(pseudo.starts_with("[") && pseudo.ends_with("——]")) << messageKeyName(key) << ": " << pseudo;
      EXPECT_NE(pseudo, english) << messageKeyName(key);
    } else {
      EXPECT_EQ(pseudo, english) << messageKeyName(key);
    }
  }
  // A listed name that matches no message key is never met in the loop, which leaves covered
  // smaller than the set and fails here.
  EXPECT_EQ(covered, keys.size());
}

}  // namespace
}  // namespace tarnuvo::l10n
