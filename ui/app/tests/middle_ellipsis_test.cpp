// The middle-shortened text: what it shows at a width, that what it shows
// fits and one more character would not, and the bound on layouts.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>

#include "tarnuvo/ui/app/middle_ellipsis.hpp"

namespace tarnuvo::ui {
namespace {

// Allows a line break without drawing anything, which lets the shaper wrap a word that has no
// spaces.
constexpr QChar kZwsp(0x200B);
constexpr QChar kEllipsis(0x2026);

// The size is in pixels, so the measured widths do not change with the resolution of the screen.
QFont testFont() {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(14);
  return font;
}

// The number of halvings needed to search n candidates: 6 for 40, 9 for 257. For n of 1 or less
// there is nothing to search.
int ceilLog2(int n) { return n <= 1 ? 0 : static_cast<int>(std::ceil(std::log2(n))); }

TEST(MiddleEllipsisTest, FullTextWhenItFitsOrTheWidthIsUnbounded) {
  MiddleEllipsisShaper shaper;
  const QString text = QStringLiteral("report.pdf");
  EXPECT_EQ(shaper.shape(text, QString(), QString(), 1, 1000, testFont()), text);
  // One layout of the plain text settles it when it fits.
  EXPECT_EQ(shaper.lastLayoutCount(), 1);
  EXPECT_EQ(shaper.shape(text, QStringLiteral("From "), QStringLiteral("!"), 1, 0, testFont()),
            QStringLiteral("From report.pdf!"));
  // A width of 0 stands for no limit, so the text is joined with its prefix and suffix without
  // measuring.
  EXPECT_EQ(shaper.lastLayoutCount(), 0);
}

TEST(MiddleEllipsisTest, ZeroWidthSpacesLetALongWordWrapWithoutAnEllipsis) {
  MiddleEllipsisShaper shaper;
  const QString word = QStringLiteral("abcdefghijklmnopqrstuvwxyzabcd");  // one long word
  const qreal oneLine = QFontMetricsF(testFont()).horizontalAdvance(word);
  // Two lines offer 1.2 times the needed width, which leaves room for an uneven break.
  const qreal width = oneLine * 0.6;  // two lines hold it, one does not
  const QString shown = shaper.shape(word, QString(), QString(), 2, width, testFont());
  EXPECT_FALSE(shown.contains(kEllipsis));
  EXPECT_EQ(QString(shown).remove(kZwsp), word);
  EXPECT_EQ(shown.count(kZwsp), word.size() - 1);
  // The first layout, without break points, does not fit; the second, with a zero-width space
  // between each pair of the 30 characters (29 in all), does, so no search follows.
  EXPECT_EQ(shaper.lastLayoutCount(), 2);
}

TEST(MiddleEllipsisTest, ShowsTheMostCharactersThatFitWithinTheLayoutBound) {
  MiddleEllipsisShaper shaper;
  for (int n : {2, 3, 7, 40, 100, 257}) {
    QString text;
    for (int i = 0; i < n; ++i) text += QChar(u'a' + i % 26);
    for (qreal width : {30.0, 80.0, 150.0}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " width=" << width);
      const QString shown = shaper.shape(text, QStringLiteral("<"), QStringLiteral(">"), 1, width, testFont());
      // For n = 257 this allows 2 + 9 = 11 layouts, where trying each length in turn could take
      // hundreds.
      EXPECT_LE(shaper.lastLayoutCount(), 2 + ceilLog2(n));
      if (!shown.contains(kEllipsis)) continue;  // fitted whole
      const QString plain = QString(shown).remove(kZwsp);
      ASSERT_TRUE(plain.startsWith('<') && plain.endsWith('>'));
      const QString inner = plain.mid(1, plain.size() - 2);
      const auto cut = inner.indexOf(kEllipsis);
      // The number of characters kept, that is, everything between the markers except the
      // ellipsis. With k = 7 the head is ceil(4.2) = 5 and the tail 2.
      const qsizetype k = inner.size() - 1;
      // head = ceil(0.6 k): the start and the end of the text around "…".
      EXPECT_EQ(cut, static_cast<qsizetype>(std::ceil(0.6 * static_cast<double>(k))));
      EXPECT_EQ(inner.left(cut), text.left(cut));
      EXPECT_EQ(inner.mid(cut + 1), text.right(k - cut));
      // With nothing kept, only the ellipsis and the markers remain. They cannot be shortened
      // further, so they may be wider than the line.
      if (k > 0) {
        QTextLayout layout(shown, testFont());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(width);
        EXPECT_LE(line.naturalTextWidth(), width + 0.01);
        layout.endLayout();
      }
      // One more character does not fit on the line.
      if (k + 1 < n) {
        const qsizetype head = static_cast<qsizetype>(std::ceil(0.6 * static_cast<double>(k + 1)));
        QString more = text.left(head) + kEllipsis + text.right(k + 1 - head);
        QStringList parts;
        for (QChar c : more) parts << QString(c);
        // Measured with the same zero-width spaces between the characters as the shaper puts in.
        // The half pixel below allows for differences between font metrics and a real layout.
        const qreal moreWidth =
            QFontMetricsF(testFont()).horizontalAdvance(QStringLiteral("<") + parts.join(kZwsp) + QStringLiteral(">"));
        EXPECT_GT(moreWidth, width - 0.5);
      }
    }
  }
}

TEST(MiddleEllipsisTest, NeverSplitsAUserPerceivedCharacter) {
  MiddleEllipsisShaper shaper;
  const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");  // two code points, one flag
  const QString text = flag.repeated(40);
  const QString shown = shaper.shape(text, QString(), QString(), 1, 120, testFont());
  ASSERT_TRUE(shown.contains(kEllipsis));
  const QString plain = QString(shown).remove(kZwsp).remove(kEllipsis);
  // A flag takes four UTF-16 units, so a single half left at the cut would give a remainder of 2.
  EXPECT_EQ(plain.size() % flag.size(), 0);
  EXPECT_EQ(QString(plain).remove(flag), QString());
}

}  // namespace
}  // namespace tarnuvo::ui
