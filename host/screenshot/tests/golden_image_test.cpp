// Whole overlay frames compared with reviewed images in golden/. A frame
// matches when every channel of every pixel is within 8 of the golden one,
// allowing at most 0.5 % of the pixels beyond that (font rasterisation).
// A mismatch saves the frame and a difference image under
// golden-failures/ in the test's working folder. TARNUVO_UPDATE_GOLDEN=1
// writes the frames as the new golden images instead.
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "paint_fixture.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot {
namespace {

constexpr float kSceneWidth = 560;
constexpr float kSceneHeight = 360;

// A small desktop in device-independent units, rendered at `scale`.
MonitorCapture DesktopCapture(float scale) {
  // At 1.5 the scene of 560 by 360 units becomes 840 by 540 pixels.
  const int width = static_cast<int>(std::lround(kSceneWidth * scale));
  const int height = static_cast<int>(std::lround(kSceneHeight * scale));
  QImage desktop(width, height, QImage::Format_RGB32);
  // Lets the painter below work in units at either scale.
  desktop.setDevicePixelRatio(scale);
  desktop.fill(QColor(38, 70, 112));
  {
    // The enclosing block ends the painter before the image's rows are read.
    QPainter p(&desktop);
    p.fillRect(QRectF(40, 40, 330, 230), QColor(236, 237, 241));
    p.fillRect(QRectF(40, 40, 330, 24), QColor(198, 201, 212));
    // The widths repeat as 200, 265 and 330.
    for (int i = 0; i < 7; ++i) p.fillRect(QRectF(60, 84 + 22 * i, 200 + 13 * (i % 3) * 5, 8), QColor(92, 96, 110));
    p.fillRect(QRectF(280, 150, 250, 180), QColor(255, 255, 255));
    p.fillRect(QRectF(280, 150, 250, 24), QColor(60, 64, 80));
    p.fillRect(QRectF(300, 190, 60, 60), QColor(230, 57, 70));
    p.fillRect(QRectF(370, 190, 60, 60), QColor(42, 157, 143));
    p.fillRect(QRectF(440, 190, 60, 60), QColor(244, 162, 97));
    p.fillRect(QRectF(300, 260, 200, 50), QColor(30, 30, 34));
    // A detailed patch (a photo, say) for the mosaic to blur.
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 20; ++column) {
        // Colours follow from the cell number alone, so the patch is the same on every run: cell 3
        // gets (159, 95, 213).
        int k = row * 20 + column;
        p.fillRect(QRectF(300 + 10 * column, 260 + 10 * row, 10, 10),
                   QColor((k * 53) % 256, (k * 97 + 60) % 256, (k * 31 + 120) % 256));
      }
    }
    p.fillRect(QRectF(0, kSceneHeight - 28, kSceneWidth, 28), QColor(24, 26, 32));
  }
  MonitorCapture capture;
  capture.width = static_cast<std::uint32_t>(width);
  capture.height = static_cast<std::uint32_t>(height);
  capture.monitor = {0, 0, width, height};
  capture.scale = scale;
  // 96 dots per inch at scale 1, and so 144 at 1.5.
  capture.dpi = static_cast<std::uint32_t>(std::lround(96 * scale));
  capture.stride = capture.width * 4;
  capture.pixels.resize(std::size_t{capture.stride} * capture.height);
  for (int y = 0; y < height; ++y) {
    // Copied by row, so the image's stride need not equal the capture's.
    std::memcpy(capture.pixels.data() + static_cast<std::size_t>(y) * capture.stride, desktop.constScanLine(y),
                capture.stride);
  }
  // The fourth byte of RGB32 carries no alpha, so it is set to opaque here.
  for (std::size_t i = 3; i < capture.pixels.size(); i += 4) capture.pixels[i] = 255;
  return capture;
}

// What one scene sets up on top of the capture.
struct Scene {
  // The fresh folder comes first because the style store is built on a path inside it, and it
  // keeps styles saved by other runs out of the frames.
  testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  std::optional<OverlayToolbar> toolbar;
  AnnotationList annotations;
  Magnifier magnifier;
  // Holds pointers to the toolbar, the annotations and the magnifier of this same Scene, so a
  // Scene must stay where it is once set up.
  OverlayPaintState state;

  OverlayToolbar& Toolbar(const DipRect& selection, std::optional<AnnotationTool> tool = std::nullopt) {
    // Builds the toolbar anew, so an earlier reference to it no longer holds; the state's pointer
    // is renewed below.
    toolbar.emplace(styles, strings);
    toolbar->SetVisible(true);
    toolbar->SetTool(tool);
    toolbar->Place(selection, {0, 0, kSceneWidth, kSceneHeight});
    state.toolbar = &*toolbar;
    return *toolbar;
  }
};

using SceneSetup = std::function<void(Scene&, const MonitorCapture&)>;

void Select(Scene& scene, const DipRect& selection) {
  scene.state.selection = selection;
  // Set even while the list is empty; a scene may add its items afterwards, since the state points
  // to the list.
  scene.state.annotations = &scene.annotations;
}

