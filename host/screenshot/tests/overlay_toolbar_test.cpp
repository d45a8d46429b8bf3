/*
 * Drives the screenshot toolbar purely by coordinates, with no window, and checks its geometry,
 * its callbacks and the styles it stores. `Place` lays the toolbar out against a selection and the
 * monitor's bounds; the tests then press at the centres of the rectangles the toolbar reports. A
 * chosen tool adds a style panel to the block, and a press there changes either the tool's stored
 * style or that of a selected annotation. The fixture turns the callbacks into counters, so each
 * test can tell how often something was reported.
 */
#include "tarnuvo/screenshot/overlay_toolbar.hpp"

#include <gtest/gtest.h>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot {
namespace {

// The whole monitor. In the placement cases below the block stays at least 10 units from its
// edges.
const DipRect kBounds{0, 0, 1280, 720};

DipPoint Centre(const DipRect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
DipPoint Centre(const ToolbarButton& b) { return Centre(b.rect); }

// Each test gets its own temporary directory and style file, so sizes and colours start from the
// defaults and nothing carries over between tests.
struct ToolbarFixture : ::testing::Test {
  ToolbarFixture() : store(dir / "styles"), toolbar(store, host::HostStrings(host::HostLanguage::en_US)) {
    toolbar.toolChanged = [this](std::optional<AnnotationTool> tool) { toolEvents.push_back(tool); };
    toolbar.styleChanged = [this] { ++styleChanged; };
    toolbar.styleCommitted = [this] { ++styleCommitted; };
    toolbar.undo = [this] { ++undos; };
    toolbar.saveAs = [this] { ++saves; };
    toolbar.cancel = [this] { ++cancels; };
    toolbar.done = [this] { ++dones; };
    // A hidden toolbar takes no presses or moves, so every test needs this first.
    toolbar.SetVisible(true);
  }

  // The button's type doubles as its index: the six tools come first, in the order of
  // `AnnotationTool`, then the four actions.
  const ToolbarButton& Button(int type) const { return toolbar.Buttons()[static_cast<std::size_t>(type)]; }
  // The first `Place` gives the button the position to press; the second lays the block out again
  // with the tool's panel. Do not call it for the tool already chosen: that press would clear the
  // tool.
  void Choose(AnnotationTool tool, const DipRect& selection = {100, 100, 600, 400}) {
    toolbar.Place(selection, kBounds);
    toolbar.OnPointerDown(Centre(Button(static_cast<int>(tool))));
    toolbar.Place(selection, kBounds);
  }

  // The order matters: the store is built from the directory and the toolbar from the store, and
  // they are destroyed in reverse.
  testing::TempDir dir;
  AnnotationStyleStore store;
  OverlayToolbar toolbar;
  // One entry for each report, in order; nullopt means the tool was cleared.
  std::vector<std::optional<AnnotationTool>> toolEvents;
  int styleChanged = 0;
  int styleCommitted = 0;
  int undos = 0;
  int saves = 0;
  int cancels = 0;
  int dones = 0;
};

TEST_F(ToolbarFixture, Placement) {
  // `block` is the toolbar together with its panel, if there is one; `panelAbove` tells which of
  // the two is on top.
  struct Case {
    const char* what;
    DipRect selection;
    bool panel;
    DipRect block;
    bool panelAbove;
  };
  // The toolbar is 352 by 38, and a panel makes the block 78 high. Below a selection ending at 400
  // it starts at 408 and, right-aligned to 600, at 600 - 352 = 248. Below 690 it would end at 736,
  // past the monitor, so it goes above: 100 - 8 - 38 = 54. A full selection leaves no room on
  // either side, so it sits inside, 10 from the corner. Halves round up: 400.5 - 352 = 48.5
  // becomes 49.
  const Case cases[] = {
      {"below, right-aligned", {100, 100, 600, 400}, false, {248, 408, 600, 446}, false},
      {"below with a panel", {100, 100, 600, 400}, true, {248, 408, 600, 486}, false},
      {"above", {100, 100, 600, 690}, false, {248, 54, 600, 92}, false},
      {"above with a panel", {100, 100, 600, 690}, true, {248, 14, 600, 92}, true},
      {"inside a full selection", {0, 0, 1280, 720}, false, {918, 672, 1270, 710}, false},
      {"inside with a panel", {0, 0, 1280, 720}, true, {918, 632, 1270, 710}, true},
      {"left edge", {0, 100, 200, 300}, false, {10, 308, 362, 346}, false},
      {"fractions round", {0.4f, 100.5f, 400.5f, 300.5f}, false, {49, 309, 401, 347}, false},
  };
  for (const Case& c : cases) {
    // The toolbar is shared by all cases, so the tool must also be cleared again for those without
    // a panel.
    toolbar.SetTool(c.panel ? std::optional(AnnotationTool::rectangle) : std::nullopt);
    toolbar.Place(c.selection, kBounds);
    EXPECT_EQ(toolbar.Block(), c.block) << c.what;
    EXPECT_EQ(toolbar.PanelAbove(), c.panelAbove) << c.what;
    // The panel is 34 high with a gap of 6. On top, it pushes the toolbar down by 40; below, it
    // starts after the toolbar's 38 and the gap, at 44.
    if (c.panelAbove) {
      EXPECT_EQ(toolbar.PanelRect().top, c.block.top) << c.what;
      EXPECT_EQ(toolbar.ToolbarRect().top, c.block.top + 40) << c.what;
    } else {
      EXPECT_EQ(toolbar.ToolbarRect().top, c.block.top) << c.what;
      if (c.panel) {
        EXPECT_EQ(toolbar.PanelRect().top, c.block.top + 44) << c.what;
      }
    }
  }
}

TEST_F(ToolbarFixture, LayoutOfButtonsAndPanels) {
  toolbar.Place({100, 100, 600, 400}, kBounds);  // block (248, 408)
  // Offsets from the block's left edge. Buttons are 30 wide and 2 apart; the two wider steps, 168
  // to 209 and 241 to 282, make room for the separators.
  const float lefts[10] = {8, 40, 72, 104, 136, 168, 209, 241, 282, 314};
  const char* labels[10] = {"Rectangle", "Ellipse", "Arrow", "Brush", "Mosaic", "Text",
                            "Undo (Ctrl+Z)", "Save As", "Cancel", "Done"};
  ASSERT_EQ(toolbar.Buttons().size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Button(i).rect, (DipRect{248 + lefts[i], 412, 278 + lefts[i], 442})) << i;
    EXPECT_EQ(Button(i).label, QString::fromLatin1(labels[i])) << i;
  }
  // Each separator is 1 wide with 5 free on both sides: the Text button ends at 446, the line is
  // at 451 and Undo starts at 457.
  EXPECT_EQ(toolbar.Separators()[0], (DipRect{451, 417, 452, 437}));
  EXPECT_EQ(toolbar.Separators()[1], (DipRect{524, 417, 525, 437}));
  EXPECT_EQ(toolbar.PanelRect(), DipRect{});

  Choose(AnnotationTool::brush);
  // Right-aligned with the toolbar, with 10 of padding at each end.
  EXPECT_EQ(toolbar.PanelRect(), (DipRect{283, 452, 600, 486}));
  EXPECT_EQ(toolbar.SliderBox(), (DipRect{293, 457, 397, 481}));
  EXPECT_EQ(toolbar.SizeBox(), (DipRect{403, 461, 427, 477}));
  EXPECT_EQ(toolbar.PanelSeparator(), (DipRect{433, 460, 434, 478}));
  EXPECT_EQ(toolbar.Swatches()[0], (DipRect{440, 459, 460, 479}));
  // Swatches are 20 wide and repeat every 26, so the sixth starts at 440 + 5 * 26 = 570.
  EXPECT_EQ(toolbar.Swatches()[5], (DipRect{570, 459, 590, 479}));

  Choose(AnnotationTool::mosaic);
  // Without separator and swatches the panel shrinks from 317 to 154 but stays right-aligned.
  EXPECT_EQ(toolbar.PanelRect(), (DipRect{446, 452, 600, 486}));
  // Where a swatch would be lies outside the narrow panel: not taken.
  EXPECT_FALSE(toolbar.OnPointerDown({600 + 5, 469}));
  // In the brush panel the first swatch starts 157 from the left; here that would be 603, so a
  // press at 605 would hit it if it were still tested.
  EXPECT_EQ(store.GetStyle(AnnotationTool::mosaic).colorIndex, 0);
  EXPECT_EQ(styleChanged, 0);
}

TEST_F(ToolbarFixture, ToolButtonsChooseAndClear) {
  toolbar.Place({100, 100, 600, 400}, kBounds);
  EXPECT_TRUE(toolbar.OnPointerDown(Centre(Button(2))));
  EXPECT_EQ(toolbar.ChosenTool(), AnnotationTool::arrow);
  EXPECT_TRUE(toolbar.PanelRect().HasArea());
  EXPECT_TRUE(toolbar.OnPointerDown(Centre(Button(5))));
  EXPECT_EQ(toolbar.ChosenTool(), AnnotationTool::text);
  // Pressing the chosen tool again clears it and closes the panel.
  EXPECT_TRUE(toolbar.OnPointerDown(Centre(Button(5))));
  EXPECT_EQ(toolbar.ChosenTool(), std::nullopt);
  EXPECT_EQ(toolbar.PanelRect(), DipRect{});
  // One report for each press: going from arrow to text does not report a clearing in between.
  EXPECT_EQ(toolEvents, (std::vector<std::optional<AnnotationTool>>{AnnotationTool::arrow, AnnotationTool::text,
                                                                     std::nullopt}));
}

TEST_F(ToolbarFixture, ActionsAndPressesTaken) {
  toolbar.Place({100, 100, 600, 400}, kBounds);
  EXPECT_TRUE(toolbar.OnPointerDown(Centre(Button(kButtonUndo))));
  EXPECT_EQ(undos, 0);  // disabled, still taken
  toolbar.SetUndoEnabled(true);
  toolbar.OnPointerDown(Centre(Button(kButtonUndo)));
  toolbar.OnPointerDown(Centre(Button(kButtonSaveAs)));
  toolbar.OnPointerDown(Centre(Button(kButtonCancel)));
  toolbar.OnPointerDown(Centre(Button(kButtonDone)));
  // Undo is 1 although it was pressed twice, as the press while disabled did not count.
  EXPECT_EQ((std::vector<int>{undos, saves, cancels, dones}), (std::vector<int>{1, 1, 1, 1}));
  // Between buttons: taken, nothing happens; outside: not taken.
  EXPECT_TRUE(toolbar.OnPointerDown({248 + 205, 420}));
  // The block's edges are inclusive on all sides; half a unit further is outside.
  EXPECT_TRUE(toolbar.Contains({248, 408}));
  EXPECT_TRUE(toolbar.Contains({600, 446}));
  EXPECT_FALSE(toolbar.Contains({600.5f, 446}));
  EXPECT_FALSE(toolbar.OnPointerDown({100, 100}));
  toolbar.SetVisible(false);
  // The button keeps its rectangle while hidden, so it is the visibility that refuses the press.
  EXPECT_FALSE(toolbar.OnPointerDown(Centre(Button(kButtonDone))));
  EXPECT_FALSE(toolbar.Contains(Centre(Button(kButtonDone))));
  EXPECT_FALSE(toolbar.OnPointerMove(Centre(Button(kButtonDone))));
  EXPECT_EQ(dones, 1);
}

TEST_F(ToolbarFixture, SliderPinsAndCommitsOncePerDrag) {
  Choose(AnnotationTool::arrow);
  const DipRect box = toolbar.SliderBox();
  // Near the left end, before the track begins, so the value pins to the minimum. A press sets the
  // size at once, without waiting for a move.
  ASSERT_TRUE(toolbar.OnPointerDown({box.left + 1, Centre(box).y}));
  EXPECT_TRUE(toolbar.SliderDragging());
  EXPECT_EQ(toolbar.CurrentSize(), 1);
  // During a drag only x counts, and the pointer may leave the toolbar; beyond the right end the
  // size pins to 20.
  EXPECT_TRUE(toolbar.OnPointerMove({box.right + 300, 0}));
  EXPECT_EQ(toolbar.CurrentSize(), 20);
  // The track runs from 7 inside the left end to 7 inside the right, 104 - 14 = 90 long, so 45 is
  // its middle.
  toolbar.OnPointerMove({box.left + 7 + 45, 0});  // t = 0.5: 1 + round(9.5)
  EXPECT_EQ(toolbar.CurrentSize(), 11);
  EXPECT_EQ(styleCommitted, 0);
  // The release still applies its own position before the single commit.
  EXPECT_TRUE(toolbar.OnPointerUp({box.left - 500, 0}));
  EXPECT_EQ(toolbar.CurrentSize(), 1);
  EXPECT_EQ(styleCommitted, 1);
  EXPECT_FALSE(toolbar.OnPointerUp({box.left, 0}));
  EXPECT_EQ(styleCommitted, 1);
  EXPECT_EQ(styleChanged, 4);  // 4 -> 1 -> 20 -> 11 -> 1
  EXPECT_EQ(store.GetStyle(AnnotationTool::arrow).size, 1);
  EXPECT_EQ(testing::read_file(dir / "styles"), R"({"arrow":{"size":1,"colorIndex":0}})");

  // Hiding ends a drag without a commit.
  toolbar.OnPointerDown({box.left + 20, Centre(box).y});
  toolbar.SetVisible(false);
  EXPECT_FALSE(toolbar.SliderDragging());
  EXPECT_FALSE(toolbar.OnPointerUp({box.left, 0}));
  EXPECT_EQ(styleCommitted, 1);
}

TEST_F(ToolbarFixture, SwatchesStyleTheToolOrTheSelection) {
  Choose(AnnotationTool::rectangle);
  toolbar.OnPointerDown(Centre(toolbar.Swatches()[3]));
  EXPECT_EQ(store.GetStyle(AnnotationTool::rectangle).colorIndex, 3);
  EXPECT_EQ(toolbar.CurrentColor(), PaletteColor(3));
  EXPECT_EQ(styleChanged, 1);
  // Without a selected annotation a swatch changes the tool's stored style and reports no commit.
  EXPECT_EQ(styleCommitted, 0);

  // From here the panel shows and edits the selected annotation's style instead of the tool's. Its
  // missing colour reads as index 0.
  toolbar.SetSelectionStyle({AnnotationTool::text, 30, std::nullopt, true});
  toolbar.Place({100, 100, 600, 400}, kBounds);
  EXPECT_EQ(toolbar.CurrentSize(), 30);
  EXPECT_EQ(toolbar.CurrentColorIndex(), 0);
  toolbar.OnPointerDown(Centre(toolbar.Swatches()[4]));
  EXPECT_EQ(toolbar.GetSelectionStyle().colorIndex, 4);
  EXPECT_EQ(styleChanged, 2);
  // A swatch is a complete edit of the selection, so it reports a change and a commit together.
  EXPECT_EQ(styleCommitted, 1);
  // The slider edits the selection, within the text limits; the table stays.
  const DipRect box = toolbar.SliderBox();
  toolbar.OnPointerDown({box.right, Centre(box).y});
  toolbar.OnPointerUp({box.right, Centre(box).y});
  // The right end pins to 48, the maximum for text, where the arrow's was 20.
  EXPECT_EQ(toolbar.GetSelectionStyle().size, 48);
  EXPECT_EQ(store.GetStyle(AnnotationTool::text), (AnnotationStyle{18, 0}));
  EXPECT_EQ(store.GetStyle(AnnotationTool::rectangle).colorIndex, 3);
}

TEST_F(ToolbarFixture, HoverAndTooltip) {
  toolbar.Place({100, 100, 600, 400}, kBounds);
  EXPECT_TRUE(toolbar.OnPointerMove(Centre(Button(3))));
  EXPECT_EQ(toolbar.HoverIndex(), 3);
  // The result tells whether the hover changed, so a second move over the same button returns
  // false.
  EXPECT_FALSE(toolbar.OnPointerMove(Centre(Button(3))));
  auto above = toolbar.HoverTooltipBox(kBounds);
  ASSERT_TRUE(above);
  EXPECT_EQ(above->bottom, toolbar.ToolbarRect().top - 6);
  EXPECT_NEAR((above->left + above->right) / 2, Centre(Button(3)).x, 0.01);

  // A toolbar at the top of the monitor shows its tooltips below.
  toolbar.Place({100, -30, 600, 2}, kBounds);
  toolbar.OnPointerMove(Centre(Button(0)));
  auto below = toolbar.HoverTooltipBox(kBounds);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->top, toolbar.ToolbarRect().bottom + 6);
  // Leaving the buttons is a change as well: it returns true, resets the index to -1 and removes
  // the tooltip.
  EXPECT_TRUE(toolbar.OnPointerMove({0, 0}));
  EXPECT_EQ(toolbar.HoverIndex(), -1);
  EXPECT_FALSE(toolbar.HoverTooltipBox(kBounds));
}

}  // namespace
}  // namespace tarnuvo::screenshot
