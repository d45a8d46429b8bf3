#pragma once
// The overlay's real window on X: one top-level widget per captured monitor
// at its rectangle, bypassing the window manager (so panels are covered),
// frameless, on top, of class `TarnuvoScreenshotOverlay`. Its first frame
// is the frozen image. It takes the input focus itself and holds a keyboard
// grab while shown, so Esc arrives whatever the window manager does. It
// converts Qt's input into device-independent units for its overlay; a
// pointer grab lost to another client (LeaveNotify or FocusOut in grab mode)
// or the window hidden ends the overlay's drag.
#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "tarnuvo/screenshot/overlay_window_group.hpp"

namespace tarnuvo::screenshot {

class OverlayWindow final : public QWidget, public OverlaySurface {
 public:
  explicit OverlayWindow(ScreenshotOverlay& overlay);
  ~OverlayWindow() override;

  // Shown at the monitor's rectangle and painted at once; false when the
  // window could not be made or mapped.
  bool Open();
  ScreenshotOverlay& Overlay() const { return *overlay_; }
  // Whether the keyboard grab was granted.
  bool KeyboardGrabbed() const { return keyboardGrabbed_; }

  // OverlaySurface
  void Repaint() override;
  void CaptureMouse() override { holdsMouse_ = true; }
  void ReleaseMouse() override { holdsMouse_ = false; }
  bool HoldsMouse() const override { return holdsMouse_; }
  void ShowCursor(CursorKind kind) override;
  void FocusWindow() override;
  bool HasFocus() const override;
  void Activate() override;
  void HideWindow() override;
  QWidget* EditorParent() override { return this; }
  double QtPixelRatio() const override { return devicePixelRatioF(); }

  // From the native event filter: the pointer grab went to another client.
  void GrabLost();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  DipPoint ToDip(QPointF position) const;

  ScreenshotOverlay* overlay_;
  QImage frame_;
  bool holdsMouse_ = false;
  bool keyboardGrabbed_ = false;
  bool toolbarShown_ = false;  // as assistive tools were last told
  std::unique_ptr<QAbstractNativeEventFilter> filter_;
};

// Makes `OverlayWindow`s; on any platform other than xcb it refuses.
class XOverlayWindowFactory final : public OverlayWindowFactory {
 public:
  Result<void, ScreenshotError> CheckGraphics() override;
  Result<std::unique_ptr<OverlaySurface>, ScreenshotError> CreateWindow(ScreenshotOverlay& overlay) override;
  std::optional<QPoint> PointerPosition() override;
};

// The program's opener: real windows, one styles store for all overlays.
class XOverlayOpener final : public OverlayOpener {
 public:
  // The store and the strings must outlive every group opened.
  XOverlayOpener(AnnotationStyleStore& styles, const host::HostStrings& strings)
      : styles_(&styles), strings_(&strings) {}
  std::unique_ptr<OverlayGroup> open(std::vector<MonitorCapture> captures,
                                     OverlayOutcomeCallback onOutcome) override;

 private:
  AnnotationStyleStore* styles_;
  const host::HostStrings* strings_;
  XOverlayWindowFactory factory_;
};

// The opener as a function: captures and callback in, a closer out. Calling
// the closer closes the group (delivering nothing); dropping every copy of
// it closes the group too. The opener must outlive the closers.
using OverlayCloseFunction = std::function<void()>;
std::function<OverlayCloseFunction(std::vector<MonitorCapture>, std::function<void(OverlayOutcome)>)>
OverlayOpenFunction(OverlayOpener& opener);

}  // namespace tarnuvo::screenshot
