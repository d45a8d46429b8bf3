/*
 * Shows the overlay of one monitor in a borderless X11 window and passes pointer, key and grab
 * events on to ScreenshotOverlay, which tracks the interaction and paints the content.
 * XOverlayWindowFactory tests painting, creates the window and attaches it as the overlay's
 * surface before opening it. Pointer positions arrive in Qt's pixels, go through physical pixels
 * and reach the overlay as DIPs. GrabWatch reads raw xcb events to notice another client taking
 * the pointer or keyboard, which ends a running drag. The opener at the end turns a set of
 * captures into one group with a function to close it.
 */
#include "tarnuvo/screenshot/overlay_window.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "overlay_accessible.hpp"
#include "tarnuvo/screenshot/text_layout.hpp"

namespace tarnuvo::screenshot {
namespace {

// Qt places each screen at its physical top-left corner and scales only what
// lies inside it: a point of a screen with origin o and scale r is at
// o + (p - o) / r in Qt's pixels.
QScreen* ScreenOfPhysical(QPoint p) {
  // Screen geometry has a physical origin but a scaled size, so the size is multiplied back: 1280
  // x 720 at ratio 1.5 covers 1920 x 1080 physical pixels.
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    const double r = screen->devicePixelRatio();
    const QRect native(g.topLeft(), QSize(static_cast<int>(std::lround(g.width() * r)),
                                          static_cast<int>(std::lround(g.height() * r))));
    if (native.contains(p)) return screen;
  }
  return nullptr;
}

// The centre picks the screen, since it lies well away from a neighbour's edge. With origin 1920
// and ratio 2, a physical left of 2920 becomes 1920 + 1000 / 2 = 2420. If no screen holds the
// centre, the rectangle stays as it is.
QRect QtRectOfPhysical(const QRect& physical) {
  QScreen* screen = ScreenOfPhysical(physical.center());
  const double r = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  const QPoint o = screen != nullptr ? screen->geometry().topLeft() : QPoint();
  const QPoint topLeft(o.x() + static_cast<int>(std::lround((physical.left() - o.x()) / r)),
                       o.y() + static_cast<int>(std::lround((physical.top() - o.y()) / r)));
  return QRect(topLeft, QSize(static_cast<int>(std::lround(physical.width() / r)),
                              static_cast<int>(std::lround(physical.height() / r))));
}

// Undoes the mapping above: 2420 on that screen gives 2920 again. A point on no screen is returned
// unchanged.
QPoint PhysicalOfQtPoint(QPoint q) {
  QScreen* screen = QGuiApplication::screenAt(q);
  if (screen == nullptr) return q;
  const double r = screen->devicePixelRatio();
  const QPoint o = screen->geometry().topLeft();
  return QPoint(o.x() + static_cast<int>(std::lround((q.x() - o.x()) * r)),
                o.y() + static_cast<int>(std::lround((q.y() - o.y()) * r)));
}

}  // namespace

