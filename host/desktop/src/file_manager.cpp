#include "tarnuvo/host/desktop/file_manager.hpp"

#include <QDBusMessage>
#include <QStringList>
#include <QUrl>

namespace tarnuvo::host {

bool showItemInFileManager(QDBusConnection connection, const QString& path) {
  if (!connection.isConnected()) return false;
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  message << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  const QDBusMessage reply = connection.call(message, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace tarnuvo::host
