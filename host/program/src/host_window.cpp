#include "tarnuvo/host/host_window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QQuickWindow>
#include <QScreen>
#include <QSysInfo>

#include <algorithm>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/activation_token.hpp"
#include "tarnuvo/host/handover.hpp"

namespace tarnuvo::host {

QRect centredIn(const QRect& area, const QRect& window) {
  const int left = std::max(area.left(), area.left() + (area.width() - window.width()) / 2);
  const int top = std::max(area.top(), area.top() + (area.height() - window.height()) / 2);
  return QRect(left, top, window.width(), window.height());
}

std::vector<std::string> droppedPaths(const QList<QUrl>& urls) {
  std::vector<std::string> paths;
  if (urls.isEmpty() || static_cast<std::size_t>(urls.size()) > kMaxDroppedFiles) return paths;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.isEmpty()) paths.push_back(path.toStdString());
  }
  return paths;
}

namespace {

// A small file of the system's (firmware names), read up to 256 bytes.
QString systemText(const char* path) {
  QFile file(QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(256)).trimmed();
}

std::string architecture() {
  const QString cpu = QSysInfo::currentCpuArchitecture();
  if (cpu == QLatin1String("x86_64")) return "x64";
  if (cpu == QLatin1String("arm64")) return "arm64";
  if (cpu == QLatin1String("i386")) return "x86";
  return {};
}

std::string osVersion() {
  const QString name = QSysInfo::prettyProductName();
  const QString kernel = QSysInfo::kernelVersion();
  if (name.isEmpty()) return {};
  return (kernel.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, kernel)).toStdString();
}

std::string deviceModel() {
  const QString vendor = systemText("/sys/class/dmi/id/sys_vendor");
  const QString product = systemText("/sys/class/dmi/id/product_name");
  if (!vendor.isEmpty() && !product.isEmpty()) return (vendor + QLatin1Char(' ') + product).toStdString();
  return (vendor + product).toStdString();
}

const std::string* textArgument(const ui::Value& arguments, std::string_view key) {
  const ui::ValueMap* map = arguments.as_map();
  const ui::Value* value = map != nullptr ? map->find(key) : nullptr;
  return value != nullptr ? value->as_text() : nullptr;
}

// A text argument as UTF-16: empty when absent or not valid UTF-8.
QString strictText(const ui::Value& arguments, std::string_view key) {
  const std::string* text = textArgument(arguments, key);
  if (text == nullptr || !utf8::is_valid(*text)) return {};
  return QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()));
}

std::optional<std::int64_t> integerArgument(const ui::Value& arguments, std::string_view key) {
  const ui::ValueMap* map = arguments.as_map();
  const ui::Value* value = map != nullptr ? map->find(key) : nullptr;
  return value != nullptr ? value->integer() : std::nullopt;
}

}  // namespace

HostWindow::HostWindow(HostChannels& channels, std::vector<std::string> initialPaths, HostWindowHooks hooks,
                       VersionFacts version, QObject* parent)
    : QObject(parent), channels_(&channels), hooks_(std::move(hooks)), version_(std::move(version)) {
  for (auto& path : initialPaths) {
    if (openPaths_.size() >= kMaxOpenPaths) break;
    if (!path.empty()) openPaths_.push_back(std::move(path));
  }
  registerDesktopMethods();
}

HostWindow::~HostWindow() {
  // The watch's thread ends before anything it posts to goes.
  networkWatch_.reset();
  for (const char* method : {"consumeOpenPaths", "setWindowTitle", "configure", "applyUpdate", "applicationVersion",
                             "openReceiveDirectory", "revealPath", "openNetworkHelp", "showIncomingNotification",
                             "cancelIncomingNotification"}) {
    channels_->desktop().set(method, nullptr);
  }
  if (window_) window_->removeEventFilter(this);
}

