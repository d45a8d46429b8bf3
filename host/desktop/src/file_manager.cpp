#include "tarnuvo/host/desktop/file_manager.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <utility>

#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::host {
namespace {

// The bus's own time-out only backs up the UI clock's limit.
constexpr int kShowItemsBackstopMs = static_cast<int>(kFileManagerReplyLimitMs) + 1000;

// One request: the call's watcher and its limit, gone with whichever ends
// it first (or with the context, whose child it is).
class ShowItemRequest final : public QObject {
 public:
  ShowItemRequest(QObject* context, std::function<void(bool)> done)
      : QObject(context), done_(std::move(done)) {}

  void start(const QDBusConnection& connection, const QDBusMessage& message) {
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(message, kShowItemsBackstopMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher] { finish(watcher->reply().type() == QDBusMessage::ReplyMessage); });
    limit_ = ui::UiClock::current().singleShot(kFileManagerReplyLimitMs, [this] { finish(false); });
  }

 private:
  void finish(bool shown) {
    if (!done_) return;
    limit_.reset();
    auto done = std::move(done_);
    done_ = nullptr;
    // The watcher goes with this request, after its signal has returned.
    deleteLater();
    done(shown);
  }

  std::function<void(bool)> done_;
  std::unique_ptr<ui::UiTimer> limit_;
};

}  // namespace

void showItemInFileManager(QDBusConnection connection, const QString& path, QObject* context,
                           std::function<void(bool shown)> done) {
  if (context == nullptr || !done) return;
  if (!connection.isConnected()) {
    QMetaObject::invokeMethod(context, [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  message << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  auto* request = new ShowItemRequest(context, std::move(done));
  request->start(connection, message);
}

}  // namespace tarnuvo::host
