// The selection's pixel rectangle and the export: row copies without
// annotations, annotations burnt in at the capture's scale and cut at the
// rectangle, and the image of a whole overlay session decoded from PNG by
// ImageMagick.
#include "tarnuvo/screenshot/crop_export.hpp"

#include <QImage>
#include <QPlainTextEdit>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "overlay_harness.hpp"
#include "tarnuvo/screenshot/overlay_text_editor.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot {
namespace {

using testing_support::OverlayHarness;
using testing_support::PatternCapture;

TEST(CropRectangle, CoversEveryTouchedPixelWithinTheCapture) {
  // Selections are in units and results in pixels: left and top are scaled and rounded down, right
  // and bottom rounded up, then cut to the capture. At 1.5, 10 becomes 15 and 20.4 becomes 30.6
  // and so 31.
  struct Case {
    const char* name;
    float scale;
    DipRect selection;
    std::optional<PixelRect> expected;
  };
  // The minimum of 2 counts in units: a height of 1.5 at scale 1.5 is 2.25 pixels and is still
  // refused. A selection with nothing left after the cut also gives nullopt.
  const Case cases[] = {
      {"rounded outward at 1.5", 1.5f, {10, 10, 20.4f, 20.4f}, PixelRect{15, 15, 31, 31}},
      {"whole units at 1", 1, {10, 20, 110, 220}, PixelRect{10, 20, 110, 220}},
      {"right edge at 1.5", 1.5f, {300, 0, 400, 300}, PixelRect{450, 0, 600, 450}},
      {"beyond the monitor is cut", 2, {-5, -5, 500, 500}, PixelRect{0, 0, 600, 450}},
      {"scale 0 counts as 1", 0, {1, 1, 3.5f, 3.5f}, PixelRect{1, 1, 4, 4}},
      {"under 2 wide", 1, {10, 10, 11.9f, 100}, std::nullopt},
      {"under 2 high", 1.5f, {10, 10, 100, 11.5f}, std::nullopt},
      {"outside every pixel", 1, {700, 10, 800, 100}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The size is in pixels, so at 1.5 this capture spans 400 by 300 units.
    MonitorCapture capture = PatternCapture(600, 450, c.scale);
    EXPECT_EQ(CropRectangle(c.selection, capture), c.expected) << c.name;
  }
}

TEST(ComposeAnnotations, RowsExactlyWithoutAnnotationsAndRefusesRectanglesOutside) {
  MonitorCapture capture = PatternCapture(300, 200, 1.5f);
  MosaicCache mosaics(capture);
  // Right and bottom are exclusive, giving 300 - 17 = 283 by 77 - 5 = 72. The right edge equals
  // the capture's width, the largest value allowed.
  const PixelRect rect{17, 5, 300, 77};
  auto image = ComposeAnnotations(capture, rect, {}, mosaics);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 283u);
  ASSERT_EQ(image->height, 72u);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    // The image has tightly packed rows while the capture is stepped by its stride, so rows are
    // compared singly: image row y is capture row y + 5 from pixel 17 on.
    ASSERT_EQ(0, std::memcmp(image->pixels.data() + y * image->width * 4,
                             capture.pixels.data() + (y + 5) * capture.stride + 17 * 4, image->width * 4))
        << "row " << y;
  }
  // One fault each: left below 0, right past 300, bottom past 200, and no width. Here a rectangle
  // is refused and not cut, unlike a selection in CropRectangle.
  for (PixelRect bad : {PixelRect{-1, 0, 10, 10}, PixelRect{0, 0, 301, 10}, PixelRect{0, 190, 10, 201},
                        PixelRect{5, 5, 5, 10}}) {
    auto refused = ComposeAnnotations(capture, bad, {}, mosaics);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "screenshot.crop_failed");
  }
}

