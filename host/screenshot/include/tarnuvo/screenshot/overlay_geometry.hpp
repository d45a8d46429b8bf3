#pragma once
// Window-free geometry of the overlay's drawing: the arrow's outline, the
// smoothed stroke of brush and mosaic, the mosaic's band, and where the
// size label, the hint and a tooltip go. All in device-independent units.
#include <QPainterPath>
#include <QString>

#include <array>
#include <optional>
#include <vector>

#include "tarnuvo/screenshot/dip_geometry.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"

namespace tarnuvo::screenshot {

// Head length of an arrow of `length` and stroke width `width`:
// min(0.55 length, max(12, 4 width)).
float ArrowHeadLength(float length, float width);

// The filled outline of an arrow from `start` to `end`: tail corners,
// shaft, head. None when the ends are less than 2 apart.
std::optional<std::array<DipPoint, 7>> ArrowPolygon(DipPoint start, DipPoint end, float width);

// An open path through the points: a line for two, and for more quadratic
// curves through the midpoints of consecutive points (each point the control
// of its curve), ending in a line to the last point. Empty without points.
QPainterPath BuildStrokePath(const std::vector<DipPoint>& points);

// The area a mosaic stroke of `width` pixelates: a disc for one point, the
// stroke path widened with round caps and joins for more.
QPainterPath BuildMosaicMask(const std::vector<DipPoint>& points, float width);

// The selection in image pixels, as the size label reads it; none when the
// selection is less than 2 by 2 or its pixels are empty.
struct PixelSize {
  long width = 0;
  long height = 0;
};
std::optional<PixelSize> SelectionPixelSize(const DipRect& selection, const MonitorCapture& capture);
// "150 × 75"
QString SizeLabelText(PixelSize size);

// The size label's box for a text of `textWidth` by `textHeight`: above the
// rectangle, or inside its top when there is no room above.
DipRect SizeLabelBox(const DipRect& rect, float textWidth, float textHeight, const DipRect& bounds);

// The hint's pill, centred 36 below the top.
DipRect HintBox(float textWidth, float textHeight, const DipRect& bounds);

// A button's tooltip: centred on the button above the toolbar, or below it
// when there is no room above.
DipRect TooltipBox(const DipRect& button, const DipRect& toolbar, float textWidth, float textHeight,
                   const DipRect& bounds);

}  // namespace tarnuvo::screenshot
