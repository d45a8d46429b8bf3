/*
 * Lays out, draws and operates the overlay's toolbar: ten buttons and a style panel with a size
 * slider and colour swatches. Place chooses the block's position, Layout derives the rectangles
 * from it, and both the pointer handlers and Draw use those same rectangles. Style edits go to
 * selectionStyle_ while an annotation is selected, and otherwise to the shared store under the
 * chosen tool. The owner learns of changes through callbacks, each of which may be unset. A slider
 * drag runs from OnPointerDown through OnPointerMove to OnPointerUp.
 */
#include "tarnuvo/screenshot/overlay_toolbar.hpp"

#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "tarnuvo/screenshot/overlay_geometry.hpp"
#include "tarnuvo/screenshot/paint_support.hpp"

namespace tarnuvo::screenshot {
namespace {

// Left edges relative to the block. Buttons are 30 wide and follow every 32 units, except before
// 209 and 282, where a step of 41 leaves room for the separators Layout puts at 203 and 276.
constexpr float kButtonLefts[10] = {8, 40, 72, 104, 136, 168, 209, 241, 282, 314};
// Position i names the button of type i, so the order must match the tool numbers and the kButton
// constants.
constexpr int kLabelIds[10] = {host::kStringRectangle, host::kStringEllipse, host::kStringArrow,
                               host::kStringBrush,     host::kStringMosaic,  host::kStringText,
                               host::kStringUndo,      host::kStringSaveAs,  host::kStringCancel,
                               host::kStringDone};

QColor PanelFill() { return Rgba(0.12, 0.12, 0.12, 0.94); }
QColor PanelOutline() { return Rgba(1, 1, 1, 0.16); }

void StrokeLines(QPainter& painter, std::initializer_list<QLineF> lines, const QColor& color, double width) {
  painter.setPen(SolidPen(color, width));
  painter.setBrush(Qt::NoBrush);
  for (const QLineF& line : lines) painter.drawLine(line);
}

// Icons are drawn around the origin, and Draw first moves the origin to the button's centre. The
// pen and brush set here stay on the painter until the caller restores it.
void DrawIcon(QPainter& painter, int type, const QColor& color) {
  switch (type) {
    case 0:
      painter.setPen(SolidPen(color, 1.6));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(QRectF(QPointF(-6.5, -5), QPointF(6.5, 5)));
      break;
    case 1:
      painter.setPen(SolidPen(color, 1.6));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(QPointF(0, 0), 6.5, 5.5);
      break;
    case 2:
      StrokeLines(painter,
                  {QLineF(-5.5, 5.5, 5.5, -5.5), QLineF(5.5, -5.5, 0, -5.5), QLineF(5.5, -5.5, 5.5, 0)}, color,
                  1.7);
      break;
    case 3: {
      QPainterPath path(QPointF(-6, 4.5));
      path.cubicTo(QPointF(-2, -5), QPointF(2, 5), QPointF(6, -4));
      painter.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(path);
      break;
    }
    case 4: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
          if ((row + column) % 2 == 0) painter.drawRect(QRectF(-6 + 4 * column, -6 + 4 * row, 4, 4));
        }
      }
      QColor frame = color;
      frame.setAlphaF(color.alphaF() * 0.55f);
      painter.setPen(SolidPen(frame, 0.9));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(QRectF(-6, -6, 12, 12));
      break;
    }
    case 5: {
      OverlayTextLayout laid = LayoutOverlayText(QStringLiteral("A"), OverlayFont(kOverlayFontFamily, 700, 15), 30);
      DrawLayout(painter, laid, QPointF(-laid.width / 2, -laid.height / 2), color);
      break;
    }
    case kButtonUndo: {
      QPainterPath path(QPointF(-5.5, -1.5));
      path.lineTo(1.5, -1.5);
      path.arcTo(QRectF(-2, -1.5, 7, 7), 90, -180);
      path.lineTo(-3.5, 5.5);
      painter.setPen(SolidPen(color, 1.6));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(path);
      StrokeLines(painter, {QLineF(-5.5, -1.5, -2.5, -4.5), QLineF(-5.5, -1.5, -2.5, 1.5)}, color, 1.6);
      break;
    }
    case kButtonSaveAs:
      StrokeLines(painter,
                  {QLineF(0, -6, 0, 2), QLineF(-3.5, -1, 0, 2.5), QLineF(3.5, -1, 0, 2.5), QLineF(-6, 3, -6, 6),
                   QLineF(-6, 6, 6, 6), QLineF(6, 6, 6, 3)},
                  color, 1.6);
      break;
    case kButtonCancel:
      StrokeLines(painter, {QLineF(-4.8, -4.8, 4.8, 4.8), QLineF(4.8, -4.8, -4.8, 4.8)}, color, 1.9);
      break;
    case kButtonDone: {
      QPainterPath path(QPointF(-5.5, 0.5));
      path.lineTo(-1.2, 4.8);
      path.lineTo(6, -4.2);
      painter.setPen(SolidPen(color, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(path);
      break;
    }
    default: break;
  }
}

}  // namespace