TEST(ComposeAnnotations, AnnotationsLandAtScaleAndAreCutAtTheEdge) {
  MonitorCapture capture = PatternCapture(300, 200, 2);
  MosaicCache mosaics(capture);
  // A filled-looking thick red rectangle from (20, 20) to (60, 60) units,
  // cut by a rectangle of pixels (50, 50)–(100, 100).
  std::vector<Annotation> items{MakeRectangleAnnotation({20, 20, 60, 60}, PaletteColor(0), 20)};
  const QColor red = QColor::fromRgbF(PaletteColor(0).red, PaletteColor(0).green, PaletteColor(0).blue);
  auto image = ComposeAnnotations(capture, {50, 50, 100, 100}, items, mosaics);
  ASSERT_TRUE(image);
  // Takes image coordinates and reorders the BGRA bytes to red, green, blue, alpha.
  auto at = [&](int x, int y) {
    const std::uint8_t* p = image->pixels.data() + (y * image->width + x) * 4;
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};
  };
  // The stroke covers units 10..30 on the left edge: pixels 20..60, so the
  // image's first column is red, and pixel 70 (unit 35) is the pattern.
  EXPECT_EQ(at(0, 25), (std::array<int, 4>{red.red(), red.green(), red.blue(), 255}));
  // Column 9 is capture pixel 59, the last one under the stroke. Row 25 is capture row 75, or unit
  // 37.5, between the top side (10 to 30) and the bottom side (50 to 70), so just the left side is
  // met.
  EXPECT_EQ(at(9, 25), (std::array<int, 4>{red.red(), red.green(), red.blue(), 255}));
  // Capture pixel (70, 75) is image pixel (20, 25) once the rectangle's corner (50, 50) is taken
  // off.
  const std::uint8_t* under = capture.pixels.data() + 75 * capture.stride + 70 * 4;
  EXPECT_EQ(at(20, 25), (std::array<int, 4>{under[2], under[1], under[0], 255}));
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255);
}

