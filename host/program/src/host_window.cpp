#include "tarnuvo/host/host_window.hpp"

#include <QCoreApplication>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QQuickWindow>
#include <QScreen>
#include <QSysInfo>

#include <algorithm>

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
  for (const char* method : {"consumeOpenPaths", "setWindowTitle", "configure", "applyUpdate", "applicationVersion"}) {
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
    const std::string* title = textArgument(call.arguments, "title");
    const QString text = title != nullptr ? QString::fromUtf8(title->data(), static_cast<qsizetype>(title->size()))
                                          : QString();
    if (text.isEmpty() || text.size() > kMaxTitleUnits) {
      responder.error("invalid_title", std::string());
      return;
    }
    if (window_) window_->setTitle(text);
    responder.success();
  });
  desktop.set("configure", [this](ui::MethodCall call, ui::MethodResponder responder) {
    const std::string* folder = textArgument(call.arguments, "receiveDirectory");
    const auto port = integerArgument(call.arguments, "listenerPort");
    if (folder == nullptr || folder->empty() || !port || *port < 1 || *port > 65535) {
      responder.error("invalid_directory", std::string());
      return;
    }
    receiveDirectory_ = *folder;
    listenerPort_ = static_cast<std::uint16_t>(*port);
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

void HostWindow::activate() {
  if (quitting_) return;
  showMainWindow();
}

void HostWindow::showMainWindow() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
  window_->requestActivate();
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

void HostWindow::quit() {
  quitting_ = true;
  shutdownEngine();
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
        quitting_ = true;
        shutdownEngine();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      }
      return false;
    default:
      return false;
  }
}

}  // namespace tarnuvo::host
