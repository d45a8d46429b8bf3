/*
 * Checks how a locale is mapped to one of the host's languages, and how a text is looked up by id
 * and language. The tests go from the locale mapping, through a sweep over the ids in the
 * languages of `kAll`, to exact texts and the lookups that must come back empty. They share
 * nothing but the constant `kAll`.
 */
#include "tarnuvo/host/host_strings.hpp"

#include <gtest/gtest.h>

namespace tarnuvo::host {
namespace {

// Written out by hand: a language added to the enum is swept by the tests below once it is listed
// here too.
constexpr HostLanguage kAll[] = {
    HostLanguage::ar_SA, HostLanguage::zh_TW, HostLanguage::de_DE, HostLanguage::en_US,
    HostLanguage::es_ES, HostLanguage::fr_FR, HostLanguage::ja_JP, HostLanguage::ko_KR,
    HostLanguage::pt_BR, HostLanguage::ru_RU, HostLanguage::id_ID, HostLanguage::zh_CN};

TEST(HostStrings, LocalesPickTheirTable) {
  struct Case {
    const char* locale;
    HostLanguage expected;
  };
  // Territories without a table of their own share one, as de_AT does with de_DE. For Chinese a
  // script in the name outweighs the territory: zh_Hant_US expects zh_TW. A language without a
  // table, and the "C" locale, expect English.
  const Case cases[] = {
      {"de_DE", HostLanguage::de_DE},   {"de_AT", HostLanguage::de_DE},
      {"en_GB", HostLanguage::en_US},   {"es_MX", HostLanguage::es_ES},
      {"fr_CA", HostLanguage::fr_FR},   {"ja_JP", HostLanguage::ja_JP},
      {"ko_KR", HostLanguage::ko_KR},   {"pt_PT", HostLanguage::pt_BR},
      {"ru_RU", HostLanguage::ru_RU},   {"id_ID", HostLanguage::id_ID},
      {"ar_EG", HostLanguage::ar_SA},   {"zh_CN", HostLanguage::zh_CN},
      {"zh_SG", HostLanguage::zh_CN},   {"zh_TW", HostLanguage::zh_TW},
      {"zh_HK", HostLanguage::zh_TW},   {"zh_Hant_US", HostLanguage::zh_TW},
      {"it_IT", HostLanguage::en_US},   {"C", HostLanguage::en_US},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_language_for(QLocale(QString::fromLatin1(c.locale))), c.expected) << c.locale;
  }
}

TEST(HostStrings, EveryEntryIsCarriedInEveryLanguage) {
  for (HostLanguage language : kAll) {
    // Counts through the ids as plain integers, so a gap in their numbering has to be skipped by
    // hand, as 106 is.
    for (int id = kStringShow; id <= kStringSaveScreenshot; ++id) {
      if (id == 106) continue;  // an icon's id, not a text
      QString text = host_string(id, language);
      EXPECT_FALSE(text.isEmpty()) << id << " " << host_language_tag(language).toStdString();
      // `size()` counts UTF-16 units, not bytes, so the limit means the same for Arabic as for
      // English.
      EXPECT_LE(text.size(), kHostStringMaxLength);
    }
  }
}

TEST(HostStrings, TextsAndMissingIds) {
  HostStrings english(HostLanguage::en_US);
  EXPECT_EQ(english.text(kStringOverlayHint),
            QString::fromUtf8("Drag to select an area \u00b7 Esc or right-click to cancel"));
  EXPECT_EQ(english.text(kStringUndo), QStringLiteral("Undo (Ctrl+Z)"));
  EXPECT_EQ(HostStrings(HostLanguage::ja_JP).text(kStringDone), QString::fromUtf8("\u5b8c\u4e86"));
  EXPECT_EQ(HostStrings(HostLanguage::zh_TW).text(kStringEllipse), QString::fromUtf8("\u6a62\u5713"));
  EXPECT_EQ(HostStrings(HostLanguage::de_DE).text(kStringSaveAs), QStringLiteral("Speichern unter"));
  EXPECT_EQ(english.text(kStringSaveScreenshot), QStringLiteral("Save Screenshot"));
  EXPECT_EQ(HostStrings(HostLanguage::ru_RU).text(kStringSaveScreenshot), QString::fromUtf8("\u0421\u043e\u0445\u0440\u0430\u043d\u0438\u0442\u044c \u0441\u043d\u0438\u043c\u043e\u043a"));
  EXPECT_EQ(english.text(kStringOpenReceiveFolder), QStringLiteral("Open Receive Folder"));
  EXPECT_EQ(HostStrings(HostLanguage::ar_SA).text(kStringShow), QString::fromUtf8("\u0625\u0638\u0647\u0627\u0631 Tarnuvo"));
  EXPECT_EQ(HostStrings(HostLanguage::ko_KR).text(kStringSendWith), QString::fromUtf8("Tarnuvo\uc73c\ub85c \ubcf4\ub0b4\uae30"));
  EXPECT_EQ(HostStrings(HostLanguage::fr_FR).text(kStringTakeScreenshot), QStringLiteral("Capture d'\u00e9cran"));
  // An id without a text gives an empty string, whether it lies between the others (106) or
  // outside them (0, 999).
  EXPECT_TRUE(english.text(106).isEmpty());
  EXPECT_TRUE(english.text(0).isEmpty());
  EXPECT_TRUE(english.text(999).isEmpty());
  EXPECT_TRUE(host_string(kStringDone, static_cast<HostLanguage>(40)).isEmpty());
  EXPECT_EQ(host_language_tag(HostLanguage::zh_CN), QStringLiteral("zh-CN"));
}

}  // namespace
}  // namespace tarnuvo::host