OverlayToolbar::OverlayToolbar(AnnotationStyleStore& styles, const host::HostStrings& strings)
    : styles_(&styles) {
  // Labels must be loaded first, because Layout copies them into the buttons.
  for (std::size_t i = 0; i < labels_.size(); ++i) labels_[i] = strings.text(kLabelIds[i]);
  Layout();
}

// Hiding drops a slider drag without calling styleCommitted, and clears the hover so the toolbar
// does not come back with an old highlight.
void OverlayToolbar::SetVisible(bool visible) {
  visible_ = visible;
  if (!visible) {
    sliderDragging_ = false;
    hoverIndex_ = -1;
  }
}

// Updates the parts inside the present block without calling toolChanged. Whether the panel fits,
// and on which side it sits, is decided again at the next Place.
void OverlayToolbar::SetTool(std::optional<AnnotationTool> tool) {
  chosenTool_ = tool;
  Layout();
}

void OverlayToolbar::SetSelectionStyle(const SelectionStyle& style) {
  selectionStyle_ = style;
  Layout();
}

// A selected annotation takes precedence over the chosen tool; with neither there is no tool to
// show a panel for.
std::optional<AnnotationTool> OverlayToolbar::PanelTool() const {
  if (selectionStyle_.selected) return selectionStyle_.tool;
  return chosenTool_;
}

// Tries three positions: below the selection, above it, then inside its lower edge. Take a block
// 80 high on a monitor 1000 high and a selection ending at 930: 938 + 80 + 10 exceeds 1000, so it
// goes above. If the selection starts at 50, that would give -38, and y becomes min(910, 842) =
// 842.
void OverlayToolbar::Place(const DipRect& selection, const DipRect& bounds) {
  const float width = bounds.Width();
  const float height = bounds.Height();
  const float blockHeight = PanelShown() ? kToolbarHeight + 6 + kPanelHeight : kToolbarHeight;
  float x = std::max(10.0f, std::min(selection.right - kBlockWidth, width - kBlockWidth - 10));
  float y = selection.bottom + 8;
  bool below = true;
  if (y + blockHeight + 10 > height) {
    below = false;
    y = selection.top - 8 - blockHeight;
    if (y < 10) y = std::max(10.0f, std::min(height - blockHeight - 10, selection.bottom - blockHeight - 8));
  }
  // Unless the block is below the selection, the panel goes on top and the buttons stay at the
  // block's lower end.
  panelAbove_ = !below && PanelShown();
  x = std::round(x);
  y = std::round(y);
  block_ = {x, y, x + kBlockWidth, y + std::round(blockHeight)};
  Layout();
}

