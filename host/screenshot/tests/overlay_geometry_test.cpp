/*
 * Pins down the numbers behind the overlay's drawing: arrow outlines, stroke and mosaic paths,
 * averaged mosaic cells, the boxes of labels, hints and tooltips, and the magnifier. The tests
 * call the functions and objects directly and compare coordinates worked out by hand, except that
 * one checks mosaic cells against a second implementation run in Python. Where pixels matter, a
 * helper builds a plain capture first; no state passes from one test to the next. Rectangles are
 * in scaled units, so at scale 1.5 a width of 100 stands for 150 pixels.
 */
#include "tarnuvo/screenshot/overlay_geometry.hpp"

#include <QPainterPath>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tarnuvo/screenshot/magnifier.hpp"
#include "tarnuvo/screenshot/mosaic_cache.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot {
namespace {

// Rows are packed without padding (stride is width * 4), which the Python comparison below relies
// on when it indexes the raw bytes. A scale of 0 is passed through as it is, to test how callers
// treat it.
MonitorCapture UniformCapture(std::uint32_t width, std::uint32_t height, std::uint8_t grey, float scale = 1) {
  MonitorCapture capture;
  capture.monitor = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  capture.width = width;
  capture.height = height;
  capture.scale = scale;
  capture.dpi = static_cast<std::uint32_t>(std::lround(96 * scale));
  capture.stride = width * 4;
  capture.pixels.assign(std::size_t{capture.stride} * height, grey);
  // The fill also wrote grey into the fourth byte of each pixel, so alpha is put back to opaque.
  for (std::size_t i = 3; i < capture.pixels.size(); i += 4) capture.pixels[i] = 255;
  return capture;
}

TEST(OverlayGeometry, ArrowOutline) {
  // A length of 1.9 is too short for an arrow and gives no polygon.
  EXPECT_FALSE(ArrowPolygon({0, 0}, {1.9f, 0}, 4));
  // The results fit a head of 4 times the stroke but at least 12, capped at 0.55 of the arrow's
  // length: 5.5 for length 10, 16 for width 4, and 12 for width 2, where 4 * 2 would be too small.
  EXPECT_FLOAT_EQ(ArrowHeadLength(10, 4), 5.5f);
  EXPECT_FLOAT_EQ(ArrowHeadLength(100, 4), 16);
  EXPECT_FLOAT_EQ(ArrowHeadLength(100, 2), 12);
  auto polygon = ArrowPolygon({0, 0}, {10, 0}, 4);
  ASSERT_TRUE(polygon);
  const auto& p = *polygon;
  // Tail half-width max(0.9, 1.12), shaft at the head max(2.2, 3.2), head
  // half-width 0.48 * 5.5, base at 10 - 5.5.
  EXPECT_FLOAT_EQ(p[0].x, 0);
  EXPECT_FLOAT_EQ(p[0].y, 1.12f);
  EXPECT_FLOAT_EQ(p[1].x, 4.5f);
  EXPECT_FLOAT_EQ(p[1].y, 3.2f);
  EXPECT_FLOAT_EQ(p[2].y, 2.64f);
  // The points run from the tail up one side to the tip at index 3 and back down the other, so 4
  // mirrors 2 and 6 mirrors 0.
  EXPECT_EQ(p[3], (DipPoint{10, 0}));
  EXPECT_FLOAT_EQ(p[4].y, -2.64f);
  EXPECT_FLOAT_EQ(p[6].y, -1.12f);
  auto vertical = ArrowPolygon({0, 0}, {0, 50}, 1);
  ASSERT_TRUE(vertical);
  EXPECT_FLOAT_EQ((*vertical)[0].x, -0.9f);  // n = (-u.y, u.x)
  // Length 50 and width 1 give the minimum head of 12, so the base lies at 50 - 12.
  EXPECT_FLOAT_EQ((*vertical)[1].y, 38);
}

TEST(OverlayGeometry, StrokePaths) {
  EXPECT_TRUE(BuildStrokePath({}).isEmpty());
  QPainterPath one = BuildStrokePath({{5, 5}});
  EXPECT_EQ(one.elementCount(), 1);
  QPainterPath two = BuildStrokePath({{0, 0}, {10, 0}});
  ASSERT_EQ(two.elementCount(), 2);
  EXPECT_TRUE(two.elementAt(1).isLineTo());
  EXPECT_EQ(QPointF(two.elementAt(1)), QPointF(10, 0));
  // Three points: a curve with the middle point as control ending at the
  // midpoint of the last two, then a line to the last point.
  QPainterPath five = BuildStrokePath({{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}});
  EXPECT_EQ(five.currentPosition(), QPointF(20, 20));
  EXPECT_TRUE(five.elementAt(five.elementCount() - 1).isLineTo());
  // QPainterPath stores a curve as three elements, the last being its end point. The element
  // before the closing line is therefore where the last curve ended, here halfway between (20, 10)
  // and (20, 20).
  EXPECT_EQ(QPointF(five.elementAt(five.elementCount() - 2)), QPointF(20, 15));
  QPainterPath three = BuildStrokePath({{0, 0}, {10, 0}, {10, 10}});
  // The first curve ends at the midpoint (10, 5), then a line to (10, 10).
  EXPECT_EQ(QPointF(three.elementAt(three.elementCount() - 2)), QPointF(10, 5));

  // The width is a diameter, so the disc has radius 10. (58, 58) is about 11.3 from the centre:
  // outside the disc, though a square of the same width would contain it.
  QPainterPath disc = BuildMosaicMask({{50, 50}}, 20);
  EXPECT_TRUE(disc.contains(QPointF(59, 50)));
  EXPECT_FALSE(disc.contains(QPointF(58, 58)));
  QPainterPath band = BuildMosaicMask({{0, 50}, {100, 50}}, 20);
  EXPECT_TRUE(band.contains(QPointF(50, 59)));
  EXPECT_FALSE(band.contains(QPointF(50, 61)));
  EXPECT_TRUE(band.contains(QPointF(-9, 50)));  // round cap
  EXPECT_TRUE(BuildMosaicMask({}, 20).isEmpty());
}

// Random pixels make a shifted cell border or swapped channel show up, which a uniform capture
// would hide. The generator has a fixed seed, so a failure can be repeated.
TEST(MosaicCache, CellsMatchAPythonComputation) {
  if (!testing::have_program(testing::kSystemPython)) GTEST_SKIP() << "python3 is missing";
  MonitorCapture capture = UniformCapture(1920, 1080, 0);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < capture.pixels.size(); ++i) {
    capture.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(random() & 0xff);
  }
  MosaicCache cache(capture);
  PixelatedImage* image = cache.Get(12);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->columns, 160u);
  EXPECT_EQ(image->rows, 90u);

  testing::TempDir dir;
  testing::write_file(dir / "pixels", std::string(capture.pixels.begin(), capture.pixels.end()));
  // The script sums each cell's three colour channels and divides with whole-number division, so
  // the averages must be rounded down to match. Cell borders come from i * h // rows, which
  // spreads any remainder over the cells; here each cell is exactly 12 by 12.
  const char* script = R"PY(
