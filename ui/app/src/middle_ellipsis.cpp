/*
 * Shortens a text in the middle until it fits a number of lines together with its prefix and
 * suffix, measured by real line layout and not by counting. shape() tries the full text, then the
 * text with break points between its characters, then the longest shortened form. Each attempt
 * goes through fits() on one shared layout.
 */
#include "tarnuvo/ui/app/middle_ellipsis.hpp"

#include <QFontMetricsF>
#include <QTextOption>
#include <cmath>

#include "tarnuvo/common/grapheme.hpp"

namespace tarnuvo::ui {
namespace {

constexpr QChar kZeroWidthSpace(0x200B);
constexpr QChar kEllipsis(0x2026);

QStringList characters(const QString& text) {
  const auto bounds = grapheme::boundaries(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
  QStringList out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    out << text.mid(static_cast<qsizetype>(bounds[i]), static_cast<qsizetype>(bounds[i + 1] - bounds[i]));
  }
  return out;
}

// Keeps k characters, six tenths of them in front, rounded up: 7 gives 5 and 2, 1 gives a head
// only, 0 just the ellipsis. The zero-width spaces let word wrap break between characters.
QString compose(const QStringList& chars, qsizetype k, const QString& prefix, const QString& suffix) {
  const auto head = static_cast<qsizetype>(std::ceil(static_cast<double>(k) * 0.6));
  QStringList parts = chars.mid(0, head);
  parts << QString(kEllipsis);
  if (k - head > 0) parts << chars.mid(chars.size() - (k - head));
  return prefix + parts.join(kZeroWidthSpace) + suffix;
}

}  // namespace

bool MiddleEllipsisShaper::fits(QTextLayout& layout, const QString& text, int maxLines, qreal width) {
  ++layouts_;
  layout.clearLayout();
  layout.setText(text);
  layout.beginLayout();
  int lines = 0;
  bool fitted = true;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // Word wrap lets an unbreakable word run past the line, so the natural width is checked too;
    // the 0.01 absorbs rounding. Leaving by break still reaches endLayout().
    if (++lines > maxLines || line.naturalTextWidth() > width + 0.01) {
      fitted = false;
      break;
    }
  }
  layout.endLayout();
  return fitted;
}

QString MiddleEllipsisShaper::shape(const QString& text, const QString& prefix, const QString& suffix, int maxLines,
                                    qreal width, const QFont& font) {
  layouts_ = 0;
  const QString full = prefix + text + suffix;
  const QStringList chars = characters(text);
  // With no usable width there is nothing to measure against, so the text comes back whole, and
  // shaped is still emitted.
  if (width <= 0 || !std::isfinite(width) || chars.isEmpty()) {
    emit shaped();
    return full;
  }
  maxLines = std::max(maxLines, 1);
  QTextLayout layout;  // the one layout of this build
  layout.setFont(font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);

  QString shown;
  if (fits(layout, full, maxLines, width)) {
    shown = full;
  } else if (QString spread = prefix + chars.join(kZeroWidthSpace) + suffix; fits(layout, spread, maxLines, width)) {
    shown = spread;
  } else {
    // Finds the largest k that fits, taking it that fewer characters fit wherever more do. Keeping
    // all is ruled out already, hence size minus one. Rounding mid up is needed to end: with low 4
    // and high 5, rounding down would try 4 for ever. If nothing fits, k is 0 and the bare
    // ellipsis is shown.
    qsizetype low = 0, high = chars.size() - 1;
    while (low < high) {
      const qsizetype mid = (low + high + 1) / 2;
      if (fits(layout, compose(chars, mid, prefix, suffix), maxLines, width)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    shown = compose(chars, low, prefix, suffix);
  }
  emit shaped();
  return shown;
}

qreal MiddleEllipsisShaper::naturalWidth(const QString& text, const QFont& font) const {
  return QFontMetricsF(font).horizontalAdvance(text);
}

}  // namespace tarnuvo::ui
