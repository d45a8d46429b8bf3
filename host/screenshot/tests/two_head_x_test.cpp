// The overlay group on two real heads (Xorg's dummy driver, two RandR
// monitors, the primary on the right): the screens captured as the program
// captures them, one overlay window per head at its monitor, the pointer's
// head holding the hint, the hover frame and the keyboard, a press on one
// head starting the other over, one outcome, and closing without one.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include "overlay_x_env.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/screenshot/qt_x11_desktop.hpp"
#include "x_fixture.hpp"

namespace tarnuvo::screenshot {
namespace {

using host::testing::session;
using host::testing::spinUntil;
using host::testing::spinUntilXCaughtUp;
using host::testing::xdotool;

// The two heads' captures, left head first, over a root painted with the
// coordinate pattern and a window of another client on the right head.
class TwoHeadsX : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNUVO_REQUIRE_X("xdotool", "xrandr");
    painter.emplace(session->display());
    ASSERT_TRUE(painter->ok() && painter->paintRootPattern());
    other.emplace(session->display());
    ASSERT_TRUE(other->ok());
    // A window on the right head, framed by openbox.
    ASSERT_TRUE(spinUntil([] { return QGuiApplication::screens().size() == 2; }, 10'000))
        << session->run("xrandr --listmonitors").output;
    const xcb_window_t window = other->createWindow(1000, 150, 300, 200);
    other->map(window);
    testing::XClient::Managed managed;
    ASSERT_TRUE(spinUntil([&] { return (managed = other->managed(window)).done(); }, 30'000))
        << managed.text() << "; " << session->diagnosis();
    ASSERT_EQ(xdotool({"mousemove", "--sync", "1150", "250"}), 0);
    auto captured = CaptureApplicationScreens(false);
    ASSERT_TRUE(captured.has_value()) << screenshot_error_name(captured.error().kind);
    ASSERT_EQ(captured->size(), 2u);
    std::sort(captured->begin(), captured->end(),
              [](const MonitorCapture& a, const MonitorCapture& b) { return a.monitor.left < b.monitor.left; });
    captures = std::move(*captured);
  }

  // Opens the group over the captures (once per test).
  std::unique_ptr<OverlayWindowGroup> open() {
    return CreateOverlayWindows(
        std::move(captures), [this](OverlayOutcome o) { outcomes.push_back(std::move(o)); }, factory, styles,
        strings);
  }

  std::optional<testing::XClient> painter;
  std::optional<testing::XClient> other;
  std::vector<MonitorCapture> captures;
  tarnuvo::testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  XOverlayWindowFactory factory;
  std::vector<OverlayOutcome> outcomes;
};

TEST_F(TwoHeadsX, ThePointersHeadLeadsAPressResetsTheOtherAndOneOutcomeLeaves) {
  // Each head's capture is its monitor's part of the root.
  ASSERT_EQ(captures[0].monitor.right - captures[0].monitor.left, 800);
  ASSERT_EQ(captures[1].monitor.left - captures[0].monitor.left, 800);
  for (const MonitorCapture& c : captures) {
    ASSERT_EQ(c.width, 800u);
    ASSERT_EQ(c.height, 600u);
    const auto* p = c.pixels.data() + std::size_t(c.stride) * 100 + 100 * 4;
    const testing::Rgb want = testing::PatternAt(100 + (c.monitor.left - captures[0].monitor.left), 100);
    EXPECT_EQ((std::array<int, 3>{p[2], p[1], p[0]}), (std::array<int, 3>{want.r, want.g, want.b}));
  }
  ASSERT_FALSE(captures[1].windowRects.empty()) << "the other client's window is on the right head";
  EXPECT_TRUE(captures[0].windowRects.empty());
  const DipRect framed = captures[1].windowRects.front();
  std::string layout;
  for (const MonitorCapture& c : captures) {
    layout += std::to_string(c.monitor.left) + "," + std::to_string(c.monitor.top) + " .. " +
              std::to_string(c.monitor.right) + "," + std::to_string(c.monitor.bottom) + "; ";
  }

  auto group = open();
  ASSERT_EQ(group->Size(), 2u);
  ASSERT_TRUE(outcomes.empty()) << outcomes[0].error;
  auto* left = static_cast<OverlayWindow*>(group->Window(0));
  auto* right = static_cast<OverlayWindow*>(group->Window(1));
  ASSERT_TRUE(spinUntil([&] { return left->isVisible() && right->isVisible(); }, 10'000));
  EXPECT_EQ(left->geometry(), QRect(0, 0, 800, 600));
  EXPECT_EQ(right->geometry(), QRect(800, 0, 800, 600));
  EXPECT_EQ(left->screen()->name(), QStringLiteral("L"));
  EXPECT_EQ(right->screen()->name(), QStringLiteral("R"));

  // The pointer is on the right head: it has the hint, the hover frame (the
  // window under the pointer) and the keyboard.
  EXPECT_TRUE(group->Overlay(1).ShowHint()) << layout;
  EXPECT_FALSE(group->Overlay(0).ShowHint());
  EXPECT_EQ(group->Overlay(1).HoverRect(), framed);
  ASSERT_TRUE(spinUntil([&] { return right->isActiveWindow() && right->KeyboardGrabbed(); }, 10'000));

  // Over to the left head: the hint and the keyboard follow.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "300", "300", "mousemove", "--sync", "310", "300"}), 0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(0).ShowHint(); }, 10'000));
  EXPECT_FALSE(group->Overlay(1).ShowHint());
  EXPECT_FALSE(group->Overlay(1).HoverRect());
  EXPECT_TRUE(spinUntil([&] { return left->isActiveWindow(); }, 10'000));

  // A selection on the left, then a click on the right head's window: the
  // left starts over, the right selects the window's frame.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "50", "50", "mousedown", "1", "mousemove", "--sync", "200", "150",
                     "mousemove", "--sync", "400", "300", "mouseup", "1"}),
            0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(0).HasValidSelection(); }, 10'000));
  ASSERT_TRUE(group->Overlay(0).Toolbar().Visible());
  ASSERT_EQ(xdotool({"mousemove", "--sync", "1150", "250", "click", "1"}), 0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(1).HasValidSelection(); }, 10'000));
  EXPECT_EQ(group->Overlay(1).Selection(), framed);
  EXPECT_FALSE(group->Overlay(0).Selection());
  EXPECT_FALSE(group->Overlay(0).Toolbar().Visible());

  // Enter on the right: one outcome, the window's frame from the right
  // head's pixels; a second outcome is dropped.
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(spinUntil([&] { return !outcomes.empty(); }, 10'000));
  ASSERT_EQ(outcomes[0].kind, OverlayOutcomeKind::done);
  EXPECT_EQ(outcomes[0].width, static_cast<std::uint32_t>(framed.right - framed.left));
  EXPECT_EQ(outcomes[0].height, static_cast<std::uint32_t>(framed.bottom - framed.top));
  EXPECT_FALSE(left->isVisible() || right->isVisible());
  group->Cancel();
  group->Deliver(OverlayOutcome{});
  EXPECT_EQ(outcomes.size(), 1u);
  group->Close();
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(TwoHeadsX, ClosingWithoutAnOutcomeCallsNothingAndLeavesNoWindow) {
  auto group = open();
  ASSERT_EQ(group->Size(), 2u);
  ASSERT_TRUE(spinUntil([&] { return group->Window(0) != nullptr && static_cast<OverlayWindow*>(group->Window(0))->isVisible() &&
                                     static_cast<OverlayWindow*>(group->Window(1))->isVisible(); },
                        10'000));
  ASSERT_EQ(xdotool({"mousemove", "--sync", "100", "100", "mousedown", "1", "mousemove", "--sync", "300", "300",
                     "mouseup", "1"}),
            0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(0).HasValidSelection(); }, 10'000));
  std::vector<xcb_window_t> windows;
  for (std::size_t i = 0; i < 2; ++i) {
    windows.push_back(static_cast<xcb_window_t>(static_cast<OverlayWindow*>(group->Window(i))->winId()));
  }
  group->Close();
  EXPECT_TRUE(outcomes.empty());
  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) shown += w->objectName() == "screenshotOverlay" && w->isVisible();
  EXPECT_EQ(shown, 0);
  // The server has taken both windows down.
  ASSERT_TRUE(spinUntil([&] { return !other->exists(windows[0]) && !other->exists(windows[1]); }, 10'000));
  // Input after closing reaches nothing of ours: once Qt has handled all
  // the server sent after the key, still no outcome.
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(spinUntilXCaughtUp());
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace tarnuvo::screenshot
