// The main program: one instance per user, the UI's window, the host ends of
// the UI's channels, and at the end the engine's stop and a waiting update.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSessionManager>


#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "tarnuvo/common/open_files.hpp"
#include "tarnuvo/discovery/network_watch.hpp"
#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"
#include "tarnuvo/host/clipboard/x_selection_reader.hpp"
#include "tarnuvo/host/desktop/adapter_snapshot.hpp"
#include "tarnuvo/host/desktop/file_manager.hpp"
#include "tarnuvo/host/desktop/host_tray.hpp"
#include "tarnuvo/host/desktop/notifications.hpp"
#include "tarnuvo/host/handover.hpp"
#include "tarnuvo/host/host_strings.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/host/quit_signals.hpp"
#include "tarnuvo/host/resume_watch.hpp"
#include "tarnuvo/host/send_arguments.hpp"
#include "tarnuvo/host/update_start.hpp"
#include "tarnuvo/screenshot/annotation_styles.hpp"
#include "tarnuvo/screenshot/overlay_window.hpp"
#include "tarnuvo/screenshot/qt_x11_desktop.hpp"
#include "tarnuvo/screenshot/x11_capture.hpp"
#include "tarnuvo/screenshot/screenshot_bridge.hpp"
#include "tarnuvo/screenshot/x11_hotkey.hpp"
#include "tarnuvo/ui/shell/start_app.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/engine/engine_library.hpp"
#include "tarnuvo/ui/update_controller/update_files.hpp"

// The leak check of sanitized builds runs at the end of the process. Qt 6.4's
// scene graph keeps the texture of an image item that a control builds late
// (a progress bar's indicator) together with its image and pixmap, and never
// frees them when the window goes; that is Qt's, not this program's. Qt's
// libraries keep no frame pointers, so the check sees only the allocating
// function of each: these name them, and the unnamed one by its library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QImageData::create\n"
         "leak:QSGTexture::QSGTexture\n"
         "leak:QPlatformIntegration::createPlatformPixmap\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:libQt6Quick.so\n";
}