void HostWindow::registerDesktopMethods() {
  MethodTable& desktop = channels_->desktop();
  desktop.set("consumeOpenPaths", [this](ui::MethodCall, ui::MethodResponder responder) {
    ui::ValueList paths;
    for (auto& path : openPaths_) paths.emplace_back(std::move(path));
    openPaths_.clear();
    responder.success(ui::Value(std::move(paths)));
  });
  desktop.set("setWindowTitle", [this](ui::MethodCall call, ui::MethodResponder responder) {
    // Invalid UTF-8 reads as empty, as every text argument does.
    const QString text = strictText(call.arguments, "title");
    if (text.isEmpty() || text.size() > kMaxTitleUnits) {
      responder.error("invalid_title", std::string());
      return;
    }
    if (window_) window_->setTitle(text);
    responder.success();
  });
  desktop.set("configure", [this](ui::MethodCall call, ui::MethodResponder responder) {
    // Checked before anything is stored: a refused call changes nothing.
    const std::string* folder = textArgument(call.arguments, "receiveDirectory");
    const auto port = integerArgument(call.arguments, "listenerPort");
    if (folder == nullptr || folder->empty() || !utf8::is_valid(*folder) || !port || *port < 1 || *port > 65535) {
      responder.error("invalid_directory", std::string());
      return;
    }
    receiveDirectory_ = *folder;
    listenerPort_ = static_cast<std::uint16_t>(*port);
    if (!trayIconPresent_ && hooks_.addTrayIcon) trayIconPresent_ = hooks_.addTrayIcon();
    if (!networkWatch_) startNetworkWatch();
    requestFirewallCheck();
    responder.success();
  });
  desktop.set("openReceiveDirectory", [this](ui::MethodCall call, ui::MethodResponder responder) {
    // Only a folder is opened: the opener would run a program or a launcher.
    const QString path = strictText(call.arguments, "path");
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || !isDirectory(path.toStdString())) {
      responder.error("invalid_directory", std::string());
      return;
    }
    openUrl(QUrl::fromLocalFile(path));
    responder.success();
  });
  desktop.set("revealPath", [this](ui::MethodCall call, ui::MethodResponder responder) {
    const QString path = strictText(call.arguments, "path");
    if (path.isEmpty()) {
      responder.error("invalid_path", std::string());
      return;
    }
    // Without a file manager that shows items, its folder opens (never the
    // file itself). The answer leaves once that is decided; the UI thread
    // does not wait for the file manager meanwhile.
    auto shown = [this, path, responder](bool byFileManager) {
      if (!byFileManager) {
        const QString folder = QFileInfo(path).absolutePath();
        if (QDir::isAbsolutePath(path) && isDirectory(folder.toStdString())) openUrl(QUrl::fromLocalFile(folder));
      }
      responder.success();
    };
    if (!hooks_.showItem) {
      shown(false);
      return;
    }
    hooks_.showItem(path, this, std::move(shown));
  });
  desktop.set("openNetworkHelp", [](ui::MethodCall, ui::MethodResponder responder) {
    // This system's firewall cannot be changed by the program: nothing starts.
    responder.success();
  });
  desktop.set("showIncomingNotification", [this](ui::MethodCall call, ui::MethodResponder responder) {
    const std::string* id = textArgument(call.arguments, "id");
    const std::string* title = textArgument(call.arguments, "title");
    const std::string* body = textArgument(call.arguments, "body");
    if (id == nullptr || id->empty() || id->size() > kMaxNotificationIdBytes || title == nullptr || title->empty() ||
        body == nullptr || body->empty()) {
      responder.error("invalid_notification", std::string());
      return;
    }
    const QString titleText = strictText(call.arguments, "title");
    const QString bodyText = strictText(call.arguments, "body");
    showIncomingNotification(*id, titleText, bodyText);
    responder.success();
  });
  desktop.set("cancelIncomingNotification", [this](ui::MethodCall call, ui::MethodResponder responder) {
    const std::string* id = textArgument(call.arguments, "id");
    if (id != nullptr && !id->empty() && id->size() <= kMaxNotificationIdBytes && hooks_.notifier != nullptr) {
      hooks_.notifier->remove(*id);
    }
    responder.success();
  });
  desktop.set("applyUpdate", [this](ui::MethodCall, ui::MethodResponder responder) {
    if (!hooks_.startPendingUpdate || !hooks_.startPendingUpdate()) {
      responder.error("unavailable", std::string());
      return;
    }
    responder.success();
    // The answer leaves before the program starts to quit.
    QMetaObject::invokeMethod(this, [this] { quit(); }, Qt::QueuedConnection);
  });
  desktop.set("applicationVersion", [this](ui::MethodCall, ui::MethodResponder responder) {
    ui::ValueMap facts{{"version", ui::Value(version_.version)},
                       {"build", ui::Value(version_.build)},
                       {"osVersion", ui::Value(osVersion())},
                       {"model", ui::Value(deviceModel())},
                       {"arch", ui::Value(architecture())}};
    responder.success(ui::Value(std::move(facts)));
  });
}

