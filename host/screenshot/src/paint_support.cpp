/*
 * Small QPainter helpers that draw a rounded rectangle and a prepared text layout, leaving the
 * painter's pen and brush as they found them.
 */
#include "tarnuvo/screenshot/paint_support.hpp"

namespace tarnuvo::screenshot {

void FillRoundedRect(QPainter& painter, const DipRect& rect, double radius, const QColor& fill,
                     const QColor& outline, double outlineWidth) {
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect.toQt(), radius, radius);
  // The outline is a second pass, so it lies over the fill; a width of 0 or less draws none.
  if (outlineWidth > 0) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(SolidPen(outline, outlineWidth));
    painter.drawRoundedRect(rect.toQt(), radius, radius);
  }
  painter.restore();
}

void DrawLayout(QPainter& painter, const OverlayTextLayout& laid, QPointF origin, const QColor& color) {
  if (!laid.layout) return;
  painter.save();
  painter.setPen(color);
  painter.setBrush(Qt::NoBrush);
  laid.layout->draw(&painter, origin);
  painter.restore();
}

}  // namespace tarnuvo::screenshot
