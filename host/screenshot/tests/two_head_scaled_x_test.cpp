// The overlay group on two heads with Qt scaling them by 1.5: each overlay
// lies on its own head (Qt keeps a screen's origin and scales only within
// it), the head under the pointer is the one activated, and a click on a
// window of the right head selects that window's frame.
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
using host::testing::xdotool;

TEST(TwoScaledHeadsX, OverlaysLieOnTheirHeadsAndThePointersHeadIsActivated) {
  TARNUVO_REQUIRE_X("xdotool", "xrandr");
  testing::XClient other(session->display());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(spinUntil([] { return QGuiApplication::screens().size() == 2; }, 10'000));
  for (QScreen* screen : QGuiApplication::screens()) ASSERT_EQ(screen->devicePixelRatio(), 1.5);
  // A window of another client on the right head, physical 1000..1300,
  // which openbox frames and shows (slowly when the machine is busy).
  const xcb_window_t window = other.createWindow(1000, 150, 300, 200);
  other.map(window);
  testing::XClient::Managed managed;
  ASSERT_TRUE(spinUntil([&] { return (managed = other.managed(window)).done(); }, 30'000))
      << managed.text() << "; " << session->diagnosis();
  // Far enough into the right head that taking Qt's pixels for physical
  // ones there would put the pointer past the head's right edge.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "1250", "250"}), 0);
  auto captured = CaptureApplicationScreens(false);
  ASSERT_TRUE(captured.has_value()) << screenshot_error_name(captured.error().kind);
  ASSERT_EQ(captured->size(), 2u);
  std::sort(captured->begin(), captured->end(),
            [](const MonitorCapture& a, const MonitorCapture& b) { return a.monitor.left < b.monitor.left; });
  ASSERT_EQ(captured->at(1).monitor.left, 800);
  ASSERT_EQ(captured->at(1).scale, 1.5f);
  ASSERT_FALSE(captured->at(1).windowRects.empty());
  const DipRect framed = captured->at(1).windowRects.front();

  tarnuvo::testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  XOverlayWindowFactory factory;
  std::vector<OverlayOutcome> outcomes;
  auto group = CreateOverlayWindows(
      std::move(*captured), [&](OverlayOutcome o) { outcomes.push_back(std::move(o)); }, factory, styles, strings);
  ASSERT_EQ(group->Size(), 2u);
  auto* left = static_cast<OverlayWindow*>(group->Window(0));
  auto* right = static_cast<OverlayWindow*>(group->Window(1));
  ASSERT_TRUE(spinUntil([&] { return left->isVisible() && right->isVisible(); }, 10'000));
  // In Qt's pixels: each head is 533 x 400 from its own origin.
  EXPECT_EQ(left->geometry(), QRect(0, 0, 533, 400));
  EXPECT_EQ(right->geometry(), QRect(800, 0, 533, 400));
  EXPECT_EQ(left->screen()->name(), QStringLiteral("L"));
  EXPECT_EQ(right->screen()->name(), QStringLiteral("R"));
  // And in physical pixels, as the X server has them.
  const std::string info = session->run("xwininfo -id " + std::to_string(right->winId())).output;
  EXPECT_NE(info.find("Absolute upper-left X:  800"), std::string::npos) << info;

  // The right head, under the pointer, leads: hint, hover frame, keyboard.
  EXPECT_TRUE(group->Overlay(1).ShowHint());
  EXPECT_FALSE(group->Overlay(0).ShowHint());
  EXPECT_EQ(group->Overlay(1).HoverRect(), framed);
  ASSERT_TRUE(spinUntil([&] { return right->isActiveWindow() && right->KeyboardGrabbed(); }, 10'000));

  // A click on the window selects its frame on the right head.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "1150", "260", "click", "1"}), 0);
  ASSERT_TRUE(spinUntil([&] { return group->Overlay(1).HasValidSelection(); }, 10'000));
  EXPECT_EQ(group->Overlay(1).Selection(), framed);
  EXPECT_FALSE(group->Overlay(0).Selection());
  group->Close();
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace tarnuvo::screenshot
