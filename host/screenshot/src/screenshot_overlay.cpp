/*
 * Runs the interactive screenshot overlay for one monitor: the user picks a region, annotates it,
 * and the cropped and composed image goes to the window group. A press sets mode_ and records the
 * starting state, moves recompute the live result from that state, and the release accepts or
 * rejects it. The selection, annotation list, toolbar and text editor depend on each other, so
 * open text and pending style changes are settled before most actions that touch the list.
 * Geometry is in DIPs with the monitor's top-left corner at zero.
 */
#include "tarnuvo/screenshot/screenshot_overlay.hpp"

#include <algorithm>
#include <cmath>

#include "tarnuvo/screenshot/crop_export.hpp"
#include "tarnuvo/screenshot/overlay_window_group.hpp"
#include "tarnuvo/screenshot/overlay_text_editor.hpp"

namespace tarnuvo::screenshot {
namespace {

float Distance(DipPoint a, DipPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Corners and edge centres: top-left, top, top-right, right, bottom-right,
// bottom, bottom-left, left.
std::array<DipPoint, 8> HandlePoints(const DipRect& r) {
  const float cx = (r.left + r.right) / 2;
  const float cy = (r.top + r.bottom) / 2;
  return {DipPoint{r.left, r.top}, {cx, r.top},        {r.right, r.top},   {r.right, cy},
          {r.right, r.bottom},     {cx, r.bottom},     {r.left, r.bottom}, {r.left, cy}};
}

// Orders two opposite corners, so a drag may go in any direction: (50, 40) and (10, 20) give left
// 10, top 20, right 50, bottom 40.
DipRect Spanned(DipPoint a, DipPoint b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

// Both sides must reach 2 DIPs. This is stricter than the box check in BuildAnnotation, where one
// long side is enough.
bool AtLeastTwo(const DipRect& r) { return r.Width() >= 2 && r.Height() >= 2; }

bool BoxTool(AnnotationTool tool) { return tool == AnnotationTool::rectangle || tool == AnnotationTool::ellipse; }

}  // namespace

// Converts physical pixels to DIPs and pins the result to the monitor. At scale 1.5, pixel 300
// becomes 200, and a negative pixel becomes 0.
DipPoint ClampToMonitor(double pixelX, double pixelY, const MonitorCapture& capture) {
  const double s = capture.EffectiveScale();
  const DipRect bounds = capture.Bounds();
  auto clamp = [](double v, float high) {
    // Tested first because std::clamp would pass NaN through. Infinity also ends up at 0 here, not
    // at the far edge.
    if (!std::isfinite(v)) return 0.0f;
    return static_cast<float>(std::clamp(v, 0.0, static_cast<double>(high)));
  };
  return {clamp(pixelX / s, bounds.right), clamp(pixelY / s, bounds.bottom)};
}

// Returns an index in HandlePoints order. The eight points are tried first with a 7 DIP radius,
// then the whole edges with a 5 DIP band, so a corner wins over the edges that meet there. On a
// box from (0, 0) to (100, 100), the point (30, 3) is too far from every handle point but lies
// within 5 of the top edge, so it gives 1.
std::optional<int> HitTestSelectionHandle(DipPoint p, const DipRect& box) {
  const auto points = HandlePoints(box);
  for (int i = 0; i < 8; ++i) {
    if (Distance(p, points[i]) <= 7) return i;
  }
  if (p.x >= box.left - 5 && p.x <= box.right + 5) {
    if (std::abs(p.y - box.top) <= 5) return 1;
    if (std::abs(p.y - box.bottom) <= 5) return 5;
  }
  if (p.y >= box.top - 5 && p.y <= box.bottom + 5) {
    if (std::abs(p.x - box.left) <= 5) return 7;
    if (std::abs(p.x - box.right) <= 5) return 3;
  }
  return std::nullopt;
}

// Box annotations react at their eight points only, not along the edges as the selection does. For
// an arrow the tail is tested first, so it wins when the arrow is short enough for both 8 DIP
// circles to overlap. Other tools have no handles.
std::optional<AnnotationHandle> HitTestAnnotationHandle(DipPoint p, const Annotation& annotation) {
  if (BoxTool(annotation.tool)) {
    const auto points = HandlePoints(annotation.rect);
    for (int i = 0; i < 8; ++i) {
      if (Distance(p, points[i]) <= 7) return AnnotationHandle{AnnotationHandle::box, i};
    }
    return std::nullopt;
  }
  if (annotation.tool == AnnotationTool::arrow) {
    if (Distance(p, annotation.arrowStart) <= 8) return AnnotationHandle{AnnotationHandle::tail, 0};
    if (Distance(p, annotation.arrowEnd) <= 8) return AnnotationHandle{AnnotationHandle::head, 0};
  }
  return std::nullopt;
}

// Moves the sides that belong to the handle to q, then sorts and clips them. A drag past the
// opposite side flips the box: with left 10 and right 50, handle 7 at x 70 gives left 50 and right
// 70. Callers pass the box from the start of the gesture, so the handle number keeps its meaning
// after a flip.
DipRect ResizeRectByHandle(int handle, const DipRect& box, DipPoint q, const DipRect& bounds) {
  DipRect r = box;
  switch (handle) {
    case 0: r.left = q.x; r.top = q.y; break;
    case 1: r.top = q.y; break;
    case 2: r.right = q.x; r.top = q.y; break;
    case 3: r.right = q.x; break;
    case 4: r.right = q.x; r.bottom = q.y; break;
    case 5: r.bottom = q.y; break;
    case 6: r.left = q.x; r.bottom = q.y; break;
    case 7: r.left = q.x; break;
    default: break;
  }
  return {std::max(std::min(r.left, r.right), bounds.left), std::max(std::min(r.top, r.bottom), bounds.top),
          std::min(std::max(r.left, r.right), bounds.right), std::min(std::max(r.top, r.bottom), bounds.bottom)};
}

// Limits a translation so that b stays inside s. With b spanning 20 to 40 and s spanning 0 to 100,
// d.x may run from -20 to 60.
DipPoint ClampMoveDelta(DipPoint d, const DipRect& b, const DipRect& s) {
  // When b is wider than s the two limits arrive in reverse order. Sorting them meets the
  // low-before-high precondition of std::clamp, and b then keeps covering s.
  auto limit = [](float v, float a, float c) { return std::clamp(v, std::min(a, c), std::max(a, c)); };
  return {limit(d.x, s.left - b.left, s.right - b.right), limit(d.y, s.top - b.top, s.bottom - b.bottom)};
}

// Opposite handles stretch along the same line and share a cursor. The left and right handles, 7
// and 3, take the default.
CursorKind HandleCursor(int handle) {
  switch (handle) {
    case 0:
    case 4: return CursorKind::resizeNwSe;
    case 1:
    case 5: return CursorKind::resizeNS;
    case 2:
    case 6: return CursorKind::resizeNeSw;
    default: return CursorKind::resizeWE;
  }
}

ScreenshotOverlay::ScreenshotOverlay(OverlayWindowGroup& group, MonitorCapture capture, AnnotationStyleStore& styles,
                                     const host::HostStrings& strings, bool showHint)
    : group_(&group),
      capture_(std::move(capture)),
      showHint_(showHint),
      hint_(strings.text(host::kStringOverlayHint)),
      toolbar_(styles, strings),
      mosaics_(capture_) {
  // Reads the member, because the constructor parameter has already been moved from.
  backdrop_ = BackdropImage(capture_);
  // These callbacks capture this, so the overlay must stay at its address for as long as the
  // toolbar can call them.
  toolbar_.toolChanged = [this](std::optional<AnnotationTool>) { OnToolChanged(); };
  toolbar_.styleChanged = [this] { OnStyleChanged(); };
  toolbar_.styleCommitted = [this] { OnStyleCommitted(); };
  toolbar_.undo = [this] { UndoLast(); };
  toolbar_.saveAs = [this] { Finish(OverlayOutcomeKind::save_as); };
  toolbar_.cancel = [this] {
    // Open text is thrown away here, whereas the done and save paths commit it through Finish.
    CancelTextEditor();
    group_->Cancel();
  };
  toolbar_.done = [this] { Finish(OverlayOutcomeKind::done); };
}

// Destroys the text editor while the other members still exist, whatever their declaration order.
ScreenshotOverlay::~ScreenshotOverlay() { editor_.reset(); }

// selectionSet_ alone is not enough, since a drag in progress can set a rectangle that is still
// thinner than 2 DIPs.
bool ScreenshotOverlay::HasValidSelection() const { return selectionSet_ && AtLeastTwo(selection_); }

std::optional<DipRect> ScreenshotOverlay::EditorFrame() const {
  return editor_ ? std::optional(editorFrame_) : std::nullopt;
}

// The surface may be null. This helper and the ones below then skip the window call, although
// SetCursor still records the cursor kind.
void ScreenshotOverlay::Repaint() {
  if (surface_) surface_->Repaint();
}

void ScreenshotOverlay::GrabMouse() {
  if (surface_) surface_->CaptureMouse();
}

void ScreenshotOverlay::Release() {
  if (surface_ && surface_->HoldsMouse()) surface_->ReleaseMouse();
}

void ScreenshotOverlay::SetCursor(CursorKind kind) {
  cursor_ = kind;
  if (surface_) surface_->ShowCursor(kind);
}

void ScreenshotOverlay::FocusWindow() {
  if (surface_) surface_->FocusWindow();
}

void ScreenshotOverlay::UpdateMagnifierAt(DipPoint p) { UpdateMagnifier(magnifier_, capture_, p, MonitorBounds()); }

// The first listed window that contains the point wins, so the order of windowRects decides
// between overlapping windows. Where no window contains it, the whole monitor is the snap target.
DipRect ScreenshotOverlay::SnapRectAt(DipPoint p) const {
  for (const DipRect& rect : capture_.windowRects) {
    if (rect.Contains(p)) return rect;
  }
  return MonitorBounds();
}

// Searches from the end of the list, so the later annotation wins where several overlap.
std::optional<std::size_t> ScreenshotOverlay::HitTestAnnotations(DipPoint p) const {
  const auto& items = annotations_.Items();
  // The decrement sits in the test, so i runs from size - 1 down to 0 and an empty list never
  // enters the loop, even though the index is unsigned.
  for (std::size_t i = items.size(); i-- > 0;) {
    // The annotation open in the text editor cannot be picked at the same time.
    if (editingExisting_ && editIndex_ == i) continue;
    // Mosaic strokes are not selectable, so a press on one reaches whatever else lies at that
    // point.
    if (items[i].tool == AnnotationTool::mosaic) continue;
    if (items[i].HitTest(p)) return i;
  }
  return std::nullopt;
}

// Applies no minimum size, so the preview exists from the moment of the press. Brush and mosaic
// read strokePoints_ and ignore a and b, so the caller must append the new point first. Text has
// no drag preview and gives nullopt.
std::optional<Annotation> ScreenshotOverlay::BuildPreviewAnnotation(AnnotationTool tool, DipPoint a,
                                                                    DipPoint b) const {
  const AnnotationColor color = toolbar_.CurrentColor();
  const float size = static_cast<float>(toolbar_.CurrentSize());
  switch (tool) {
    case AnnotationTool::rectangle: return MakeRectangleAnnotation(Spanned(a, b), color, size);
    case AnnotationTool::ellipse: return MakeEllipseAnnotation(Spanned(a, b), color, size);
    case AnnotationTool::arrow: return MakeArrowAnnotation(a, b, color, size);
    case AnnotationTool::brush: return MakeBrushAnnotation(strokePoints_, color, size);
    case AnnotationTool::mosaic: return MakeMosaicAnnotation(strokePoints_, size, MosaicCellSize(toolbar_.CurrentSize()));
    case AnnotationTool::text: break;
  }
  return std::nullopt;
}

// Adds minimum sizes to the preview builder, so that a stray click with a shape tool leaves no
// annotation behind.
std::optional<Annotation> ScreenshotOverlay::BuildAnnotation(AnnotationTool tool, DipPoint a, DipPoint b) const {
  switch (tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::ellipse: {
      const DipRect box = Spanned(a, b);
      // Rejects only when both sides are short: a 100 by 1 box is kept, a 1 by 1 box is dropped.
      if (box.Width() < 2 && box.Height() < 2) return std::nullopt;
      break;
    }
    case AnnotationTool::arrow:
      if (Distance(a, b) < 4) return std::nullopt;
      break;
    case AnnotationTool::brush:
    case AnnotationTool::mosaic:
      if (strokePoints_.empty()) return std::nullopt;
      break;
    case AnnotationTool::text: return std::nullopt;
  }
  return BuildPreviewAnnotation(tool, a, b);
}

void ScreenshotOverlay::RefreshUndo() { toolbar_.SetUndoEnabled(annotations_.CanUndo()); }

// Moves a toolbar that is already shown; it never makes a hidden one visible.
void ScreenshotOverlay::PlaceToolbar() {
  if (HasValidSelection() && toolbar_.Visible()) toolbar_.Place(selection_, MonitorBounds());
}

// Copies the annotation's tool, size and palette colour into the toolbar, so the controls start
// from its present style. An index past the end or a mosaic leaves the current selection as it
// was.
void ScreenshotOverlay::SelectAnnotation(std::size_t index) {
  const auto& items = annotations_.Items();
  if (index >= items.size() || items[index].tool == AnnotationTool::mosaic) return;
  selectedIndex_ = index;
  const Annotation& a = items[index];
  toolbar_.SetSelectionStyle({a.tool, a.RoundedSize(), PaletteIndexOf(a.color), true});
  PlaceToolbar();
  Repaint();
}

// Pushes a pending style snapshot first, so a style change still becomes an undo step when the
// user simply clicks elsewhere.
void ScreenshotOverlay::DeselectAnnotation() {
  CommitStyleSnapshot();
  // Read before the resets below, which clear both sources. It spares a repaint when nothing was
  // selected.
  const bool had = selectedIndex_.has_value() || toolbar_.GetSelectionStyle().selected;
  selectedIndex_.reset();
  toolbar_.SetSelectionStyle({});
  if (had) {
    PlaceToolbar();
    Repaint();
  }
}

// Closes a run of live style changes as one undo step. The snapshot is the list as it was before
// the first of them; without one, only the undo button is refreshed.
void ScreenshotOverlay::CommitStyleSnapshot() {
  if (pendingStyleSnapshot_) {
    annotations_.PushUndoSnapshot(std::move(*pendingStyleSnapshot_));
    // Moving the value out leaves the optional engaged, so without this reset the next call would
    // push a moved-from list.
    pendingStyleSnapshot_.reset();
  }
  RefreshUndo();
}

void ScreenshotOverlay::UndoLast() {
  CommitTextEditor();
  // Dropped because DeselectAnnotation below would otherwise push it as a new step right after the
  // undo.
  pendingStyleSnapshot_.reset();
  if (annotations_.Undo()) {
    DeselectAnnotation();
    RefreshUndo();
    Repaint();
  }
}

// Tests areas in the same priority as OnMouseDown: toolbar, missing selection, handles of the
// selected annotation, selection handles, then the inside. Keep the two in step, or the cursor
// will announce an action that a press does not perform.
void ScreenshotOverlay::UpdateCursor(DipPoint p) {
  CursorKind kind = CursorKind::crossHair;
  std::optional<AnnotationHandle> annotationHandle;
  if (selectedIndex_ && *selectedIndex_ < annotations_.Items().size()) {
    annotationHandle = HitTestAnnotationHandle(p, annotations_.Items()[*selectedIndex_]);
  }
  if (toolbar_.Visible() && toolbar_.Contains(p)) {
    kind = CursorKind::arrow;
  } else if (!HasValidSelection()) {
    kind = CursorKind::crossHair;
  } else if (annotationHandle) {
    kind = annotationHandle->kind == AnnotationHandle::box ? HandleCursor(annotationHandle->index)
                                                           : CursorKind::crossHair;
  } else if (auto handle = HitTestSelectionHandle(p, selection_)) {
    kind = HandleCursor(*handle);
  } else if (selection_.Contains(p)) {
    if (HitTestAnnotations(p)) {
      kind = CursorKind::hand;
    } else if (!toolbar_.ChosenTool()) {
      kind = CursorKind::move;
    } else {
      kind = *toolbar_.ChosenTool() == AnnotationTool::text ? CursorKind::iBeam : CursorKind::crossHair;
    }
  }
  SetCursor(kind);
}

// The undo button is switched off at the end because DeselectAnnotation refreshes it and may push
// a snapshot just before the list is cleared.
void ScreenshotOverlay::ClearWork() {
  DeselectAnnotation();
  annotations_.Clear();
  preview_.reset();
  strokePoints_.clear();
  toolbar_.SetTool(std::nullopt);
  toolbar_.SetUndoEnabled(false);
}

// Starts a press that can end in two ways: a release with little movement takes clickRect_, while
// a drag of 4 DIPs or more spans a free rectangle.
void ScreenshotOverlay::StartNewSelection(DipPoint p) {
  const bool hadSelection = selectionSet_;
  ClearWork();
  // Without an earlier selection, the click takes exactly the rectangle that was highlighted. With
  // one, hovering had stopped updating hoverRect_, so the target is looked up again at p.
  if (!hadSelection && hoverValid_) {
    clickRect_ = hoverRect_;
  } else {
    clickRect_ = SnapRectAt(p);
    hoverValid_ = true;
  }
  hoverRect_ = clickRect_;
  press_ = p;
  selectionSet_ = false;
  mode_ = InteractionMode::pendingSelection;
  GrabMouse();
  toolbar_.SetVisible(false);
  SetCursor(CursorKind::crossHair);
  UpdateMagnifierAt(p);
  Repaint();
}

// Offers the press to each possible target in turn, and the first one that claims it returns. The
// order matters because the areas overlap: the toolbar can lie over the selection, and handles lie
// over annotations.
void ScreenshotOverlay::OnMouseDown(DipPoint p, bool doubleClick) {
  group_->Activate(*this);
  showHint_ = false;

  if (toolbar_.Visible() && toolbar_.Contains(p)) {
    toolbar_.OnPointerDown(p);
    // A button can reach Finish through its callback. Once the group has delivered, the press ends
    // here without grabbing the mouse or repainting.
    if (group_->Delivered()) return;
    if (toolbar_.SliderDragging()) {
      mode_ = InteractionMode::sliderDrag;
      GrabMouse();
    }
    Repaint();
    return;
  }
  // While text is being edited, a press outside the toolbar only commits it and does not also draw
  // or select.
  if (editor_) {
    CommitTextEditor();
    FocusWindow();
    Repaint();
    return;
  }
  if (!HasValidSelection()) {
    StartNewSelection(p);
    return;
  }
  const auto& items = annotations_.Items();
  if (selectedIndex_ && *selectedIndex_ < items.size()) {
    if (auto handle = HitTestAnnotationHandle(p, items[*selectedIndex_])) {
      // Makes a pending style change its own undo step before the drag takes its snapshot, so the
      // two can be undone separately.
      CommitStyleSnapshot();
      mode_ = InteractionMode::reshapingAnnotation;
      dragIndex_ = *selectedIndex_;
      dragHandle_ = *handle;
      // Moves are computed from this original, not from the previous result, so errors do not
      // build up. The copy of the whole list below becomes the undo step if the drag is accepted.
      dragOrigin_ = annotations_.Items()[dragIndex_];
      dragSnapshot_ = annotations_.Items();
      GrabMouse();
      magnifier_.Hide();
      SetCursor(handle->kind == AnnotationHandle::box ? HandleCursor(handle->index) : CursorKind::crossHair);
      Repaint();
      return;
    }
  }
  if (auto handle = HitTestSelectionHandle(p, selection_)) {
    DeselectAnnotation();
    dragOriginRect_ = selection_;
    activeHandle_ = *handle;
    mode_ = InteractionMode::resizingSelection;
    GrabMouse();
    toolbar_.SetVisible(false);
    SetCursor(HandleCursor(*handle));
    UpdateMagnifierAt(p);
    Repaint();
    return;
  }
  const bool inside = selection_.Contains(p);
  if (inside) {
    if (auto hit = HitTestAnnotations(p)) {
      CommitStyleSnapshot();
      // A double-click on text opens it for editing; on other annotations it acts like a single
      // press.
      if (doubleClick && annotations_.Items()[*hit].tool == AnnotationTool::text) {
        SelectAnnotation(*hit);
        BeginEditText(*hit, selection_);
        return;
      }
      SelectAnnotation(*hit);
      press_ = p;
      dragIndex_ = *hit;
      dragOrigin_ = annotations_.Items()[*hit];
      dragSnapshot_ = annotations_.Items();
      mode_ = InteractionMode::movingAnnotation;
      GrabMouse();
      magnifier_.Hide();
      SetCursor(CursorKind::move);
      Repaint();
      return;
    }
  }
  DeselectAnnotation();
  const std::optional<AnnotationTool> tool = toolbar_.ChosenTool();
  // A press outside the selection starts over even when a tool is chosen, and the annotations are
  // cleared with it.
  if (!inside) {
    StartNewSelection(p);
    return;
  }
  if (!tool) {
    // Double-click finishes only on an empty spot with no tool chosen. With a tool, the second
    // press draws or places text like the first.
    if (doubleClick) {
      Finish(OverlayOutcomeKind::done);
      return;
    }
    press_ = p;
    dragOriginRect_ = selection_;
    mode_ = InteractionMode::movingSelection;
    GrabMouse();
    toolbar_.SetVisible(false);
    magnifier_.Hide();
    SetCursor(CursorKind::move);
    Repaint();
    return;
  }
  if (*tool == AnnotationTool::text) {
    BeginNewText(p, selection_);
    return;
  }
  press_ = p;
  drawingTool_ = *tool;
  // The press point is the first stroke point, so a click without movement still passes the empty
  // check in BuildAnnotation.
  strokePoints_.assign(1, p);
  preview_ = BuildPreviewAnnotation(*tool, p, p);
  mode_ = InteractionMode::drawing;
  GrabMouse();
  magnifier_.Hide();
  SetCursor(CursorKind::crossHair);
  Repaint();
}

// The inner std::max keeps the upper limit from falling below the lower one, which std::clamp
// requires.
DipPoint ScreenshotOverlay::ClampIntoSelection(DipPoint p) const {
  return {std::clamp(p.x, selection_.left, std::max(selection_.left, selection_.right)),
          std::clamp(p.y, selection_.top, std::max(selection_.top, selection_.bottom))};
}

DipRect ScreenshotOverlay::SpannedBox(DipPoint p) const { return Spanned(press_, p); }

// Shifts the original rectangle by the whole travel since the press and keeps its size. On a
// monitor 1920 wide, a selection 400 wide at left 1400 dragged 300 to the right would land at 1700
// but stops at 1520. One larger than the monitor is pinned to 0.
DipRect ScreenshotOverlay::MovedSelection(DipPoint p) const {
  const DipRect bounds = MonitorBounds();
  const float w = dragOriginRect_.Width();
  const float h = dragOriginRect_.Height();
  const float left = std::max(0.0f, std::min(dragOriginRect_.left + p.x - press_.x, std::max(bounds.right - w, 0.0f)));
  const float top = std::max(0.0f, std::min(dragOriginRect_.top + p.y - press_.y, std::max(bounds.bottom - h, 0.0f)));
  return {left, top, left + w, top + h};
}

// Works on a copy of the original annotation, with the pointer held inside the selection.
// dragOrigin_ must be set, which both callers check.
Annotation ScreenshotOverlay::Reshaped(DipPoint p) const {
  const DipPoint q = ClampIntoSelection(p);
  Annotation c = *dragOrigin_;
  if (BoxTool(c.tool) && dragHandle_.kind == AnnotationHandle::box) {
    c.rect = ResizeRectByHandle(dragHandle_.index, dragOrigin_->rect, q, selection_);
  } else if (c.tool == AnnotationTool::arrow) {
    if (dragHandle_.kind == AnnotationHandle::tail) c.arrowStart = q;
    if (dragHandle_.kind == AnnotationHandle::head) c.arrowEnd = q;
  }
  return c;
}

void ScreenshotOverlay::OnMouseMove(DipPoint p) {
  switch (mode_) {
    case InteractionMode::none: {
      if (!group_->AnyValidSelection()) group_->FollowPointer(*this);
      if (toolbar_.OnPointerMove(p)) Repaint();
      UpdateCursor(p);
      if (HasValidSelection()) {
        magnifier_.Hide();
        return;
      }
      const DipRect r = SnapRectAt(p);
      // Keeps the old hover rectangle unless a side differs by at least a quarter DIP.
      if (!hoverValid_ || std::abs(r.left - hoverRect_.left) >= 0.25f || std::abs(r.top - hoverRect_.top) >= 0.25f ||
          std::abs(r.right - hoverRect_.right) >= 0.25f || std::abs(r.bottom - hoverRect_.bottom) >= 0.25f) {
        hoverRect_ = r;
        hoverValid_ = true;
      }
      UpdateMagnifierAt(p);
      Repaint();
      return;
    }
    case InteractionMode::pendingSelection:
      // Below 4 DIPs the press still counts as a click, so a slightly unsteady hand keeps window
      // snapping. A move of (3, 2) is about 3.6 and stays pending; (3, 3) is about 4.2 and starts
      // the drag.
      if (Distance(p, press_) >= 4) {
        mode_ = InteractionMode::draggingSelection;
        hoverValid_ = false;
        selection_ = SpannedBox(p);
        selectionSet_ = true;
      }
      SetCursor(CursorKind::crossHair);
      UpdateMagnifierAt(p);
      Repaint();
      return;
    case InteractionMode::draggingSelection:
      selection_ = SpannedBox(p);
      selectionSet_ = true;
      SetCursor(CursorKind::crossHair);
      UpdateMagnifierAt(p);
      Repaint();
      return;
    case InteractionMode::movingSelection:
      selection_ = MovedSelection(p);
      selectionSet_ = true;
      SetCursor(CursorKind::move);
      magnifier_.Hide();
      Repaint();
      return;
    case InteractionMode::resizingSelection:
      selection_ = ResizeRectByHandle(activeHandle_, dragOriginRect_, p, MonitorBounds());
      selectionSet_ = true;
      SetCursor(HandleCursor(activeHandle_));
      UpdateMagnifierAt(p);
      Repaint();
      return;
    case InteractionMode::drawing: {
      if (!selectionSet_) return;
      const DipPoint q = ClampIntoSelection(p);
      // Points closer than 1.5 DIPs to the last one are skipped to keep strokes short. At
      // kMaxStrokePoints the stroke stops growing, though the gesture goes on.
      if ((drawingTool_ == AnnotationTool::brush || drawingTool_ == AnnotationTool::mosaic) &&
          !strokePoints_.empty() && Distance(q, strokePoints_.back()) >= 1.5f &&
          strokePoints_.size() < kMaxStrokePoints) {
        strokePoints_.push_back(q);
      }
      preview_ = BuildPreviewAnnotation(drawingTool_, press_, q);
      SetCursor(CursorKind::crossHair);
      magnifier_.Hide();
      Repaint();
      return;
    }
    case InteractionMode::movingAnnotation: {
      if (!selectionSet_ || !dragOrigin_) return;
      // The limit comes from the annotation's bounds, not the pointer, so the shape stops at the
      // selection's edge while the pointer may travel on.
      const DipPoint d = ClampMoveDelta({p.x - press_.x, p.y - press_.y}, dragOrigin_->Bounds(), selection_);
      // Writes straight into the list without an undo step; OnMouseUp pushes one snapshot for the
      // whole drag.
      annotations_.ReplaceAt(dragIndex_, dragOrigin_->Translated(d.x, d.y));
      SetCursor(CursorKind::move);
      magnifier_.Hide();
      Repaint();
      return;
    }
    case InteractionMode::reshapingAnnotation:
      if (!selectionSet_ || !dragOrigin_) return;
      annotations_.ReplaceAt(dragIndex_, Reshaped(p));
      SetCursor(dragHandle_.kind == AnnotationHandle::box ? HandleCursor(dragHandle_.index) : CursorKind::crossHair);
      magnifier_.Hide();
      Repaint();
      return;
    case InteractionMode::sliderDrag:
      toolbar_.OnPointerMove(p);
      Repaint();
      return;
  }
}

// Computes the gesture once more from the release point, which can differ from the last move, then
// decides whether the result is kept. The toolbar appears afterwards only if a valid selection
// remains.
void ScreenshotOverlay::OnMouseUp(DipPoint p) {
  const InteractionMode was = mode_;
  // Cleared before Release, so a capture-lost notice caused by it finds no gesture and
  // OnCaptureLost returns at once. The old mode is kept in was.
  mode_ = InteractionMode::none;
  Release();
  // Accepts a rectangle of at least 2 by 2 DIPs. Anything smaller marks the selection as unset.
  auto setSelection = [this](std::optional<DipRect> r) {
    if (r && AtLeastTwo(*r)) {
      selection_ = *r;
      selectionSet_ = true;
    } else {
      selectionSet_ = false;
    }
  };
  bool placeToolbar = true;
  switch (was) {
    case InteractionMode::none: return;
    case InteractionMode::pendingSelection:
      hoverValid_ = false;
      // No move reached the drag distance, so the window or monitor rectangle chosen at the press
      // is taken.
      setSelection(clickRect_);
      break;
    case InteractionMode::draggingSelection: setSelection(SpannedBox(p)); break;
    case InteractionMode::movingSelection:
      // Needs no size check: a move starts only from a valid selection and keeps its size.
      selection_ = MovedSelection(p);
      selectionSet_ = true;
      break;
    case InteractionMode::resizingSelection:
      setSelection(ResizeRectByHandle(activeHandle_, dragOriginRect_, p, MonitorBounds()));
      break;
    case InteractionMode::drawing:
      if (selectionSet_) {
        const DipPoint q = ClampIntoSelection(p);
        // The final point needs only 0.5 DIPs of distance, less than the 1.5 used while moving, so
        // the stroke ends close to where the button was released.
        if ((drawingTool_ == AnnotationTool::brush || drawingTool_ == AnnotationTool::mosaic) &&
            !strokePoints_.empty() && Distance(q, strokePoints_.back()) >= 0.5f &&
            strokePoints_.size() < kMaxStrokePoints) {
          strokePoints_.push_back(q);
        }
        if (auto a = BuildAnnotation(drawingTool_, press_, q)) {
          annotations_.Add(std::move(*a));
          RefreshUndo();
        }
      }
      preview_.reset();
      strokePoints_.clear();
      break;
    case InteractionMode::movingAnnotation:
      if (selectionSet_ && dragOrigin_) {
        const DipPoint d = ClampMoveDelta({p.x - press_.x, p.y - press_.y}, dragOrigin_->Bounds(), selection_);
        // Less than 1 DIP of travel counts as a click that merely selects. The original is then
        // written back, because earlier moves may have shifted the entry, and no undo step is
        // made.
        if (std::hypot(d.x, d.y) >= 1) {
          annotations_.ReplaceAt(dragIndex_, dragOrigin_->Translated(d.x, d.y));
          annotations_.PushUndoSnapshot(std::move(*dragSnapshot_));
          RefreshUndo();
        } else {
          annotations_.ReplaceAt(dragIndex_, *dragOrigin_);
        }
      }
      dragSnapshot_.reset();
      break;
    case InteractionMode::reshapingAnnotation:
      if (selectionSet_ && dragOrigin_) {
        const Annotation c = Reshaped(p);
        const Annotation& o = *dragOrigin_;
        bool accepted = false;
        if (BoxTool(c.tool) && dragHandle_.kind == AnnotationHandle::box) {
          // One side of at least 2 DIPs is enough, matching BuildAnnotation, and some side must
          // have moved by a quarter DIP or more. Otherwise the original is restored with no undo
          // step.
          accepted = (c.rect.Width() >= 2 || c.rect.Height() >= 2) &&
                     (std::abs(c.rect.left - o.rect.left) >= 0.25f || std::abs(c.rect.top - o.rect.top) >= 0.25f ||
                      std::abs(c.rect.right - o.rect.right) >= 0.25f ||
                      std::abs(c.rect.bottom - o.rect.bottom) >= 0.25f);
        } else if (c.tool == AnnotationTool::arrow) {
          // Uses the same 4 DIP minimum length as a new arrow, so reshaping cannot shrink one
          // below what drawing allows.
          accepted = Distance(c.arrowStart, c.arrowEnd) >= 4 &&
                     (std::abs(c.arrowStart.x - o.arrowStart.x) > 0.25f ||
                      std::abs(c.arrowStart.y - o.arrowStart.y) > 0.25f ||
                      std::abs(c.arrowEnd.x - o.arrowEnd.x) > 0.25f || std::abs(c.arrowEnd.y - o.arrowEnd.y) > 0.25f);
        }
        if (accepted) {
          annotations_.ReplaceAt(dragIndex_, c);
          annotations_.PushUndoSnapshot(std::move(*dragSnapshot_));
          RefreshUndo();
        } else {
          annotations_.ReplaceAt(dragIndex_, o);
        }
      }
      dragSnapshot_.reset();
      break;
    case InteractionMode::sliderDrag:
      toolbar_.OnPointerUp(p);
      // A slider drag changes neither the selection nor whether the toolbar is shown.
      placeToolbar = false;
      break;
  }
  if (placeToolbar) {
    if (HasValidSelection()) {
      toolbar_.Place(selection_, MonitorBounds());
      toolbar_.SetVisible(true);
      magnifier_.Hide();
    } else {
      toolbar_.SetVisible(false);
      UpdateMagnifierAt(p);
    }
  }
  UpdateCursor(p);
  Repaint();
}

// Steps back one level per press: it commits open text, or else drops the selection with its
// annotations and returns to hovering, or else cancels the whole group.
void ScreenshotOverlay::OnRightButtonDown(DipPoint p) {
  if (editor_) {
    CommitTextEditor();
    FocusWindow();
    Repaint();
    return;
  }
  if (HasValidSelection()) {
    mode_ = InteractionMode::none;
    Release();
    ClearWork();
    selectionSet_ = false;
    toolbar_.SetVisible(false);
    showHint_ = true;
    hoverRect_ = SnapRectAt(p);
    hoverValid_ = true;
    UpdateCursor(p);
    UpdateMagnifierAt(p);
    Repaint();
    return;
  }
  group_->Cancel();
}

void ScreenshotOverlay::DropAnnotationDrag() {
  if (mode_ != InteractionMode::movingAnnotation && mode_ != InteractionMode::reshapingAnnotation) return;
  // The dragged annotation goes back where it was, and the release that
  // follows has nothing left to write: its index may name another
  // annotation once the list has changed under it.
  if (dragOrigin_ && dragIndex_ < annotations_.Items().size()) annotations_.ReplaceAt(dragIndex_, *dragOrigin_);
  dragOrigin_.reset();
  dragSnapshot_.reset();
  mode_ = InteractionMode::none;
  Release();
}

void ScreenshotOverlay::OnKeyDown(OverlayKey key) {
  // Both keys change the list, so a drag that still writes to it by index has to end first.
  if (key == OverlayKey::undo || key == OverlayKey::erase) DropAnnotationDrag();
  switch (key) {
    case OverlayKey::undo: UndoLast(); return;
    case OverlayKey::erase:
      if (selectedIndex_) {
        // Discarded so that DeselectAnnotation below does not push it after the removal.
        pendingStyleSnapshot_.reset();
        annotations_.RemoveAt(*selectedIndex_);
        // After the removal this index would name a different annotation or lie past the end.
        selectedIndex_.reset();
        DeselectAnnotation();
        RefreshUndo();
        Repaint();
      }
      return;
    case OverlayKey::enter: Finish(OverlayOutcomeKind::done); return;
    // Escape peels off one layer at a time: the text editor, then the selected annotation, then
    // the overlay itself.
    case OverlayKey::escape:
      if (editor_) {
        CancelTextEditor();
      } else if (selectedIndex_) {
        DeselectAnnotation();
      } else {
        group_->Cancel();
      }
      return;
    case OverlayKey::other: return;
  }
}

void ScreenshotOverlay::OnCaptureLost() {
  if (mode_ == InteractionMode::none) return;
  // Hiding the toolbar ends a slider drag without committing its size.
  if (mode_ == InteractionMode::sliderDrag) toolbar_.SetVisible(false);
  mode_ = InteractionMode::none;
  preview_.reset();
  strokePoints_.clear();
  dragSnapshot_.reset();
  // The press may have hidden the toolbar. With mode_ already none, a later release returns early
  // and would not bring it back.
  if (HasValidSelection()) {
    toolbar_.Place(selection_, MonitorBounds());
    toolbar_.SetVisible(true);
  }
  Repaint();
}

void ScreenshotOverlay::OnMouseLeave() {
  toolbar_.ClearHover();
  // During a gesture, or once a region is chosen, leaving the window must not disturb what is
  // shown. Only the picking stage loses its highlight and magnifier.
  if (mode_ != InteractionMode::none || HasValidSelection()) return;
  hoverValid_ = false;
  magnifier_.Hide();
  Repaint();
}

// Finishes work that belongs to the previous tool before the new one takes over, then returns
// focus to the overlay window.
void ScreenshotOverlay::OnToolChanged() {
  CommitTextEditor();
  DeselectAnnotation();
  PlaceToolbar();
  FocusWindow();
  Repaint();
}

// An open text editor takes the new style first, otherwise the selected annotation does. With
// neither, nothing is changed here, and the next drawn shape reads the values from the toolbar.
void ScreenshotOverlay::OnStyleChanged() {
  if (editor_) {
    editorColor_ = toolbar_.CurrentColor();
    editorFontSize_ = static_cast<float>(toolbar_.CurrentSize());
    LayoutTextEditor();
    return;
  }
  if (selectedIndex_ && *selectedIndex_ < annotations_.Items().size()) {
    // Taken once, before the first change, so dragging through many sizes is later undone in one
    // step.
    if (!pendingStyleSnapshot_) pendingStyleSnapshot_ = annotations_.Items();
    annotations_.ReplaceAt(*selectedIndex_, annotations_.Items()[*selectedIndex_].WithStyle(
                                                toolbar_.CurrentColor(), static_cast<float>(toolbar_.CurrentSize())));
    Repaint();
  }
}

void ScreenshotOverlay::OnStyleCommitted() {
  CommitStyleSnapshot();
  Repaint();
}

// Commits open text before composing, since ComposeAnnotations reads the annotation list. Without
// a selection nothing is delivered and the overlay stays open. A failed crop and a failed
// composition are reported with the same error.
void ScreenshotOverlay::Finish(OverlayOutcomeKind kind) {
  CommitTextEditor();
  if (!selectionSet_) return;
  std::optional<PixelRect> rect = CropRectangle(selection_, capture_);
  if (!rect) {
    group_->Deliver(OverlayOutcome::Failed(kOverlayCropFailed));
    return;
  }
  auto composed = ComposeAnnotations(capture_, *rect, annotations_.Items(), mosaics_);
  if (!composed) {
    group_->Deliver(OverlayOutcome::Failed(kOverlayCropFailed));
    return;
  }
  OverlayOutcome outcome;
  outcome.kind = kind;
  outcome.width = composed->width;
  outcome.height = composed->height;
  // Rows are four bytes per pixel without padding, so a width of 300 gives a stride of 1200.
  outcome.stride = static_cast<std::int32_t>(composed->width * 4);
  outcome.pixels = std::move(composed->pixels);
  group_->Deliver(std::move(outcome));
}

// Collects what the painter needs. Annotations, preview, toolbar and magnifier are passed as
// pointers into this overlay, so the state is meant for immediate use and must not outlive it.
// Selection and hover are filled in only while they are set.
OverlayPaintState ScreenshotOverlay::PaintState() const {
  OverlayPaintState state;
  if (selectionSet_) state.selection = selection_;
  if (hoverValid_) state.hover = hoverRect_;
  state.showHint = showHint_;
  state.hint = hint_;
  state.annotations = &annotations_;
  state.inProgress = preview_ ? &*preview_ : nullptr;
  state.selectedIndex = selectedIndex_;
  state.editingIndex = EditingIndex();
  state.editorFrame = EditorFrame();
  state.toolbar = &toolbar_;
  state.magnifier = &magnifier_;
  return state;
}

void ScreenshotOverlay::Paint(QPainter& painter) { PaintOverlay(painter, PaintState(), capture_, backdrop_, mosaics_); }

// Brings the overlay back to a blank state. Unlike ClearWork, it cancels open text and drops a
// pending style snapshot instead of committing them, because the list is cleared anyway.
void ScreenshotOverlay::ResetForOtherPress() {
  CancelTextEditor();
  pendingStyleSnapshot_.reset();
  selectedIndex_.reset();
  toolbar_.SetSelectionStyle({});
  toolbar_.SetTool(std::nullopt);
  toolbar_.SetUndoEnabled(false);
  toolbar_.SetVisible(false);
  annotations_.Clear();
  preview_.reset();
  strokePoints_.clear();
  showHint_ = false;
  hoverValid_ = false;
  if (mode_ != InteractionMode::none) {
    mode_ = InteractionMode::none;
    Release();
  }
  selectionSet_ = false;
  magnifier_.Hide();
  Repaint();
}

void ScreenshotOverlay::LoseHover() {
  // Evaluated before the fields are cleared, so an overlay that showed none of these is not
  // repainted.
  const bool changed = showHint_ || hoverValid_ || magnifier_.visible;
  showHint_ = false;
  hoverValid_ = false;
  magnifier_.Hide();
  if (changed) Repaint();
}

void ScreenshotOverlay::TakeHint() {
  if (!showHint_) {
    showHint_ = true;
    Repaint();
  }
  // Asks for focus only when the surface lacks it, but shows the hint either way.
  if (surface_ && !surface_->HasFocus()) surface_->FocusWindow();
}

// Shows the hint and activates the window even without a pointer position. With one, the cursor is
// refreshed, and the hover rectangle and magnifier are set at once, so they appear before the
// first mouse move.
void ScreenshotOverlay::ActivateAt(std::optional<DipPoint> pointer) {
  if (!showHint_) {
    showHint_ = true;
    Repaint();
  }
  if (surface_) surface_->Activate();
  if (!pointer) return;
  UpdateCursor(*pointer);
  if (!HasValidSelection()) {
    hoverRect_ = SnapRectAt(*pointer);
    hoverValid_ = true;
    UpdateMagnifierAt(*pointer);
    Repaint();
  }
}

}  // namespace tarnuvo::screenshot