// The raw BGRA bytes ImageMagick decodes from `png`.
std::optional<std::vector<std::uint8_t>> DecodeWithImageMagick(const std::filesystem::path& png) {
  // Written beside the PNG under a fixed name, so a second decode in the same folder replaces the
  // first.
  const std::filesystem::path raw = png.parent_path() / "decoded.bgra";
  auto result = tarnuvo::testing::run_command("convert " + tarnuvo::testing::shell_quote(png.string()) +
                                              " -depth 8 bgra:" + tarnuvo::testing::shell_quote(raw.string()));
  // A failed conversion gives nullopt, so no leftover file is read.
  if (result.exit_code != 0) return std::nullopt;
  const std::string bytes = tarnuvo::testing::read_file(raw);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(OverlayExport, ASessionsImageDecodesToTheCropAndTheGoldenAnnotations) {
  if (!tarnuvo::testing::have_program("convert")) GTEST_SKIP() << "no ImageMagick (convert)";
  const float s = 1.5f;
  // The capture is 600 by 400 units, which leaves 120 below a selection ending at 280.
  OverlayHarness h(PatternCapture(900, 600, s));  // the toolbar fits below the selection
  h.Drag({20, 20}, {380, 280});
  h.Tool(AnnotationTool::rectangle);
  h.Drag({40, 40}, {120, 100});
  h.Tool(AnnotationTool::arrow);
  h.Drag({150, 60}, {250, 120});
  h.Tool(AnnotationTool::brush);
  h.Press(60, 160);
  // Twenty moves along a sine wave, from x = 64 to 140, give the brush a curved path with many
  // points.
  for (int i = 1; i <= 20; ++i) h.Move(60 + 4.0f * i, 160 + 10 * std::sin(i / 3.0f));
  h.Release(140, 170);
  h.Tool(AnnotationTool::mosaic);
  h.Press(200, 200);
  for (int i = 1; i <= 15; ++i) h.Move(200 + 5.0f * i, 200);
  h.Release(275, 200);
  // A rectangle partly beyond the selection: moved selection leaves it cut.
  h.Tool(AnnotationTool::ellipse);
  h.Drag({300, 200}, {379, 279});
  h.Tool(AnnotationTool::text);
  h.Press(300, 40);
  // The press opens the editor; without it the next line would have nothing to type into.
  ASSERT_TRUE(h.overlay().TextEditor());
  h.overlay().TextEditor()->Widget()->insertPlainText(QStringLiteral("Tarnuvo"));
  // Done with the text still in its editor.
  h.Button(kButtonDone);
  ASSERT_EQ(h.outcomes.size(), 1u);
  const OverlayOutcome& outcome = h.outcomes[0];
  ASSERT_EQ(outcome.kind, OverlayOutcomeKind::done);
  // Five drawn shapes and the text. Finishing commits the open editor, which is why the text comes
  // last.
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 6u);
  EXPECT_EQ(h.overlay().Annotations().Items().back().text, QStringLiteral("Tarnuvo"));
  // The selection times 1.5: 20 gives 30, 380 gives 570 and 280 gives 420, hence 540 by 390.
  const PixelRect crop{30, 30, 570, 420};
  ASSERT_EQ(outcome.width, 540u);
  ASSERT_EQ(outcome.height, 390u);
  ASSERT_EQ(outcome.stride, 540 * 4);

  tarnuvo::testing::TempDir dir;
  const std::filesystem::path png = dir / "export.png";
  // The QImage wraps the outcome's bytes without copying them, so the outcome must outlive it. On
  // a little-endian machine ARGB32 lies in memory as B, G, R, A.
  QImage image(outcome.pixels.data(), 540, 390, outcome.stride, QImage::Format_ARGB32);
  ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
  auto decoded = DecodeWithImageMagick(png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), outcome.pixels.size());

  // Outside every annotation (its bounds grown by its size in units, then
  // by 2 pixels) the image is the capture exactly.
  std::vector<QRect> covered;
  for (const Annotation& a : h.overlay().Annotations().Items()) {
    // Growing by the full size in units leaves room for the stroke outside the bounds; the 2
    // pixels below absorb soft edges. Taking off the crop's corner turns capture pixels into image
    // pixels.
    const DipRect b = a.Bounds().Grown(a.size);
    covered.push_back(QRect(QPoint(static_cast<int>(std::floor(b.left * s)) - 2 - crop.left,
                                   static_cast<int>(std::floor(b.top * s)) - 2 - crop.top),
                            QPoint(static_cast<int>(std::ceil(b.right * s)) + 2 - crop.left,
                                   static_cast<int>(std::ceil(b.bottom * s)) + 2 - crop.top)));
  }
  const MonitorCapture& capture = h.overlay().Capture();
  std::size_t checked = 0;
  for (int y = 0; y < 390; ++y) {
    for (int x = 0; x < 540; ++x) {
      bool inside = false;
      for (const QRect& r : covered) inside = inside || r.contains(x, y);
      if (inside) continue;
      const std::uint8_t* got = decoded->data() + (std::size_t(y) * 540 + x) * 4;
      // The same pixel in the capture, found by adding the crop's corner back and using the
      // capture's own stride.
      const std::uint8_t* want = capture.pixels.data() + std::size_t(y + crop.top) * capture.stride + (x + crop.left) * 4;
      ASSERT_EQ(0, std::memcmp(got, want, 4)) << "pixel " << x << ", " << y;
      ++checked;
    }
  }
  // Guards the loop against passing with little to compare: at least a third of the 210,600 pixels
  // must lie outside the annotations.
  EXPECT_GT(checked, 540u * 390u / 3);

  // Inside, the golden image within the golden tolerance (each channel
  // within 8, at most 0.5 % of the pixels beyond).
  QImage actual(decoded->data(), 540, 390, 540 * 4, QImage::Format_ARGB32);
  const std::filesystem::path golden =
      std::filesystem::path(TARNUVO_SCREENSHOT_GOLDEN_DIR) / "export-session@1.5x.png";
  // Updating replaces the golden image and skips the comparison, but the exact check above has
  // already run.
  if (std::getenv("TARNUVO_UPDATE_GOLDEN")) {
    ASSERT_TRUE(actual.save(QString::fromStdString(golden.string()), "PNG"));
    return;
  }
  QImage expected(QString::fromStdString(golden.string()));
  ASSERT_FALSE(expected.isNull()) << golden << " is missing; run with TARNUVO_UPDATE_GOLDEN=1 and review it";
  // A loaded PNG may come in another format.
  expected = expected.convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(expected.size(), actual.size());
  std::size_t beyond = 0;
  for (int y = 0; y < 390; ++y) {
    for (int x = 0; x < 540; ++x) {
      const QColor a = actual.pixelColor(x, y);
      const QColor e = expected.pixelColor(x, y);
      if (std::abs(a.red() - e.red()) > 8 || std::abs(a.green() - e.green()) > 8 ||
          std::abs(a.blue() - e.blue()) > 8) {
        ++beyond;
      }
    }
  }
  // Half a percent in whole numbers: 210,600 / 200 allows up to 1,053 differing pixels.
  EXPECT_LE(beyond * 200, std::size_t{540} * 390) << beyond << " pixels differ";
}

}  // namespace
}  // namespace tarnuvo::screenshot
