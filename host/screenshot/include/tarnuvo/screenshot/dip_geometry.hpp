#pragma once
// Points and rectangles of an overlay: device-independent units of one
// monitor (its physical pixels divided by its scale), origin at the
// monitor's top-left corner.
#include <QPointF>
#include <QRectF>

namespace tarnuvo::screenshot {

struct DipPoint {
  float x = 0;
  float y = 0;
  bool operator==(const DipPoint&) const = default;
  QPointF toQt() const { return {x, y}; }
};

struct DipRect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  bool operator==(const DipRect&) const = default;
  float Width() const { return right - left; }
  float Height() const { return bottom - top; }
  // Both sides above 0.
  bool HasArea() const { return right > left && bottom > top; }
  DipRect Grown(float by) const { return {left - by, top - by, right + by, bottom + by}; }
  DipRect Grown(float dx, float dy) const { return {left - dx, top - dy, right + dx, bottom + dy}; }
  // Edges included.
  bool Contains(DipPoint p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }
  QRectF toQt() const { return QRectF(QPointF(left, top), QPointF(right, bottom)); }
};

}  // namespace tarnuvo::screenshot