// Derives the rectangles from block_, panelAbove_ and the panel's tool, so it must run after a
// change to one of them. Button i is stored at index i on each rebuild, which keeps hoverIndex_
// valid. The fixed offsets 40 and 44 have to fit the heights Place adds up.
void OverlayToolbar::Layout() {
  const float left = block_.left;
  const float top0 = block_.top;
  const float right = block_.right;
  const float top = panelAbove_ ? top0 + 40 : top0;
  toolbarRect_ = {left, top, right, top + kToolbarHeight};
  buttons_.clear();
  for (int i = 0; i < 10; ++i) {
    float x = left + kButtonLefts[i];
    buttons_.push_back({i, {x, top + 4, x + 30, top + 34}, labels_[static_cast<std::size_t>(i)]});
  }
  separators_ = {DipRect{left + 203, top + 9, left + 204, top + 29}, DipRect{left + 276, top + 9, left + 277, top + 29}};
  auto tool = PanelTool();
  if (!tool) {
    panelRect_ = sliderBox_ = sizeBox_ = panelSeparator_ = {};
    swatches_ = {};
    return;
  }
  const float panelWidth = *tool == AnnotationTool::mosaic ? kMosaicPanelWidth : kPanelWidth;
  const float p = panelAbove_ ? top0 : top0 + 44;
  const float pl = right - panelWidth;
  panelRect_ = {pl, p, right, p + kPanelHeight};
  sliderBox_ = {pl + 10, p + 5, pl + 114, p + 29};
  sizeBox_ = {pl + 120, p + 9, pl + 144, p + 25};
  panelSeparator_ = {pl + 150, p + 8, pl + 151, p + 26};
  for (int k = 0; k < kPaletteSize; ++k) {
    swatches_[static_cast<std::size_t>(k)] = {pl + 157 + 26.0f * k, p + 7, pl + 177 + 26.0f * k, p + 27};
  }
}

bool OverlayToolbar::Contains(DipPoint p) const {
  if (!visible_) return false;
  // The gap between toolbar and panel belongs to neither, so a point there is not contained.
  return toolbarRect_.Contains(p) || (PanelShown() && panelRect_.Contains(p));
}

// Returns true for a press anywhere on the toolbar or panel, even between buttons or on a disabled
// undo, so the caller can tell it from a press elsewhere.
bool OverlayToolbar::OnPointerDown(DipPoint p) {
  if (!visible_) return false;
  const bool inPanel = PanelShown() && panelRect_.Contains(p);
  if (!toolbarRect_.Contains(p) && !inPanel) return false;
  for (const ToolbarButton& button : buttons_) {
    if (!button.rect.Contains(p)) continue;
    if (button.type < kAnnotationToolCount) {
      auto tool = static_cast<AnnotationTool>(button.type);
      std::optional<AnnotationTool> next;
      // Pressing the active tool again switches it off, and toolChanged then receives an empty
      // value.
      if (chosenTool_ != tool) next = tool;
      chosenTool_ = next;
      // Refills buttons_, which invalidates button and the loop's iterators; the code after it
      // uses copies and returns without going round again.
      Layout();
      if (toolChanged) toolChanged(next);
    } else if (button.type == kButtonUndo) {
      if (undoEnabled_ && undo) undo();
    } else if (button.type == kButtonSaveAs) {
      if (saveAs) saveAs();
    } else if (button.type == kButtonCancel) {
      if (cancel) cancel();
    } else if (button.type == kButtonDone) {
      if (done) done();
    }
    return true;
  }
  if (!inPanel) return true;
  if (sliderBox_.Contains(p)) {
    sliderDragging_ = true;
    SetSizeFromX(p.x);
    return true;
  }
  // Layout fills the swatches for the mosaic too, so the tool is checked here.
  if (PanelTool() != AnnotationTool::mosaic) {
    for (int k = 0; k < kPaletteSize; ++k) {
      if (!swatches_[static_cast<std::size_t>(k)].Contains(p)) continue;
      // A click on a colour is complete in itself, so a change to a selected annotation is
      // committed at once; without a selection the colour goes to the tool's stored style.
      if (selectionStyle_.selected) {
        selectionStyle_.colorIndex = k;
        if (styleChanged) styleChanged();
        if (styleCommitted) styleCommitted();
      } else if (chosenTool_) {
        styles_->SetStyleColorIndex(k, *chosenTool_);
        if (styleChanged) styleChanged();
      }
      break;
    }
  }
  return true;
}

// True means a drag is running or the hovered button has changed; moves within one button give
// false.
bool OverlayToolbar::OnPointerMove(DipPoint p) {
  if (!visible_) return false;
  if (sliderDragging_) {
    SetSizeFromX(p.x);
    return true;
  }
  int hover = -1;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i].rect.Contains(p)) {
      hover = static_cast<int>(i);
      break;
    }
  }
  if (hover == hoverIndex_) return false;
  hoverIndex_ = hover;
  return true;
}

bool OverlayToolbar::OnPointerUp(DipPoint p) {
  if (!sliderDragging_) return false;
  SetSizeFromX(p.x);
  // Cleared before the callback, so styleCommitted finds the drag finished.
  sliderDragging_ = false;
  if (styleCommitted) styleCommitted();
  return true;
}

