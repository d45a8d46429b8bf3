/*
 * Renders the overlay for one monitor through a QPainter, working in DIPs because the images carry
 * the capture's scale as their device pixel ratio. PaintOverlay is the complete pass and paints
 * from back to front: backdrop, annotations, veil, frames and labels, then editor frame, toolbar
 * and magnifier. PaintAnnotation can also be called on its own, with or without keeping mosaic
 * images in the cache. The public drawing functions save and restore the painter, while small
 * helpers such as Handle and StrokeRect leave their pen and brush set.
 */
#include "tarnuvo/screenshot/overlay_paint.hpp"

#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "tarnuvo/screenshot/overlay_geometry.hpp"
#include "tarnuvo/screenshot/paint_support.hpp"
#include "tarnuvo/screenshot/text_layout.hpp"

namespace tarnuvo::screenshot {
namespace {

QColor VeilColor() { return Rgba(0, 0, 0, 0.42); }
QColor OuterFrameColor() { return Rgba(1, 1, 1, 0.85); }

// An empty rectangle counts as absent, so a selection without area falls back to the hover frame
// and hint.
bool Present(const std::optional<DipRect>& rect) { return rect && rect->HasArea(); }

void StrokeRect(QPainter& painter, const DipRect& rect, const QPen& pen) {
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect.toQt());
}

void DashedFrame(QPainter& painter, const DipRect& rect) {
  StrokeRect(painter, rect.Grown(0.5f), DashedPen(OuterFrameColor(), 1));
  StrokeRect(painter, rect, DashedPen(AccentColor(), 1.2));
}

void Handle(QPainter& painter, QPointF centre, double radius) {
  painter.setBrush(Qt::white);
  painter.setPen(SolidPen(AccentColor(), 1.5));
  painter.drawEllipse(centre, radius, radius);
}

// Corners and edge midpoints: top-left, top, top-right, right,
// bottom-right, bottom, bottom-left, left.
void EightHandles(QPainter& painter, const DipRect& rect, double radius) {
  const double cx = (rect.left + rect.right) / 2.0;
  const double cy = (rect.top + rect.bottom) / 2.0;
  const QPointF points[8] = {{rect.left, rect.top},     {cx, rect.top},         {rect.right, rect.top},
                             {rect.right, cy},          {rect.right, rect.bottom}, {cx, rect.bottom},
                             {rect.left, rect.bottom},  {rect.left, cy}};
  for (const QPointF& point : points) Handle(painter, point, radius);
}

// Draws the pixelated copy of the whole screen, clipped to the area the stroke covers. With
// keepMosaicBitmaps the finished image stays in the cache entry for the next paint; without it the
// image is built for this call and the entry is left unchanged.
void PaintMosaic(QPainter& painter, const Annotation& annotation, const DipRect& full, MosaicCache& mosaics,
                 bool keepMosaicBitmaps) {
  if (annotation.points.empty()) return;
  PixelatedImage* pixelated = mosaics.Get(std::max(2, annotation.mosaicCell));
  if (!pixelated) return;
  QImage image;
  if (keepMosaicBitmaps) {
    if (pixelated->image.isNull()) pixelated->image = PixelatedView(*pixelated);
    image = pixelated->image;
  } else {
    image = PixelatedView(*pixelated);
  }
  QPainterPath mask = BuildMosaicMask(annotation.points, annotation.size);
  painter.save();
  // Intersecting keeps the selection clip that PaintOverlay has set.
  painter.setClipPath(mask, Qt::IntersectClip);
  // Smoothing would blur the block edges when the image is scaled.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(full.toQt(), image);
  painter.restore();
}

void PaintText(QPainter& painter, const Annotation& annotation) {
  // Done before the empty test, so text made of line breaks alone draws nothing.
  QString text = WithoutTrailingLineBreaks(annotation.text);
  if (text.isEmpty()) return;
  OverlayTextLayout laid = MakeAnnotationTextLayout(text, annotation.size, annotation.textWrapWidth);
  if (!laid.layout) return;
  const QPointF origin = annotation.textOrigin.toQt();
  painter.save();
  // The clip limits the width to maxWidth and covers both the text and its shadow one unit lower;
  // 100000 leaves the height practically open.
  painter.setClipRect(QRectF(origin, QSizeF(laid.maxWidth, 100000)).united(
                          QRectF(origin + QPointF(0, 1), QSizeF(laid.maxWidth, 100000))),
                      Qt::IntersectClip);
  DrawLayout(painter, laid, origin + QPointF(0, 1), Rgba(0, 0, 0, 0.35));
  DrawLayout(painter, laid, origin, ToQColor(annotation.color));
  painter.restore();
}

}  // namespace