void WithAnnotation(Scene& scene, Annotation annotation) {
  Select(scene, {30, 30, 430, 310});
  scene.annotations.Add(std::move(annotation));
  // Index 0 is the item just added, as long as the scene has added none before it.
  scene.state.selectedIndex = 0;
  scene.Toolbar({30, 30, 430, 310});
}

// Each name is part of a golden file's name, so renaming a scene needs its images renamed too. A
// setup receives a fresh Scene and changes nothing outside it.
const std::pair<const char*, SceneSetup> kScenes[] = {
    {"veil-hover", [](Scene& s, const MonitorCapture&) { s.state.hover = DipRect{40, 40, 370, 270}; }},
    {"selection-handles",
     [](Scene& s, const MonitorCapture&) {
       Select(s, {60, 50, 360, 250});
       s.Toolbar({60, 50, 360, 250});
     }},
    {"tool-rectangle",
     [](Scene& s, const MonitorCapture&) {
       WithAnnotation(s, MakeRectangleAnnotation({70, 80, 250, 170}, PaletteColor(0), 4));
     }},
    {"tool-ellipse",
     [](Scene& s, const MonitorCapture&) {
       WithAnnotation(s, MakeEllipseAnnotation({90, 70, 330, 200}, PaletteColor(1), 5));
     }},
    {"tool-arrow",
     [](Scene& s, const MonitorCapture&) {
       WithAnnotation(s, MakeArrowAnnotation({80, 250}, {300, 120}, PaletteColor(0), 4));
     }},
    {"tool-brush",
     [](Scene& s, const MonitorCapture&) {
       WithAnnotation(s, MakeBrushAnnotation({{70, 200}, {110, 150}, {160, 180}, {200, 110}, {260, 140}, {300, 90}},
                                             PaletteColor(3), 6));
     }},
    {"tool-mosaic",
     [](Scene& s, const MonitorCapture&) {
       // Three cell sizes; the toolbar goes above the selection.
       Select(s, {100, 60, 530, 320});
       // Runs across the detailed patch, where the size of the cells shows best. Being first, it
       // is also the selected one.
       s.annotations.Add(MakeMosaicAnnotation({{310, 285}, {380, 275}, {420, 290}}, 30, MosaicCellSize(30)));
       s.annotations.Add(MakeMosaicAnnotation({{130, 80}, {140, 200}}, 18, MosaicCellSize(18)));
       // Cell and stroke size are stored separately: this single dot is 24 wide but uses the cell
       // belonging to size 8.
       s.annotations.Add(MakeMosaicAnnotation({{240, 120}}, 24, MosaicCellSize(8)));
       s.state.selectedIndex = 0;
       s.Toolbar({100, 60, 530, 320});
     }},
    {"tool-text",
     [](Scene& s, const MonitorCapture&) {
       // The line break makes the frame cover text of more than one line.
       WithAnnotation(s, MakeTextAnnotation({80, 90}, QStringLiteral("Ship this build\nafter the review"),
                                            PaletteColor(2), 22, 260));
     }},
    {"toolbar-panel",
     [](Scene& s, const MonitorCapture&) {
       // Stored before the toolbar is built, so the panel opens with this colour for the brush.
       s.styles.SetStyleColorIndex(2, AnnotationTool::brush);
       Select(s, {60, 50, 400, 200});
       s.Toolbar({60, 50, 400, 200}, AnnotationTool::brush);
     }},
    {"toolbar-mosaic",
     [](Scene& s, const MonitorCapture&) {
       Select(s, {60, 50, 400, 200});
       s.Toolbar({60, 50, 400, 200}, AnnotationTool::mosaic);
     }},
    {"toolbar-above",
     [](Scene& s, const MonitorCapture&) {
       Select(s, {100, 140, 500, 330});
       // Just 30 of the 360 units remain below this selection.
       OverlayToolbar& toolbar = s.Toolbar({100, 140, 500, 330}, AnnotationTool::text);
       toolbar.SetUndoEnabled(true);
     }},
    {"toolbar-tooltip",
     [](Scene& s, const MonitorCapture&) {
       Select(s, {60, 50, 400, 200});
       OverlayToolbar& toolbar = s.Toolbar({60, 50, 400, 200});
       // The button's rectangle is read after Toolbar() has placed the buttons; a point 10 units
       // in from its corner then counts as hovering.
       const ToolbarButton& save = toolbar.Buttons()[kButtonSaveAs];
       toolbar.OnPointerMove({save.rect.left + 10, save.rect.top + 10});
     }},
    {"magnifier-edge",
     [](Scene& s, const MonitorCapture& capture) {
       // Half a unit from the right edge, so part of the magnified area lies beyond the capture.
       UpdateMagnifier(s.magnifier, capture, {kSceneWidth - 0.5f, 152}, capture.Bounds());
       s.state.magnifier = &s.magnifier;
     }},
    {"hint-en",
     [](Scene& s, const MonitorCapture&) {
       s.state.showHint = true;
       s.state.hint = host_string(host::kStringOverlayHint, host::HostLanguage::en_US);
     }},
    {"hint-ja",
     [](Scene& s, const MonitorCapture&) {
       s.state.showHint = true;
       s.state.hint = host_string(host::kStringOverlayHint, host::HostLanguage::ja_JP);
     }},
    {"hint-ar",
     [](Scene& s, const MonitorCapture&) {
       s.state.showHint = true;
       // Arabic runs from right to left and joins its letters, which the other two hints do not
       // exercise.
       s.state.hint = host_string(host::kStringOverlayHint, host::HostLanguage::ar_SA);
     }},
};

