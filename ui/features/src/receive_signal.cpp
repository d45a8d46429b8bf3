/*
 * Paints three faint, concentric quarter arcs that spread from beyond the item's bottom right
 * corner, and repaints when the colour changes.
 */
#include "tarnuvo/ui/features/receive_signal.hpp"

#include <QPainter>
#include <QPen>

namespace tarnuvo::ui {

ReceiveSignalPainter::ReceiveSignalPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void ReceiveSignalPainter::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  emit colorChanged();
  update();
}

void ReceiveSignalPainter::paint(QPainter* painter) {
  ++paints_;
  QColor stroke = color_;
  stroke.setAlphaF(0.11F);
  QPen pen(stroke, 26);
  pen.setCapStyle(Qt::FlatCap);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  // In an item of 100 by 100 the centre is (114, 110), so the arc of radius 56 runs from (58, 110)
  // up to (114, 54).
  const QPointF centre(width() + 14, height() + 10);
  for (qreal radius : {56.0, 92.0, 128.0}) {
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // From pi (the left) a quarter turn clockwise on screen, to the top.
    painter->drawArc(box, 180 * 16, -90 * 16);
  }
  emit painted();
}

}  // namespace tarnuvo::ui