// QImage wraps the pixel memory it is given instead of copying it, so the capture must outlive the
// returned image. The ratio makes 2880 pixels at scale 1.5 cover 1920 DIPs.
QImage BackdropImage(const MonitorCapture& capture) {
  if (!capture.HasPixels()) return {};
  QImage image(capture.pixels.data(), static_cast<int>(capture.width), static_cast<int>(capture.height),
               static_cast<qsizetype>(capture.stride), QImage::Format_RGB32);
  image.setDevicePixelRatio(capture.EffectiveScale());
  return image;
}

// Each side is at least one pixel, since a QPainter cannot open on an image of zero size.
QImage MakeOverlayFrame(const MonitorCapture& capture) {
  QImage frame(static_cast<int>(std::max<std::uint32_t>(capture.width, 1)),
               static_cast<int>(std::max<std::uint32_t>(capture.height, 1)), QImage::Format_ARGB32_Premultiplied);
  frame.fill(Qt::black);
  frame.setDevicePixelRatio(capture.EffectiveScale());
  return frame;
}

void PaintAnnotation(QPainter& painter, const Annotation& annotation, const DipRect& full, MosaicCache& mosaics,
                     bool keepMosaicBitmaps) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor color = ToQColor(annotation.color);
  switch (annotation.tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::ellipse: {
      const DipRect& box = annotation.rect;
      // A box is skipped when it is flat in both directions; one with left equal to right but some
      // height still draws as a line.
      if (box.left >= box.right && box.top >= box.bottom) break;
      painter.setPen(SolidPen(color, annotation.size));
      painter.setBrush(Qt::NoBrush);
      if (annotation.tool == AnnotationTool::rectangle) {
        painter.drawRect(box.toQt());
      } else {
        painter.drawEllipse(box.toQt().center(), box.Width() / 2.0, box.Height() / 2.0);
      }
      break;
    }
    case AnnotationTool::arrow: {
      auto polygon = ArrowPolygon(annotation.arrowStart, annotation.arrowEnd, annotation.size);
      if (!polygon) break;
      QPolygonF shape;
      for (const DipPoint& p : *polygon) shape << p.toQt();
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawPolygon(shape);
      break;
    }
    case AnnotationTool::brush: {
      if (annotation.points.empty()) break;
      // One point gives BuildStrokePath nothing but a start position, so a click is drawn as a
      // filled dot as wide as the brush.
      if (annotation.points.size() == 1) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(annotation.points[0].toQt(), annotation.size / 2.0, annotation.size / 2.0);
        break;
      }
      painter.setPen(QPen(color, annotation.size, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(BuildStrokePath(annotation.points));
      break;
    }
    case AnnotationTool::mosaic: PaintMosaic(painter, annotation, full, mosaics, keepMosaicBitmaps); break;
    case AnnotationTool::text: PaintText(painter, annotation); break;
  }
  painter.restore();
}

// Rectangles and ellipses get eight handles and arrows one at each end; brush strokes and text get
// a frame a little larger than their bounds, and mosaics get no mark.
void DrawSelectionIndicator(QPainter& painter, const Annotation& annotation) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  switch (annotation.tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::ellipse:
      DashedFrame(painter, annotation.rect);
      EightHandles(painter, annotation.rect, 6.5 / 2);
      break;
    case AnnotationTool::arrow:
      Handle(painter, annotation.arrowStart.toQt(), 7.5 / 2);
      Handle(painter, annotation.arrowEnd.toQt(), 7.5 / 2);
      break;
    case AnnotationTool::brush: DashedFrame(painter, annotation.Bounds().Grown(4)); break;
    case AnnotationTool::text: DashedFrame(painter, annotation.Bounds().Grown(4, 3)); break;
    case AnnotationTool::mosaic: break;
  }
  painter.restore();
}