namespace {

xcb_connection_t* XConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

Qt::CursorShape ShapeOf(CursorKind kind) {
  switch (kind) {
    case CursorKind::arrow: return Qt::ArrowCursor;
    case CursorKind::iBeam: return Qt::IBeamCursor;
    case CursorKind::hand: return Qt::PointingHandCursor;
    case CursorKind::move: return Qt::SizeAllCursor;
    case CursorKind::resizeNwSe: return Qt::SizeFDiagCursor;
    case CursorKind::resizeNeSw: return Qt::SizeBDiagCursor;
    case CursorKind::resizeWE: return Qt::SizeHorCursor;
    case CursorKind::resizeNS: return Qt::SizeVerCursor;
    case CursorKind::crossHair: break;
  }
  return Qt::CrossCursor;
}

// The major opcode of the X Input extension (Qt takes pointer crossings
// through it when the server has XI 2.2), 0 without it.
std::uint8_t InputExtensionOpcode(xcb_connection_t* connection) {
  if (!connection) return 0;
  static constexpr char kName[] = "XInputExtension";
  xcb_query_extension_cookie_t cookie = xcb_query_extension(connection, sizeof(kName) - 1, kName);
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
  if (!reply) return 0;
  const std::uint8_t opcode = reply->present ? reply->major_opcode : 0;
  // xcb hands the reply over to the caller, so it is freed here once the opcode has been copied.
  std::free(reply);
  return opcode;
}

// LeaveNotify or FocusOut in grab mode on the window, as core events or as
// their X Input 2 forms: another client took the pointer (or the keyboard)
// while a drag held it.
class GrabWatch final : public QAbstractNativeEventFilter {
 public:
  explicit GrabWatch(OverlayWindow& window) : window_(&window), inputOpcode_(InputExtensionOpcode(XConnection())) {}
  // Returns false on every path, so Qt still handles the event itself.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !window_->isVisible()) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto id = static_cast<xcb_window_t>(window_->winId());
    // The mask removes the top bit, which marks events that a client sent through SendEvent.
    switch (event->response_type & 0x7f) {
      case XCB_LEAVE_NOTIFY: {
        const auto* leave = reinterpret_cast<const xcb_leave_notify_event_t*>(event);
        if (leave->event == id && leave->mode == XCB_NOTIFY_MODE_GRAB) window_->GrabLost();
        break;
      }
      case XCB_FOCUS_OUT: {
        const auto* focus = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        if (focus->event == id && focus->mode == XCB_NOTIFY_MODE_GRAB) window_->GrabLost();
        break;
      }
      case XCB_GE_GENERIC: {
        // XIEnterEvent: evtype at 8, mode at 18, event window at 24.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
        // Byte 1 holds the extension's opcode; without this check another extension's event with
        // the same type number could pass.
        if (inputOpcode_ == 0 || bytes[1] != inputOpcode_) break;
        std::uint16_t evtype = 0;
        std::uint32_t window = 0;
        std::memcpy(&evtype, bytes + 8, 2);
        std::memcpy(&window, bytes + 24, 4);
        const std::uint8_t mode = bytes[18];
        constexpr std::uint16_t kLeave = 8;
        constexpr std::uint16_t kFocusOut = 10;
        constexpr std::uint8_t kGrab = 1;
        constexpr std::uint8_t kPassiveGrab = 4;
        if ((evtype == kLeave || evtype == kFocusOut) && window == id && (mode == kGrab || mode == kPassiveGrab)) {
          window_->GrabLost();
        }
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  // Not owned: the window holds this filter and removes it in its destructor.
  OverlayWindow* window_;
  std::uint8_t inputOpcode_;
};

void SetWindowClass(QWidget& widget) {
  xcb_connection_t* connection = XConnection();
  if (!connection) return;
  // WM_CLASS: the instance name, then the class name, each ending in NUL.
  static constexpr char kValue[] = "tarnuvo\0TarnuvoScreenshotOverlay";
  // sizeof counts the inner and the closing NUL, so both names are sent terminated. Replace mode
  // overwrites a value set earlier.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(widget.winId()),
                      XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof(kValue), kValue);
  xcb_flush(connection);
}

}  // namespace

// The window manager is bypassed, so placing, raising and focusing are left to this class.
// Painting is declared opaque, so paintEvent must cover the whole window. Closing does not delete
// the widget because a unique_ptr owns it, and mouse tracking brings moves without a pressed
// button, which hover needs.
OverlayWindow::OverlayWindow(ScreenshotOverlay& overlay)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
      overlay_(&overlay) {
  setObjectName(QStringLiteral("screenshotOverlay"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::CrossCursor);
  InstallOverlayAccessibility();
}

void OverlayWindow::Repaint() {
  update();
  // The toolbar's buttons are the window's children for assistive tools
  // while it shows.
  if (const bool shown = overlay_->Toolbar().Visible(); shown != toolbarShown_) {
    toolbarShown_ = shown;
    NotifyToolbarShown(*this);
  }
}

// The filter goes first because it points to this window, and the overlay must not keep a surface
// that is being destroyed.
OverlayWindow::~OverlayWindow() {
  if (filter_ && qApp) qApp->removeNativeEventFilter(filter_.get());
  if (keyboardGrabbed_) releaseKeyboard();
  overlay_->AttachSurface(nullptr);
}

// The order matters: the window class needs a native window and is set before the window shows,
// and the filter is in place by the time grab events can arrive. False means there is no native
// window or it did not become visible, and CreateWindow then discards it.
bool OverlayWindow::Open() {
  const MonitorCapture& capture = overlay_->Capture();
  const QRect physical(capture.monitor.left, capture.monitor.top, static_cast<int>(capture.width),
                       static_cast<int>(capture.height));
  setGeometry(QtRectOfPhysical(physical));
  frame_ = MakeOverlayFrame(capture);
  winId();  // the native window exists from here on
  if (!windowHandle()) return false;
  SetWindowClass(*this);
  filter_ = std::make_unique<GrabWatch>(*this);
  qApp->installNativeEventFilter(filter_.get());
  show();
  if (!isVisible()) return false;
  repaint();  // the frozen image before anything else
  return true;
}

void OverlayWindow::ShowCursor(CursorKind kind) { setCursor(ShapeOf(kind)); }

// keyboardGrabbed_ records whether the grab succeeded, so that HideWindow and the destructor know
// if there is one to release.
void OverlayWindow::FocusWindow() {
  activateWindow();
  setFocus(Qt::OtherFocusReason);
  // The keyboard grab moves with the focus, so keys reach this window.
  if (windowHandle() && isVisible()) keyboardGrabbed_ = windowHandle()->setKeyboardGrabEnabled(true);
}

// The focus anywhere in the window (the text editor included).
bool OverlayWindow::HasFocus() const { return isActiveWindow(); }

void OverlayWindow::Activate() {
  raise();
  FocusWindow();
}

// The grab and the flags are cleared before hide(), whose hideEvent may still report a lost
// capture to the overlay if a drag is running.
void OverlayWindow::HideWindow() {
  if (keyboardGrabbed_ && windowHandle()) windowHandle()->setKeyboardGrabEnabled(false);
  keyboardGrabbed_ = false;
  holdsMouse_ = false;
  hide();
}

// Does nothing when the window neither holds the mouse nor has an interaction running, since there
// is then no drag to end.
void OverlayWindow::GrabLost() {
  if (!holdsMouse_ && overlay_->Mode() == InteractionMode::none) return;
  holdsMouse_ = false;
  overlay_->OnCaptureLost();
}

// Qt's ratio leads back to physical pixels: 100 at ratio 1.5 is pixel 150. ClampToMonitor
// continues from there with the capture, whose own scale may differ from that ratio.
DipPoint OverlayWindow::ToDip(QPointF position) const {
  const double ratio = devicePixelRatioF();
  return ClampToMonitor(position.x() * ratio, position.y() * ratio, overlay_->Capture());
}

// The frame has the capture's pixels but is read at two ratios. A frame 2880 wide counts as 1920
// while the overlay draws at scale 1.5, and as 1440 when copied to a window of ratio 2, so pixels
// map one to one. The inner painter must end before the ratio changes and the frame is drawn.
void OverlayWindow::paintEvent(QPaintEvent*) {
  frame_.setDevicePixelRatio(overlay_->Capture().EffectiveScale());
  {
    QPainter painter(&frame_);
    overlay_->Paint(painter);
  }
  frame_.setDevicePixelRatio(devicePixelRatioF());
  QPainter painter(this);
  painter.drawImage(QPointF(0, 0), frame_);
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    overlay_->OnMouseDown(ToDip(event->position()), false);
  } else if (event->button() == Qt::RightButton) {
    overlay_->OnRightButtonDown(ToDip(event->position()));
  }
  event->accept();
}

void OverlayWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  // Other buttons need no further action here, as their press has already come through
  // mousePressEvent.
  if (event->button() != Qt::LeftButton) {
    event->accept();
    return;
  }
  // Qt sends the second press before its double click: that press ends
  // first, unmoved, so the double click starts from a settled state.
  const DipPoint p = ToDip(event->position());
  if (overlay_->Mode() != InteractionMode::none) overlay_->OnMouseUp(p);
  overlay_->OnMouseDown(p, true);
  event->accept();
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
  overlay_->OnMouseMove(ToDip(event->position()));
  event->accept();
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) overlay_->OnMouseUp(ToDip(event->position()));
  event->accept();
}

