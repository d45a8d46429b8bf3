// The overlay's real windows on a private X display with openbox, driven by
// xdotool and read back with ImageMagick: override-redirect windows of their
// own class showing the frozen screen, the keyboard grab, a session of
// selection, tools and text ending in the image, the text editor's
// transparency, and another client's grab ending a stroke.
#include <QApplication>
#include <QPlainTextEdit>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "overlay_harness.hpp"
#include "overlay_x_env.hpp"
#include "tarnuvo/screenshot/crop_export.hpp"
#include "tarnuvo/screenshot/overlay_text_editor.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot {
namespace {

namespace fs = std::filesystem;
using host::testing::grabScreen;
using host::testing::runWhileSpinning;
using host::testing::session;
using host::testing::spinUntil;
using host::testing::spinUntilXCaughtUp;
using host::testing::xdotool;
using testing_support::PatternCapture;

fs::path screenshotFolder() {
  const char* configured = std::getenv("TARNUVO_SCREENSHOT_DIR");
  fs::path folder = configured != nullptr ? fs::path(configured) : fs::current_path() / "screenshots";
  fs::create_directories(folder);
  return folder;
}

std::string Str(float v) { return std::to_string(static_cast<int>(std::lround(v))); }

// The overlay over the whole 1280 by 800 screen, its windows real.
struct XOverlay {
  tarnuvo::testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  XOverlayOpener opener{styles, strings};
  std::vector<OverlayOutcome> outcomes;
  std::unique_ptr<OverlayWindowGroup> group;

