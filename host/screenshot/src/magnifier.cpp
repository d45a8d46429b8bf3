/*
 * Shows the pixels around the pointer enlarged, with the position and colour of the one aimed at.
 * UpdateMagnifier finds the pixel, reads its colour from the capture and places the panel within
 * the bounds; Draw then paints from those stored fields and takes the enlarged pixels from the
 * backdrop image. Draw therefore shows the state of the last update and paints nothing while the
 * magnifier is hidden.
 */
#include "tarnuvo/screenshot/magnifier.hpp"

#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "tarnuvo/screenshot/paint_support.hpp"

namespace tarnuvo::screenshot {
namespace {

constexpr double kZoom = 124.0;
constexpr int kCells = 15;
// About 8.27 units, so cell edges generally fall between whole units.
constexpr double kCell = kZoom / kCells;

}  // namespace

QString Magnifier::PositionText() const { return QStringLiteral("%1, %2").arg(pixelX).arg(pixelY); }

QString Magnifier::ColorText() const {
  // Each channel is padded to two digits: red 10, green 0, blue 255 reads #0A00FF.
  return QStringLiteral("#%1%2%3")
      .arg(red, 2, 16, QLatin1Char('0'))
      .arg(green, 2, 16, QLatin1Char('0'))
      .arg(blue, 2, 16, QLatin1Char('0'))
      .toUpper();
}

void UpdateMagnifier(Magnifier& magnifier, const MonitorCapture& capture, DipPoint p, const DipRect& bounds) {
  const float bw = bounds.Width();
  const float bh = bounds.Height();
  // Also guards the divisions by the bounds and the clamps to width - 1 and height - 1 below.
  if (bw <= 0 || bh <= 0 || capture.width == 0 || capture.height == 0 || capture.pixels.empty()) {
    magnifier.Hide();
    return;
  }
  const double width = capture.width;
  const double height = capture.height;
  // With a capture 1920 pixels wide shown in 1280 units, x = 100 lands on pixel 150. The pointer
  // on the far edge would give 1920, which the clamp turns into 1919.
  auto px = static_cast<std::int64_t>(std::floor(width / bw * p.x));
  auto py = static_cast<std::int64_t>(std::floor(height / bh * p.y));
  px = std::clamp<std::int64_t>(px, 0, capture.width - 1);
  py = std::clamp<std::int64_t>(py, 0, capture.height - 1);
  magnifier.pixelX = static_cast<std::int32_t>(px);
  magnifier.pixelY = static_cast<std::int32_t>(py);
  magnifier.imageWidth = capture.width;
  magnifier.imageHeight = capture.height;
  magnifier.scale = capture.EffectiveScale();
  std::size_t offset = static_cast<std::size_t>(py) * capture.stride + static_cast<std::size_t>(px) * 4;
  // Three bytes are read, blue first, so the offset plus 3 may equal the buffer size but not pass
  // it. A short buffer reads as black.
  if (offset + 3 <= capture.pixels.size()) {
    magnifier.blue = capture.pixels[offset];
    magnifier.green = capture.pixels[offset + 1];
    magnifier.red = capture.pixels[offset + 2];
  } else {
    magnifier.red = magnifier.green = magnifier.blue = 0;
  }
  float x = p.x + 18;
  // The panel sits right of the pointer and flips to its left when it would come within 10 units
  // of the edge; the vertical axis does the same.
  if (bw < x + Magnifier::kWidth + 10) x = p.x - 18 - Magnifier::kWidth;
  // If neither side has room the panel is pushed inside. The outer max wins when the bounds are
  // narrower than the panel, so its left edge stays at 10.
  x = std::max(10.0f, std::min(x, bw - Magnifier::kWidth - 10));
  float y = p.y + 18;
  if (bh < y + Magnifier::kHeight + 10) y = p.y - 18 - Magnifier::kHeight;
  y = std::max(10.0f, std::min(y, bh - Magnifier::kHeight - 10));
  x = std::round(x);
  y = std::round(y);
  magnifier.panel = {x, y, x + Magnifier::kWidth, y + Magnifier::kHeight};
  magnifier.visible = true;
}

void Magnifier::Draw(QPainter& painter, const QImage& backdrop) const {
  if (!visible || backdrop.isNull()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double left = panel.left;
  const double top = panel.top;
  FillRoundedRect(painter, panel, 10, Rgba(0.1, 0.1, 0.1, 0.92), Rgba(1, 1, 1, 0.2), 1);

  const QRectF zoom(left + 6, top + 6, kZoom, kZoom);
  QPainterPath zoomShape;
  zoomShape.addRoundedRect(zoom, 6, 6);
  painter.fillPath(zoomShape, Rgba(0.14, 0.14, 0.14, 1));
  // A second save, so that the rounded clip can be dropped before the frame is drawn; each restore
  // must keep its partner.
  painter.save();
  painter.setClipPath(zoomShape, Qt::IntersectClip);
  // Seven pixels on each side of the aimed one make the 15 cells; near an image edge the range is
  // cut short.
  const int x0 = std::max(0, pixelX - 7);
  const int y0 = std::max(0, pixelY - 7);
  const int x1 = std::min(backdrop.width() - 1, pixelX + 7);
  const int y1 = std::min(backdrop.height() - 1, pixelY + 7);
  if (x1 >= x0 && y1 >= y0) {
    // The target shrinks and shifts with the cut range, so the aimed pixel stays in the middle
    // cell. At pixelX 3 the range starts at 0 and is drawn four cells in, leaving the dark fill to
    // its left.
    QRectF target(zoom.left() + (x0 - (pixelX - 7)) * kCell, zoom.top() + (y0 - (pixelY - 7)) * kCell,
                  (x1 - x0 + 1) * kCell, (y1 - y0 + 1) * kCell);
    // Smoothing would blend neighbouring pixels; without it each stays a plain square.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    QImage source = backdrop.copy(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    // The copy inherits the backdrop's device pixel ratio, while the source here is counted in
    // pixels.
    source.setDevicePixelRatio(1);
    painter.drawImage(target, source);
  }
  painter.setPen(SolidPen(Rgba(1, 1, 1, 0.12), 0.5));
  for (int i = 1; i < kCells; ++i) {
    painter.drawLine(QLineF(zoom.left() + i * kCell, zoom.top(), zoom.left() + i * kCell, zoom.bottom()));
    painter.drawLine(QLineF(zoom.left(), zoom.top() + i * kCell, zoom.right(), zoom.top() + i * kCell));
  }
  // Cell 7, counted from 0, is the centre of 15.
  const QRectF middle(zoom.left() + 7 * kCell, zoom.top() + 7 * kCell, kCell, kCell);
  QColor cross = AccentColor();
  cross.setAlphaF(0.95f);
  painter.setPen(SolidPen(cross, 1));
  const QPointF c = middle.center();
  // The four arms stop at the middle cell, so the aimed pixel itself remains visible.
  painter.drawLine(QLineF(zoom.left(), c.y(), middle.left(), c.y()));
  painter.drawLine(QLineF(middle.right(), c.y(), zoom.right(), c.y()));
  painter.drawLine(QLineF(c.x(), zoom.top(), c.x(), middle.top()));
  painter.drawLine(QLineF(c.x(), middle.bottom(), c.x(), zoom.bottom()));
  painter.setBrush(Qt::NoBrush);
  painter.setPen(SolidPen(Qt::white, 1.5));
  painter.drawRect(middle);
  painter.setPen(SolidPen(cross, 0.75));
  // Drawn inside the white outline, so that the mark stands out on both light and dark pixels.
  painter.drawRect(middle.adjusted(0.75, 0.75, -0.75, -0.75));
  painter.restore();
  painter.setPen(SolidPen(Rgba(1, 1, 1, 0.18), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(zoom, 6, 6);

  const double right = panel.right;
  OverlayTextLayout position =
      LayoutOverlayText(PositionText(), OverlayFont(kOverlayMonoFamily, 500, 10.5), static_cast<float>(right - 6 - (left + 8)));
  painter.save();
  // Keeps the text within its own strip of the panel; the clip must go before the colour swatch is
  // drawn.
  painter.setClipRect(QRectF(QPointF(left + 8, top + 136), QPointF(right - 6, top + 154)), Qt::IntersectClip);
  DrawLayout(painter, position, QPointF(left + 8, top + 136), Rgba(0.92, 0.92, 0.92, 1));
  painter.restore();
  // The swatch is filled with the colour read during the update, the same values that ColorText
  // spells out.
  FillRoundedRect(painter, DipRect{static_cast<float>(left + 8), static_cast<float>(top + 155),
                                   static_cast<float>(left + 19), static_cast<float>(top + 166)},
                  2.5, QColor(red, green, blue), Rgba(1, 1, 1, 0.45), 0.75);
  OverlayTextLayout colour =
      LayoutOverlayText(ColorText(), OverlayFont(kOverlayMonoFamily, 600, 10.5), static_cast<float>(right - 6 - (left + 24)));
  painter.save();
  painter.setClipRect(QRectF(QPointF(left + 24, top + 153.5), QPointF(right - 6, top + 170)), Qt::IntersectClip);
  DrawLayout(painter, colour, QPointF(left + 24, top + 153.5), Qt::white);
  painter.restore();
  painter.restore();
}

}  // namespace tarnuvo::screenshot