void OverlayWindow::keyPressEvent(QKeyEvent* event) {
  OverlayKey key = OverlayKey::other;
  switch (event->key()) {
    case Qt::Key_Z:
      // Plain Z stays other, while Ctrl together with further modifiers still counts as undo.
      if (event->modifiers() & Qt::ControlModifier) key = OverlayKey::undo;
      break;
    case Qt::Key_Backspace:
    case Qt::Key_Delete: key = OverlayKey::erase; break;
    case Qt::Key_Return:
    case Qt::Key_Enter: key = OverlayKey::enter; break;
    case Qt::Key_Escape: key = OverlayKey::escape; break;
    default: break;
  }
  overlay_->OnKeyDown(key);
  event->accept();
}

void OverlayWindow::leaveEvent(QEvent*) { overlay_->OnMouseLeave(); }

// A window hidden during a drag may get no button release, so the drag is ended here.
void OverlayWindow::hideEvent(QHideEvent*) {
  if (overlay_->Mode() != InteractionMode::none) {
    holdsMouse_ = false;
    overlay_->OnCaptureLost();
  }
}

// Makes a trial drawing on an 8 x 8 image, so a missing GUI application or a painter that cannot
// start is reported as an error without needing a window.
Result<void, ScreenshotError> XOverlayWindowFactory::CheckGraphics() {
  if (!qApp || !qobject_cast<QGuiApplication*>(qApp)) {
    return fail(ScreenshotError{ScreenshotErrorKind::overlay_init_failed, ScreenshotFault{"no GUI application"}});
  }
  QImage probe(8, 8, QImage::Format_ARGB32_Premultiplied);
  QPainter painter;
  if (probe.isNull() || !painter.begin(&probe)) {
    return fail(ScreenshotError{ScreenshotErrorKind::overlay_init_failed, ScreenshotFault{"no painter"}});
  }
  painter.setFont(OverlayFont(kOverlayFontFamily, 600, 18));
  painter.drawText(QPointF(0, 8), QStringLiteral("T"));
  painter.end();
  return {};
}

