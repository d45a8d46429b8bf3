/*
 * Models the marks drawn over a screenshot as plain values and keeps them in a list with undo. An
 * annotation's tool decides which geometry fields count, so bounds, hit testing and moving each
 * switch on it, and a new tool needs a case in each. Translated and WithStyle return changed
 * copies, which take effect in the list only once ReplaceAt stores them. Undo works on snapshots
 * of the whole list: Add and RemoveAt push one themselves, while ReplaceAt leaves that to its
 * caller.
 */
#include "tarnuvo/screenshot/annotation.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tarnuvo/screenshot/text_layout.hpp"

namespace tarnuvo::screenshot {
namespace {

// The position here is the index that PaletteColor and PaletteIndexOf exchange, and entry 0 is the
// fallback for a bad index. Two entries within 0.02 on red, green and blue would both be reported
// as the earlier one.
constexpr std::array<AnnotationColor, kPaletteSize> kPalette = {{
    {0.957f, 0.247f, 0.369f, 1.0f},
    {0.98f, 0.8f, 0.082f, 1.0f},
    {0.231f, 0.486f, 0.965f, 1.0f},
    {0.133f, 0.773f, 0.369f, 1.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
    {0.094f, 0.094f, 0.106f, 1.0f},
}};

// Rectangle, ellipse and brush strokes are picked within this distance.
float StrokeTolerance(float size) { return std::max(size * 0.5f + 4.0f, 7.0f); }

bool WithinBox(DipPoint p, const DipRect& box, float by) { return box.Grown(by).Contains(p); }

}  // namespace

std::string_view ToolName(AnnotationTool tool) {
  switch (tool) {
    case AnnotationTool::rectangle: return "rectangle";
    case AnnotationTool::ellipse: return "ellipse";
    case AnnotationTool::arrow: return "arrow";
    case AnnotationTool::brush: return "brush";
    case AnnotationTool::mosaic: return "mosaic";
    case AnnotationTool::text: return "text";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "rectangle";
}

AnnotationColor PaletteColor(int index) {
  if (index < 0 || index >= kPaletteSize) return kPalette[0];
  return kPalette[static_cast<std::size_t>(index)];
}

// The first entry within 0.02 on each channel wins, about 5 steps of 255, so a colour rounded to
// bytes and back is still found. Alpha is not compared.
std::optional<int> PaletteIndexOf(const AnnotationColor& color) {
  for (int i = 0; i < kPaletteSize; ++i) {
    const AnnotationColor& entry = kPalette[static_cast<std::size_t>(i)];
    if (std::fabs(entry.red - color.red) <= 0.02f && std::fabs(entry.green - color.green) <= 0.02f &&
        std::fabs(entry.blue - color.blue) <= 0.02f) {
      return i;
    }
  }
  return std::nullopt;
}

std::uint8_t ColorByte(float component) {
  long value = std::lroundf(component * 255.0f);
  return static_cast<std::uint8_t>(std::clamp(value, 0L, 255L));
}

int MinAnnotationSize(AnnotationTool tool) {
  if (tool == AnnotationTool::mosaic) return 6;
  if (tool == AnnotationTool::text) return 10;
  return 1;
}

int MaxAnnotationSize(AnnotationTool tool) {
  if (tool == AnnotationTool::mosaic) return 40;
  if (tool == AnnotationTool::text) return 48;
  return 20;
}

int ClampAnnotationSize(AnnotationTool tool, int size) {
  return std::clamp(size, MinAnnotationSize(tool), MaxAnnotationSize(tool));
}

// Multiplying before the integer division keeps precision: size 20 gives 40 / 3 = 13, where 20 / 3
// * 2 would give 12. Size 6 gives the lower limit, 4.
int MosaicCellSize(int size) { return std::clamp(2 * size / 3, 4, 28); }

bool HasColor(AnnotationTool tool) { return tool != AnnotationTool::mosaic; }

float DistanceToSegment(DipPoint p, DipPoint a, DipPoint b) {
  float dx = b.x - a.x;
  float dy = b.y - a.y;
  float length2 = dx * dx + dy * dy;
  // A segment shorter than 0.01 counts as a point, which also keeps the division below away from
  // zero.
  if (length2 <= 0.0001f) return std::hypot(p.x - a.x, p.y - a.y);
  // The projection of p on the line, as a fraction from a to b, is clamped so that points beyond
  // an end measure to that end. From (0,0) to (10,0), p = (13,4) gives 1.3, clamped to 1, and a
  // distance of 5.
  float s = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0f, 1.0f);
  return std::hypot(p.x - (a.x + s * dx), p.y - (a.y + s * dy));
}

int Annotation::RoundedSize() const { return static_cast<int>(std::lroundf(size)); }

std::optional<AnnotationColor> Annotation::OptionalColor() const {
  if (!HasColor(tool)) return std::nullopt;
  return color;
}

// Brush and mosaic boxes include half the stroke width, and text is measured by laying it out
// again. Rectangle, ellipse and arrow boxes are the bare geometry, without line thickness.
DipRect Annotation::Bounds() const {
  switch (tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::ellipse: return rect;
    case AnnotationTool::arrow:
      return {std::min(arrowStart.x, arrowEnd.x), std::min(arrowStart.y, arrowEnd.y),
              std::max(arrowStart.x, arrowEnd.x), std::max(arrowStart.y, arrowEnd.y)};
    case AnnotationTool::brush:
    case AnnotationTool::mosaic: {
      if (points.empty()) return {};
      DipRect box{points[0].x, points[0].y, points[0].x, points[0].y};
      for (const DipPoint& p : points) {
        box.left = std::min(box.left, p.x);
        box.top = std::min(box.top, p.y);
        box.right = std::max(box.right, p.x);
        box.bottom = std::max(box.bottom, p.y);
      }
      return box.Grown(size / 2.0f);
    }
    case AnnotationTool::text: return TextAnnotationBounds(textOrigin, text, size, textWrapWidth);
  }
  return {};
}

bool Annotation::HitTest(DipPoint p) const {
  switch (tool) {
    case AnnotationTool::rectangle: {
      float t = StrokeTolerance(size);
      if (!WithinBox(p, rect, t)) return false;
      // Only a band of t on either side of the outline is hit, so clicks in the middle pass
      // through. At size 4, t is 7: a 100 by 100 box has an open middle of 86 by 86, while one 14
      // or less on a side is hit everywhere.
      if (rect.Width() > 2 * t && rect.Height() > 2 * t) {
        bool inside = p.x >= rect.left + t && p.x <= rect.right - t && p.y >= rect.top + t &&
                      p.y <= rect.bottom - t;
        return !inside;
      }
      return true;
    }
    case AnnotationTool::ellipse: {
      float a = rect.Width() / 2.0f;
      float b = rect.Height() / 2.0f;
      float t = StrokeTolerance(size);
      // A nearly flat ellipse is tested as a box.
      if (a < 1.0f || b < 1.0f) return WithinBox(p, rect, t);
      float cx = rect.left + a;
      float cy = rect.top + b;
      float dx = p.x - cx;
      float dy = p.y - cy;
      // Outside the ellipse whose half axes are t longer. With half axes 50 and 30 and t = 7, the
      // hit ring lies between 57 by 37 and 43 by 23.
      if ((dy * dy) / ((t + b) * (t + b)) + (dx * dx) / ((t + a) * (t + a)) > 1.0f) return false;
      // The inner ellipse exists only while both half axes exceed t; the check also prevents a
      // zero divisor. Smaller ellipses are hit throughout.
      if (t < a && t < b) return (dx * dx) / ((a - t) * (a - t)) + (dy * dy) / ((b - t) * (b - t)) >= 1.0f;
      return true;
    }
    case AnnotationTool::arrow:
      return DistanceToSegment(p, arrowStart, arrowEnd) <= std::max(size + 4.0f, 9.0f);
    case AnnotationTool::brush: {
      if (points.empty()) return false;
      float t = StrokeTolerance(size);
      // A cheap rejection before the walk over the segments. Bounds already includes half the
      // stroke, so this box is never tighter than the segment test.
      if (!WithinBox(p, Bounds(), t)) return false;
      // A single point forms no segment, so the loop below would never match it.
      if (points.size() == 1) return std::hypot(p.x - points[0].x, p.y - points[0].y) <= t;
      for (std::size_t i = 1; i < points.size(); ++i) {
        if (DistanceToSegment(p, points[i - 1], points[i]) <= t) return true;
      }
      return false;
    }
    // Mosaic strokes can't be picked by a hit test, though Bounds and Translated handle them.
    case AnnotationTool::mosaic: return false;
    // The whole padded box counts, including gaps between letters.
    case AnnotationTool::text: return WithinBox(p, Bounds().Grown(5, 4), 0);
  }
  return false;
}

Annotation Annotation::Translated(float dx, float dy) const {
  Annotation out = *this;
  auto move = [&](DipPoint& p) {
    p.x += dx;
    p.y += dy;
  };
  switch (tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::ellipse:
      out.rect = {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
      break;
    case AnnotationTool::arrow:
      move(out.arrowStart);
      move(out.arrowEnd);
      break;
    case AnnotationTool::brush:
    case AnnotationTool::mosaic:
      for (DipPoint& p : out.points) move(p);
      break;
    case AnnotationTool::text: move(out.textOrigin); break;
  }
  return out;
}

// Mosaic comes back unchanged. For other tools the size is rounded, then limited to the tool's
// range: 60 becomes 48 for text but 20 for an arrow.
Annotation Annotation::WithStyle(const AnnotationColor& newColor, float newSize) const {
  Annotation out = *this;
  if (tool == AnnotationTool::mosaic) return out;
  out.color = newColor;
  out.size = static_cast<float>(ClampAnnotationSize(tool, static_cast<int>(std::lroundf(newSize))));
  return out;
}

// Like the other Make functions, stores the size as given; the range is applied only in WithStyle.
Annotation MakeRectangleAnnotation(const DipRect& box, const AnnotationColor& color, float size) {
  Annotation out;
  out.tool = AnnotationTool::rectangle;
  out.rect = box;
  out.color = color;
  out.size = size;
  return out;
}

Annotation MakeEllipseAnnotation(const DipRect& box, const AnnotationColor& color, float size) {
  Annotation out = MakeRectangleAnnotation(box, color, size);
  out.tool = AnnotationTool::ellipse;
  return out;
}

Annotation MakeArrowAnnotation(DipPoint start, DipPoint end, const AnnotationColor& color, float size) {
  Annotation out;
  out.tool = AnnotationTool::arrow;
  out.arrowStart = start;
  out.arrowEnd = end;
  out.color = color;
  out.size = size;
  return out;
}

Annotation MakeBrushAnnotation(std::vector<DipPoint> points, const AnnotationColor& color, float size) {
  Annotation out;
  out.tool = AnnotationTool::brush;
  out.points = std::move(points);
  out.color = color;
  out.size = size;
  return out;
}

// The cell size is stored as passed, not derived from size here, and the colour keeps its default.
Annotation MakeMosaicAnnotation(std::vector<DipPoint> points, float size, std::int32_t cell) {
  Annotation out;
  out.tool = AnnotationTool::mosaic;
  out.points = std::move(points);
  out.size = size;
  out.mosaicCell = cell;
  return out;
}

Annotation MakeTextAnnotation(DipPoint origin, QString text, const AnnotationColor& color, float fontSize,
                              float wrapWidth) {
  Annotation out;
  out.tool = AnnotationTool::text;
  out.textOrigin = origin;
  out.text = std::move(text);
  out.color = color;
  out.size = fontSize;
  out.textWrapWidth = wrapWidth;
  return out;
}

void AnnotationList::Add(Annotation annotation) {
  // Taken before the trim below, so undoing an Add also brings back any items it pushed out.
  PushUndoSnapshot(items_);
  if (items_.size() >= kMaxItems) {
    // Drops the oldest items until kMaxItems - 1 remain, leaving room for the new one. This shifts
    // the indices of the items that stay.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - (kMaxItems - 1)));
  }
  items_.push_back(std::move(annotation));
}

void AnnotationList::RemoveAt(std::size_t index) {
  if (index >= items_.size()) return;
  PushUndoSnapshot(items_);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Records no undo step. A caller that wants one pushes the earlier list through PushUndoSnapshot,
// so a series of replacements can count as a single step.
void AnnotationList::ReplaceAt(std::size_t index, Annotation annotation) {
  if (index >= items_.size()) return;
  items_[index] = std::move(annotation);
}

void AnnotationList::PushUndoSnapshot(std::vector<Annotation> snapshot) {
  // At the limit the oldest snapshot goes, so the earliest steps can no longer be undone.
  if (snapshots_.size() >= kMaxSnapshots) {
    snapshots_.erase(snapshots_.begin(),
                     snapshots_.begin() + static_cast<std::ptrdiff_t>(snapshots_.size() - (kMaxSnapshots - 1)));
  }
  snapshots_.push_back(std::move(snapshot));
}

// Replaces the whole list and discards the current one, so there is no redo, and indices taken
// before the call may no longer fit.
bool AnnotationList::Undo() {
  if (snapshots_.empty()) return false;
  items_ = std::move(snapshots_.back());
  snapshots_.pop_back();
  return true;
}

// Drops the snapshots too, so clearing can't be undone.
void AnnotationList::Clear() {
  items_.clear();
  snapshots_.clear();
}

}  // namespace tarnuvo::screenshot