namespace {

int runProgram(int argc, char** argv) {
  using namespace tarnuvo::host;
  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (isFirewallMode(arguments)) {
    std::fprintf(stderr, "Tarnuvo: the firewall mode changes nothing on this system\n");
    return 1;
  }
  SendArguments send = parseSendArguments(arguments);
  for (const std::string& left : send.invalid) {
    std::fprintf(stderr, "Tarnuvo: left out a path that is not valid UTF-8: %s\n", escapeBytes(left).c_str());
  }
  // The running instance may run in another folder: relative paths leave
  // this process absolute.
  std::error_code cwdError;
  const std::filesystem::path workingFolder = std::filesystem::current_path(cwdError);
  makePathsAbsolute(send, cwdError ? std::string() : workingFolder.string());
  for (const std::string& left : send.unresolved) {
    std::fprintf(stderr, "Tarnuvo: left out a relative path without a working folder: %s\n", escapeBytes(left).c_str());
  }

  const std::filesystem::path folder = InstancePaths::defaultFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "Tarnuvo: no user-only runtime folder\n");
    return 1;
  }
  InstanceOptions options{InstancePaths::in(folder)};
  // The launcher's startup id goes with a hand-over, so the running window
  // may come forward.
  options.activationToken = startupActivationToken();
  InstanceDecision instance = acquireSingleInstance(options, send.paths);
  if (!instance.primary) return 0;
  std::unique_ptr<InstanceLock> running = holdRunningLock(options.paths);
  if (!running) {
    std::fprintf(stderr, "Tarnuvo: the running lock %s cannot be taken\n", options.paths.runningLock.c_str());
    return 1;
  }

  // Widgets for the tray icon and its menu.
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Tarnuvo"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tarnuvo"));
  // The program ends only through the window's quit command: a save dialog
  // or an overlay closing while the window is in the tray is no reason.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  const HostStrings strings;
  const QString appName = strings.text(kStringAppName);

  UpdateStarter updater(tarnuvo::ui::updateFolder(tarnuvo::ui::support_directory()));
  HostChannels channels;
  HostWindowHooks hooks;
  // Asks the engine the UI loaded from beside the program to stop; never
  // loads the library for that.
  hooks.shutdownEngine = [] { tarnuvo::ui::EngineLibrary::process().shutdownIfLoaded(); };
  hooks.startPendingUpdate = [&updater] { return updater.startPendingUpdate().has_value(); };
  HostWindow* hostPointer = nullptr;
  tarnuvo::screenshot::ScreenshotBridge* screenshotsPointer = nullptr;
  hooks.stopScreenshots = [&screenshotsPointer] {
    if (screenshotsPointer != nullptr) screenshotsPointer->Shutdown();
  };
  HostTray tray(strings, TrayCommands{[&hostPointer] { hostPointer->showMainWindow(); },
                                      [&screenshotsPointer] {
                                        if (screenshotsPointer != nullptr) screenshotsPointer->CaptureFromShell();
                                      },
                                      [&hostPointer] { hostPointer->openReceiveFolder(); },
                                      [&hostPointer] { hostPointer->quit(); }});
  // A click on a notification brings the window forward with the server's
  // activation token.
  DbusNotifications notifications(QDBusConnection::sessionBus(), appName,
                                  [&hostPointer](std::string token) { hostPointer->activate(token); });
  hooks.addTrayIcon = [&tray] { return tray.add(); };
  hooks.showItem = [](const QString& path, QObject* context, std::function<void(bool)> done) {
    showItemInFileManager(QDBusConnection::sessionBus(), path, context, std::move(done));
  };
  hooks.startNetworkWatch = [](std::function<void()> onChange) -> std::shared_ptr<void> {
    auto watch = tarnuvo::discovery::NetworkWatch::start(std::move(onChange));
    if (!watch) return nullptr;
    return std::shared_ptr<tarnuvo::discovery::NetworkWatch>(std::move(*watch));
  };
  hooks.snapshotAdapters = [] { return snapshotAdapters(); };
  hooks.notifier = &notifications;
  HostWindow host(channels, send.paths, std::move(hooks), VersionFacts{TARNUVO_VERSION, TARNUVO_BUILD_NUMBER});
  hostPointer = &host;
  // The clipboard's end of its channel, stopped before the window goes.
  QtSystemClipboard systemClipboard;
  // Read on the channel's worker over a connection of its own, so the window
  // never waits for the program that owns the clipboard.
  XSelectionReader clipboardReader({});
  ClipboardBridge::Options clipboardOptions;
  clipboardOptions.reader = &clipboardReader;
  ClipboardChannel clipboard(channels, systemClipboard, clipboardOptions);
  // The screenshot channel: captures and the shortcut on Qt's X connection
  // (none on other platforms), the overlay windows, results on a worker.
  tarnuvo::screenshot::AnnotationStyleStore overlayStyles(tarnuvo::screenshot::AnnotationStylesPath());
  tarnuvo::screenshot::XOverlayOpener overlays(overlayStyles, strings);
  tarnuvo::screenshot::QtMainWindow screenshotWindow;
  std::unique_ptr<tarnuvo::screenshot::X11HotkeyGrab> hotkey;
  if (auto* connection = tarnuvo::screenshot::ApplicationXConnection()) {
    hotkey = std::make_unique<tarnuvo::screenshot::X11HotkeyGrab>(connection);
    app.installNativeEventFilter(hotkey.get());
  }
  tarnuvo::screenshot::ScreenshotBridgeEnv shots;
  shots.openOverlay = tarnuvo::screenshot::OverlayOpenFunction(overlays);
  // One shared-memory segment serves every capture while it is large enough.
  tarnuvo::screenshot::ShmSegmentCache captureSegment;
  shots.capture = [&captureSegment](bool excludeOwnWindows) {
    return tarnuvo::screenshot::CaptureApplicationScreens(excludeOwnWindows, &captureSegment);
  };
  shots.hotkey = hotkey.get();
  shots.clipboard = &systemClipboard;
  shots.window = &screenshotWindow;
  shots.askSavePath = [](const QString& title, const QString& name) {
    return tarnuvo::screenshot::AskScreenshotSavePath(nullptr, title, name);
  };
  shots.saveTitle = strings.text(kStringSaveScreenshot);
  tarnuvo::screenshot::ScreenshotBridge screenshots(channels.screenshot(), std::move(shots));
  screenshots.SetTrayTextCallback([&tray](std::optional<QString> text) { tray.setShortcutText(text.value_or(QString())); });
  screenshotsPointer = &screenshots;
  QuitSignals quitSignals([&host] { host.quit(); });
  ResumeWatch resume([&host] { host.postResumed(); });
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &host, [&host](QSessionManager&) { host.endSession(); });

  QQmlEngine qml;
  QQuickWindow* window = tarnuvo::ui::startApp(qml);
  if (window == nullptr) return 1;
  host.attach(window, appName);
  screenshotWindow.setWindow(window);

  HandoverServer handover({[&host](std::vector<std::string> paths) { host.queueOpenPaths(paths); },
                           [&host](std::string token) { host.activate(token); }});
  if (!handover.listen(options.paths.socket)) {
    std::fprintf(stderr, "Tarnuvo: later starts cannot reach this one (%s)\n", options.paths.socket.c_str());
  }

  QGuiApplication::exec();
  // Quitting stopped the engine already; a session that ended without a
  // quit stops it here.
  host.endSession();
  handover.close();
  if (auto started = updater.startPendingUpdate(); !started && started.error().kind != HostErrorKind::no_update_waiting) {
    std::fprintf(stderr, "Tarnuvo: the update cannot start (%s)\n", std::string(started.error().code()).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine keeps files open for many transfers at once: the soft limit
  // on open files (often 1,024) goes up to the hard one first.
  (void)tarnuvo::raise_open_file_limit();
  const int code = runProgram(argc, argv);
  // The engine's stop joined every thread of the engine library, so static
  // objects are destroyed with nothing left to use them. Should a thread
  // have outlived the stop's bound, the process ends without destroying
  // them under it.
  if (!tarnuvo::ui::EngineLibrary::process().engineStopped()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
