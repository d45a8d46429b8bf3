#pragma once
// Painting one overlay window onto a raster image: the frozen capture, the
// veil outside the area of interest, the annotations, the selection frame
// and handles, the selected annotation's indicator, the text editor's frame,
// then the toolbar, the readouts and the magnifier. `PaintAnnotation` also
// serves the export, which burns the annotations into the saved image.
//
// The painter works in the overlay's device-independent units: a frame is
// an image of the monitor's pixel size whose device pixel ratio is the
// capture's scale, and the backdrop is drawn pixel for pixel.
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstddef>
#include <optional>

#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/magnifier.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/mosaic_cache.hpp"
#include "tarnuvo/screenshot/overlay_toolbar.hpp"

namespace tarnuvo::screenshot {

// The overlay state a frame shows (the overlay window keeps it).
struct OverlayPaintState {
  std::optional<DipRect> selection;  // counts only with a width and a height
  std::optional<DipRect> hover;      // the window or monitor under the pointer
  bool showHint = false;
  QString hint;
  const AnnotationList* annotations = nullptr;
  const Annotation* inProgress = nullptr;
  std::optional<std::size_t> selectedIndex;
  std::optional<std::size_t> editingIndex;  // its text is in the editor
  std::optional<DipRect> editorFrame;       // while the text editor is open
  const OverlayToolbar* toolbar = nullptr;
  const Magnifier* magnifier = nullptr;
};

// The capture's pixels as an image (no copy; valid while the capture
// lives), its device pixel ratio the capture's scale.
QImage BackdropImage(const MonitorCapture& capture);

// An empty frame for the capture's monitor, ready for PaintOverlay.
QImage MakeOverlayFrame(const MonitorCapture& capture);

void PaintOverlay(QPainter& painter, const OverlayPaintState& state, const MonitorCapture& capture,
                  const QImage& backdrop, MosaicCache& mosaics);

// One annotation. `full` is the window's rectangle (the mosaic's image is
// stretched over it). With `keepMosaicBitmaps` the pixelated image's view
// is kept in the cache for later frames; the export passes false.
void PaintAnnotation(QPainter& painter, const Annotation& annotation, const DipRect& full, MosaicCache& mosaics,
                     bool keepMosaicBitmaps);

// The outline and handles of the selected annotation.
void DrawSelectionIndicator(QPainter& painter, const Annotation& annotation);

// The pixel size of `rect` in a box above it (or inside its top).
void DrawSizeLabel(QPainter& painter, const DipRect& rect, const MonitorCapture& capture);

// The hint in a pill at the top centre; nothing for an empty hint.
void DrawHint(QPainter& painter, const QString& hint, const MonitorCapture& capture);

}  // namespace tarnuvo::screenshot
