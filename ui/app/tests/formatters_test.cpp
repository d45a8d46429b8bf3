// The shared formatters: middle ellipsis on user-perceived characters,
// durations, byte and rate texts, short device codes, content icons and
// peer names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <optional>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/app/formatters.hpp"

namespace tarnuvo::ui {
namespace {

// Built on the first use and kept until the process ends, so the returned reference stays valid
// for every test.
const l10n::AppLocalizations& english() {
  static const auto texts = l10n::catalogueFor(l10n::CatalogueLocale::en);
  return texts;
}

TEST(FormattersTest, MiddleEllipsisCountsUserPerceivedCharacters) {
  const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
  // 28 characters is the longest text left whole.
  EXPECT_EQ(middleEllipsis(letters.left(28)), letters.left(28));
  // One more gives 17 from the start, the ellipsis and 10 from the end, again 28 in all. Of the 29
  // characters, those at index 17 and 18 ("r" and "s") are dropped.
  EXPECT_EQ(middleEllipsis(letters.left(29)), letters.left(17) + QChar(0x2026) + letters.mid(19, 10));
  EXPECT_EQ(middleEllipsis(QString()), QString());

  // A family emoji of five code points (eight UTF-16 units) is one character.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  // 16 letters, the emoji and 11 letters count as 28, though they take 16 + 8 + 11 = 35 UTF-16
  // units. Counting units would shorten this text.
  const QString withEmoji = letters.left(16) + family + letters.mid(16, 11);  // 28 characters
  EXPECT_EQ(middleEllipsis(withEmoji), withEmoji);
  const QString longer = withEmoji + QStringLiteral("Z");  // 29: the emoji is the 17th, kept whole
  EXPECT_EQ(middleEllipsis(longer), letters.left(16) + family + QChar(0x2026) + longer.right(10));
}

// Cut by python3-regex's grapheme clusters (\\X), an implementation of the
// segmentation rules of its own: each line in gives one line out.
std::optional<QStringList> cutByOracle(const QStringList& texts) {
  // No value means that the oracle could not run. A python3 without the regex module ends here as
  // well, because its failing import gives a non-zero exit code.
  if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty()) return std::nullopt;
  QProcess python;
  python.start(QStringLiteral("python3"),
               {QStringLiteral("-c"), QStringLiteral("import sys, regex\n"
                                                     "for line in sys.stdin.read().split('\\n'):\n"
                                                     "    g = regex.findall(r'\\X', line)\n"
                                                     "    out = ''.join(g) if len(g) <= 28 else ''.join(g[:17]) + '\\u2026' + ''.join(g[-10:])\n"
                                                     "    sys.stdout.write(out + '\\n')\n")});
  // The texts are joined by line feeds with none at the end, so the script sees exactly as many
  // lines as there are texts. For that reason no text may contain a line feed.
  python.write(texts.join(QChar('\n')).toUtf8());
  // The script reads its input to the end, so without closing the channel it would never finish
  // and the wait below would use up its 20 seconds.
  python.closeWriteChannel();
  if (!python.waitForFinished(20'000) || python.exitCode() != 0) return std::nullopt;
  QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).split(QChar('\n'));
  // Each output line ends in a line feed, so the split leaves one empty piece after the last one.
  lines.removeLast();
  return lines;
}

TEST(FormattersTest, MiddleEllipsisAgreesWithAnIndependentSegmenter) {
  // Family (ZWJ sequence), flags (regional indicator pairs), a letter with
  // two combining marks, Hangul jamo, CR LF and a keycap.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
  const QString marked = QString::fromUtf8("e\xCC\x81\xCC\xA3");
  const QString jamo = QString::fromUtf8("\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8");
  const QString keycap = QString::fromUtf8("1\xEF\xB8\x8F\xE2\x83\xA3");
  const QString pieces[] = {family, flag, marked, jamo, keycap, QStringLiteral("a")};
  QStringList texts;
  // Lengths on both sides of the limit of 28, and one far above it. The six rotations start with
  // each piece in turn, so the places where the text is cut fall on different kinds of characters.
  for (int length : {27, 28, 29, 30, 45}) {
    for (int rotate = 0; rotate < 6; ++rotate) {
      QString text;
      for (int i = 0; i < length; ++i) text += pieces[(i + rotate) % 6];
      texts << text;
    }
  }
  // Flags in a row have no separator, so the indicators must be paired from the start; 28 flags
  // are just at the limit and stay whole. The 29 families and 40 marked letters are over it.
  texts << family.repeated(29) << flag.repeated(28) << marked.repeated(40);
  const auto expected = cutByOracle(texts);
  if (!expected) GTEST_SKIP() << "python3 with the regex module is not available";
  // Checked first because the loop reads `expected` by the index of `texts`.
  ASSERT_EQ(expected->size(), texts.size());
  for (qsizetype i = 0; i < texts.size(); ++i) EXPECT_EQ(middleEllipsis(texts[i]), expected->at(i)) << i;
}

TEST(FormattersTest, FormatDuration) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Values are cut, not rounded: 1999 ms is 1.9s and 59,999 ms is 59s. Tenths appear only below
  // ten seconds, and negative input counts as 0. Hours are not turned into days: 90,061,000 ms is
  // 25 hours (90,000,000) plus 61 seconds, so 25h 1m 1s.
  const Case cases[] = {
      {-5, "0ms"},           {0, "0ms"},         {950, "950ms"},        {999, "999ms"},
      {1000, "1.0s"},        {1999, "1.9s"},     {9999, "9.9s"},        {10'000, "10s"},
      {59'999, "59s"},       {60'000, "1m 0s"},  {61'999, "1m 1s"},     {3'599'999, "59m 59s"},
      {3'600'000, "1h 0m 0s"}, {3'723'000, "1h 2m 3s"}, {90'061'000, "25h 1m 1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ms), QString::fromUtf8(c.text)) << c.ms;
}

TEST(FormattersTest, BidiControlsAreRemovedForDisplay) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The literals are split after an escape because a hex escape takes in every hex digit that
  // follows: without the break, the "f" of "fdp" would become part of \xAE.
  const Case cases[] = {
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},                          // RLO
      {"\xE2\x80\xAA" "a\xE2\x80\xAB" "b\xE2\x80\xAC" "c\xE2\x80\xAD", "abc"},     // LRE RLE PDF LRO
      {"\xE2\x81\xA6" "x\xE2\x81\xA7" "y\xE2\x81\xA8" "z\xE2\x81\xA9", "xyz"},     // LRI RLI FSI PDI
      // Marks and joiners stay: they do not reorder what follows.
      {"a\xE2\x80\x8F" "b\xE2\x80\x8D" "c", "a\xE2\x80\x8F" "b\xE2\x80\x8D" "c"},
      {"\xD9\x85\xD9\x84\xD9\x81.txt", "\xD9\x85\xD9\x84\xD9\x81.txt"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutBidiControls(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(FormattersTest, FriendlyDuration) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Here seconds are rounded to the nearest, so 1499 ms is 1s, 1500 ms is 2s, and 59,500 ms
  // becomes 60 seconds and carries into 1m 0s. Anything below 1000 ms is "< 1s", even 999, which
  // would round up. From one hour on the seconds are left out: 3,659,000 ms is 1h 0m.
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
  // Units step by 1024, so 1023 is still in bytes and 1536 / 1024 gives 1.5 KB. Grouping and
  // decimal signs come from the locale.
  EXPECT_EQ(transferBytes(en, 1023), QStringLiteral("1,023 B"));
  EXPECT_EQ(transferBytes(en, 1536), QStringLiteral("1.5 KB"));
  EXPECT_EQ(transferBytes(en, 3 * 1048576), QStringLiteral("3.0 MB"));
  // The long long operand is needed, as 5 << 30 does not fit in a 32-bit int.
  EXPECT_EQ(transferBytes(en, 5LL << 30), QStringLiteral("5.0 GB"));
  EXPECT_EQ(transferRate(en, 2048), QStringLiteral("2.0 KB/s"));
  EXPECT_EQ(transferRate(LocaleFormats("de"), 1536), QStringLiteral("1,5 KB/s"));

  struct Case {
    const char* id;
    const char* code;
  };
  // The code is the first four hex digits in upper case, after a leading "fallback-" is removed;
  // other characters are skipped. In "x-fallback-ab12" the prefix is not at the start, so its own
  // letters f, a, b, a give FABA. Fewer than four digits, as in "ab1", give "----".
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
  // More than one item gives the folders icon whatever the name is. Clipboard text gives paste,
  // even for "notes.txt", but a clipboard item that is not text goes by its name. Only the part
  // after the last dot counts, in any letter case: "archive.tar.MOV" is a video, "photo.jpg.zip" a
  // plain file.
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
  // A name is rewritten only if an exact "Manual " or "QR " is followed by a valid IP address and
  // a port. Without brackets the last colon separates the port, so "fe80::1:41000" is address
  // fe80::1. A host name, a missing port, an open bracket, 999 in an address or a small "manual"
  // leave the text as it was. Tags also pass through, so the display must treat the result as
  // plain text.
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

  // Declared before the preferences, so the folder outlives the store that works in it.
  tarnuvo::testing::TempDir dir;
  DevicePreferences preferences(dir.path());
  preferences.initialize();
  QCoreApplication::processEvents();
  const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(preferences.setRemark(QString(), id, QStringLiteral("My laptop")));
  // The remark was saved under the lower-case id and is found by the upper-case one, and it wins
  // over the name the peer reported.
  EXPECT_EQ(resolvedPeerName(english(), preferences, id.toUpper(), QStringLiteral("QR 10.0.0.7:5000")),
            QStringLiteral("My laptop"));
  // An id without a remark falls back to the rewritten reported name.
  EXPECT_EQ(resolvedPeerName(english(), preferences, QStringLiteral("fallback-1"), QStringLiteral("QR 10.0.0.7:5000")),
            QStringLiteral("Device at 10.0.0.7"));
  EXPECT_TRUE(isDesktopPlatform());
}

}  // namespace
}  // namespace tarnuvo::ui
