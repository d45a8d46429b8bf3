#pragma once
// The overlay's toolbar: six tools, Undo, Save As, Cancel and Done, and,
// while a tool is chosen or an annotation selected, a style panel with a
// size slider and six colour swatches (no swatches for the mosaic). It
// places itself next to the selection, takes the presses that land on it
// and reports what they mean through its callbacks; the overlay acts on
// them. Coordinates are the overlay's device-independent units.
#include <QPainter>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "tarnuvo/host/host_strings.hpp"
#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/annotation_styles.hpp"
#include "tarnuvo/screenshot/dip_geometry.hpp"

namespace tarnuvo::screenshot {

// Button types: the six tools by tool value, then these.
enum ToolbarButtonType : int {
  kButtonUndo = 6,
  kButtonSaveAs = 7,
  kButtonCancel = 8,
  kButtonDone = 9,
};

struct ToolbarButton {
  int type = 0;
  DipRect rect;
  QString label;
};

// The style of the selected annotation, which the panel edits in place of
// the chosen tool's stored style while `selected` is set.
struct SelectionStyle {
  AnnotationTool tool = AnnotationTool::rectangle;
  std::int32_t size = 0;
  std::optional<int> colorIndex;
  bool selected = false;
};

class OverlayToolbar {
 public:
  static constexpr float kBlockWidth = 352;
  static constexpr float kToolbarHeight = 38;
  static constexpr float kPanelHeight = 34;
  static constexpr float kPanelWidth = 317;
  static constexpr float kMosaicPanelWidth = 154;

  std::function<void(std::optional<AnnotationTool>)> toolChanged;
  std::function<void()> styleChanged;
  std::function<void()> styleCommitted;
  std::function<void()> undo;
  std::function<void()> saveAs;
  std::function<void()> cancel;
  std::function<void()> done;

  // Hidden, no tool, no selection style. The store must outlive the toolbar.
  OverlayToolbar(AnnotationStyleStore& styles, const host::HostStrings& strings);

  void SetVisible(bool visible);
  void SetUndoEnabled(bool enabled) { undoEnabled_ = enabled; }
  void SetTool(std::optional<AnnotationTool> tool);
  void SetSelectionStyle(const SelectionStyle& style);
  // Next to `selection` within `bounds`: below, else above, else inside.
  void Place(const DipRect& selection, const DipRect& bounds);

  bool Contains(DipPoint p) const;
  // True when the toolbar took the press.
  bool OnPointerDown(DipPoint p);
  // True when the window needs a repaint.
  bool OnPointerMove(DipPoint p);
  // True when the release ended a slider drag.
  bool OnPointerUp(DipPoint p);
  void ClearHover() { hoverIndex_ = -1; }

  // The style a new annotation takes.
  int CurrentSize() const;
  int CurrentColorIndex() const;
  AnnotationColor CurrentColor() const;

  void Draw(QPainter& painter, const DipRect& bounds) const;

  bool Visible() const { return visible_; }
  bool UndoEnabled() const { return undoEnabled_; }
  bool PanelAbove() const { return panelAbove_; }
  bool SliderDragging() const { return sliderDragging_; }
  std::optional<AnnotationTool> ChosenTool() const { return chosenTool_; }
  const SelectionStyle& GetSelectionStyle() const { return selectionStyle_; }
  // The tool the panel edits; none when no panel is shown.
  std::optional<AnnotationTool> PanelTool() const;
  const DipRect& Block() const { return block_; }
  const DipRect& ToolbarRect() const { return toolbarRect_; }
  const DipRect& PanelRect() const { return panelRect_; }
  const DipRect& SliderBox() const { return sliderBox_; }
  const DipRect& SizeBox() const { return sizeBox_; }
  const DipRect& PanelSeparator() const { return panelSeparator_; }
  const std::array<DipRect, 2>& Separators() const { return separators_; }
  const std::vector<ToolbarButton>& Buttons() const { return buttons_; }
  const std::array<DipRect, kPaletteSize>& Swatches() const { return swatches_; }
  int HoverIndex() const { return hoverIndex_; }
  // Where the hovered button's tooltip goes; none without one.
  std::optional<DipRect> HoverTooltipBox(const DipRect& bounds) const;

 private:
  void Layout();
  bool PanelShown() const { return PanelTool().has_value(); }
  void SetSizeFromX(float x);
  int ShownSize() const;
  std::optional<int> ShownColorIndex() const;

  AnnotationStyleStore* styles_;
  bool visible_ = false;
  bool undoEnabled_ = false;
  bool panelAbove_ = false;
  bool sliderDragging_ = false;
  std::optional<AnnotationTool> chosenTool_;
  SelectionStyle selectionStyle_;
  DipRect block_;
  DipRect toolbarRect_;
  DipRect panelRect_;
  DipRect sliderBox_;
  DipRect sizeBox_;
  std::array<DipRect, 2> separators_{};
  DipRect panelSeparator_;
  std::vector<ToolbarButton> buttons_;
  std::array<DipRect, kPaletteSize> swatches_{};
  std::array<QString, 10> labels_;
  int hoverIndex_ = -1;
};

}  // namespace tarnuvo::screenshot