  // Opened as the screenshot bridge opens it.
  explicit XOverlay(MonitorCapture capture) {
    std::vector<MonitorCapture> captures;
    captures.push_back(std::move(capture));
    std::unique_ptr<OverlayGroup> opened = opener.open(
        std::move(captures), [this](OverlayOutcome outcome) { outcomes.push_back(std::move(outcome)); });
    group.reset(dynamic_cast<OverlayWindowGroup*>(opened.release()));
  }
  ScreenshotOverlay& overlay() { return group->Overlay(0); }
  OverlayWindow& window() { return *static_cast<OverlayWindow*>(group->Window(0)); }
  std::string id() { return std::to_string(window().winId()); }
  // The centre of a toolbar button.
  std::pair<std::string, std::string> button(int type) {
    for (const ToolbarButton& b : overlay().Toolbar().Buttons()) {
      if (b.type == type) return {Str((b.rect.left + b.rect.right) / 2), Str((b.rect.top + b.rect.bottom) / 2)};
    }
    ADD_FAILURE() << "no button " << type;
    return {"0", "0"};
  }
  void click(int type) {
    auto [x, y] = button(type);
    EXPECT_EQ(xdotool({"mousemove", "--sync", x, y, "click", "1"}), 0);
    EXPECT_TRUE(spinUntilXCaughtUp());
  }
  void drag(int x1, int y1, int x2, int y2) {
    EXPECT_EQ(xdotool({"mousemove", "--sync", std::to_string(x1), std::to_string(y1), "mousedown", "1",
                       "mousemove", "--sync", std::to_string((x1 + x2) / 2), std::to_string((y1 + y2) / 2),
                       "mousemove", "--sync", std::to_string(x2), std::to_string(y2), "mouseup", "1"}),
              0);
    EXPECT_TRUE(spinUntilXCaughtUp());
  }
};

bool Shown(XOverlay& x) {
  return spinUntil([&] { return x.group->Size() == 1 && x.window().isVisible(); }, 10'000);
}

TEST(OverlayWindowX, ShowsTheFrozenScreenAboveEverythingAndTakesTheKeyboard) {
  TARNUVO_REQUIRE_X("xdotool", "xprop", "xwininfo", "import");
  XOverlay x(PatternCapture(1280, 800));
  ASSERT_TRUE(x.outcomes.empty()) << x.outcomes[0].error;
  ASSERT_TRUE(Shown(x));
  EXPECT_TRUE(spinUntil([&] { return x.window().KeyboardGrabbed(); }, 10'000));
  ASSERT_TRUE(spinUntilXCaughtUp());
  EXPECT_NE(session->run("xprop -id " + x.id() + " WM_CLASS").output.find("\"TarnuvoScreenshotOverlay\""),
            std::string::npos);
  EXPECT_NE(session->run("xwininfo -id " + x.id()).output.find("Override Redirect State: yes"), std::string::npos);
  EXPECT_TRUE(x.window().KeyboardGrabbed());
  // The first frame is the frozen screen: on the desktop the hover
  // rectangle is the whole monitor, so away from the hint, the hover frame
  // and the magnifier the screen shows the capture's pixels unveiled.
  QImage screen = grabScreen((x.dir / "screen.png").string());
  ASSERT_FALSE(screen.isNull());
  ASSERT_EQ(screen.size(), QSize(1280, 800));
  for (auto [px, py] : {std::pair{100, 700}, {1000, 300}, {300, 150}}) {
    const QColor c = screen.pixelColor(px, py);
    EXPECT_EQ(c.blue(), px & 255) << px << ", " << py;
    EXPECT_EQ(c.green(), py & 255) << px << ", " << py;
    EXPECT_EQ(c.red(), (px >> 8) * 16 + (py >> 8)) << px << ", " << py;
  }
  // Esc arrives through the grab, whatever has the focus.
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(spinUntil([&] { return !x.outcomes.empty(); }, 5'000));
  EXPECT_EQ(x.outcomes[0].kind, OverlayOutcomeKind::cancelled);
  EXPECT_FALSE(x.window().isVisible());
}

TEST(OverlayWindowX, ASessionOfSelectionToolsAndTextEndsInTheImage) {
  TARNUVO_REQUIRE_X("xdotool", "import", "convert");
  XOverlay x(PatternCapture(1280, 800));
  ASSERT_TRUE(Shown(x));
  x.drag(200, 150, 700, 550);
  ASSERT_EQ(x.overlay().Selection(), (DipRect{200, 150, 700, 550}));
  ASSERT_TRUE(x.overlay().Toolbar().Visible());
  x.click(static_cast<int>(AnnotationTool::rectangle));
  x.drag(250, 200, 400, 300);
  x.click(static_cast<int>(AnnotationTool::arrow));
  x.drag(450, 220, 620, 330);
  x.click(static_cast<int>(AnnotationTool::text));
  ASSERT_EQ(xdotool({"mousemove", "--sync", "260", "400", "click", "1"}), 0);
  ASSERT_TRUE(spinUntil([&] { return x.overlay().TextEditor() != nullptr; }, 5'000));
  ASSERT_EQ(xdotool({"type", "--delay", "20", "Hello"}), 0);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_EQ(xdotool({"type", "--delay", "20", "X"}), 0);
  ASSERT_TRUE(spinUntil([&] { return x.overlay().TextEditor()->Text() == QStringLiteral("Hello\nX"); }, 5'000))
      << x.overlay().TextEditor()->Text().toStdString();
  ASSERT_EQ(xdotool({"key", "ctrl+Return"}), 0);
  ASSERT_TRUE(spinUntil([&] { return x.overlay().TextEditor() == nullptr; }, 5'000));
  ASSERT_EQ(x.overlay().Annotations().Items().size(), 3u);
  EXPECT_EQ(x.overlay().Annotations().Items()[2].text, QStringLiteral("Hello\nX"));
  const QImage shown = grabScreen((screenshotFolder() / "screenshot-overlay-window-session.png").string());
  ASSERT_FALSE(shown.isNull());
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(spinUntil([&] { return !x.outcomes.empty(); }, 5'000));
  const OverlayOutcome& outcome = x.outcomes[0];
  ASSERT_EQ(outcome.kind, OverlayOutcomeKind::done);
  ASSERT_EQ(outcome.width, 500u);
  ASSERT_EQ(outcome.height, 400u);
  // Decoded by ImageMagick: the capture exactly outside the annotations.
  const fs::path png = x.dir / "done.png";
  QImage image(outcome.pixels.data(), 500, 400, outcome.stride, QImage::Format_ARGB32);
  ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
  const fs::path raw = x.dir / "done.bgra";
  ASSERT_EQ(tarnuvo::testing::run_command("convert " + tarnuvo::testing::shell_quote(png.string()) + " -depth 8 bgra:" +
                                          tarnuvo::testing::shell_quote(raw.string()))
                .exit_code,
            0);
  const std::string decoded = tarnuvo::testing::read_file(raw);
  ASSERT_EQ(decoded.size(), outcome.pixels.size());
  std::vector<QRect> covered;
  for (const Annotation& a : x.overlay().Annotations().Items()) {
    const DipRect b = a.Bounds().Grown(a.size + 2);
    covered.push_back(QRect(QPoint(static_cast<int>(b.left) - 200, static_cast<int>(b.top) - 150),
                            QPoint(static_cast<int>(b.right) - 200, static_cast<int>(b.bottom) - 150)));
  }
  const MonitorCapture& capture = x.overlay().Capture();
  int annotated = 0;
  for (int py = 0; py < 400; ++py) {
    for (int px = 0; px < 500; ++px) {
      const auto* got = reinterpret_cast<const std::uint8_t*>(decoded.data()) + (std::size_t(py) * 500 + px) * 4;
      const std::uint8_t* want = capture.pixels.data() + std::size_t(py + 150) * capture.stride + (px + 200) * 4;
      bool inside = false;
      for (const QRect& r : covered) inside = inside || r.contains(px, py);
      if (!inside) {
        ASSERT_EQ(0, std::memcmp(got, want, 4)) << px << ", " << py;
      } else if (std::memcmp(got, want, 3) != 0) {
        ++annotated;
      }
    }
  }
  EXPECT_GT(annotated, 500);  // the rectangle, the arrow and the text are there
}

TEST(OverlayWindowX, AnEmptyEditorLeavesThePixelsButItsFrameAndCaret) {
  TARNUVO_REQUIRE_X("xdotool", "import");
  XOverlay x(PatternCapture(1280, 800));
  ASSERT_TRUE(Shown(x));
  x.drag(200, 150, 700, 550);
  x.click(static_cast<int>(AnnotationTool::rectangle));
  x.drag(250, 200, 450, 350);
  x.click(static_cast<int>(AnnotationTool::text));
  ASSERT_EQ(xdotool({"mousemove", "--sync", "1200", "50"}), 0);
  ASSERT_TRUE(spinUntilXCaughtUp());
  const QImage before = grabScreen((x.dir / "before.png").string());
  // The press lands on the rectangle's top edge: with the text tool the
  // rectangle is hit and selected, so press just inside it instead.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "300", "240", "click", "1", "mousemove", "--sync", "1200", "50"}), 0);
  ASSERT_TRUE(spinUntil([&] { return x.overlay().TextEditor() != nullptr; }, 5'000));
  ASSERT_TRUE(spinUntilXCaughtUp());
  const QImage after = grabScreen((x.dir / "after.png").string());
  ASSERT_FALSE(before.isNull());
  ASSERT_EQ(before.size(), after.size());
  const DipRect frame = *x.overlay().EditorFrame();
  const QRect allowed(QPoint(static_cast<int>(frame.left) - 2, static_cast<int>(frame.top) - 2),
                      QPoint(static_cast<int>(frame.right) + 2, static_cast<int>(frame.bottom) + 2));
  int changedInside = 0;
  for (int py = 0; py < before.height(); ++py) {
    for (int px = 0; px < before.width(); ++px) {
      if (before.pixel(px, py) == after.pixel(px, py)) continue;
      if (allowed.contains(px, py)) {
        ++changedInside;
        continue;
      }
      // The toolbar's Undo button may change state; nothing else may.
      const DipRect bar = x.overlay().Toolbar().Block();
      if (bar.Contains({static_cast<float>(px), static_cast<float>(py)})) continue;
      ADD_FAILURE() << "pixel " << px << ", " << py << " changed outside the editor's frame";
      return;
    }
  }
  EXPECT_GT(changedInside, 0);  // the dashed frame
  // Inside the frame, away from its dashes and the caret, the rectangle's
  // stroke still shows through the editor (the left edge at x = 250 is
  // outside; the top edge at y = 200 too: check the frame's inside rows).
  const QColor inside = after.pixelColor(static_cast<int>(frame.right) - 6, static_cast<int>(frame.bottom) - 6);
  EXPECT_EQ(inside, before.pixelColor(static_cast<int>(frame.right) - 6, static_cast<int>(frame.bottom) - 6));
}

TEST(OverlayWindowX, AnotherClientsGrabDropsTheStrokeAndInputGoesOn) {
  TARNUVO_REQUIRE_X("xdotool", "/usr/bin/python3");
  if (tarnuvo::testing::run_command("/usr/bin/python3 -c 'import Xlib'").exit_code != 0) {
    GTEST_SKIP() << "no python3-xlib";
  }
  XOverlay x(PatternCapture(1280, 800));
  ASSERT_TRUE(Shown(x));
  x.drag(200, 150, 700, 550);
  x.click(static_cast<int>(AnnotationTool::brush));
  ASSERT_EQ(xdotool({"mousemove", "--sync", "300", "300", "mousedown", "1", "mousemove", "--sync", "320", "310",
                     "mousemove", "--sync", "340", "330"}),
            0);
  ASSERT_TRUE(spinUntil([&] { return x.overlay().Preview().has_value(); }, 5'000));
  ASSERT_EQ(x.overlay().Mode(), InteractionMode::drawing);
  // Another client takes the pointer: the overlay sees LeaveNotify in grab
  // mode on its window. While the press holds the pointer the server
  // refuses the grab itself, so the client then sends that notification
  // (exit 4); a server that grants the grab sends it on its own (exit 0).
  const int grabbed = runWhileSpinning({"/usr/bin/python3", TARNUVO_SCREENSHOT_GRAB_SCRIPT, x.id()});
  EXPECT_TRUE(grabbed == 0 || grabbed == 4) << grabbed;
  ASSERT_TRUE(spinUntil([&] { return x.overlay().Mode() == InteractionMode::none; }, 5'000));
  EXPECT_FALSE(x.overlay().Preview());
  EXPECT_TRUE(x.overlay().Annotations().Items().empty());
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  ASSERT_TRUE(spinUntilXCaughtUp());
  EXPECT_TRUE(x.overlay().Annotations().Items().empty());
  x.drag(300, 400, 400, 450);
  EXPECT_EQ(x.overlay().Annotations().Items().size(), 1u);
}

// Two monitors side by side on one display: the windows of a group at
// their rectangles, the pointer's monitor active, a press on one resetting
// the other. (Two heads of a real server need Xorg's dummy driver and root;
// the group only sees the monitors' rectangles, which one display holds.)
TEST(OverlayWindowX, TwoMonitorsFollowThePointerAndAPressResetsTheOther) {
  TARNUVO_REQUIRE_X("xdotool");
  ASSERT_EQ(xdotool({"mousemove", "--sync", "900", "300"}), 0);
  tarnuvo::testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  XOverlayWindowFactory factory;
  std::vector<OverlayOutcome> outcomes;
  std::vector<MonitorCapture> captures;
  captures.push_back(PatternCapture(640, 800, 1, {0, 0, 640, 800}));
  MonitorCapture right = PatternCapture(640, 800, 1, {640, 0, 1280, 800});
  right.windowRects = {DipRect{100, 100, 400, 350}};
  captures.push_back(std::move(right));
  auto group = CreateOverlayWindows(
      std::move(captures), [&](OverlayOutcome o) { outcomes.push_back(std::move(o)); }, factory, styles, strings);
  ASSERT_EQ(group->Size(), 2u);
  auto* left = static_cast<OverlayWindow*>(group->Window(0));
  auto* second = static_cast<OverlayWindow*>(group->Window(1));
  ASSERT_TRUE(spinUntil([&] { return left->isVisible() && second->isVisible(); }, 10'000));
  EXPECT_EQ(left->geometry(), QRect(0, 0, 640, 800));
  EXPECT_EQ(second->geometry(), QRect(640, 0, 640, 800));
  // The pointer's monitor has the hint, the hover rectangle and the keyboard.
  EXPECT_TRUE(group->Overlay(1).ShowHint());
  EXPECT_FALSE(group->Overlay(0).ShowHint());
  EXPECT_EQ(group->Overlay(1).HoverRect(), (DipRect{100, 100, 400, 350}));
  ASSERT_TRUE(spinUntil([&] { return second->isActiveWindow(); }, 5'000));
  // The hint follows the pointer while nothing is selected.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "300", "300", "mousemove", "--sync", "310", "300"}), 0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(0).ShowHint(); }, 5'000));
  EXPECT_FALSE(group->Overlay(1).ShowHint());
  EXPECT_FALSE(group->Overlay(1).HoverRect());
  // A selection with a rectangle on the left, then a press on the right.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "50", "50", "mousedown", "1", "mousemove", "--sync", "300", "300",
                     "mouseup", "1"}),
            0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(0).HasValidSelection(); }, 5'000));
  ASSERT_EQ(xdotool({"mousemove", "--sync", "900", "600", "click", "1"}), 0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(1).HasValidSelection(); }, 5'000));
  EXPECT_FALSE(group->Overlay(0).Selection());
  EXPECT_FALSE(group->Overlay(0).Toolbar().Visible());
  // Enter finishes on the right; a second outcome is dropped.
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(spinUntil([&] { return !outcomes.empty(); }, 5'000));
  EXPECT_EQ(outcomes[0].kind, OverlayOutcomeKind::done);
  EXPECT_EQ(outcomes[0].width, 640u);
  group->Cancel();
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(left->isVisible() || second->isVisible());
  group->Close();
  EXPECT_EQ(outcomes.size(), 1u);
}

// The opener as the bridge's function: the closer closes without an
// outcome, and dropping it closes too.
TEST(OverlayWindowX, TheOpenFunctionsCloserClosesWithoutAnOutcome) {
  TARNUVO_REQUIRE_X();
  tarnuvo::testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  XOverlayOpener opener{styles, strings};
  auto open = OverlayOpenFunction(opener);
  int outcomes = 0;
  auto countingCallback = [&outcomes](OverlayOutcome) { ++outcomes; };
  auto windows = [] {
    int shown = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) shown += w->objectName() == "screenshotOverlay" && w->isVisible();
    return shown;
  };
  OverlayCloseFunction closer = open(host::testing::OneCapture(), countingCallback);
  ASSERT_TRUE(spinUntil([&] { return windows() == 1; }, 5'000));
  closer();
  EXPECT_TRUE(spinUntil([&] { return windows() == 0; }, 5'000));
  {
    OverlayCloseFunction dropped = open(host::testing::OneCapture(), countingCallback);
    ASSERT_TRUE(spinUntil([&] { return windows() == 1; }, 5'000));
  }
  EXPECT_TRUE(spinUntil([&] { return windows() == 0; }, 5'000));
  EXPECT_EQ(outcomes, 0);
}

}  // namespace
}  // namespace tarnuvo::screenshot