void HostWindow::attach(QQuickWindow* window, const QString& title) {
  window_ = window;
  if (window == nullptr) return;
  window->setTitle(title);
  window->resize(kWindowWidth, kWindowHeight);
  window->setPosition(kWindowOrigin, kWindowOrigin);
  QScreen* screen = QGuiApplication::screenAt(QPoint(kWindowOrigin, kWindowOrigin));
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    window->setScreen(screen);
    window->setGeometry(centredIn(screen->availableGeometry(), window->geometry()));
  }
  filtered_ = window;
  connect(window, &QObject::destroyed, this, [this] { filtered_ = nullptr; });
  // The window as a QWindow: its destruction may still report a change once
  // it is no QQuickWindow any more.
  QWindow* plain = window;
  connect(window, &QWindow::activeChanged, this, [this, plain] {
    // A hidden window is in no one's sight: a focus the window manager gave
    // before the window was hidden can arrive after it, and the
    // notifications shown since then are not seen yet.
    if (!plain->isActive() || !plain->isVisible()) return;
    // Back in front: the notifications have done their work.
    if (hooks_.notifier != nullptr) hooks_.notifier->clear();
    requestFirewallCheck();
  });
  window->installEventFilter(this);
  window->show();
}

void HostWindow::queueOpenPaths(const std::vector<std::string>& paths) {
  if (quitting_) return;
  for (const auto& path : paths) {
    if (openPaths_.size() >= kMaxOpenPaths) break;
    if (!path.empty()) openPaths_.push_back(path);
  }
  openPathsTimer_ = ui::UiClock::current().singleShot(kOpenPathsDelayMs, [this] {
    openPathsTimer_.reset();
    if (!openPaths_.empty()) sendUiEvent(ui::ValueMap{{"type", ui::Value("openPathsReady")}});
  });
}

void HostWindow::activate(const std::string& activationToken) {
  if (quitting_) return;
  // The token goes into X messages unquoted: one that is not made of what
  // tokens are made of is not used.
  showMainWindow(checkedActivationToken(activationToken).value_or(std::string()));
}

void HostWindow::showMainWindow(const std::string& activationToken) {
  if (hooks_.notifier != nullptr) hooks_.notifier->clear();
  requestFirewallCheck();
  if (!window_) return;
  const bool wasVisible = window_->isVisible();
  const bool token = !activationToken.empty() && useActivationToken(activationToken);
  window_->showNormal();
  window_->raise();
  window_->requestActivate();
  // A window that was hidden ended the launch's feedback as it showed; a
  // visible one did not show again.
  if (token) endActivationToken(*window_, activationToken, wasVisible);
}

void HostWindow::openReceiveFolder() {
  if (receiveDirectory_.empty()) return;
  if (!isDirectory(receiveDirectory_)) return;
  openUrl(QUrl::fromLocalFile(QString::fromStdString(receiveDirectory_)));
}

