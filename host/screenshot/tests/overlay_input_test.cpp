// The overlay's interaction rules driven through its handlers, as its window
// forwards input: selection by click and drag, tools, moving and reshaping,
// undo, the Esc and right-click ladders, lost grabs and the group.
#include "tarnuvo/screenshot/screenshot_overlay.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "overlay_harness.hpp"

namespace tarnuvo::screenshot {
namespace {

using testing_support::OverlayHarness;
using testing_support::PatternCapture;

// Rectangles are listed front to back and relative to the monitor. The first lies wholly inside
// the second, so a point such as (150, 150) is in both and the order decides.
MonitorCapture WithWindows(MonitorCapture capture) {
  capture.windowRects = {DipRect{100, 100, 300, 250}, DipRect{50, 50, 500, 400}};
  return capture;
}

// A selection (100, 100)–(500, 400) made by a drag.
void Select(OverlayHarness& h) {
  h.Drag({100, 100}, {500, 400});
  // A failed ASSERT in a helper leaves the helper, not the test that called it.
  ASSERT_TRUE(h.overlay().HasValidSelection());
}

// A press does not select at once. It waits in pendingSelection until the pointer has gone 4
// units, which makes it a drag, or is released before that, which takes the rectangle that was
// highlighted.
TEST(OverlayInput, ClicksSelectTheFrameUnderThePointerOrTheMonitor) {
  struct Case {
    const char* name;
    DipPoint press;
    DipPoint release;  // under 4 from the press: still a click
    DipRect expected;
  };
  const Case cases[] = {
      {"front window", {150, 150}, {152, 152}, {100, 100, 300, 250}},
      {"window behind", {400, 300}, {400, 303.9f}, {50, 50, 500, 400}},
      {"desktop", {700, 500}, {701, 500}, {0, 0, 800, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that no selection is left over from the one before.
    OverlayHarness h(WithWindows(PatternCapture(800, 600)));
    h.Move(c.press.x, c.press.y);
    EXPECT_EQ(h.overlay().HoverRect(), c.expected);
    h.Press(c.press.x, c.press.y);
    EXPECT_EQ(h.overlay().Mode(), InteractionMode::pendingSelection);
    EXPECT_TRUE(h.surface().holdsMouse);
    h.Move(c.release.x, c.release.y);
    EXPECT_EQ(h.overlay().Mode(), InteractionMode::pendingSelection);
    h.Release(c.release.x, c.release.y);
    EXPECT_EQ(h.overlay().Selection(), c.expected);
    EXPECT_TRUE(h.overlay().Toolbar().Visible());
    EXPECT_FALSE(h.surface().holdsMouse);
    EXPECT_FALSE(h.overlay().HoverRect());
  }
}

TEST(OverlayInput, DragsSelectTheirBoxFromFourUnits) {
  OverlayHarness h;
  h.Press(100, 100);
  // Exactly 4 units is already a drag.
  h.Move(104, 100);
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::draggingSelection);
  h.Move(300, 50);
  EXPECT_EQ(h.overlay().Selection(), (DipRect{100, 50, 300, 100}));
  // The release point counts too: the box ends at (320, 40), though no move went there. Its
  // corners are put in order, since the drag went upward.
  h.Release(320, 40);
  EXPECT_EQ(h.overlay().Selection(), (DipRect{100, 40, 320, 100}));
  EXPECT_TRUE(h.overlay().Toolbar().Visible());

  // A box 1.5 wide is no selection and shows no toolbar.
  h.Press(600, 100);
  EXPECT_FALSE(h.overlay().Selection());  // the old one is gone at the press
  // 100 units down makes this clearly a drag, so it is the width that rules the box out and no
  // window or monitor is picked instead.
  h.Move(601.5f, 200);
  h.Release(601.5f, 300);
  EXPECT_FALSE(h.overlay().HasValidSelection());
  EXPECT_FALSE(h.overlay().Selection());
  EXPECT_FALSE(h.overlay().Toolbar().Visible());
}

TEST(OverlayInput, DoubleClickWithoutToolFinishesWithTheWindow) {
  OverlayHarness h(WithWindows(PatternCapture(800, 600)));
  h.Move(150, 150);
  h.Press(150, 150);
  h.Release(150, 150);
  // The first click has selected the front window, 200 by 150, and the toolbar is up. The second
  // press finishes right away, without waiting for a release.
  h.Press(150, 150, true);
  ASSERT_EQ(h.outcomes.size(), 1u);
  EXPECT_EQ(h.outcomes[0].kind, OverlayOutcomeKind::done);
  EXPECT_EQ(h.outcomes[0].width, 200u);
  EXPECT_EQ(h.outcomes[0].height, 150u);
  EXPECT_TRUE(h.surface().hidden);
}

TEST(OverlayInput, MovingAndResizingTheSelectionStayOnTheMonitor) {
  OverlayHarness h;
  Select(h);
  h.Press(300, 250);  // inside, no tool
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::movingSelection);
  EXPECT_FALSE(h.overlay().Toolbar().Visible());
  // The pointer went by (700, -300), which would put the 400 by 300 box at (800, -200). It is
  // pushed back to (400, 0) and keeps its size.
  h.Move(1000, -50);
  EXPECT_EQ(h.overlay().Selection(), (DipRect{400, 0, 800, 300}));
  h.Release(1000, -50);
  EXPECT_EQ(h.overlay().Selection(), (DipRect{400, 0, 800, 300}));
  // The right edge's handle, dragged past the left edge, flips the box.
  h.Press(800, 150);
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::resizingSelection);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::resizeWE);
  // Released without a move before it, so the release alone has to apply the resize. The left edge
  // stays at 400 and becomes the right one.
  h.Release(300, 150);
  EXPECT_EQ(h.overlay().Selection(), (DipRect{300, 0, 400, 300}));
  // A resize down to under 2 wide removes the selection.
  h.Press(400, 150);
  h.Release(301, 150);
  EXPECT_FALSE(h.overlay().HasValidSelection());
  EXPECT_FALSE(h.overlay().Toolbar().Visible());
}

