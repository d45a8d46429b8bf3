#pragma once
// One overlay: the frozen image of one monitor and everything the user does
// on it (selection, tools, annotations, the text editor, undo, the end).
// Window-free: its window converts input into device-independent units
// (`ClampToMonitor`) and calls the handlers; the overlay asks its window for
// repaints, the mouse grab, the cursor and the keyboard focus through
// `OverlaySurface`, so tests drive the same code with direct calls.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarnuvo/host/host_strings.hpp"
#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/annotation_styles.hpp"
#include "tarnuvo/screenshot/dip_geometry.hpp"
#include "tarnuvo/screenshot/magnifier.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/mosaic_cache.hpp"
#include "tarnuvo/screenshot/overlay_group.hpp"
#include "tarnuvo/screenshot/overlay_paint.hpp"
#include "tarnuvo/screenshot/overlay_toolbar.hpp"

class QWidget;

namespace tarnuvo::screenshot {

class OverlayWindowGroup;
class OverlayTextEditor;

enum class InteractionMode : int {
  none = 0,
  pendingSelection = 1,   // a press that may become a click or a drag
  draggingSelection = 2,  // moved 4 or more from the press
  movingSelection = 3,
  resizingSelection = 4,
  drawing = 5,
  movingAnnotation = 6,
  reshapingAnnotation = 7,
  sliderDrag = 8,  // the toolbar's size slider
};

enum class CursorKind : int {
  crossHair = 0,
  arrow = 1,
  iBeam = 2,
  hand = 3,
  move = 4,
  resizeNwSe = 5,
  resizeNeSw = 6,
  resizeWE = 7,
  resizeNS = 8,
};

// Keys the overlay acts on; everything else is `other`.
enum class OverlayKey { other, undo /* Control+Z */, erase /* Backspace, Delete */, enter, escape };

// A handle of an annotation: a box handle (0..7) of a rectangle or
// ellipse, or an arrow's tail or head.
struct AnnotationHandle {
  enum Kind : int { box = 0, tail = 1, head = 2 };
  Kind kind = box;
  int index = 0;
  bool operator==(const AnnotationHandle&) const = default;
};

// What an overlay needs of its window.
class OverlaySurface {
 public:
  virtual ~OverlaySurface() = default;
  virtual void Repaint() = 0;
  virtual void CaptureMouse() = 0;
  virtual void ReleaseMouse() = 0;
  virtual bool HoldsMouse() const = 0;
  virtual void ShowCursor(CursorKind kind) = 0;
  // Keyboard focus to the overlay window itself (not the text editor).
  virtual void FocusWindow() = 0;
  virtual bool HasFocus() const = 0;
  // Raised over everything and given the keyboard.
  virtual void Activate() = 0;
  virtual void HideWindow() = 0;
  // The parent of the text editor; none: no editor can open.
  virtual QWidget* EditorParent() = 0;
  // Physical pixels per Qt pixel of the window (the editor's geometry).
  virtual double QtPixelRatio() const { return 1.0; }
};

// The point of a client pixel position in device-independent units, within
// (0, 0, width / scale, height / scale).
DipPoint ClampToMonitor(double pixelX, double pixelY, const MonitorCapture& capture);
// A box handle (corners within 7, then edges within 5) or none.
std::optional<int> HitTestSelectionHandle(DipPoint p, const DipRect& box);
std::optional<AnnotationHandle> HitTestAnnotationHandle(DipPoint p, const Annotation& annotation);
// The box with the handle's edges moved to q, normalised and clipped.
DipRect ResizeRectByHandle(int handle, const DipRect& box, DipPoint q, const DipRect& bounds);
// The move of an annotation with bounds `b` limited to the selection `s`.
DipPoint ClampMoveDelta(DipPoint d, const DipRect& b, const DipRect& s);
CursorKind HandleCursor(int handle);

class ScreenshotOverlay {
 public:
  // At most this many points per brush or mosaic stroke.
  static constexpr std::size_t kMaxStrokePoints = 4096;

  // The group, styles and strings must outlive the overlay.
  ScreenshotOverlay(OverlayWindowGroup& group, MonitorCapture capture, AnnotationStyleStore& styles,
                    const host::HostStrings& strings, bool showHint);
  ~ScreenshotOverlay();
  ScreenshotOverlay(const ScreenshotOverlay&) = delete;
  ScreenshotOverlay& operator=(const ScreenshotOverlay&) = delete;

  // The window, once made; nullptr detaches it (the window is going).
  void AttachSurface(OverlaySurface* surface) { surface_ = surface; }
  OverlaySurface* Surface() const { return surface_; }

  // Input, in device-independent units already clamped to the monitor.
  void OnMouseDown(DipPoint p, bool doubleClick);
  void OnMouseMove(DipPoint p);
  void OnMouseUp(DipPoint p);
  void OnRightButtonDown(DipPoint p);
  void OnKeyDown(OverlayKey key);
  // The window lost the mouse grab (another client grabbed the pointer, or
  // the window was hidden).
  void OnCaptureLost();
  void OnMouseLeave();

  // Done or Save As: the selected pixels with the annotations, delivered
  // through the group; "crop_failed" when there is no image.
  void Finish(OverlayOutcomeKind kind);

  // The frame the window shows.
  OverlayPaintState PaintState() const;
  void Paint(QPainter& painter);

