#pragma once
// What the user draws over a selection: the six annotation tools, one
// annotation as a value record, the palette, each tool's size limits, the
// geometry that input and export need (bounds, hit tests, moving and
// restyling) and the annotation list of one overlay with its undo snapshots.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnuvo/screenshot/dip_geometry.hpp"

namespace tarnuvo::screenshot {

enum class AnnotationTool : std::int32_t {
  rectangle = 0,
  ellipse = 1,
  arrow = 2,
  brush = 3,
  mosaic = 4,
  text = 5,
};

inline constexpr int kAnnotationToolCount = 6;

// The tool's stored name ("rectangle" … "text"); a value outside the six
// takes "rectangle".
std::string_view ToolName(AnnotationTool tool);

struct AnnotationColor {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
  bool operator==(const AnnotationColor&) const = default;
};

inline constexpr int kPaletteSize = 6;
// The palette entry; an index outside 0..5 gives entry 0.
AnnotationColor PaletteColor(int index);
// The first entry whose red, green and blue each lie within 0.02 of the
// colour's (alpha is not compared).
std::optional<int> PaletteIndexOf(const AnnotationColor& color);
// Each component as lroundf(component * 255), limited to 0..255.
std::uint8_t ColorByte(float component);

int MinAnnotationSize(AnnotationTool tool);
int MaxAnnotationSize(AnnotationTool tool);
int ClampAnnotationSize(AnnotationTool tool, int size);
// The mosaic's pixelation cell for a band width: 2 * size / 3, in 4..28.
int MosaicCellSize(int size);
// False for mosaic only.
bool HasColor(AnnotationTool tool);

// Distance from p to the segment a–b (to a when the segment is a point).
float DistanceToSegment(DipPoint p, DipPoint a, DipPoint b);

struct Annotation {
  AnnotationTool tool = AnnotationTool::rectangle;
  DipRect rect;  // rectangle, ellipse: the box, normalised
  DipPoint arrowStart;
  DipPoint arrowEnd;
  std::vector<DipPoint> points;  // brush, mosaic
  AnnotationColor color;         // all zero for mosaic
  float size = 3.0f;             // stroke width, band width or font size
  std::int32_t mosaicCell = 12;  // captured-image pixels per cell
  DipPoint textOrigin;
  QString text;  // carriage returns removed, line feeds kept
  float textWrapWidth = 120.0f;

  bool operator==(const Annotation&) const = default;

  int RoundedSize() const;
  // None for mosaic, `color` otherwise.
  std::optional<AnnotationColor> OptionalColor() const;
  // The box the annotation occupies (strokes of rectangles, ellipses and
  // arrows not included; text as laid out for painting).
  DipRect Bounds() const;
  // Whether a press at `p` picks this annotation; mosaics are never picked.
  bool HitTest(DipPoint p) const;
  Annotation Translated(float dx, float dy) const;
  // Mosaic unchanged; else the colour and the size clamped to the tool.
  Annotation WithStyle(const AnnotationColor& newColor, float newSize) const;
};

Annotation MakeRectangleAnnotation(const DipRect& box, const AnnotationColor& color, float size);
Annotation MakeEllipseAnnotation(const DipRect& box, const AnnotationColor& color, float size);
Annotation MakeArrowAnnotation(DipPoint start, DipPoint end, const AnnotationColor& color, float size);
Annotation MakeBrushAnnotation(std::vector<DipPoint> points, const AnnotationColor& color, float size);
Annotation MakeMosaicAnnotation(std::vector<DipPoint> points, float size, std::int32_t cell);
Annotation MakeTextAnnotation(DipPoint origin, QString text, const AnnotationColor& color, float fontSize,
                              float wrapWidth);

// The annotations of one overlay, oldest first (painted in that order), and
// the undo snapshots of earlier item lists, newest last. Both hold at most
// 100; the oldest go first.
class AnnotationList {
 public:
  static constexpr std::size_t kMaxItems = 100;
  static constexpr std::size_t kMaxSnapshots = 100;

  const std::vector<Annotation>& Items() const { return items_; }
  std::size_t SnapshotCount() const { return snapshots_.size(); }

  // Snapshot, then drop the oldest items down to 99, then append.
  void Add(Annotation annotation);
  // Index past the end: nothing. Else snapshot, then remove.
  void RemoveAt(std::size_t index);
  // Index past the end: nothing. No snapshot (callers push one once at the
  // end of a change made in steps).
  void ReplaceAt(std::size_t index, Annotation annotation);
  void PushUndoSnapshot(std::vector<Annotation> snapshot);
  // False without a snapshot; else the items become the newest snapshot.
  bool Undo();
  void Clear();
  bool CanUndo() const { return !snapshots_.empty(); }

 private:
  std::vector<Annotation> items_;
  std::vector<std::vector<Annotation>> snapshots_;
};

}  // namespace tarnuvo::screenshot