TEST(OverlayInput, ToolsDrawAndTooSmallShapesAddNothing) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::rectangle);
  ASSERT_EQ(h.overlay().Toolbar().ChosenTool(), AnnotationTool::rectangle);
  h.Press(200, 200);
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::drawing);
  h.Move(250, 240);
  ASSERT_TRUE(h.overlay().Preview());
  // The shape counts only on release; until then it is the preview, outside the list and the undo
  // history.
  h.Release(250, 240);
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].rect, (DipRect{200, 200, 250, 240}));
  EXPECT_FALSE(h.overlay().Preview());
  EXPECT_TRUE(h.overlay().Toolbar().UndoEnabled());

  struct Small {
    AnnotationTool tool;
    DipPoint from;
    DipPoint to;
  };
  // A box is dropped when both sides are under 2, as with 1.9 by 1.9, and an arrow when its length
  // is under 4: (2.5, 2.5) is about 3.5 long. Dropped shapes must leave no undo step either, or
  // undo would seem to do nothing.
  for (const Small& s : {Small{AnnotationTool::rectangle, {300, 300}, {301.9f, 301.9f}},
                         Small{AnnotationTool::ellipse, {300, 300}, {301.5f, 300.5f}},
                         Small{AnnotationTool::arrow, {300, 300}, {302.5f, 302.5f}}}) {
    // Pressing the button of the chosen tool would switch it off, and the rectangle tool is still
    // chosen on the first round.
    if (h.overlay().Toolbar().ChosenTool() != s.tool) h.Tool(s.tool);
    h.Drag(s.from, s.to);
    EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u) << ToolName(s.tool);
    EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), 1u) << ToolName(s.tool);
  }
  // A rectangle 1 high but 10 wide counts.
  h.Tool(AnnotationTool::rectangle);
  h.Drag({300, 300}, {310, 301});
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 2u);
  // Drawing stops at the selection's edge.
  h.Drag({450, 350}, {700, 550});
  EXPECT_EQ(h.overlay().Annotations().Items().back().rect, (DipRect{450, 350, 500, 400}));
}