import sys
w, h, c = 1920, 1080, 12
data = open(sys.argv[1], 'rb').read()
cols = max(1, int(w / c + 0.5)); rows = max(1, int(h / c + 0.5))
out = bytearray()
for i in range(rows):
    y0 = i * h // rows; y1 = min(h, max(y0 + 1, (i + 1) * h // rows))
    for j in range(cols):
        x0 = j * w // cols; x1 = min(w, max(x0 + 1, (j + 1) * w // cols))
        s = [0, 0, 0]
        for y in range(y0, y1):
            row = y * w * 4
            for x in range(x0, x1):
                p = row + x * 4
                s[0] += data[p]; s[1] += data[p + 1]; s[2] += data[p + 2]
        n = (y1 - y0) * (x1 - x0)
        out += bytes([s[0] // n, s[1] // n, s[2] // n, 255])
open(sys.argv[2], 'wb').write(out)
)PY";
  testing::write_file(dir / "mosaic.py", script);
  auto result = testing::run_command(std::string(testing::kSystemPython) + " " +
                                     testing::shell_quote((dir / "mosaic.py").string()) + " " +
                                     testing::shell_quote((dir / "pixels").string()) + " " +
                                     testing::shell_quote((dir / "expected").string()));
  ASSERT_EQ(result.exit_code, 0);
  std::string expected = testing::read_file(dir / "expected");
  // Must come before the comparison: std::equal runs for the length of the expected bytes and
  // would read past a shorter image.
  ASSERT_EQ(expected.size(), image->pixels.size());
  // char may be signed, in which case a byte of 200 reads as -56 and would differ from the same
  // byte held as uint8_t.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image->pixels.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

TEST(MosaicCache, KeepsThreeCellSizes) {
  MonitorCapture capture = UniformCapture(100, 50, 80);
  MosaicCache cache(capture);
  // Equal pointers show that both sizes share one entry, so this line adds one size to the cache,
  // not two.
  EXPECT_EQ(cache.Get(1), cache.Get(2));  // cells below 2 count as 2
  PixelatedImage* first = cache.Get(4);
  EXPECT_EQ(first->columns, 25u);
  EXPECT_EQ(first->rows, 13u);  // 12.5 rounds away from zero
  EXPECT_EQ(first->pixels[0], 80);
  EXPECT_EQ(first->pixels[3], 255);
  cache.Get(7);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get(4), first);  // computed once
  // Sizes 2, 4 and 7 are held at this point. The pointer in first is not used after this call,
  // since its entry is dropped.
  cache.Get(9);
  EXPECT_EQ(cache.Size(), 1u);  // a fourth size emptied the cache first
  EXPECT_TRUE(cache.Holds(9));
  EXPECT_FALSE(cache.Holds(4));
  // A capture larger than a cell in neither direction still gives one cell.
  MonitorCapture tiny = UniformCapture(3, 2, 10);
  MosaicCache tinyCache(tiny);
  EXPECT_EQ(tinyCache.Get(40)->columns, 1u);
  MonitorCapture none;
  MosaicCache empty(none);
  EXPECT_EQ(empty.Get(12), nullptr);
}