void OverlayToolbar::SetSizeFromX(float x) {
  auto tool = PanelTool();
  if (!tool) return;
  const int minimum = MinAnnotationSize(*tool);
  int maximum = MaxAnnotationSize(*tool);
  if (maximum <= minimum) maximum = minimum + 1;
  // The knob travels between insets of 7: the box is 104 wide, so 90 units cover the range. For
  // sizes 2 to 20, a pointer 52 from the left edge gives t = 0.5 and size 11.
  float t = (x - sliderBox_.left - 7) / std::max(sliderBox_.Width() - 14, 1.0f);
  t = std::clamp(t, 0.0f, 1.0f);
  int size = std::min(minimum + static_cast<int>(std::lround(t * static_cast<float>(maximum - minimum))), maximum);
  // Moves that round to the same size do not call styleChanged again.
  if (size == ShownSize()) return;
  if (selectionStyle_.selected) {
    selectionStyle_.size = ClampAnnotationSize(*tool, size);
  } else {
    // chosenTool_ holds a value here: PanelTool returned one and no annotation is selected.
    styles_->SetStyleSize(size, *chosenTool_);
  }
  if (styleChanged) styleChanged();
}

int OverlayToolbar::ShownSize() const {
  if (selectionStyle_.selected) return selectionStyle_.size;
  return styles_->GetStyle(chosenTool_.value_or(AnnotationTool::rectangle)).size;
}

// A selected annotation may have no palette colour; Draw then rings no swatch, and
// CurrentColorIndex reports 0.
std::optional<int> OverlayToolbar::ShownColorIndex() const {
  if (selectionStyle_.selected) return selectionStyle_.colorIndex;
  return styles_->GetStyle(chosenTool_.value_or(AnnotationTool::rectangle)).colorIndex;
}

int OverlayToolbar::CurrentSize() const { return ShownSize(); }

int OverlayToolbar::CurrentColorIndex() const { return ShownColorIndex().value_or(0); }

AnnotationColor OverlayToolbar::CurrentColor() const { return PaletteColor(CurrentColorIndex()); }

// Font, width limit and height cap must match those in Draw, which lays out the label again to
// paint it in this box.
std::optional<DipRect> OverlayToolbar::HoverTooltipBox(const DipRect& bounds) const {
  if (hoverIndex_ < 0 || hoverIndex_ >= static_cast<int>(buttons_.size())) return std::nullopt;
  const ToolbarButton& button = buttons_[static_cast<std::size_t>(hoverIndex_)];
  if (button.label.isEmpty()) return std::nullopt;
  OverlayTextLayout laid = LayoutOverlayText(button.label, OverlayFont(kOverlayFontFamily, 500, 11), 300);
  return TooltipBox(button.rect, toolbarRect_, laid.width, std::min(laid.height, 40.0f), bounds);
}