TEST(OverlayInput, APressOnAnAnnotationMovesItAndOutsideStartsOver) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::rectangle);
  h.Drag({200, 200}, {260, 240});
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  const std::size_t steps = h.overlay().Annotations().SnapshotCount();

  // With the rectangle tool chosen, a press on its edge selects and moves it.
  h.Press(200, 220);
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::movingAnnotation);
  EXPECT_EQ(h.overlay().SelectedIndex(), 0u);
  h.Move(230, 230);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].rect, (DipRect{230, 210, 290, 250}));
  h.Release(230, 230);
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
  // The whole drag is one undo step, however many moves it had.
  EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps + 1);

  // Under 1 of movement: back in place, no step. (The left edge's centre,
  // at (230, 230), is a handle: the press goes on the top edge.)
  h.Press(240, 210);
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::movingAnnotation);
  // 0.6 each way is about 0.85 in all.
  h.Move(240.6f, 210.6f);
  h.Release(240.6f, 210.6f);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].rect, (DipRect{230, 210, 290, 250}));
  EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps + 1);

  // A drag toward the edge stops at the selection's edge.
  h.Press(240, 210);
  // The 60 by 40 box stops with its corner at (500, 400), so it ends at (440, 360) without being
  // cut.
  h.Release(1000, 1000);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].rect, (DipRect{440, 360, 500, 400}));

  // A press outside the selection starts over: no annotations, no tool.
  h.Press(700, 500);
  EXPECT_TRUE(h.overlay().Annotations().Items().empty());
  EXPECT_FALSE(h.overlay().Annotations().CanUndo());
  EXPECT_FALSE(h.overlay().Toolbar().ChosenTool());
  EXPECT_FALSE(h.overlay().Selection());
}

TEST(OverlayInput, ReshapingBoxesAndArrowsByTheirHandles) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::arrow);
  h.Drag({200, 200}, {300, 300});
  h.Tool(AnnotationTool::arrow);  // no tool: presses select
  // A click on the shaft selects the arrow, which is what makes its end handles active.
  h.Press(250, 250);
  h.Release(250, 250);
  ASSERT_EQ(h.overlay().SelectedIndex(), 0u);
  const std::size_t steps = h.overlay().Annotations().SnapshotCount();
  // About 2.2 from the tip, so handles take presses near them. The end then goes exactly to the
  // pointer, not offset by where it was grabbed.
  h.Press(302, 301);  // the head
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::reshapingAnnotation);
  h.Release(450, 350);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].arrowEnd, (DipPoint{450, 350}));
  EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps + 1);
  // An arrow reshaped under 4 long goes back.
  h.Press(450, 350);
  // Only about 2.2 from the tail at (200, 200).
  h.Release(202, 201);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].arrowEnd, (DipPoint{450, 350}));
  EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps + 1);
}

TEST(OverlayInput, MosaicsAreNeverSelectedButUndone) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::mosaic);
  h.Press(200, 200);
  // Steps of 2 units are long enough for the points to be kept.
  for (int x = 202; x <= 300; x += 2) h.Move(static_cast<float>(x), 200);
  h.Release(300, 200);
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].tool, AnnotationTool::mosaic);
  h.Tool(AnnotationTool::mosaic);  // no tool
  // On the middle of the stroke, where another kind of annotation would be selected.
  h.Press(250, 200);
  h.Release(250, 200);
  EXPECT_FALSE(h.overlay().SelectedIndex());
  h.Key(OverlayKey::erase);
  // With nothing selected the key removes nothing; undo is the way to take a mosaic back.
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
  h.Key(OverlayKey::undo);
  EXPECT_TRUE(h.overlay().Annotations().Items().empty());
}

TEST(OverlayInput, StrokesKeepAtMost4096PointsAndThinOut) {
  OverlayHarness h(PatternCapture(3000, 3000));
  // A selection wide enough for the long rows of points below, since drawing stops at its edge.
  h.Drag({0, 0}, {2990, 2990});
  h.Tool(AnnotationTool::brush);
  h.Press(10, 10);
  h.Move(10.5f, 10);  // under 1.5 from the last point: dropped
  EXPECT_EQ(h.overlay().StrokePoints().size(), 1u);
  // Rows of 1400 points 2 apart, each row 4 lower, up to x = 2808 and y = 22. Each move is far
  // enough from the last to count, so 5000 moves go well past the limit of 4096.
  for (int i = 1; i <= 5000; ++i) h.Move(10 + 2 * static_cast<float>(i % 1400), 10 + 4 * static_cast<float>(i / 1400));
  EXPECT_EQ(h.overlay().StrokePoints().size(), ScreenshotOverlay::kMaxStrokePoints);
  // Far from the last point, so it would add one more; the limit has to hold for the release as
  // well.
  h.Release(5, 2000);
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].points.size(), ScreenshotOverlay::kMaxStrokePoints);
}