void HostWindow::openUrl(const QUrl& url) {
  if (hooks_.openUrl) {
    hooks_.openUrl(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

bool HostWindow::isDirectory(const std::string& path) {
  // A folder itself, not a link to one; a FIFO or device is refused without
  // being opened for reading.
  FileSystem& fs = hooks_.fs != nullptr ? *hooks_.fs : file_system();
  const int fd = fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void HostWindow::showIncomingNotification(const std::string& id, const QString& title, const QString& body) {
  if (!window_) return;
  const bool visible = window_->isVisible();
  const bool minimised = (window_->windowStates() & Qt::WindowMinimized) != 0;
  if (visible && !minimised && window_->isActive()) return;
  if (hooks_.notifier != nullptr) hooks_.notifier->show(id, title, body);
  // The taskbar entry asks for attention; a window in the tray has none.
  if (visible) window_->alert(0);
}

void HostWindow::requestFirewallCheck() {
  if (firewallCheckPending_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] {
    firewallCheckPending_.store(false);
    checkFirewall();
  }, Qt::QueuedConnection);
}

void HostWindow::checkFirewall() {
  ++firewallChecks_;
  FirewallPolicy& policy = hooks_.firewall != nullptr ? *hooks_.firewall : undetermined_;
  const std::string executable =
      !hooks_.executable.empty() ? hooks_.executable : QCoreApplication::applicationFilePath().toStdString();
  const auto status = queryFirewallStatus(policy, listenerPort_, executable);
  if (!status) return;
  if (lastFirewallStatus_ && *lastFirewallStatus_ == *status) return;
  lastFirewallStatus_ = status;
  sendUiEvent(ui::ValueMap{{"type", ui::Value("firewallStatus")}, {"restricted", ui::Value(*status)}});
}

void HostWindow::startNetworkWatch() {
  if (!hooks_.startNetworkWatch) return;
  lastSnapshot_ = hooks_.snapshotAdapters ? hooks_.snapshotAdapters() : std::nullopt;
  // A watch that cannot start is tried again at the next configure.
  networkWatch_ = hooks_.startNetworkWatch([this] { postNetworkChanged(); });
}

void HostWindow::postNetworkChanged() {
  if (networkChangePending_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] {
    networkChangePending_.store(false);
    onNetworkChanged();
  }, Qt::QueuedConnection);
}

void HostWindow::onNetworkChanged() {
  // A network change may change which firewall profile applies.
  requestFirewallCheck();
  auto snapshot = hooks_.snapshotAdapters ? hooks_.snapshotAdapters() : std::nullopt;
  if (snapshot && lastSnapshot_ && *snapshot == *lastSnapshot_) return;
  // An unreadable snapshot counts as a change and is remembered as unknown,
  // so the next readable one is announced too.
  lastSnapshot_ = std::move(snapshot);
  sendUiEvent(ui::ValueMap{{"type", ui::Value("networkChanged")}});
}

void HostWindow::sendUiEvent(ui::ValueMap event) { channels_->sendDesktopEvent(std::move(event)); }

void HostWindow::dropFiles(const QList<QUrl>& urls) {
  auto paths = droppedPaths(urls);
  if (paths.empty()) return;
  ui::ValueList list;
  for (auto& path : paths) list.emplace_back(std::move(path));
  sendUiEvent(ui::ValueMap{{"type", ui::Value("filesDropped")}, {"paths", ui::Value(std::move(list))}});
}

void HostWindow::shutdownEngine() {
  if (hooks_.stopScreenshots) hooks_.stopScreenshots();
  if (engineShutDown_) return;
  engineShutDown_ = true;
  if (hooks_.shutdownEngine) hooks_.shutdownEngine();
}

void HostWindow::beginQuit() {
  quitting_ = true;
  // No offer of ours stays on the desktop once the program is gone.
  if (hooks_.notifier != nullptr) hooks_.notifier->closeAll();
  shutdownEngine();
}

void HostWindow::quit() {
  beginQuit();
  if (window_) window_->close();
  QCoreApplication::exit(0);
}

void HostWindow::endSession() { shutdownEngine(); }

void HostWindow::postQuit() {
  if (quitPending_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] {
    quitPending_.store(false);
    quit();
  }, Qt::QueuedConnection);
}

void HostWindow::postResumed() {
  if (resumedPending_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] {
    resumedPending_.store(false);
    sendUiEvent(ui::ValueMap{{"type", ui::Value("resumed")}});
  }, Qt::QueuedConnection);
}

bool HostWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == nullptr || watched != filtered_) return false;
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (drag->mimeData() != nullptr && drag->mimeData()->hasUrls()) {
        drag->acceptProposedAction();
        return true;
      }
      return false;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (drop->mimeData() == nullptr || !drop->mimeData()->hasUrls()) return false;
      drop->acceptProposedAction();
      dropFiles(drop->mimeData()->urls());
      return true;
    }
    case QEvent::Close:
      if (trayIconPresent_ && !quitting_) {
        event->ignore();
        static_cast<QWindow*>(watched)->hide();
        return true;
      }
      if (!quitting_) {
        // No tray to come back from: closing quits as the quit command
        // does; the loop ends once this close is done.
        beginQuit();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      }
      return false;
    default:
      return false;
  }
}

}  // namespace tarnuvo::host