Result<std::unique_ptr<OverlaySurface>, ScreenshotError> XOverlayWindowFactory::CreateWindow(
    ScreenshotOverlay& overlay) {
  if (QGuiApplication::platformName() != QLatin1String("xcb") || !XConnection()) {
    return fail(ScreenshotError{ScreenshotErrorKind::overlay_window_failed, ScreenshotFault{"not on X"}});
  }
  auto window = std::make_unique<OverlayWindow>(overlay);
  // Attached before Open, which already paints and can deliver events. On failure it is detached
  // again before the window is destroyed.
  overlay.AttachSurface(window.get());
  if (!window->Open()) {
    overlay.AttachSurface(nullptr);
    return fail(ScreenshotError{ScreenshotErrorKind::overlay_window_failed, ScreenshotFault{"not shown"}});
  }
  return std::unique_ptr<OverlaySurface>(std::move(window));
}

std::optional<QPoint> XOverlayWindowFactory::PointerPosition() {
  // Qt's cursor position is in its own pixels; the monitors are physical.
  return PhysicalOfQtPoint(QCursor::pos());
}

std::unique_ptr<OverlayGroup> XOverlayOpener::open(std::vector<MonitorCapture> captures,
                                                   OverlayOutcomeCallback onOutcome) {
  return CreateOverlayWindows(std::move(captures), std::move(onOutcome), factory_, *styles_, *strings_);
}

std::function<OverlayCloseFunction(std::vector<MonitorCapture>, std::function<void(OverlayOutcome)>)>
OverlayOpenFunction(OverlayOpener& opener) {
  // The opener is captured by reference and must outlive the returned function.
  return [&opener](std::vector<MonitorCapture> captures, std::function<void(OverlayOutcome)> onOutcome) {
    // The closing lambda shares ownership, so the group lives at least as long as a copy of that
    // lambda.
    std::shared_ptr<OverlayGroup> group = opener.open(std::move(captures), std::move(onOutcome));
    return OverlayCloseFunction([group] { group->close(); });
  };
}

}  // namespace tarnuvo::screenshot