TEST(OverlayInput, BackspaceDeletesOnlyASelectedAnnotation) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::ellipse);
  h.Drag({200, 200}, {260, 240});
  const std::size_t steps = h.overlay().Annotations().SnapshotCount();
  // A shape just drawn is not selected, so the key has nothing to delete.
  h.Key(OverlayKey::erase);
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
  EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps);
  // The top of the ellipse: the middle of 200 to 260 across, at its upper edge.
  h.Press(230, 200);  // on its outline
  h.Release(230, 200);
  ASSERT_EQ(h.overlay().SelectedIndex(), 0u);
  h.Key(OverlayKey::erase);
  EXPECT_TRUE(h.overlay().Annotations().Items().empty());
  EXPECT_FALSE(h.overlay().SelectedIndex());
  h.Key(OverlayKey::undo);
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
}

// Checks that a drag is tied to its annotation and not just to an index. A key can delete or bring
// back items in mid-drag, after which the same index means another one, and further moves must not
// reach it.
TEST(OverlayInput, AKeyThatChangesTheListMidDragLeavesTheOthersAlone) {
  // Three rectangles a, b, c, left to right; a key arrives while one is
  // being moved or reshaped, then the button is released far away.
  struct Case {
    const char* name;
    // Undoing that deletion in mid-drag puts a back at 0 and pushes b to 1.
    bool eraseFirst;  // a is deleted before the drag, so b sits at index 0
    // Handles work on a selected annotation, so a reshape needs this click first; a move does not.
    std::optional<DipPoint> selectAt;  // a click that selects the one reshaped
    DipPoint press;   // on the moved one's top edge or the reshaped one's corner
    OverlayKey key;
    std::vector<std::size_t> left;  // which of a, b, c remain, in order
  } cases[] = {
      {"Delete while moving a", false, {}, {130, 150}, OverlayKey::erase, {1, 2}},
      {"Ctrl+Z while moving b, undoing a's deletion", true, {}, {230, 150}, OverlayKey::undo, {0, 1, 2}},
      {"Delete while reshaping b", false, DipPoint{230, 150}, {260, 190}, OverlayKey::erase, {0, 2}},
      {"Ctrl+Z while reshaping c, undoing a's deletion", true, DipPoint{330, 150}, {360, 190}, OverlayKey::undo,
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayHarness h;
    Select(h);
    h.Tool(AnnotationTool::rectangle);
    // Squares of 40: a from x = 120, b from 220 and c from 320, all from y = 150. The presses
    // avoid the top edge's middle, which is a handle once a shape is selected.
    for (float left : {120.f, 220.f, 320.f}) h.Drag({left, 150}, {left + 40, 190});
    h.Tool(AnnotationTool::rectangle);  // no tool: presses select
    // A copy taken before anything is moved, so it also tells whether a half-done drag was put
    // back.
    const std::vector<Annotation> drawn = h.overlay().Annotations().Items();
    ASSERT_EQ(drawn.size(), 3u);
    if (c.eraseFirst) {
      h.Press(130, 150);
      h.Release(130, 150);
      h.Key(OverlayKey::erase);
      ASSERT_EQ(h.overlay().Annotations().Items().size(), 2u);
    }
    if (c.selectAt) {
      h.Press(c.selectAt->x, c.selectAt->y);
      h.Release(c.selectAt->x, c.selectAt->y);
    }
    h.Press(c.press.x, c.press.y);
    ASSERT_EQ(h.overlay().Mode(),
              c.selectAt ? InteractionMode::reshapingAnnotation : InteractionMode::movingAnnotation);
    // Changes the shape before the key arrives, so there is unfinished work for the key to deal
    // with.
    h.Move(c.press.x + 60, c.press.y + 120);
    h.Key(c.key);
    // Moves after the key must be ignored, as must the release.
    h.Move(c.press.x + 90, c.press.y + 150);
    h.Release(c.press.x + 90, c.press.y + 150);
    std::vector<Annotation> want;
    // The expected items are the original ones: an undo in mid-drag brings a back and also returns
    // the dragged shape to its old place.
    for (std::size_t i : c.left) want.push_back(drawn[i]);
    EXPECT_EQ(h.overlay().Annotations().Items(), want);
    // The next undo step is one taken before the drag, not a stale one.
    h.Key(OverlayKey::undo);
    EXPECT_NE(h.overlay().Annotations().Items(), want);
  }
}

TEST(OverlayInput, EscapeLadder) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::rectangle);
  h.Drag({200, 200}, {260, 240});
  h.Press(200, 220);
  h.Release(200, 220);
  ASSERT_EQ(h.overlay().SelectedIndex(), 0u);
  h.Key(OverlayKey::escape);  // deselects only
  EXPECT_FALSE(h.overlay().SelectedIndex());
  EXPECT_TRUE(h.outcomes.empty());
  // The selection and the rectangle are still there, but with no annotation selected the next step
  // is to cancel everything.
  h.Key(OverlayKey::escape);  // cancels
  ASSERT_EQ(h.outcomes.size(), 1u);
  EXPECT_EQ(h.outcomes[0].kind, OverlayOutcomeKind::cancelled);
  EXPECT_TRUE(h.outcomes[0].pixels.empty());
  EXPECT_TRUE(h.surface().hidden);
  // Handlers may still be called after the end, so the overlay itself must deliver one outcome at
  // most.
  h.Key(OverlayKey::escape);  // a second outcome is dropped
  h.Key(OverlayKey::enter);
  EXPECT_EQ(h.outcomes.size(), 1u);
}

