// The shared formatters: middle ellipsis on user-perceived characters,
// durations, byte and rate texts, short device codes, content icons and
// peer names.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/app/formatters.hpp"

namespace tarnuvo::ui {
namespace {

const l10n::AppLocalizations& english() {
  static const auto texts = l10n::catalogueFor(l10n::CatalogueLocale::en);
  return texts;
}

TEST(FormattersTest, MiddleEllipsisCountsUserPerceivedCharacters) {
  const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(middleEllipsis(letters.left(28)), letters.left(28));
  EXPECT_EQ(middleEllipsis(letters.left(29)), letters.left(17) + QChar(0x2026) + letters.mid(19, 10));
  EXPECT_EQ(middleEllipsis(QString()), QString());

  // A family emoji of five code points (eight UTF-16 units) is one character.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  const QString withEmoji = letters.left(16) + family + letters.mid(16, 11);  // 28 characters
  EXPECT_EQ(middleEllipsis(withEmoji), withEmoji);
  const QString longer = withEmoji + QStringLiteral("Z");  // 29: the emoji is the 17th, kept whole
  EXPECT_EQ(middleEllipsis(longer), letters.left(16) + family + QChar(0x2026) + longer.right(10));
}

TEST(FormattersTest, FriendlyDuration) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {-5, "< 1s"},       {0, "< 1s"},        {999, "< 1s"},           {1000, "1s"},
      {1499, "1s"},       {1500, "2s"},       {59'499, "59s"},         {59'500, "1m 0s"},
      {61'000, "1m 1s"},  {3'599'000, "59m 59s"}, {3'600'000, "1h 0m"}, {3'659'000, "1h 0m"},
      {3'660'000, "1h 1m"}, {90'061'000, "25h 1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyDuration(english(), c.ms), QString::fromUtf8(c.text)) << c.ms;
}

TEST(FormattersTest, BytesRatesAndDeviceCodes) {
  const LocaleFormats en("en");
  EXPECT_EQ(transferBytes(en, 1023), QStringLiteral("1,023 B"));
  EXPECT_EQ(transferBytes(en, 1536), QStringLiteral("1.5 KB"));
  EXPECT_EQ(transferBytes(en, 3 * 1048576), QStringLiteral("3.0 MB"));
  EXPECT_EQ(transferBytes(en, 5LL << 30), QStringLiteral("5.0 GB"));
  EXPECT_EQ(transferRate(en, 2048), QStringLiteral("2.0 KB/s"));
  EXPECT_EQ(transferRate(LocaleFormats("de"), 1536), QStringLiteral("1,5 KB/s"));

  struct Case {
    const char* id;
    const char* code;
  };
  const Case cases[] = {
      {"fallback-ab12cd", "AB12"}, {"xyz", "----"}, {"a1-b2", "A1B2"}, {"", "----"},
      {"0f3e9a", "0F3E"},          {"ab1", "----"}, {"fallback-", "----"}, {"x-fallback-ab12", "FABA"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortDeviceCode(QString::fromUtf8(c.id)), QString::fromUtf8(c.code)) << c.id;
}

TEST(FormattersTest, FileTypeIcons) {
  struct Case {
    const char* name;
    int items;
    bool clipboard;
    bool text;
    ContentIcon icon;
  };
  const Case cases[] = {
      {"Photo.JPG", 1, false, false, ContentIcon::image},
      {"Photo.JPG", 2, false, false, ContentIcon::severalFolders},
      {"Photo.JPG", 1, true, true, ContentIcon::paste},
      {"notes.txt", 1, true, true, ContentIcon::paste},
      {"Clipboard.png", 1, true, false, ContentIcon::image},
      {"Hello there", 1, false, true, ContentIcon::textField},
      {"clip.webm", 1, false, false, ContentIcon::video},
      {"archive.tar.MOV", 1, false, false, ContentIcon::video},
      {"heic", 1, false, false, ContentIcon::image},  // no dot: the whole name is the last part
      {"report.pdf", 1, false, false, ContentIcon::file},
      {"photo.jpg.zip", 1, false, false, ContentIcon::file},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileTypeIcon(QString::fromUtf8(c.name), c.items, c.clipboard, c.text), c.icon) << c.name;
  }
  EXPECT_EQ(contentIconName(ContentIcon::severalFolders), "several-folders");
}

TEST(FormattersTest, PeerNames) {
  struct Case {
    const char* reported;
    const char* shown;
  };
  const Case cases[] = {
      {"Signed QR connection", "Scanned device"},
      {"Manual 192.168.1.20:41000", "Device at 192.168.1.20"},
      {"QR 10.0.0.7:5000", "Device at 10.0.0.7"},
      {"Manual [fe80::1]:41000", "Device at fe80::1"},
      {"Manual fe80::1:41000", "Device at fe80::1"},
      {"Manual desk.local:41000", "Manual desk.local:41000"},
      {"Manual 192.168.1.20", "Manual 192.168.1.20"},
      {"Manual [fe80::1", "Manual [fe80::1"},
      {"Manual 999.1.1.1:5", "Manual 999.1.1.1:5"},
      {"manual 10.0.0.7:5000", "manual 10.0.0.7:5000"},
      {"Calm Brook", "Calm Brook"},
      {"<b>x</b>", "<b>x</b>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerName(english(), QString::fromUtf8(c.reported)), QString::fromUtf8(c.shown)) << c.reported;
  }

  tarnuvo::testing::TempDir dir;
  DevicePreferences preferences(dir.path());
  preferences.initialize();
  QCoreApplication::processEvents();
  const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(preferences.setRemark(QString(), id, QStringLiteral("My laptop")));
  EXPECT_EQ(resolvedPeerName(english(), preferences, id.toUpper(), QStringLiteral("QR 10.0.0.7:5000")),
            QStringLiteral("My laptop"));
  EXPECT_EQ(resolvedPeerName(english(), preferences, QStringLiteral("fallback-1"), QStringLiteral("QR 10.0.0.7:5000")),
            QStringLiteral("Device at 10.0.0.7"));
  EXPECT_TRUE(isDesktopPlatform());
}

}  // namespace
}  // namespace tarnuvo::ui
