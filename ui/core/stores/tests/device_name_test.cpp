// Device names: the language each locale name takes, the twelve word lists,
// and every one of the 1024 English combinations reached.
#include <gtest/gtest.h>

#include <QString>
#include <random>
#include <set>

#include "tarnuvo/ui/core/device_name.hpp"

namespace tarnuvo::ui {
namespace {

// Random bytes that give the indexes 2 and 0, then 2 and 0 again.
RandomBytes fixedDraws() {
  // The counter lives in the returned function and carries on from one call to the next, so the
  // bytes alternate whether the two draws come as one span of two or as two spans of one. A new
  // call of fixedDraws() starts again at the byte for index 2.
  return [n = 0](std::span<std::uint8_t> out) mutable {
    // 2 + 32 * 5 is 162, whose low five bits are 2. A generator that used the whole byte as the
    // index would run past a list of 32 words.
    for (auto& b : out) b = (n++ % 2 == 0) ? 2 + 32 * 5 : 0;  // bits above 31 are ignored
  };
}

TEST(DeviceNameTest, LocaleTable) {
  struct Case {
    const char* locale;
    const char* key;
    const char* name;  // with adjective 2 and noun 0
  };
  // Underscore and hyphen, and upper and lower case, must give the same key. A Chinese region or
  // script decides between the two Chinese lists, and a name with no list of its own, such as
  // sv_SE, C or the empty text, takes English.
  const Case cases[] = {
      {"en_US", "en", "Calm Brook"},
      {"de_DE", "de", "Klarer Bach"},
      {"fr_FR", "fr", "Ruisseau Agréable"},
      {"ja_JP", "ja", "軽やかな小川"},
      {"ru-RU", "ru", "Светлый Бор"},
      {"ko_KR", "ko", "고요한 시냇물"},
      {"zh_TW", "zh_hant", "溫暖白樺"},
      {"zh-HK", "zh_hant", "溫暖白樺"},
      {"zh-Hant-CN", "zh_hant", "溫暖白樺"},
      {"ZH_MO", "zh_hant", "溫暖白樺"},
      {"zh_CN", "zh", "温暖白桦"},
      {"zh-Hans-SG", "zh", "温暖白桦"},
      {"es_ES", "es", "Arroyo Ágil"},
      {"pt_BR", "pt", "Arroio Ágil"},
      {"id_ID", "id", "Arus Asri"},
      {"ar_EG", "ar", "نهر هادئ"},
      {"sv_SE", "en", "Calm Brook"},
      {"", "en", "Calm Brook"},
      {"C", "en", "Calm Brook"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceNameWordsFor(c.locale).key, c.key) << c.locale;
    // The first draw picks the adjective in noun-first languages too: French gives adjective 2,
    // Agréable, and noun 0, Ruisseau, and only the joining puts the noun in front.
    EXPECT_EQ(generateDeviceName(c.locale, fixedDraws()), c.name) << c.locale;
  }
}

TEST(DeviceNameTest, TwelveListsOf32DistinctWordsWithTheirFirstWords) {
  // The first three words are spelled out because a draw selects by position: moving a word within
  // a list changes the name that the same bytes give.
  const std::map<std::string_view, std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> first{
      {"en", {{"Amber", "Bright", "Calm"}, {"Brook", "Cedar", "Cloud"}}},
      {"de", {{"Sanfter", "Heller", "Klarer"}, {"Bach", "Baum", "Berg"}}},
      {"ru", {{"Янтарный", "Бодрый", "Светлый"}, {"Бор", "Ветер", "Вихрь"}}},
      {"ko", {{"따스한", "밝은", "고요한"}, {"시냇물", "자작나무", "북극성"}}},
      {"ja", {{"穏やかな", "明るい", "軽やかな"}, {"小川", "白樺", "朝日"}}},
      {"zh", {{"安宁", "明亮", "温暖"}, {"白桦", "北斗", "晨星"}}},
      {"zh_hant", {{"安寧", "明亮", "溫暖"}, {"白樺", "北斗", "晨星"}}},
      {"fr", {{"Agile", "Aimable", "Agréable"}, {"Ruisseau", "Rivière", "Forêt"}}},
      {"es", {{"Alegre", "Amable", "Ágil"}, {"Arroyo", "Brisa", "Bosque"}}},
      {"pt", {{"Alegre", "Amável", "Ágil"}, {"Arroio", "Aurora", "Baía"}}},
      {"id", {{"Akrab", "Alami", "Asri"}, {"Arus", "Awan", "Bukit"}}},
      {"ar", {{"رقيق", "بهيج", "هادئ"}, {"نهر", "جبل", "وادي"}}},
  };
  ASSERT_EQ(deviceNameLanguages().size(), 12u);
  for (const auto& words : deviceNameLanguages()) {
    SCOPED_TRACE(std::string(words.key));
    // Stops the test here for an unlisted key, since at() below would throw.
    ASSERT_TRUE(first.contains(words.key));
    const auto& [adjectives, nouns] = first.at(words.key);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(words.adjectives[i], adjectives[i]);
      EXPECT_EQ(words.nouns[i], nouns[i]);
    }
    for (const auto* list : {&words.adjectives, &words.nouns}) {
      // Equal words collapse in the set, so a size of 32 shows that no word is repeated, which
      // would make some names likelier than others.
      std::set<std::string_view> distinct(list->begin(), list->end());
      EXPECT_EQ(distinct.size(), 32u);
      for (std::string_view word : *list) {
        // The length is passed along because a string_view need not end in a zero byte.
        const QString text = QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
        EXPECT_FALSE(text.isEmpty());
        EXPECT_FALSE(text.contains(QChar(' ')) || text.trimmed() != text) << word;
        // Capitalised where the script has capitals.
        EXPECT_FALSE(text[0].isLower()) << word;
      }
    }
  }
  // Index 31 is the highest that five bits can give, so these two pin the far end of the lists.
  EXPECT_EQ(deviceNameWordsFor("en").adjectives[31], "Radiant");
  EXPECT_EQ(deviceNameWordsFor("en").nouns[31], "Zephyr");
  // Adjective first in English, German, Russian, Korean, Japanese and
  // Chinese; noun first in the others; no separator in Japanese and Chinese.
  for (const auto& words : deviceNameLanguages()) {
    const bool nounFirst = std::set<std::string_view>{"fr", "es", "pt", "id", "ar"}.contains(words.key);
    const bool joined = std::set<std::string_view>{"ja", "zh", "zh_hant"}.contains(words.key);
    EXPECT_EQ(words.adjectiveFirst, !nounFirst) << words.key;
    EXPECT_EQ(words.separator, joined ? "" : " ") << words.key;
  }
}

TEST(DeviceNameTest, SeededDrawsReachEveryEnglishCombination) {
  // The fixed seed makes every run draw the same names, so a failure can be repeated.
  std::mt19937 engine(20240611);
  // The engine is captured by reference, so copies of this function share one sequence instead of
  // each starting it again.
  RandomBytes seeded = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  };
  const auto& en = deviceNameWordsFor("en");
  std::set<std::string> all;
  for (auto a : en.adjectives)
    for (auto n : en.nouns) all.insert(std::string(a) + " " + std::string(n));
  // 32 times 32 different texts: no two pairs of words join to the same name.
  ASSERT_EQ(all.size(), 1024u);
  std::set<std::string> seen;
  // Even draws need about 7,700 names on average to meet all 1024, so 40,000 leaves ample room,
  // and the loop ends as soon as the set is full.
  for (int i = 0; i < 40'000 && seen.size() < all.size(); ++i) {
    std::string name = generateDeviceName("en_GB", seeded);
    ASSERT_TRUE(all.contains(name)) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 1024u);
  // The secure source gives names of the same set.
  EXPECT_TRUE(all.contains(generateDeviceName("en")));
}

}  // namespace
}  // namespace tarnuvo::ui