  // What the group does to the other overlays and at activation.
  void ResetForOtherPress();
  void LoseHover();  // no hint, hover or magnifier; repainted when that changed
  void TakeHint();   // the hint and the keyboard focus follow the pointer
  void ActivateAt(std::optional<DipPoint> pointer);
  void CancelTextEditor();
  void CommitTextEditor();

  // State, for the window and for tests.
  const MonitorCapture& Capture() const { return capture_; }
  InteractionMode Mode() const { return mode_; }
  CursorKind Cursor() const { return cursor_; }
  bool ShowHint() const { return showHint_; }
  // The hint's text, whether it shows or not.
  const QString& HintText() const { return hint_; }
  std::optional<DipRect> HoverRect() const { return hoverValid_ ? std::optional(hoverRect_) : std::nullopt; }
  // The selection while its flag is set (also under 2 by 2 during a drag).
  std::optional<DipRect> Selection() const { return selectionSet_ ? std::optional(selection_) : std::nullopt; }
  bool HasValidSelection() const;
  const AnnotationList& Annotations() const { return annotations_; }
  const std::optional<Annotation>& Preview() const { return preview_; }
  const std::vector<DipPoint>& StrokePoints() const { return strokePoints_; }
  std::optional<std::size_t> SelectedIndex() const { return selectedIndex_; }
  const OverlayToolbar& Toolbar() const { return toolbar_; }
  OverlayToolbar& Toolbar() { return toolbar_; }
  const Magnifier& GetMagnifier() const { return magnifier_; }
  MosaicCache& Mosaics() { return mosaics_; }
  // The text editor, while open.
  OverlayTextEditor* TextEditor() const { return editor_.get(); }
  std::optional<std::size_t> EditingIndex() const { return editingExisting_ ? editIndex_ : std::nullopt; }
  std::optional<DipRect> EditorFrame() const;

 private:
  friend class OverlayTextEditor;

  DipRect MonitorBounds() const { return capture_.Bounds(); }
  void Repaint();
  void GrabMouse();
  void Release();
  // Ends a move or reshape of an annotation without a step (a key that
  // changes the list arrived mid-drag).
  void DropAnnotationDrag();
  void SetCursor(CursorKind kind);
  void FocusWindow();
  DipRect SnapRectAt(DipPoint p) const;
  std::optional<std::size_t> HitTestAnnotations(DipPoint p) const;
  std::optional<Annotation> BuildPreviewAnnotation(AnnotationTool tool, DipPoint a, DipPoint b) const;
  std::optional<Annotation> BuildAnnotation(AnnotationTool tool, DipPoint a, DipPoint b) const;
  void SelectAnnotation(std::size_t index);
  void DeselectAnnotation();
  void CommitStyleSnapshot();
  void UndoLast();
  void UpdateCursor(DipPoint p);
  void PlaceToolbar();
  void RefreshUndo();
  void StartNewSelection(DipPoint p);
  void ClearWork();  // annotations, preview, strokes, tool and undo
  DipPoint ClampIntoSelection(DipPoint p) const;
  DipRect SpannedBox(DipPoint p) const;
  DipRect MovedSelection(DipPoint p) const;
  Annotation Reshaped(DipPoint p) const;
  void UpdateMagnifierAt(DipPoint p);

  // Toolbar commands.
  void OnToolChanged();
  void OnStyleChanged();
  void OnStyleCommitted();

  // Text editor (text_editor.cpp).
  void BeginNewText(DipPoint p, const DipRect& selection);
  void BeginEditText(std::size_t index, const DipRect& selection);
  bool OpenEditor(const QString& text);
  void CloseEditor();

 public:
  // Sizes and places the editor for its text and preedit, and its frame.
  void LayoutTextEditor();

 private:

  OverlayWindowGroup* group_;
  MonitorCapture capture_;
  QImage backdrop_;
  OverlaySurface* surface_ = nullptr;
  bool showHint_ = false;
  QString hint_;
  DipRect hoverRect_;
  bool hoverValid_ = false;
  DipRect selection_;
  bool selectionSet_ = false;
  InteractionMode mode_ = InteractionMode::none;
  CursorKind cursor_ = CursorKind::crossHair;
  DipPoint press_;
  DipRect dragOriginRect_;
  DipRect clickRect_;
  int activeHandle_ = 0;
  AnnotationTool drawingTool_ = AnnotationTool::rectangle;
  std::size_t dragIndex_ = 0;
  AnnotationHandle dragHandle_;
  std::optional<Annotation> dragOrigin_;
  std::optional<std::vector<Annotation>> dragSnapshot_;
  Magnifier magnifier_;
  OverlayToolbar toolbar_;
  AnnotationList annotations_;
  MosaicCache mosaics_;
  std::optional<Annotation> preview_;
  std::vector<DipPoint> strokePoints_;
  std::optional<std::size_t> selectedIndex_;
  std::optional<std::vector<Annotation>> pendingStyleSnapshot_;

  // The text editor's state.
  std::optional<std::size_t> editIndex_;
  bool editingExisting_ = false;
  std::optional<Annotation> savedCopy_;
  std::unique_ptr<OverlayTextEditor> editor_;
  DipRect editorFrame_;
  DipPoint editorOrigin_;
  float editorMaxWidth_ = 120;
  float editorMaxHeight_ = 60;
  float editorFontSize_ = 18;
  AnnotationColor editorColor_;
};

}  // namespace tarnuvo::screenshot
