/*
 * Breaks text into wrapped lines and measures the box they fill, in units of 1/96 inch.
 * OverlayFont builds the font, LayoutOverlayText stacks the lines, and TextAnnotationBounds turns
 * the result into a rectangle at a given origin. Going through one layout routine keeps line
 * breaks and bounds in agreement.
 */
#include "tarnuvo/screenshot/text_layout.hpp"

#include <QImage>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace tarnuvo::screenshot {
namespace {

constexpr float kMaxLayoutHeight = 100000.0f;

// Fonts are resolved for 96 dots per inch: a point is 96 / 72 units.
QImage MakeLayoutDevice() {
  // 3780 dots per metre times 0.0254 is about 96 dots per inch.
  QImage device(1, 1, QImage::Format_ARGB32_Premultiplied);
  device.setDotsPerMeterX(3780);
  device.setDotsPerMeterY(3780);
  return device;
}

}  // namespace

QFont OverlayFont(const char* family, int weight, float size) {
  QFont font(QString::fromLatin1(family));
  font.setWeight(static_cast<QFont::Weight>(weight));
  // Converts units to points: 20 becomes 15 points.
  font.setPointSizeF(static_cast<double>(size) * 72.0 / 96.0);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

OverlayTextLayout LayoutOverlayText(const QString& text, const QFont& font, float maxWidth) {
  QString shaped = text;
  // One QTextLayout does not break at a newline character, but it does at a line separator.
  shaped.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QImage device = MakeLayoutDevice();
  OverlayTextLayout out;
  out.maxWidth = maxWidth;
  out.layout = std::make_unique<QTextLayout>(shaped, font, &device);
  QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Makes naturalTextWidth count trailing spaces, so the box grows as they are typed.
  option.setFlags(QTextOption::IncludeTrailingSpaces);
  out.layout->setTextOption(option);
  out.layout->beginLayout();
  double y = 0;
  double width = 0;
  while (true) {
    QTextLine line = out.layout->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(maxWidth);
    line.setPosition(QPointF(0, y));
    y += line.height();
    width = std::max(width, line.naturalTextWidth());
    // Bounds the work for extremely long text; the reported height is capped to match.
    if (y >= kMaxLayoutHeight) break;
  }
  out.layout->endLayout();
  out.width = static_cast<float>(width);
  out.height = static_cast<float>(std::min<double>(y, kMaxLayoutHeight));
  return out;
}

OverlayTextLayout MakeAnnotationTextLayout(const QString& text, float fontSize, float wrapWidth) {
  return LayoutOverlayText(text, OverlayFont(kOverlayFontFamily, 600, fontSize), std::max(24.0f, wrapWidth));
}

DipRect TextAnnotationBounds(DipPoint origin, const QString& text, float fontSize, float wrapWidth) {
  OverlayTextLayout laid = MakeAnnotationTextLayout(text, fontSize, wrapWidth);
  if (!laid.layout || laid.layout->lineCount() == 0) {
    // A layout without lines still gets a visible height: size 20 gives a box 1 by 27.
    return {origin.x, origin.y, origin.x + 1, origin.y + std::ceil(1.35f * fontSize)};
  }
  return {origin.x, origin.y, origin.x + std::max(1.0f, std::ceil(laid.width)),
          origin.y + std::max(1.0f, std::ceil(laid.height))};
}

// Breaks inside the text stay: "a\nb\r\n" becomes "a\nb", and text of nothing but breaks becomes
// empty.
QString WithoutTrailingLineBreaks(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && (text[end - 1] == QLatin1Char('\r') || text[end - 1] == QLatin1Char('\n'))) --end;
  return text.left(end);
}

}  // namespace tarnuvo::screenshot
