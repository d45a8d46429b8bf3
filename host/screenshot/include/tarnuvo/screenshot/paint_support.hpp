#pragma once
// Colours, pens and text drawing shared by the overlay's painters.
#include <QColor>
#include <QPainter>
#include <QPen>

#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/dip_geometry.hpp"
#include "tarnuvo/screenshot/text_layout.hpp"

namespace tarnuvo::screenshot {

inline QColor Rgba(double red, double green, double blue, double alpha) {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                          static_cast<float>(alpha));
}

inline QColor ToQColor(const AnnotationColor& color) {
  return Rgba(color.red, color.green, color.blue, color.alpha);
}

// The accent of frames, handles, the chosen tool and the slider.
inline QColor AccentColor() { return Rgba(0.231, 0.486, 0.965, 1); }

// A solid pen with flat caps and mitred joins.
inline QPen SolidPen(const QColor& color, double width) {
  QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  return pen;
}

// The dashed pen of frames: dash 4, gap 3, in pen widths; flat caps.
inline QPen DashedPen(const QColor& color, double width) {
  QPen pen = SolidPen(color, width);
  pen.setDashPattern({4, 3});
  return pen;
}

// A rounded rectangle filled, then outlined when `outlineWidth` is above 0.
void FillRoundedRect(QPainter& painter, const DipRect& rect, double radius, const QColor& fill,
                     const QColor& outline = QColor(), double outlineWidth = 0);

// Draws a layout with its top-left corner at `origin` in `color`.
void DrawLayout(QPainter& painter, const OverlayTextLayout& laid, QPointF origin, const QColor& color);

}  // namespace tarnuvo::screenshot