TEST(OverlayInput, RightClickLadder) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::rectangle);
  h.Drag({200, 200}, {260, 240});
  // With a selection, the first right click clears everything back to the starting state instead
  // of closing.
  h.overlay().OnRightButtonDown({700, 500});
  EXPECT_FALSE(h.overlay().Selection());
  EXPECT_TRUE(h.overlay().Annotations().Items().empty());
  EXPECT_FALSE(h.overlay().Toolbar().ChosenTool());
  EXPECT_FALSE(h.overlay().Toolbar().Visible());
  EXPECT_TRUE(h.overlay().ShowHint());
  // This capture lists no windows, so the highlight falls back to the whole monitor.
  EXPECT_EQ(h.overlay().HoverRect(), (DipRect{0, 0, 800, 600}));
  EXPECT_TRUE(h.outcomes.empty());
  h.overlay().OnRightButtonDown({700, 500});
  ASSERT_EQ(h.outcomes.size(), 1u);
  EXPECT_EQ(h.outcomes[0].kind, OverlayOutcomeKind::cancelled);
}

TEST(OverlayInput, EnterFinishesOnlyWithASelection) {
  {
    OverlayHarness h;
    h.Key(OverlayKey::enter);  // nothing selected: nothing delivered
    EXPECT_TRUE(h.outcomes.empty());
    EXPECT_FALSE(h.surface().hidden);
  }
  {
    // Enter while a drag is still under 2 by 2.
    OverlayHarness h;
    h.Press(100, 100);
    // About 4.1 from the press, enough for a drag, while the box is only 1 wide.
    h.Move(101, 104);
    ASSERT_EQ(h.overlay().Mode(), InteractionMode::draggingSelection);
    h.Key(OverlayKey::enter);
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].kind, OverlayOutcomeKind::failed);
    EXPECT_EQ(h.outcomes[0].error, "crop_failed");
    EXPECT_TRUE(h.outcomes[0].pixels.empty());
    // The grab has to be given up on failure too, not just at a normal release.
    EXPECT_FALSE(h.surface().holdsMouse);
  }
}

TEST(OverlayInput, ALostGrabDropsTheStrokeAndInputGoesOn) {
  OverlayHarness h;
  Select(h);
  h.Tool(AnnotationTool::brush);
  h.Press(200, 200);
  h.Move(220, 210);
  h.Move(240, 220);
  ASSERT_TRUE(h.overlay().Preview());
  h.surface().holdsMouse = false;
  h.overlay().OnCaptureLost();
  EXPECT_EQ(h.overlay().Mode(), InteractionMode::none);
  EXPECT_FALSE(h.overlay().Preview());
  EXPECT_TRUE(h.overlay().StrokePoints().empty());
  EXPECT_TRUE(h.overlay().Toolbar().Visible());
  h.Release(240, 220);  // a release after the loss does nothing
  EXPECT_TRUE(h.overlay().Annotations().Items().empty());
  // The brush is still chosen, so the next drag draws a whole new stroke.
  h.Drag({200, 300}, {250, 320});
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
}

TEST(OverlayInput, CursorFollowsTheHitTestOrder) {
  OverlayHarness h;
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::crossHair);
  Select(h);
  struct Case {
    DipPoint p;
    CursorKind cursor;
  };
  // Near the top left corner and inside the selection as well: the handle wins over moving.
  h.Move(102, 101);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::resizeNwSe);
  // 3 above the top edge's middle, outside the selection yet still on the handle.
  h.Move(300, 97);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::resizeNS);
  h.Move(300, 250);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::move);
  h.Move(700, 50);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::crossHair);
  // Read from the toolbar rather than assumed; 2 in from its corner is on the bar but not on a
  // button.
  const DipRect bar = h.overlay().Toolbar().ToolbarRect();
  h.Move(bar.left + 2, bar.top + 2);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::arrow);
  h.Tool(AnnotationTool::text);
  // The same point that gave the move cursor before: a chosen tool changes what the inside of the
  // selection means.
  h.Move(300, 250);
  EXPECT_EQ(h.overlay().Cursor(), CursorKind::iBeam);
}