TEST(OverlayReadouts, SizeLabel) {
  MonitorCapture capture = UniformCapture(1920, 1080, 0, 1.5f);
  // 100 by 50 units at scale 1.5 become 150 by 75 pixels.
  auto size = SelectionPixelSize({10, 20, 110, 70}, capture);
  ASSERT_TRUE(size);
  EXPECT_EQ(SizeLabelText(*size), QString::fromUtf8("150 \u00d7 75"));
  // 1.9 wide is under the minimum of 2.
  EXPECT_FALSE(SelectionPixelSize({10, 20, 11.9f, 70}, capture));
  EXPECT_FALSE(SelectionPixelSize({1300, 20, 1400, 70}, capture));  // beyond the image
  auto clipped = SelectionPixelSize({-10, -10, 2000, 2000}, capture);
  EXPECT_EQ(clipped->width, 1920);
  EXPECT_EQ(clipped->height, 1080);
  MonitorCapture unscaled = UniformCapture(100, 100, 0, 0);  // scale 0 counts as 1
  // Edges grow outward to whole pixels: 0.5 goes down to 0 and 10.5 up to 11, giving 11 rather
  // than 10.
  EXPECT_EQ(SelectionPixelSize({0.5f, 0.5f, 10.5f, 10.5f}, unscaled)->width, 11);

  // The text size is rounded up and padded by 16 across and 8 down, so 60.2 by 14.5 gives a box of
  // 77 by 23. It keeps 6 from the rectangle and from the bounds: in the first case the bottom is
  // 100 - 6 = 94, in the second the right edge is 1280 - 6 = 1274.
  const DipRect bounds{0, 0, 1280, 720};
  // Above the rectangle, left-aligned with it.
  EXPECT_EQ(SizeLabelBox({100, 100, 300, 300}, 60.2f, 14.5f, bounds), (DipRect{100, 71, 177, 94}));
  // No room above: inside the top; no room at the right: pulled in.
  EXPECT_EQ(SizeLabelBox({1250, 10, 1280, 300}, 60.2f, 14.5f, bounds), (DipRect{1197, 16, 1274, 39}));
  EXPECT_EQ(SizeLabelBox({-50, 50, 300, 300}, 60, 14, bounds).left, 6);
}