void OverlayToolbar::Draw(QPainter& painter, const DipRect& bounds) const {
  if (!visible_) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  FillRoundedRect(painter, toolbarRect_, 10, PanelFill(), PanelOutline(), 1);
  for (const DipRect& separator : separators_) painter.fillRect(separator.toQt(), PanelOutline());

  const QColor white(255, 255, 255);
  const QColor red = Rgba(0.957, 0.247, 0.369, 1);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const ToolbarButton& button = buttons_[i];
    const bool hovered = hoverIndex_ == static_cast<int>(i);
    std::optional<QColor> background;
    QColor icon;
    // Earlier branches win: done and cancel have colours of their own, and a disabled undo is
    // tested before hover, so it shows no highlight.
    if (button.type == kButtonDone) {
      // The hover green is the normal one with 14% white mixed in: 0.133 + 0.14 * (1 - 0.133) =
      // 0.25438.
      background = hovered ? Rgba(0.25438, 0.80478, 0.45734, 1) : Rgba(0.133, 0.773, 0.369, 1);
      icon = white;
    } else if (button.type == kButtonCancel) {
      background = hovered ? red : Rgba(0.957, 0.247, 0.369, 0.2);
      icon = hovered ? white : red;
    } else if (button.type < kAnnotationToolCount && chosenTool_ == static_cast<AnnotationTool>(button.type)) {
      background = AccentColor();
      icon = white;
    } else if (button.type == kButtonUndo && !undoEnabled_) {
      icon = Rgba(0.55, 0.55, 0.55, 0.45);
    } else if (hovered) {
      background = Rgba(1, 1, 1, 0.14);
      icon = white;
    } else {
      icon = Rgba(0.92, 0.92, 0.92, 1);
    }
    if (background) FillRoundedRect(painter, button.rect, 7, *background);
    painter.save();
    painter.translate((button.rect.left + button.rect.right) / 2.0, (button.rect.top + button.rect.bottom) / 2.0);
    DrawIcon(painter, button.type, icon);
    painter.restore();
  }

  if (auto tool = PanelTool()) {
    FillRoundedRect(painter, panelRect_, 9, PanelFill(), PanelOutline(), 1);
    const int minimum = MinAnnotationSize(*tool);
    int maximum = MaxAnnotationSize(*tool);
    if (maximum <= minimum) maximum = minimum + 1;
    // Clamped for the knob alone; the number beside it shows the size as stored.
    const int size = std::clamp(ShownSize(), minimum, maximum);
    const double x0 = sliderBox_.left + 7;
    const double trackWidth = std::max(sliderBox_.Width() - 14.0f, 1.0f);
    const double cy = (sliderBox_.top + sliderBox_.bottom) / 2.0;
    // The reverse of SetSizeFromX: size 11 in a range of 2 to 20 puts the knob 45 along a track of
    // 90.
    const double knob = x0 + std::max(0.0, trackWidth * (size - minimum) / (maximum - minimum));
    FillRoundedRect(painter, DipRect{static_cast<float>(x0), static_cast<float>(cy - 2),
                                     static_cast<float>(x0 + trackWidth), static_cast<float>(cy + 2)},
                    2, Rgba(1, 1, 1, 0.22));
    FillRoundedRect(painter, DipRect{static_cast<float>(x0), static_cast<float>(cy - 2),
                                     static_cast<float>(knob), static_cast<float>(cy + 2)},
                    2, AccentColor());
    painter.setPen(Qt::NoPen);
    painter.setBrush(white);
    painter.drawEllipse(QPointF(knob, cy), 6, 6);
    painter.setPen(SolidPen(AccentColor(), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(knob, cy), 5.25, 5.25);

    OverlayTextLayout number = LayoutOverlayText(QString::number(ShownSize()), OverlayFont(kOverlayMonoFamily, 500, 11.5), 1000);
    DrawLayout(painter, number,
               QPointF(sizeBox_.right - number.width, (sizeBox_.top + sizeBox_.bottom - number.height) / 2.0),
               Rgba(0.88, 0.88, 0.88, 1));

    if (*tool != AnnotationTool::mosaic) {
      painter.fillRect(panelSeparator_.toQt(), PanelOutline());
      std::optional<int> current = ShownColorIndex();
      for (int k = 0; k < kPaletteSize; ++k) {
        const DipRect& swatch = swatches_[static_cast<std::size_t>(k)];
        QPointF centre((swatch.left + swatch.right) / 2.0, (swatch.top + swatch.bottom) / 2.0);
        painter.setBrush(ToQColor(PaletteColor(k)));
        painter.setPen(SolidPen(Rgba(1, 1, 1, 0.35), 1));
        painter.drawEllipse(centre, 7, 7);
        if (current == k) {
          painter.setBrush(Qt::NoBrush);
          painter.setPen(SolidPen(white, 2));
          painter.drawEllipse(centre, 8.8, 8.8);
        }
      }
    }
  }

  if (auto box = HoverTooltipBox(bounds)) {
    const ToolbarButton& button = buttons_[static_cast<std::size_t>(hoverIndex_)];
    OverlayTextLayout laid = LayoutOverlayText(button.label, OverlayFont(kOverlayFontFamily, 500, 11), 300);
    FillRoundedRect(painter, *box, 5, Rgba(0.08, 0.08, 0.08, 0.92));
    painter.save();
    painter.setClipRect(QRectF(box->left + 7, box->top + 4, 300, 40), Qt::IntersectClip);
    DrawLayout(painter, laid, QPointF(box->left + 7, box->top + 4), white);
    painter.restore();
  }
  painter.restore();
}

}  // namespace tarnuvo::screenshot