TEST(OverlayWindowGroup, FailuresOutcomesAndActivation) {
  using testing_support::FakeFactory;
  {
    // The second of three windows fails: one outcome, the first hidden, no third.
    std::vector<MonitorCapture> captures;
    for (int i = 0; i < 3; ++i) captures.push_back(PatternCapture(100, 100, 1, {i * 100, 0, i * 100 + 100, 100}));
    // Opens with no captures first, because failAt can be set only once the harness exists; Open
    // then runs again with the real list.
    OverlayHarness h(std::vector<MonitorCapture>{}, QPoint(150, 50));
    h.factory.failAt = 1;
    // failAt counts from the factory's first attempt, so the counters start over before the second
    // Open.
    h.factory.attempts = 0;
    h.factory.surfaces.clear();
    h.Open(std::move(captures));
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].kind, OverlayOutcomeKind::failed);
    EXPECT_EQ(h.outcomes[0].error, "overlay_window_failed");
    // Two attempts and one surface: the refused window was counted but not recorded, and the third
    // was not asked for.
    EXPECT_EQ(h.factory.attempts, 2);
    ASSERT_EQ(h.factory.surfaces.size(), 1u);
    EXPECT_TRUE(h.surface(0).hidden);
    EXPECT_EQ(h.group->Size(), 1u);
  }
  {
    OverlayHarness h(std::vector<MonitorCapture>{});
    h.factory.graphicsFail = true;
    h.outcomes.clear();
    h.Open(OverlayHarness::One(PatternCapture(100, 100)));
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].error, "overlay_init_failed");
    EXPECT_EQ(h.group->Size(), 0u);
  }
  {
    // Two monitors, the pointer on the second.
    std::vector<MonitorCapture> captures;
    captures.push_back(PatternCapture(400, 300, 1, {0, 0, 400, 300}));
    captures.push_back(WithWindows(PatternCapture(800, 600, 1, {400, 0, 1200, 600})));
    // Global (600, 200) is (200, 200) on the second monitor, which starts at x = 400, and so lies
    // in its front window.
    OverlayHarness h(std::move(captures), QPoint(600, 200));
    EXPECT_FALSE(h.overlay(0).ShowHint());
    EXPECT_TRUE(h.overlay(1).ShowHint());
    EXPECT_EQ(h.surface(1).activations, 1);
    EXPECT_EQ(h.overlay(1).HoverRect(), (DipRect{100, 100, 300, 250}));
    // The hint and the keyboard follow the pointer while nothing is selected.
    h.Move(50, 50, 0);
    EXPECT_TRUE(h.overlay(0).ShowHint());
    EXPECT_TRUE(h.surface(0).focused);
    EXPECT_FALSE(h.overlay(1).ShowHint());
    EXPECT_FALSE(h.overlay(1).HoverRect());
    // A press on one resets the other.
    h.Drag({10, 10}, {200, 200}, 0);
    h.Tool(AnnotationTool::rectangle, 0);
    h.Drag({20, 20}, {60, 60}, 0);
    ASSERT_EQ(h.overlay(0).Annotations().Items().size(), 1u);
    // The reset happens at the press, before it is known whether this will be a click or a drag.
    h.Press(500, 500, false, 1);
    EXPECT_FALSE(h.overlay(0).Selection());
    EXPECT_TRUE(h.overlay(0).Annotations().Items().empty());
    EXPECT_FALSE(h.overlay(0).Toolbar().ChosenTool());
    EXPECT_FALSE(h.overlay(0).Toolbar().Visible());
    // A click below both windows, which selects the whole second monitor.
    h.Release(500, 500, 1);
    h.Key(OverlayKey::enter, 1);
    // The outcome belongs to the group, so a key on the other overlay cannot add a second one.
    h.Key(OverlayKey::escape, 0);
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].kind, OverlayOutcomeKind::done);
    EXPECT_TRUE(h.surface(0).hidden && h.surface(1).hidden);
  }
  {
    // Closing without delivery calls nothing.
    OverlayHarness h;
    Select(h);
    h.group->Close();
    EXPECT_TRUE(h.outcomes.empty());
  }
}

}  // namespace
}  // namespace tarnuvo::screenshot