// While sameSize is false the counts stay 0 and the difference image is null, so look at sameSize
// first.
struct Comparison {
  bool sameSize = false;
  long beyond = 0;
  long total = 0;
  QImage difference;
};

Comparison Compare(const QImage& actual, const QImage& golden) {
  Comparison out;
  // Both sides need the same 32-bit layout for the rows to be read as QRgb below.
  QImage a = actual.convertToFormat(QImage::Format_RGB32);
  QImage g = golden.convertToFormat(QImage::Format_RGB32);
  if (a.size() != g.size()) return out;
  out.sameSize = true;
  out.total = static_cast<long>(a.width()) * a.height();
  out.difference = QImage(a.size(), QImage::Format_RGB32);
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* pg = reinterpret_cast<const QRgb*>(g.constScanLine(y));
    QRgb* pd = reinterpret_cast<QRgb*>(out.difference.scanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      int dr = std::abs(qRed(pa[x]) - qRed(pg[x]));
      int dg = std::abs(qGreen(pa[x]) - qGreen(pg[x]));
      int db = std::abs(qBlue(pa[x]) - qBlue(pg[x]));
      // Channels are judged separately, and a difference of exactly 8 still passes.
      bool far = dr > 8 || dg > 8 || db > 8;
      if (far) ++out.beyond;
      // Differing pixels turn magenta over the golden image in grey at a third of its brightness,
      // so they stand out while the scene can still be recognised.
      pd[x] = far ? qRgb(255, 0, 255) : qRgb(qGray(pg[x]) / 3, qGray(pg[x]) / 3, qGray(pg[x]) / 3);
    }
  }
  return out;
}

class GoldenImages : public ::testing::TestWithParam<float> {};

TEST_P(GoldenImages, FramesMatch) {
  const float scale = GetParam();
  const std::filesystem::path goldenDir = TARNUVO_SCREENSHOT_GOLDEN_DIR;
  const bool update = std::getenv("TARNUVO_UPDATE_GOLDEN") != nullptr;
  // Any scale other than 1 is named 1.5x, so a further scale needs its own suffix here and its own
  // name in the instantiation below.
  const std::string suffix = scale == 1.0f ? "@1x" : "@1.5x";
  for (const auto& [name, setup] : kScenes) {
    SCOPED_TRACE(std::string(name) + suffix);
    MonitorCapture capture = DesktopCapture(scale);
    Scene scene;
    setup(scene, capture);
    QImage frame = testing_support::Render(capture, scene.state).convertToFormat(QImage::Format_RGB32);
    frame.setDevicePixelRatio(1);
    const std::filesystem::path golden = goldenDir / (std::string(name) + suffix + ".png");
    // In update mode a scene is saved and never compared, so a pass says nothing about the frames.
    if (update) {
      ASSERT_TRUE(frame.save(QString::fromStdString(golden.string()), "PNG", 9));
      continue;
    }
    QImage expected;
    // A missing image ends the test at once, whereas a mismatch below is recorded and the
    // remaining scenes still run.
    ASSERT_TRUE(expected.load(QString::fromStdString(golden.string())))
        << golden << " is missing; run with TARNUVO_UPDATE_GOLDEN=1 and review the images";
    Comparison result = Compare(frame, expected);
    // The limit of 0.5 % in whole numbers: 1,008 of the 201,600 pixels at scale 1, and 2,268 of
    // 453,600 at 1.5.
    const bool ok = result.sameSize && result.beyond * 200 <= result.total;
    if (!ok) {
      std::filesystem::path failures = std::filesystem::current_path() / "golden-failures";
      std::filesystem::create_directories(failures);
      std::string base = (failures / (std::string(name) + suffix)).string();
      frame.save(QString::fromStdString(base + "-actual.png"));
      // With different sizes there is no difference image to save.
      if (result.sameSize) result.difference.save(QString::fromStdString(base + "-difference.png"));
      ADD_FAILURE() << (result.sameSize ? "" : "size differs; ") << result.beyond << " of " << result.total
                    << " pixels differ by more than 8; saved " << base << "-actual.png";
    }
  }
}

// Test names may not contain a dot, hence the underscore in the second one.
INSTANTIATE_TEST_SUITE_P(Scales, GoldenImages, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? "Scale1" : "Scale1_5"; });

}  // namespace
}  // namespace tarnuvo::screenshot
