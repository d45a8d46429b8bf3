/*
 * Lets a test play the user against a real overlay group. Calls such as a press or a drag go to
 * the overlay's input handlers; the overlay answers through the surface interface, where its
 * requests end up in plain fields, and the final result arrives through a callback in a list. The
 * factory is the link between the two: it hands each window to the group and keeps a plain pointer
 * for the test to look at. Failure settings on the factory take effect for windows opened after
 * they are set.
 */
#pragma once
// Overlays driven without real windows: stand-in windows that record what
// the overlay asks of them, a factory that can refuse, and captures with a
// coloured coordinate pattern.
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tarnuvo/screenshot/overlay_window_group.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot::testing_support {

// Requests change fields and nothing else: releasing the mouse sends no loss notice back, so a
// test of a lost grab must clear holdsMouse and call OnCaptureLost itself. No method sets focused
// back to false, so it means focused at some time, not focused now.
struct FakeSurface final : OverlaySurface {
  // Qt needs a QApplication before a QWidget is constructed, so one must exist before any test
  // makes a surface.
  QWidget parent;
  bool holdsMouse = false;
  bool focused = false;
  bool hidden = false;
  int repaints = 0;
  int activations = 0;
  int captures = 0;
  std::optional<CursorKind> cursor;

  FakeSurface() { parent.resize(4000, 3000); }
  void Repaint() override { ++repaints; }
  void CaptureMouse() override {
    holdsMouse = true;
    ++captures;
  }
  void ReleaseMouse() override { holdsMouse = false; }
  bool HoldsMouse() const override { return holdsMouse; }
  void ShowCursor(CursorKind kind) override { cursor = kind; }
  void FocusWindow() override { focused = true; }
  bool HasFocus() const override { return focused; }
  void Activate() override {
    ++activations;
    focused = true;
  }
  void HideWindow() override { hidden = true; }
  QWidget* EditorParent() override { return &parent; }
};

struct FakeFactory final : OverlayWindowFactory {
  std::optional<QPoint> pointer;
  bool graphicsFail = false;
  // -1 matches no attempt, since the count starts at 0 and goes up.
  int failAt = -1;  // the index of the window that cannot be made
  int attempts = 0;
  // Not owned: the pointers are valid only while the group keeps the windows. A refused window
  // adds no entry, so indexes here count windows made, not attempts.
  std::vector<FakeSurface*> surfaces;

  Result<void, ScreenshotError> CheckGraphics() override {
    if (graphicsFail) return fail(ScreenshotError{ScreenshotErrorKind::overlay_init_failed, {}});
    return {};
  }
  Result<std::unique_ptr<OverlaySurface>, ScreenshotError> CreateWindow(ScreenshotOverlay&) override {
    // Compares the count before raising it: with failAt = 1 the second call fails and attempts
    // ends at 2.
    if (attempts++ == failAt) return fail(ScreenshotError{ScreenshotErrorKind::overlay_window_failed, {}});
    auto surface = std::make_unique<FakeSurface>();
    // The pointer must be taken before the move below, which leaves surface empty.
    surfaces.push_back(surface.get());
    return std::unique_ptr<OverlaySurface>(std::move(surface));
  }
  std::optional<QPoint> PointerPosition() override { return pointer; }
};

// Blue, green, red from the pixel's position: x & 255, y & 255, and
// (x >> 8) * 16 + (y >> 8); so every pixel of a small area differs.
inline MonitorCapture PatternCapture(std::uint32_t width, std::uint32_t height, float scale = 1,
                                     MonitorRect monitor = {}) {
  MonitorCapture capture;
  // The default monitor is empty, so it is replaced by one at the origin in the capture's pixel
  // size.
  capture.monitor = monitor.right > monitor.left
                        ? monitor
                        : MonitorRect{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  capture.width = width;
  capture.height = height;
  capture.scale = scale;
  capture.dpi = static_cast<std::uint32_t>(96 * scale);
  capture.stride = width * 4;
  // Widened to size_t before multiplying, so that a large capture does not overflow 32 bits.
  capture.pixels.resize(std::size_t{capture.stride} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = capture.pixels.data() + std::size_t{y} * capture.stride + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(x & 255);
      p[1] = static_cast<std::uint8_t>(y & 255);
      // Pixel (300, 2) gets blue 44, green 2 and red 16. Up to 4096 by 4096 no two pixels share a
      // colour, so a crop shows exactly where it came from.
      p[2] = static_cast<std::uint8_t>((x >> 8) * 16 + (y >> 8));
      p[3] = 255;
    }
  }
  return capture;
}

// One group over stand-in windows, recording its outcomes.
struct OverlayHarness {
  tarnuvo::testing::TempDir dir;
  AnnotationStyleStore styles{dir / "styles"};
  host::HostStrings strings{host::HostLanguage::en_US};
  FakeFactory factory;
  std::vector<OverlayOutcome> outcomes;
  // Declared last and so destroyed first, while the factory, styles, strings and outcomes it was
  // given still exist.
  std::unique_ptr<OverlayWindowGroup> group;

  explicit OverlayHarness(std::vector<MonitorCapture> captures, std::optional<QPoint> pointer = QPoint(5, 5)) {
    // Must precede Open, so that the position is there when the windows are created.
    factory.pointer = pointer;
    Open(std::move(captures));
  }
  OverlayHarness(MonitorCapture capture) : OverlayHarness(One(std::move(capture))) {}
  OverlayHarness() : OverlayHarness(PatternCapture(800, 600)) {}

  // The callback holds this, so the harness must stay where it is while the group lives. Opening
  // again replaces the group but leaves the factory's counters and surfaces, and earlier outcomes,
  // for the test to clear.
  void Open(std::vector<MonitorCapture> captures) {
    group = CreateOverlayWindows(
        std::move(captures), [this](OverlayOutcome outcome) { outcomes.push_back(std::move(outcome)); }, factory,
        styles, strings);
  }
  // Built by push_back because an initializer list would copy the pixels.
  static std::vector<MonitorCapture> One(MonitorCapture capture) {
    std::vector<MonitorCapture> list;
    list.push_back(std::move(capture));
    return list;
  }

  ScreenshotOverlay& overlay(std::size_t i = 0) { return group->Overlay(i); }
  FakeSurface& surface(std::size_t i = 0) { return *factory.surfaces.at(i); }

  // Input as the window gives it.
  void Press(float x, float y, bool doubleClick = false, std::size_t i = 0) {
    overlay(i).OnMouseDown({x, y}, doubleClick);
  }
  void Move(float x, float y, std::size_t i = 0) { overlay(i).OnMouseMove({x, y}); }
  void Release(float x, float y, std::size_t i = 0) { overlay(i).OnMouseUp({x, y}); }
  // Passes through the halfway point, so the overlay sees a movement under way before it reaches
  // the end; the release repeats the last position.
  void Drag(DipPoint from, DipPoint to, std::size_t i = 0) {
    Press(from.x, from.y, false, i);
    Move((from.x + to.x) / 2, (from.y + to.y) / 2, i);
    Move(to.x, to.y, i);
    Release(to.x, to.y, i);
  }
  void Key(OverlayKey key, std::size_t i = 0) { overlay(i).OnKeyDown(key); }
  // Presses a toolbar button (a tool or a command) where it is drawn.
  void Button(int type, std::size_t i = 0) {
    // Takes the position from the toolbar itself, so the press passes the overlay's own hit test
    // wherever the toolbar was placed. The toolbar must have been laid out, which happens once
    // there is a selection.
    for (const ToolbarButton& button : overlay(i).Toolbar().Buttons()) {
      if (button.type != type) continue;
      const DipRect& r = button.rect;
      Press((r.left + r.right) / 2, (r.top + r.bottom) / 2, false, i);
      Release((r.left + r.right) / 2, (r.top + r.bottom) / 2, i);
      return;
    }
    ADD_FAILURE() << "no toolbar button " << type;
  }
  // Works as a toggle: pressing the button of the tool already chosen leaves no tool chosen, which
  // the tests use to get back to selecting.
  void Tool(AnnotationTool tool, std::size_t i = 0) { Button(static_cast<int>(tool), i); }
};

}  // namespace tarnuvo::screenshot::testing_support
