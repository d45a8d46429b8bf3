#pragma once
// The screenshot bridge's ends in a running Qt application on X11: Qt's own
// xcb connection (`QNativeInterface::QX11Application`; none on any other
// platform), the capture on it with each monitor's scale taken from the
// same-named QScreen, the main window hidden and shown again, and the save
// dialog (Qt's own QFileDialog, or the desktop's where a platform theme
// offers one).
#include <QPointer>
#include <QString>
#include <QWindow>

#include <filesystem>
#include <optional>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"
#include "tarnuvo/screenshot/screenshot_bridge.hpp"
#include "tarnuvo/screenshot/screenshot_error.hpp"

struct xcb_connection_t;
class QWidget;

namespace tarnuvo::screenshot {

class ShmSegmentCache;

// Qt's connection on the xcb platform; null on any other.
xcb_connection_t* ApplicationXConnection();

// Every monitor on Qt's connection (no_display off xcb). A monitor's scale
// is the device pixel ratio of the QScreen of its name, else 1. `shm`, when
// given, keeps the shared-memory segment from one capture to the next.
Result<std::vector<MonitorCapture>, ScreenshotError> CaptureApplicationScreens(bool excludeOwnWindows,
                                                                               ShmSegmentCache* shm = nullptr);

// The program's window (a QQuickWindow or any QWindow).
class QtMainWindow final : public MainWindowControl {
 public:
  explicit QtMainWindow(QWindow* window = nullptr) : window_(window) {}
  void setWindow(QWindow* window) { window_ = window; }
  bool IsShownNormally() const override;
  void HideForCapture() override;
  void Restore() override;

 private:
  QPointer<QWindow> window_;
};

// The save dialog: PNG only ("PNG Image (*.png)", suffix png), asks before
// overwriting; the path, or nothing when cancelled. `parent` may be null.
std::optional<std::filesystem::path> AskScreenshotSavePath(QWidget* parent, const QString& title,
                                                           const QString& defaultName);

}  // namespace tarnuvo::screenshot