TEST(OverlayReadouts, HintAndTooltip) {
  // The text rounds up to 301 by 18 and the padding makes it 329 by 32. Centring gives (1280 -
  // 329) / 2 = 475.5, so the left edge may fall on a half unit.
  EXPECT_EQ(HintBox(300.4f, 17.2f, {0, 0, 1280, 720}), (DipRect{475.5f, 36, 804.5f, 68}));
  const DipRect bounds{0, 0, 1280, 720};
  const DipRect toolbar{500, 300, 852, 338};
  const DipRect button{508, 304, 538, 334};
  // The box is 64 by 23, centred on the button's middle at 523, but its height is set by the
  // toolbar: the bottom is 300 - 6, not 304 - 6.
  EXPECT_EQ(TooltipBox(button, toolbar, 50, 15, bounds), (DipRect{491, 271, 555, 294}));
  // Near the top: below the toolbar.
  const DipRect high{500, 10, 852, 48};
  EXPECT_EQ(TooltipBox({508, 14, 538, 44}, high, 50, 15, bounds).top, 54);
  // At the left edge: kept 6 in.
  EXPECT_EQ(TooltipBox({10, 304, 40, 334}, toolbar, 50, 15, bounds).left, 6);
}

TEST(Magnifier, FollowsThePointerAndReadsThePixel) {
  MonitorCapture capture = UniformCapture(300, 200, 30, 1.5f);
  // The pointer at 199.9 maps to 299.85 and 7 maps to 10.5; both are cut down, giving pixel (299,
  // 10).
  const DipRect bounds = capture.Bounds();  // 200 x 133.33
  // The pointer's pixel in the last column is pure red.
  std::size_t last = 10 * capture.stride + 299 * 4;
  // Bytes are stored blue, green, red, so 255 in the third one reads as #FF0000.
  capture.pixels[last] = 0;
  capture.pixels[last + 1] = 0;
  capture.pixels[last + 2] = 255;
  Magnifier magnifier;
  UpdateMagnifier(magnifier, capture, {199.9f, 7}, bounds);
  ASSERT_TRUE(magnifier.visible);
  EXPECT_EQ(magnifier.pixelX, 299);
  EXPECT_EQ(magnifier.pixelY, 10);
  EXPECT_EQ(magnifier.ColorText(), QStringLiteral("#FF0000"));
  EXPECT_EQ(magnifier.PositionText(), QStringLiteral("299, 10"));
  EXPECT_EQ(magnifier.scale, 1.5f);
  // No room right of or below the pointer: left of it, then pinned inside.
  EXPECT_EQ(magnifier.panel.left, 46);
  EXPECT_EQ(magnifier.panel.top, 10);

  MonitorCapture wide = UniformCapture(1920, 1080, 30);
  UpdateMagnifier(magnifier, wide, {100, 100}, wide.Bounds());
  // The panel is 136 by 176 and sits 18 right of and below the pointer.
  EXPECT_EQ(magnifier.panel, (DipRect{118, 118, 254, 294}));
  UpdateMagnifier(magnifier, wide, {1850, 1000}, wide.Bounds());
  // Both directions flip here: 1850 + 18 + 136 passes 1920, so the right edge goes to 1850 - 18 =
  // 1832, and likewise the bottom to 982.
  EXPECT_EQ(magnifier.panel, (DipRect{1696, 806, 1832, 982}));
  // A pointer off the monitor is held to the nearest pixel instead of reading outside the image.
  UpdateMagnifier(magnifier, wide, {-40, 5000}, wide.Bounds());
  EXPECT_EQ(magnifier.pixelX, 0);
  EXPECT_EQ(magnifier.pixelY, 1079);
  EXPECT_EQ(magnifier.ColorText(), QStringLiteral("#1E1E1E"));

  MonitorCapture none;
  UpdateMagnifier(magnifier, none, {1, 1}, {0, 0, 100, 100});
  EXPECT_FALSE(magnifier.visible);
  // Makes the magnifier visible again, so that the next check proves the zero-width bounds hide
  // it.
  UpdateMagnifier(magnifier, wide, {100, 100}, wide.Bounds());
  UpdateMagnifier(magnifier, wide, {1, 1}, {0, 0, 0, 100});
  EXPECT_FALSE(magnifier.visible);
}

}  // namespace
}  // namespace tarnuvo::screenshot
