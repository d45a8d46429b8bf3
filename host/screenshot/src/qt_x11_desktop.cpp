/*
 * Connects screenshots to a Qt application on X11: it captures the screens over Qt's own xcb
 * connection, hides and restores the main window, and asks for a save path. ApplicationXConnection
 * gates the X calls and gives null on other platforms; capture then fails with no_display, while
 * hiding just skips its wait for the server.
 */
#include "tarnuvo/screenshot/qt_x11_desktop.hpp"

#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

#include "tarnuvo/screenshot/x11_capture.hpp"

namespace tarnuvo::screenshot {

xcb_connection_t* ApplicationXConnection() {
  auto* app = qGuiApp;
  if (app == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

Result<std::vector<MonitorCapture>, ScreenshotError> CaptureApplicationScreens(bool excludeOwnWindows,
                                                                               ShmSegmentCache* shm) {
  xcb_connection_t* connection = ApplicationXConnection();
  if (connection == nullptr) return fail(ScreenshotError{ScreenshotErrorKind::no_display, {}});
  CaptureOptions options;
  options.excludeOwnWindows = excludeOwnWindows;
  options.shm = shm;
  // Screens are matched by name; one that Qt does not list gets a scale of 1.
  options.scaleOf = [](const std::string& name) -> float {
    for (QScreen* screen : QGuiApplication::screens()) {
      if (screen->name() == QString::fromStdString(name)) return static_cast<float>(screen->devicePixelRatio());
    }
    return 1.0f;
  };
  return CaptureScreens(connection, 0, options);
}

// A maximized or full-screen window counts as shown too; only hidden and minimized ones do not.
bool QtMainWindow::IsShownNormally() const {
  return window_ != nullptr && window_->isVisible() && !(window_->windowStates() & Qt::WindowMinimized);
}

void QtMainWindow::HideForCapture() {
  if (window_ == nullptr) return;
  window_->hide();
  if (xcb_connection_t* connection = ApplicationXConnection()) {
    // The unmap has reached the server once a round trip has.
    xcb_flush(connection);
    // The focus answer itself is unused. The server handles one connection's requests in order, so
    // waiting for this reply proves the earlier hide was processed. The caller owns the reply,
    // hence the free, which also accepts null.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
}

void QtMainWindow::Restore() {
  if (window_ == nullptr) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

std::optional<std::filesystem::path> AskScreenshotSavePath(QWidget* parent, const QString& title,
                                                           const QString& defaultName) {
  QFileDialog dialog(parent, title);
  dialog.setObjectName(QStringLiteral("screenshotSaveDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QStringLiteral("PNG Image (*.png)"));
  // A name typed without an extension gets one: "shot" becomes "shot.png".
  dialog.setDefaultSuffix(QStringLiteral("png"));
  dialog.setDirectory(QDir::home());
  dialog.selectFile(defaultName);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(files.first()).toStdString());
}

}  // namespace tarnuvo::screenshot