void DrawSizeLabel(QPainter& painter, const DipRect& rect, const MonitorCapture& capture) {
  auto pixels = SelectionPixelSize(rect, capture);
  if (!pixels) return;
  OverlayTextLayout laid = LayoutOverlayText(SizeLabelText(*pixels), OverlayFont(kOverlayMonoFamily, 600, 11.5), 400);
  // The same capped height goes into the box and into the centring below, so the two agree.
  float textHeight = std::min(laid.height, 40.0f);
  DipRect box = SizeLabelBox(rect, laid.width, textHeight, capture.Bounds());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  FillRoundedRect(painter, box, 6, Rgba(0.1, 0.1, 0.1, 0.85));
  // 8 is half of the 16 that SizeLabelBox adds to the width.
  DrawLayout(painter, laid, QPointF(box.left + 8, box.top + (box.Height() - textHeight) / 2.0), Qt::white);
  painter.restore();
}

void DrawHint(QPainter& painter, const QString& hint, const MonitorCapture& capture) {
  if (hint.isEmpty()) return;
  OverlayTextLayout laid = LayoutOverlayText(hint, OverlayFont(kOverlayFontFamily, 500, 13), 1000);
  float textHeight = std::min(laid.height, 60.0f);
  DipRect box = HintBox(laid.width, textHeight, capture.Bounds());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  FillRoundedRect(painter, box, box.Height() / 2.0, Rgba(0, 0, 0, 0.72));
  // 14 and 36 repeat HintBox's side padding and top position and must change with them.
  DrawLayout(painter, laid, QPointF(box.left + 14, 36 + (box.Height() - textHeight) / 2.0), Qt::white);
  painter.restore();
}

void PaintOverlay(QPainter& painter, const OverlayPaintState& state, const MonitorCapture& capture,
                  const QImage& backdrop, MosaicCache& mosaics) {
  if (backdrop.isNull()) return;
  const DipRect full = capture.Bounds();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawImage(QPointF(0, 0), backdrop);

  const bool selectionPresent = Present(state.selection);
  const bool editing = state.editingIndex.has_value();
  if (selectionPresent && state.annotations) {
    painter.save();
    painter.setClipRect(state.selection->toQt(), Qt::IntersectClip);
    const auto& items = state.annotations->Items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The edited item is left out, so its stored form does not show under the edit.
      if (editing && *state.editingIndex == i) continue;
      PaintAnnotation(painter, items[i], full, mosaics, true);
    }
    // Comes last so that the shape being drawn lies above the finished ones.
    if (state.inProgress) PaintAnnotation(painter, *state.inProgress, full, mosaics, true);
    painter.restore();
  }

  std::optional<DipRect> hole;
  if (selectionPresent) {
    hole = state.selection;
  } else if (Present(state.hover)) {
    hole = state.hover;
  }
  QPainterPath veil;
  // With the odd-even rule a point inside the hole lies in two rectangles and stays unpainted,
  // while the rest lies in one and is darkened.
  veil.setFillRule(Qt::OddEvenFill);
  veil.addRect(full.toQt());
  if (hole) veil.addRect(hole->toQt());
  painter.fillPath(veil, VeilColor());

  if (selectionPresent) {
    const DipRect& selection = *state.selection;
    StrokeRect(painter, selection.Grown(0.5f), SolidPen(OuterFrameColor(), 1));
    StrokeRect(painter, selection, SolidPen(AccentColor(), 1.5));
    if (selection.Width() >= 8 && selection.Height() >= 8) EightHandles(painter, selection, 3.5);
    DrawSizeLabel(painter, selection, capture);
    if (state.selectedIndex && state.annotations && *state.selectedIndex < state.annotations->Items().size() &&
        !editing) {
      painter.save();
      painter.setClipRect(selection.toQt(), Qt::IntersectClip);
      DrawSelectionIndicator(painter, state.annotations->Items()[*state.selectedIndex]);
      painter.restore();
    }
  } else {
    if (Present(state.hover)) {
      StrokeRect(painter, state.hover->Grown(-0.5f), SolidPen(Rgba(1, 1, 1, 0.75), 1));
      StrokeRect(painter, state.hover->Grown(-1.0f), SolidPen(AccentColor(), 2));
      DrawSizeLabel(painter, *state.hover, capture);
    }
    if (state.showHint) DrawHint(painter, state.hint, capture);
  }

  if (state.editorFrame) DashedFrame(painter, *state.editorFrame);
  if (state.toolbar) state.toolbar->Draw(painter, full);
  // Receives the plain backdrop, which holds neither the veil nor the annotations.
  if (state.magnifier) state.magnifier->Draw(painter, backdrop);
  painter.restore();
}

}  // namespace tarnuvo::screenshot
