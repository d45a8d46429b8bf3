/*
 * Renders small synthetic captures through the overlay's painter and probes single pixels of the
 * result. Most tests start from a uniform grey 200, so a pixel's value tells its layer: 200 is the
 * clear capture, about 116 is the capture under the veil, and an accent, red or white pixel was
 * painted on top. The first tests go through `Render` with an `OverlayPaintState`; the last two
 * call `PaintAnnotation` directly, without veil or selection.
 */
#include "tarnuvo/screenshot/overlay_paint.hpp"

#include <QColor>

#include <cstdlib>

#include <gtest/gtest.h>

#include "paint_fixture.hpp"

namespace tarnuvo::screenshot {
namespace {

using testing_support::GreyCapture;
using testing_support::Render;

const QColor kAccent(59, 124, 246);

// The pixel at image coordinates (x, y) as opaque RGB.
QColor At(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// The tolerance applies to each channel separately and is inclusive; the default of 0 demands an
// exact match.
bool Grey(const QColor& c, int value, int tolerance = 0) {
  return std::abs(c.red() - value) <= tolerance && std::abs(c.green() - value) <= tolerance &&
         std::abs(c.blue() - value) <= tolerance;
}

::testing::AssertionResult IsGrey(const QImage& image, int x, int y, int value, int tolerance = 0) {
  QColor c = At(image, x, y);
  // An AssertionResult lets a failing EXPECT_TRUE print the pixel's position and its actual
  // colour.
  if (Grey(c, value, tolerance)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << c.red() << ", " << c.green()
                                       << ", " << c.blue() << " not grey " << value << " ± " << tolerance;
}

TEST(OverlayPaint, VeilAndHole) {
  MonitorCapture capture = GreyCapture(400, 300, 200);
  OverlayPaintState state;
  QImage veiled = Render(capture, state);
  // With neither selection nor hover rectangle there is no hole, so both corners and the centre
  // are veiled. The tolerance of 1 allows for rounding in the blend.
  for (auto [x, y] : {std::pair{0, 0}, {200, 150}, {399, 299}}) EXPECT_TRUE(IsGrey(veiled, x, y, 116, 1));

  state.selection = DipRect{100, 100, 300, 200};
  QImage selected = Render(capture, state);
  // Inside the hole the capture must come through unchanged, hence no tolerance here.
  EXPECT_TRUE(IsGrey(selected, 200, 150, 200));
  EXPECT_TRUE(IsGrey(selected, 105, 105, 200));
  EXPECT_TRUE(IsGrey(selected, 50, 250, 116, 1));
  EXPECT_TRUE(IsGrey(selected, 350, 150, 116, 1));
  // An empty selection counts as none: the hover rectangle is the hole.
  state.selection = DipRect{100, 100, 100, 200};
  state.hover = DipRect{10, 10, 60, 60};
  QImage hovered = Render(capture, state);
  EXPECT_TRUE(IsGrey(hovered, 35, 50, 200));  // the size label sits in its top
  EXPECT_TRUE(IsGrey(hovered, 150, 150, 116, 1));
}

TEST(OverlayPaint, SelectionEdgeIsTheAccentAtScaleTwo) {
  MonitorCapture capture = GreyCapture(800, 600, 200, 2);
  OverlayPaintState state;
  // In units; at scale 2 the edges fall on pixels 100, 300 and 240.
  state.selection = DipRect{50, 50, 150, 120};
  QImage frame = Render(capture, state);
  ASSERT_EQ(frame.width(), 800);
  // The left edge at 100 pixels, the top edge at 100, the right at 300.
  for (auto [x, y] : {std::pair{99, 140}, {100, 140}, {99, 200}, {100, 200}, {299, 140}, {300, 140}, {160, 99},
                      {160, 100}}) {
    // The edge is one unit, so two pixels, centred on the boundary: pixels 99 and 100 for the left
    // one. The probes keep away from the corners and the edge middles (y 170, x 200), where a
    // handle would cover the line.
    EXPECT_EQ(At(frame, x, y), kAccent) << x << ", " << y;
  }
  EXPECT_TRUE(IsGrey(frame, 102, 140, 200));
  EXPECT_TRUE(IsGrey(frame, 96, 140, 116, 1));
}

TEST(OverlayPaint, HandlesOnlyFromEightUnits) {
  MonitorCapture capture = GreyCapture(300, 200, 200);
  OverlayPaintState state;
  // The handle of the left edge would cover (48, 75) outside the frame.
  state.selection = DipRect{50, 50, 57, 100};
  EXPECT_TRUE(IsGrey(Render(capture, state), 48, 75, 116, 1));
  // One unit wider than before, 8 instead of 7, with the height still 50: the width alone decides
  // here.
  state.selection = DipRect{50, 50, 58, 100};
  EXPECT_TRUE(IsGrey(Render(capture, state), 48, 75, 255));  // its white fill
}

TEST(OverlayPaint, HoverRectangleClearAndFramed) {
  MonitorCapture capture = GreyCapture(300, 300, 200);
  OverlayPaintState state;
  state.hover = DipRect{100, 100, 200, 200};
  state.showHint = false;
  QImage frame = Render(capture, state);
  EXPECT_TRUE(IsGrey(frame, 150, 150, 200));
  // Unlike the selection's edge, this frame lies wholly inside its rectangle: pixels 100 and 101
  // are accent, while 99 is already veiled.
  EXPECT_EQ(At(frame, 100, 150), kAccent);
  EXPECT_EQ(At(frame, 101, 150), kAccent);
  EXPECT_EQ(At(frame, 198, 150), kAccent);
  EXPECT_TRUE(IsGrey(frame, 103, 150, 200));
  EXPECT_TRUE(IsGrey(frame, 99, 150, 116, 1));
}

TEST(OverlayPaint, EditorFrameIsDashed) {
  MonitorCapture capture = GreyCapture(400, 300, 200);
  OverlayPaintState state;
  // The selection surrounds the editor's frame, so the gaps between dashes show the clear 200 and
  // not the veil.
  state.selection = DipRect{20, 20, 380, 280};
  state.editorFrame = DipRect{100, 100, 300, 200};
  QImage frame = Render(capture, state);
  int dash = 0;
  int gap = 0;
  for (int x = 102; x < 298; ++x) {
    QColor c = At(frame, x, 100);
    // Accent has blue 187 above red and grey has 0, so a blended pixel counts as dash from about a
    // fifth of coverage. Fainter dash ends fall into neither count.
    if (c.blue() - c.red() > 40) ++dash;
    if (Grey(c, 200)) ++gap;
  }
  // Dash 4.8 and gap 3.6 along the accent line.
  EXPECT_GT(dash, 80);
  EXPECT_GT(gap, 50);
}

TEST(OverlayPaint, AnnotationsOnlyInsideTheSelection) {
  MonitorCapture capture = GreyCapture(400, 300, 200);
  AnnotationList list;
  list.Add(MakeRectangleAnnotation({50, 50, 150, 150}, PaletteColor(0), 6));   // straddles the left edge
  list.Add(MakeRectangleAnnotation({250, 250, 320, 290}, PaletteColor(0), 6)); // outside
  list.Add(MakeTextAnnotation({150, 150}, QStringLiteral("Hi"), PaletteColor(4), 30, 200));
  OverlayPaintState state;
  state.selection = DipRect{100, 100, 300, 200};
  state.annotations = &list;
  QImage frame = Render(capture, state);
  const QColor red(244, 63, 94);
  EXPECT_EQ(At(frame, 125, 150), red);  // bottom edge inside
  EXPECT_TRUE(IsGrey(frame, 75, 150, 116, 1));  // same edge outside: veiled, not red
  // On the left edge of the second rectangle, which would be red if annotations were not clipped
  // to the selection.
  EXPECT_TRUE(IsGrey(frame, 250, 270, 116, 1));
  // Grey 200 and the veil are far from 255, so only the white text can count. Handles have a white
  // fill too, so the window must stay clear of them.
  auto whiteInText = [](const QImage& image) {
    int count = 0;
    for (int y = 150; y < 195; ++y)
      for (int x = 150; x < 200; ++x) count += Grey(At(image, x, y), 255, 10) ? 1 : 0;
    return count;
  };
  EXPECT_GT(whiteInText(frame), 20);
  // The text under edit is left to its editor.
  state.editingIndex = 2;
  // Index 2 is the text, the third annotation added to the list.
  EXPECT_EQ(whiteInText(Render(capture, state)), 0);
  // Without a selection nothing is painted.
  state.editingIndex.reset();
  state.selection.reset();
  // The editing index was cleared first, so the zero comes from the missing selection alone.
  EXPECT_EQ(whiteInText(Render(capture, state)), 0);
}

TEST(OverlayPaint, SinglePaintsOfEachTool) {
  MonitorCapture capture = GreyCapture(200, 100, 200);
  MosaicCache mosaics(capture);
  // Paints one annotation on a plain grey 200 frame, with the whole capture as its bounds.
  auto paint = [&](const Annotation& annotation, bool keep = true) {
    QImage frame = MakeOverlayFrame(capture);
    frame.fill(QColor(200, 200, 200));
    QPainter painter(&frame);
    PaintAnnotation(painter, annotation, capture.Bounds(), mosaics, keep);
    // Ends painting before the image is returned, so that no painter is still active on it.
    painter.end();
    return frame;
  };
  // Counts each pixel that is not exactly 200, including partly covered ones at a shape's rim.
  auto changed = [&](const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) count += Grey(At(image, x, y), 200) ? 0 : 1;
    return count;
  };
  const AnnotationColor red = PaletteColor(0);
  // An arrow 1.5 units long is too short to be drawn; the next one, 10 units long, is.
  EXPECT_EQ(changed(paint(MakeArrowAnnotation({10, 10}, {11.5f, 10}, red, 4))), 0);
  EXPECT_GT(changed(paint(MakeArrowAnnotation({10, 10}, {20, 10}, red, 4))), 20);
  EXPECT_EQ(changed(paint(MakeRectangleAnnotation({10, 10, 10, 10}, red, 4))), 0);
  EXPECT_EQ(changed(paint(MakeBrushAnnotation({}, red, 4))), 0);
  // One point: a dot of diameter `size`.
  QImage dot = paint(MakeBrushAnnotation({{50, 50}}, red, 10));
  EXPECT_EQ(At(dot, 50, 50), QColor(244, 63, 94));
  EXPECT_EQ(At(dot, 53, 50), QColor(244, 63, 94));
  EXPECT_TRUE(IsGrey(dot, 56, 50, 200));
  // The area of a circle of radius 5 is 78.5 pixels; the margin covers the rim pixels counted as
  // whole.
  EXPECT_NEAR(changed(dot), 78.5, 12);
  // Text that is only line breaks draws nothing; trailing breaks change nothing.
  EXPECT_EQ(changed(paint(MakeTextAnnotation({10, 10}, QStringLiteral("\n\n"), red, 18, 120))), 0);
  QImage plain = paint(MakeTextAnnotation({10, 10}, QStringLiteral("Ab"), red, 18, 120));
  EXPECT_GT(changed(plain), 30);
  EXPECT_EQ(paint(MakeTextAnnotation({10, 10}, QStringLiteral("Ab\r\n\n"), red, 18, 120)), plain);
}

TEST(OverlayPaint, MosaicShowsCellMeansInsideItsBand) {
  MonitorCapture capture = GreyCapture(240, 120, 0);
  // Overwrites the grey with a pattern that varies from pixel to pixel, so a cell's mean can be
  // told from the source. Bytes are in blue, green, red order and rows are `stride` bytes apart.
  for (std::uint32_t y = 0; y < capture.height; ++y) {
    for (std::uint32_t x = 0; x < capture.width; ++x) {
      std::uint8_t* p = capture.pixels.data() + y * capture.stride + x * 4;
      p[0] = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xff);
      p[1] = static_cast<std::uint8_t>((x * x + y) & 0xff);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  }
  MosaicCache mosaics(capture);
  Annotation band = MakeMosaicAnnotation({{0, 60}, {240, 60}}, 20, 12);
  QImage frame = MakeOverlayFrame(capture);
  {
    QPainter painter(&frame);
    painter.drawImage(QPointF(0, 0), BackdropImage(capture));
    PaintAnnotation(painter, band, capture.Bounds(), mosaics, false);
  }
  const PixelatedImage* cells = mosaics.Get(12);
  ASSERT_NE(cells, nullptr);
  EXPECT_TRUE(cells->image.isNull());  // the export keeps no view
  ASSERT_EQ(cells->columns, 20u);
  for (int x : {5, 100, 230}) {
    // Row 62 lies in cell row 62 / 12 = 5, and there are 240 / 12 = 20 cells to a row. For x = 100
    // the column is 8, so the cell is number 108, at byte 432.
    const std::uint8_t* cell = cells->pixels.data() + (5 * 20 + x / 12) * 4;
    EXPECT_EQ(At(frame, x, 62), QColor(cell[2], cell[1], cell[0])) << x;
  }
  // Row 20 is well outside the band around y = 60, so the capture's own pixel must remain.
  const std::uint8_t* source = capture.pixels.data() + 20 * capture.stride + 100 * 4;
  EXPECT_EQ(At(frame, 100, 20), QColor(source[2], source[1], source[0]));

  {
    QPainter painter(&frame);
    PaintAnnotation(painter, band, capture.Bounds(), mosaics, true);
  }
  // Painting with the last argument true makes the cache keep the image that the first paint left
  // null.
  EXPECT_FALSE(mosaics.Get(12)->image.isNull());
}

}  // namespace
}  // namespace tarnuvo::screenshot
