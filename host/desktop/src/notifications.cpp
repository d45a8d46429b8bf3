#include "tarnuvo/host/desktop/notifications.hpp"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QVariantMap>

#include <algorithm>

namespace tarnuvo::host {
namespace {

Q_LOGGING_CATEGORY(hostLog, "tarnuvo.host")

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DbusNotifications::DbusNotifications(QDBusConnection connection, QString appName, std::function<void()> activated,
                                     QObject* parent)
    : QObject(parent), connection_(std::move(connection)), appName_(std::move(appName)),
      activated_(std::move(activated)) {
  connection_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  connection_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                      SLOT(onClosed(uint, uint, QDBusMessage)));
}

DbusNotifications::~DbusNotifications() {
  connection_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                         SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  connection_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(onClosed(uint, uint, QDBusMessage)));
}

void DbusNotifications::show(const std::string& id, const QString& title, const QString& body) {
  if (id.empty() || title.isEmpty() || body.isEmpty()) return;
  if (!connection_.isConnected()) {
    qCWarning(hostLog) << "notification not shown: no session bus";
    return;
  }
  const QDBusMessage capabilities = connection_.call(
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")), QDBus::Block,
      kNotificationCallTimeoutMs);
  if (capabilities.type() != QDBusMessage::ReplyMessage || capabilities.arguments().isEmpty()) {
    qCWarning(hostLog) << "notification not shown:" << capabilities.errorName();
    return;
  }
  // Peer text: the server must not read markup in it.
  const bool markup = capabilities.arguments().front().toStringList().contains(QStringLiteral("body-markup"));

  std::uint32_t replaces = 0;
  if (auto same = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.id == id; });
      same != records_.end()) {
    replaces = same->serverId;
    records_.erase(same);
  }
  if (records_.size() >= kMaxNotifications) {
    close(records_.front().serverId);
    records_.pop_front();
  }

  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tarnuvo"));
  notify << appName_ << static_cast<uint>(replaces) << QStringLiteral("tarnuvo") << title
         << (markup ? body.toHtmlEscaped() : body) << QStringList{QStringLiteral("default"), appName_} << hints
         << static_cast<int>(-1);
  const QDBusMessage reply = connection_.call(notify, QDBus::Block, kNotificationCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    qCWarning(hostLog) << "notification not shown:" << reply.errorName();
    return;
  }
  owner_ = reply.service();
  records_.push_back(Record{id, reply.arguments().front().toUInt()});
}

void DbusNotifications::remove(const std::string& id) {
  auto found = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.id == id; });
  if (found == records_.end()) return;
  const std::uint32_t serverId = found->serverId;
  records_.erase(found);
  close(serverId);
}

void DbusNotifications::clear() {
  auto records = std::move(records_);
  records_.clear();
  for (const Record& record : records) close(record.serverId);
}

void DbusNotifications::close(std::uint32_t serverId) {
  if (!connection_.isConnected()) return;
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
  message << static_cast<uint>(serverId);
  // No answer is needed; a server that went away has closed it anyway.
  connection_.call(message, QDBus::Block, kNotificationCallTimeoutMs);
}

bool DbusNotifications::fromOwner(const QDBusMessage& message) const {
  return !owner_.isEmpty() && message.service() == owner_;
}

void DbusNotifications::onActionInvoked(uint serverId, const QString& action, const QDBusMessage& message) {
  Q_UNUSED(action);
  if (!fromOwner(message)) return;
  if (std::none_of(records_.begin(), records_.end(), [&](const Record& r) { return r.serverId == serverId; })) return;
  if (activated_) activated_();
}

void DbusNotifications::onClosed(uint serverId, uint reason, const QDBusMessage& message) {
  Q_UNUSED(reason);
  if (!fromOwner(message)) return;
  std::erase_if(records_, [&](const Record& r) { return r.serverId == serverId; });
}

}  // namespace tarnuvo::host
