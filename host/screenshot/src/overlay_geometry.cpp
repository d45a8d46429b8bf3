/*
 * Computes shapes and box positions for the screenshot overlay, without drawing anything or
 * keeping state. Points and rectangles are in DIPs local to one monitor, with the origin at its
 * top left; SelectionPixelSize turns them into capture pixels. BuildMosaicMask widens the path of
 * BuildStrokePath, and the box functions take measured text sizes and fit a padded box near its
 * target.
 */
#include "tarnuvo/screenshot/overlay_geometry.hpp"

#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

namespace tarnuvo::screenshot {

// The head grows with the width but takes at most 55% of the arrow: width 4 gives 16 at length
// 100, and 11 at length 20.
float ArrowHeadLength(float length, float width) { return std::min(0.55f * length, std::max(12.0f, 4.0f * width)); }

std::optional<std::array<DipPoint, 7>> ArrowPolygon(DipPoint start, DipPoint end, float width) {
  float dx = end.x - start.x;
  float dy = end.y - start.y;
  float length = std::hypot(dx, dy);
  // Also keeps the division below away from a zero length.
  if (length < 2.0f) return std::nullopt;
  float ux = dx / length;
  float uy = dy / length;
  float nx = -uy;
  float ny = ux;
  float head = ArrowHeadLength(length, width);
  float half = 0.48f * head;
  DipPoint base{end.x - head * ux, end.y - head * uy};
  float t0 = std::max(0.9f, 0.28f * width);
  float t1 = std::max(2.2f, 0.8f * width);
  auto at = [&](DipPoint p, float by) { return DipPoint{p.x + by * nx, p.y + by * ny}; };
  // Runs up one side from the tail to the tip and back down the other, so that joining the points
  // in order gives a closed outline.
  return std::array<DipPoint, 7>{at(start, t0), at(base, t1), at(base, half), end,
                                 at(base, -half), at(base, -t1), at(start, -t0)};
}

QPainterPath BuildStrokePath(const std::vector<DipPoint>& points) {
  QPainterPath path;
  if (points.empty()) return path;
  path.moveTo(points[0].toQt());
  if (points.size() == 2) {
    path.lineTo(points[1].toQt());
  } else if (points.size() >= 3) {
    // Each inner point is a control point and each curve ends halfway to the next point, so
    // neighbouring curves share a tangent where they meet.
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
      QPointF mid((points[i].x + points[i + 1].x) / 2.0, (points[i].y + points[i + 1].y) / 2.0);
      path.quadTo(points[i].toQt(), mid);
    }
    path.lineTo(points.back().toQt());
  }
  return path;
}

QPainterPath BuildMosaicMask(const std::vector<DipPoint>& points, float width) {
  QPainterPath mask;
  if (points.empty()) return mask;
  if (points.size() == 1) {
    mask.addEllipse(points[0].toQt(), width / 2.0, width / 2.0);
    return mask;
  }
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  stroker.setCurveThreshold(0.25);
  mask = stroker.createStroke(BuildStrokePath(points));
  // A stroke that crosses itself would get holes under the odd-even rule.
  mask.setFillRule(Qt::WindingFill);
  return mask;
}

std::optional<PixelSize> SelectionPixelSize(const DipRect& selection, const MonitorCapture& capture) {
  if (selection.Width() < 2 || selection.Height() < 2) return std::nullopt;
  double s = capture.EffectiveScale();
  // Edges round outwards to whole pixels: at scale 1.5, 10.5 to 20.5 becomes 15 to 31, so 16
  // pixels.
  double left = std::max(0.0, std::floor(selection.left * s));
  double top = std::max(0.0, std::floor(selection.top * s));
  double right = std::min<double>(capture.width, std::ceil(selection.right * s));
  double bottom = std::min<double>(capture.height, std::ceil(selection.bottom * s));
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelSize{static_cast<long>(right - left), static_cast<long>(bottom - top)};
}

QString SizeLabelText(PixelSize size) {
  return QStringLiteral("%1 \u00d7 %2").arg(size.width).arg(size.height);
}

DipRect SizeLabelBox(const DipRect& rect, float textWidth, float textHeight, const DipRect& bounds) {
  float w = std::ceil(textWidth) + 16;
  float h = std::ceil(textHeight) + 8;
  float x = std::max(6.0f, std::min(rect.left, bounds.Width() - w - 6));
  float y = rect.top - h - 6;
  // No room above, so the label moves inside the top edge. With rect.top 20 and h 24, y would be
  // -10 and becomes 26.
  if (y < 6) y = std::min(bounds.Height() - h - 6, rect.top + 6);
  x = std::round(x);
  y = std::round(y);
  return {x, y, x + w, y + h};
}

DipRect HintBox(float textWidth, float textHeight, const DipRect& bounds) {
  float w = std::ceil(textWidth) + 28;
  float h = std::ceil(textHeight) + 14;
  float x = (bounds.Width() - w) / 2;
  return {x, 36, x + w, 36 + h};
}

DipRect TooltipBox(const DipRect& button, const DipRect& toolbar, float textWidth, float textHeight,
                   const DipRect& bounds) {
  float w = std::ceil(textWidth) + 14;
  float h = std::ceil(textHeight) + 8;
  float centre = (button.left + button.right) / 2;
  float x = std::max(6.0f, std::min(centre - w / 2, bounds.Width() - w - 6));
  float y = toolbar.top - h - 6;
  if (y < 6) y = std::min(bounds.Height() - h - 6, toolbar.bottom + 6);
  return {x, y, x + w, y + h};
}

}  // namespace tarnuvo::screenshot
