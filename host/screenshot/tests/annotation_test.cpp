/*
 * Pins down how annotations behave as plain values and how their list keeps an undo history.
 * Factory functions build an annotation, and the tests then ask that value for its bounds, hits,
 * moved copy or restyled copy, comparing the answers with numbers worked out by hand. Text takes
 * its bounds from the text layout, so those checks use relations between sizes instead of fixed
 * glyph widths. The list tests add, replace and remove items, then undo, to show which operations
 * store a snapshot and what falls off at the limit of 100.
 */
#include "tarnuvo/screenshot/annotation.hpp"

#include <gtest/gtest.h>

#include "tarnuvo/screenshot/text_layout.hpp"

namespace tarnuvo::screenshot {
namespace {

// Palette entry 0, which is also what PaletteColor gives for the out-of-range indexes tried below.
const AnnotationColor kRed = PaletteColor(0);

TEST(AnnotationModel, SizeLimitsAndMosaicCells) {
  // Limits depend on the tool: a rectangle goes no lower than 1, an arrow no higher than 20, a
  // mosaic stays in 6 to 40 and text in 10 to 48.
  EXPECT_EQ(ClampAnnotationSize(AnnotationTool::rectangle, 0), 1);
  EXPECT_EQ(ClampAnnotationSize(AnnotationTool::arrow, 21), 20);
  EXPECT_EQ(ClampAnnotationSize(AnnotationTool::mosaic, 5), 6);
  EXPECT_EQ(ClampAnnotationSize(AnnotationTool::mosaic, 41), 40);
  EXPECT_EQ(ClampAnnotationSize(AnnotationTool::text, 9), 10);
  EXPECT_EQ(ClampAnnotationSize(AnnotationTool::text, 100), 48);
  // A value outside the enum still gets a limit: 30 comes down to 20, as for an arrow.
  EXPECT_EQ(ClampAnnotationSize(static_cast<AnnotationTool>(7), 30), 20);
  struct Case {
    int size;
    int cell;
  };
  // The cells fit two thirds of the size, rounded down and held within 4 to 28: 7 gives 4.67 and
  // so 4, 40 gives 26.67 and so 26, while 100 stops at 28 and 0 rises to 4.
  for (Case c : {Case{6, 4}, Case{7, 4}, Case{9, 6}, Case{18, 12}, Case{40, 26}, Case{100, 28}, Case{0, 4}}) {
    EXPECT_EQ(MosaicCellSize(c.size), c.cell) << c.size;
  }
  EXPECT_EQ(ToolName(AnnotationTool::mosaic), "mosaic");
  EXPECT_EQ(ToolName(static_cast<AnnotationTool>(-1)), "rectangle");
}

TEST(AnnotationModel, Palette) {
  // An alpha of 0.3 does not prevent the match, and a grey unlike the palette gives nullopt, not
  // the nearest index.
  EXPECT_EQ(PaletteIndexOf({0.985f, 0.79f, 0.09f, 0.3f}), 1);
  EXPECT_EQ(PaletteIndexOf({0.5f, 0.5f, 0.5f, 1}), std::nullopt);
  // Fails if two entries ever become so close that the lookup confuses them.
  for (int i = 0; i < kPaletteSize; ++i) EXPECT_EQ(PaletteIndexOf(PaletteColor(i)), i);
  EXPECT_EQ(PaletteColor(6), PaletteColor(0));
  EXPECT_EQ(PaletteColor(-1), PaletteColor(0));
  AnnotationColor blue = PaletteColor(2);
  EXPECT_EQ(ColorByte(blue.red), 59);
  EXPECT_EQ(ColorByte(blue.green), 124);
  EXPECT_EQ(ColorByte(blue.blue), 246);
  // Channels beyond 0 to 1 are held to the byte range, since 1.5 * 255 would not fit in a byte.
  EXPECT_EQ(ColorByte(1.5f), 255);
  EXPECT_EQ(ColorByte(-0.5f), 0);
}

TEST(AnnotationModel, HitTests) {
  struct Case {
    const char* what;
    Annotation annotation;
    DipPoint point;
    bool hit;
  };
  // At size 3 the band reaches 7 to either side of the outline: x = 92.9 is 7.1 from the left edge
  // and misses, 93.1 is 6.9 away and hits.
  const Annotation big = MakeRectangleAnnotation({100, 100, 200, 200}, kRed, 3);
  // The centre is 5 from each side, less than the 7 of the band, so a box this small can be hit in
  // its middle.
  const Annotation small = MakeRectangleAnnotation({100, 100, 110, 110}, kRed, 3);
  // Only 1.5 high: y = 107 lies 5.5 below the bottom and hits, y = 109 lies 7.5 below and misses.
  const Annotation flat = MakeEllipseAnnotation({100, 100, 200, 101.5f}, kRed, 3);
  // The point (95, 95) is just 5 outside the box on both axes, yet far from the curve, so testing
  // the grown box alone would wrongly accept it.
  const Annotation ellipse = MakeEllipseAnnotation({100, 100, 200, 160}, kRed, 3);
  // A single point acts as a disc: (55, 54) is 6.4 away and hits, (55.5, 55) is 7.4 away and
  // misses.
  const Annotation dot = MakeBrushAnnotation({{50, 50}}, kRed, 4);  // t = 7
  // The point (108, 50) is 8 from the second segment and hits; (50, 50) is 50 from both, so the
  // area inside the bend does not count.
  const Annotation stroke = MakeBrushAnnotation({{0, 0}, {100, 0}, {100, 100}}, kRed, 10);  // t = 9
  // Tested at a point on the stroke itself, which still must not hit.
  const Annotation mosaic = MakeMosaicAnnotation({{50, 50}, {60, 50}}, 18, 12);
  // A distance of exactly 9 hits, so the limit is inclusive, and it also reaches past both ends of
  // the shaft.
  const Annotation arrow = MakeArrowAnnotation({0, 0}, {100, 0}, kRed, 4);  // tolerance 9
  const Case cases[] = {
      {"rectangle edge band", big, {105, 150}, true},
      {"rectangle centre", big, {150, 150}, false},
      {"rectangle outside band", big, {92.9f, 150}, false},
      {"rectangle just inside band", big, {93.1f, 150}, true},
      {"small rectangle centre", small, {105, 105}, true},
      {"flat ellipse in widened box", flat, {150, 107}, true},
      {"flat ellipse beyond t", flat, {150, 109}, false},
      {"ellipse outline", ellipse, {100, 130}, true},
      {"ellipse centre", ellipse, {150, 130}, false},
      {"ellipse corner outside", ellipse, {95, 95}, false},
      {"dot within t", dot, {55, 54}, true},
      {"dot beyond t", dot, {55.5f, 55}, false},
      {"stroke second segment", stroke, {108, 50}, true},
      {"stroke inside the bend", stroke, {50, 50}, false},
      {"mosaic never", mosaic, {55, 50}, false},
      {"arrow at 9", arrow, {50, 9}, true},
      {"arrow at 9.5", arrow, {50, 9.5f}, false},
      {"arrow beyond the head", arrow, {108, 0}, true},
      {"arrow past the tail", arrow, {-9.5f, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.annotation.HitTest(c.point), c.hit) << c.what;

  // The band widens with the stroke: at size 8 a point 7.5 inside the edge hits, which at size 3
  // would miss.
  Annotation size8 = MakeRectangleAnnotation({100, 100, 200, 200}, kRed, 8);  // t = 8
  EXPECT_TRUE(size8.HitTest({107.5f, 150}));
  EXPECT_FALSE(size8.HitTest({108.5f, 150}));
  // Without points there is no extent, and even the origin is not a hit.
  EXPECT_TRUE(MakeBrushAnnotation({}, kRed, 4).Bounds() == DipRect{});
  EXPECT_FALSE(MakeBrushAnnotation({}, kRed, 4).HitTest({0, 0}));
}

TEST(AnnotationModel, DistanceToSegment) {
  // Both ends coincide, so there is no direction to project on and the distance is that to the
  // point: 3, 4, 5.
  EXPECT_FLOAT_EQ(DistanceToSegment({3, 4}, {0, 0}, {0, 0}), 5);
  EXPECT_FLOAT_EQ(DistanceToSegment({5, 3}, {0, 0}, {10, 0}), 3);
  // The projection falls at x = 13, past the end, and is held to x = 10, leaving 3 across and 4
  // down.
  EXPECT_FLOAT_EQ(DistanceToSegment({13, 4}, {0, 0}, {10, 0}), 5);
}

TEST(AnnotationModel, BoundsTranslationAndRestyle) {
  // Drawn from right to left, so the bounds must sort the ends: left comes from the end, top from
  // the start. The stroke size is not added for an arrow.
  Annotation arrow = MakeArrowAnnotation({50, 10}, {20, 40}, kRed, 4);
  EXPECT_EQ(arrow.Bounds(), (DipRect{20, 10, 50, 40}));
  Annotation brush = MakeBrushAnnotation({{10, 20}, {30, 5}}, kRed, 6);
  // A brush does add half its size, here 3: left is 10 - 3 = 7 and top is 5 - 3 = 2.
  EXPECT_EQ(brush.Bounds(), (DipRect{7, 2, 33, 23}));
  EXPECT_EQ(brush.Translated(1, -2).points, (std::vector<DipPoint>{{11, 18}, {31, 3}}));
  EXPECT_EQ(arrow.Translated(5, 5).arrowEnd, (DipPoint{25, 45}));
  Annotation text = MakeTextAnnotation({10, 20}, QStringLiteral("Hi"), kRed, 18, 120);
  EXPECT_EQ(text.Translated(-10, 0).textOrigin, (DipPoint{0, 20}));
  Annotation odd = MakeRectangleAnnotation({1, 2, 3, 4}, kRed, 3);
  // An unknown tool has no geometry to work on: moving returns it unchanged and its bounds are the
  // default rectangle.
  odd.tool = static_cast<AnnotationTool>(9);
  EXPECT_EQ(odd.Translated(5, 5), odd);
  EXPECT_EQ(odd.Bounds(), DipRect{});

  Annotation restyled = arrow.WithStyle(PaletteColor(3), 40);
  EXPECT_EQ(restyled.color, PaletteColor(3));
  // Restyling applies the tool's limits again, so 40 becomes 20.
  EXPECT_EQ(restyled.size, 20);
  Annotation mosaic = MakeMosaicAnnotation({{1, 1}}, 18, 12);
  // A mosaic has no colour, and restyling leaves its size alone too.
  EXPECT_EQ(mosaic.WithStyle(PaletteColor(3), 8), mosaic);
  EXPECT_EQ(mosaic.OptionalColor(), std::nullopt);
  EXPECT_EQ(arrow.OptionalColor(), kRed);
  EXPECT_EQ(MakeArrowAnnotation({0, 0}, {1, 1}, kRed, 3.5f).RoundedSize(), 4);

  Annotation empty;
  EXPECT_EQ(empty.size, 3.0f);
  EXPECT_EQ(empty.mosaicCell, 12);
  EXPECT_EQ(empty.textWrapWidth, 120.0f);
}

TEST(AnnotationModel, TextBoundsFollowTheLayout) {
  DipRect one = TextAnnotationBounds({10, 20}, QStringLiteral("Note"), 18, 400);
  EXPECT_EQ(one.left, 10);
  EXPECT_EQ(one.top, 20);
  EXPECT_GT(one.Width(), 18);
  // Equality with its own ceiling shows that the width is a whole number.
  EXPECT_EQ(one.Width(), std::ceil(one.Width()));
  DipRect two = TextAnnotationBounds({10, 20}, QStringLiteral("Note\nNote"), 18, 400);
  // The widest line sets the width; the height may differ from twice one line by rounding, hence
  // the margin of 1.5.
  EXPECT_EQ(two.Width(), one.Width());
  EXPECT_NEAR(two.Height(), 2 * one.Height(), 1.5);
  // Narrow wrap widths wrap at words, and never below 24.
  DipRect wrapped = TextAnnotationBounds({0, 0}, QStringLiteral("one two three"), 18, 10);
  EXPECT_LE(wrapped.Width(), 24);
  EXPECT_GT(wrapped.Height(), 2 * one.Height());
  DipRect empty = TextAnnotationBounds({5, 5}, QString(), 18, 120);
  EXPECT_GE(empty.Width(), 1);
  EXPECT_GE(empty.Height(), 1);

  Annotation text = MakeTextAnnotation({10, 20}, QStringLiteral("Note"), kRed, 18, 400);
  EXPECT_EQ(text.Bounds(), one);
  // The text box is grown before testing: 4 left and 3 above the origin hits, while 6 to the left
  // or 5 above misses.
  EXPECT_TRUE(text.HitTest({6, 17}));
  EXPECT_FALSE(text.HitTest({4, 30}));
  EXPECT_FALSE(text.HitTest({15, 15}));
  // Only breaks at the end go, in either the \r\n or the \n form; the inner one stays.
  EXPECT_EQ(WithoutTrailingLineBreaks(QStringLiteral("a\nb\r\n\n")), QStringLiteral("a\nb"));
  EXPECT_EQ(WithoutTrailingLineBreaks(QStringLiteral("\n\n")), QString());
}

TEST(AnnotationList, CapsAndUndo) {
  AnnotationList list;
  EXPECT_FALSE(list.Undo());
  EXPECT_FALSE(list.CanUndo());
  // The arrow's end carries the number, so items can be told apart after some have dropped out.
  auto numbered = [](int i) { return MakeArrowAnnotation({0, 0}, {static_cast<float>(i), 0}, kRed, 3); };
  for (int i = 0; i < 100; ++i) list.Add(numbered(i));
  ASSERT_EQ(list.Items().size(), 100u);
  EXPECT_EQ(list.SnapshotCount(), 100u);
  // The 101st item pushes out item 0, and the snapshot taken for it pushes out the oldest
  // snapshot, that of the empty list.
  list.Add(numbered(100));
  ASSERT_EQ(list.Items().size(), 100u);
  EXPECT_EQ(list.Items().front(), numbered(1));
  EXPECT_EQ(list.Items().back(), numbered(100));
  EXPECT_EQ(list.SnapshotCount(), 100u);
  // Undo puts back the whole earlier list, so the item dropped by the cap returns as well.
  ASSERT_TRUE(list.Undo());
  EXPECT_EQ(list.Items().front(), numbered(0));
  EXPECT_EQ(list.Items().back(), numbered(99));
  int undone = 1;
  while (list.Undo()) ++undone;
  EXPECT_EQ(undone, 100);
  // The oldest snapshot was dropped: the first item survives every undo.
  EXPECT_EQ(list.Items().size(), 1u);
  EXPECT_EQ(list.Items().front(), numbered(0));
}

TEST(AnnotationList, RemoveReplaceAndSnapshots) {
  AnnotationList list;
  list.Add(MakeRectangleAnnotation({0, 0, 1, 1}, kRed, 3));
  list.Add(MakeEllipseAnnotation({0, 0, 1, 1}, kRed, 3));
  // With two items, index 2 is just past the end: nothing is removed and no snapshot is stored.
  list.RemoveAt(2);
  EXPECT_EQ(list.SnapshotCount(), 2u);
  list.ReplaceAt(5, Annotation{});
  list.ReplaceAt(0, MakeArrowAnnotation({0, 0}, {5, 5}, kRed, 3));
  EXPECT_EQ(list.SnapshotCount(), 2u);
  EXPECT_EQ(list.Items()[0].tool, AnnotationTool::arrow);
  // This snapshot is taken after the replacement, so the undo below brings back the arrow and not
  // the rectangle.
  list.RemoveAt(0);
  ASSERT_EQ(list.Items().size(), 1u);
  EXPECT_EQ(list.Items()[0].tool, AnnotationTool::ellipse);
  ASSERT_TRUE(list.Undo());
  EXPECT_EQ(list.Items()[0].tool, AnnotationTool::arrow);  // the replace took no snapshot of its own
  list.Clear();
  EXPECT_TRUE(list.Items().empty());
  EXPECT_FALSE(list.CanUndo());
  // Snapshots pushed directly obey the same cap as those taken by Add.
  for (int i = 0; i < 150; ++i) list.PushUndoSnapshot({});
  EXPECT_EQ(list.SnapshotCount(), 100u);
}

}  // namespace
}  // namespace tarnuvo::screenshot
