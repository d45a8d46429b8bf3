/*
 * Shows desktop notifications over D-Bus, one at a time. A show waits in waiting_, moves to
 * current_ for a GetCapabilities call and then a Notify call, and ends as an entry in records_
 * that pairs the caller's id with the server's. A Notify that outlives its deadline moves to
 * late_, so the next show can start while its answer is still taken. Calls already sent are not
 * recalled: cancelling marks them, and the notification is closed once its server id is known.
 * Signals count only when they come from the bus name that answered a Notify.
 */
#include "tarnuvo/host/desktop/notifications.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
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

// The bus's own time-out only backs up the UI clock's deadline.
constexpr int kBusBackstopMs = static_cast<int>(kNotificationCallTimeoutMs) + 1000;
// A Notify answered after the deadline has shown its notification: its
// answer is still taken (and recorded) up to the bus's usual time-out.
constexpr int kLateNotifyMs = 25'000;

// Callers read arguments().front() straight after this, so an empty reply has to count as no
// answer, just like an error or a bus time-out.
bool answered(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

}  // namespace

// Each slot takes the QDBusMessage as its last parameter because fromOwner needs the sender's bus
// name. Signals that arrive before the first answered Notify are dropped, as owner_ is still
// empty.
DbusNotifications::DbusNotifications(QDBusConnection connection, QString appName,
                                     std::function<void(std::string activationToken)> activated, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), appName_(std::move(appName)),
      activated_(std::move(activated)) {
  connection_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  connection_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                      SLOT(onClosed(uint, uint, QDBusMessage)));
  connection_.connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
                      SLOT(onActivationToken(uint, QString, QDBusMessage)));
}

DbusNotifications::~DbusNotifications() {
  connection_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                         SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  connection_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(onClosed(uint, uint, QDBusMessage)));
  connection_.disconnect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
                         SLOT(onActivationToken(uint, QString, QDBusMessage)));
}

void DbusNotifications::show(const std::string& id, const QString& title, const QString& body) {
  if (id.empty() || title.isEmpty() || body.isEmpty()) return;
  if (!connection_.isConnected()) {
    qCWarning(hostLog) << "notification not shown: no session bus";
    return;
  }
  // The one in flight for this id gives way: it is closed once answered.
  cancelInFlight(&id);
  // A show of an id that is already waiting takes the new text but keeps its place in the queue.
  // Otherwise it joins the back, and a full queue loses its oldest entry first.
  if (auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const Show& s) { return s.id == id; });
      same != waiting_.end()) {
    same->title = title;
    same->body = body;
  } else {
    if (waiting_.size() >= kMaxNotifications) {
      qCWarning(hostLog) << "notification not shown: too many waiting for the server";
      waiting_.pop_front();
    }
    waiting_.push_back(Show{id, title, body});
  }
  startNext();
}

// At most one show is in flight, so this returns while current_ is set; failCurrent calls it again
// when that show ends. While closeAll waits, nothing new starts.
void DbusNotifications::startNext() {
  if (current_ || waiting_.empty() || closingAll_) return;
  current_.emplace();
  current_->show = std::move(waiting_.front());
  waiting_.pop_front();
  await(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
        &DbusNotifications::onCapabilities, kBusBackstopMs);
}

// Sends a call for the current show and passes the answer to `then`; current_ must be set. An
// answer is matched by its watcher's address: to the current show, to a late Notify, or to
// neither, in which case it is ignored.
void DbusNotifications::await(const QDBusMessage& call, void (DbusNotifications::*then)(const QDBusMessage&),
                              int busTimeoutMs) {
  auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call, busTimeoutMs), this);
  // This can run inside the old watcher's own finished signal (onCapabilities sends the Notify
  // from there), so the watcher is deleted later, not at once.
  if (current_->watcher) current_->watcher.release()->deleteLater();
  current_->watcher.reset(watcher);
  current_->notifying = then == &DbusNotifications::onNotified;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, then] {
    if (current_ && current_->watcher.get() == watcher) {
      current_->deadline.reset();
      (this->*then)(watcher->reply());
      return;
    }
    const auto late =
        std::find_if(late_.begin(), late_.end(), [&](const Late& l) { return l.watcher.get() == watcher; });
    if (late != late_.end()) onLateNotified(late, watcher->reply());
  });
  current_->deadline = ui::UiClock::current().singleShot(kNotificationCallTimeoutMs, [this] {
    // The next show starts; a Notify's answer may still come, and the
    // notification it names is ours to withdraw.
    if (current_->notifying) {
      // Moving the watcher out keeps it alive past failCurrent, which deletes the one it finds in
      // current_. A late GetCapabilities is not kept, since it has shown nothing.
      late_.push_back(Late{current_->show.id, current_->cancelled, std::move(current_->watcher)});
    }
    failCurrent(QStringLiteral("no answer within %1 ms").arg(kNotificationCallTimeoutMs));
  });
}

void DbusNotifications::onCapabilities(const QDBusMessage& reply) {
  if (!answered(reply)) return failCurrent(reply.errorName());
  // Nothing has been shown yet, so a cancelled show can end here with no close. The null reason
  // keeps failCurrent from logging.
  if (current_->cancelled) return failCurrent({});
  // Peer text: the server must not read markup in it.
  const bool markup = reply.arguments().front().toStringList().contains(QStringLiteral("body-markup"));
  const Show& show = current_->show;
  // Zero asks the server for a new notification, another value replaces that one. The old record
  // must go before the answer comes: keep would take it for a later show and close the
  // notification just shown.
  std::uint32_t replaces = 0;
  if (auto same = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.id == show.id; });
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
  // D-Bus derives the signature from the C++ types, so the casts to uint and int matter. The
  // action list is a key and its label, and -1 leaves the display time to the server.
  notify << appName_ << static_cast<uint>(replaces) << QStringLiteral("tarnuvo") << show.title
         << (markup ? show.body.toHtmlEscaped() : show.body) << QStringList{QStringLiteral("default"), appName_}
         << hints << static_cast<int>(-1);
  await(notify, &DbusNotifications::onNotified, kLateNotifyMs);
}

// The sender of the answer becomes the owner whose signals are accepted. failCurrent({}) is also
// the way a successful show ends: it logs nothing and starts the next. It comes after keep,
// because it destroys current_.
void DbusNotifications::onNotified(const QDBusMessage& reply) {
  if (!answered(reply)) return failCurrent(reply.errorName());
  owner_ = reply.service();
  keep(current_->show.id, reply.arguments().front().toUInt(), current_->cancelled);
  failCurrent({});
}

// The id and the flag are taken out before the entry is erased. current_ is left alone, as another
// show may be in flight by now.
void DbusNotifications::onLateNotified(std::list<Late>::iterator late, const QDBusMessage& reply) {
  const std::string id = std::move(late->id);
  const bool cancelled = late->cancelled;
  late->watcher.release()->deleteLater();
  late_.erase(late);
  if (!answered(reply)) return;
  owner_ = reply.service();
  keep(id, reply.arguments().front().toUInt(), cancelled);
}

void DbusNotifications::keep(const std::string& id, std::uint32_t serverId, bool cancelled) {
  // A later show of the same id that made it first keeps its place.
  const bool superseded =
      std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.id == id; });
  if (cancelled || superseded) return close(serverId);
  // onCapabilities already made room, but a late answer may have filled it while the Notify was
  // pending, so the limit is checked again here.
  if (records_.size() >= kMaxNotifications) {
    close(records_.front().serverId);
    records_.pop_front();
  }
  records_.push_back(Record{id, serverId});
}

// A null id matches every show. Only the flag is set here; onCapabilities or keep acts on it when
// the answer comes.
void DbusNotifications::cancelInFlight(const std::string* id) {
  const auto matches = [id](const std::string& other) { return id == nullptr || other == *id; };
  if (current_ && matches(current_->show.id)) current_->cancelled = true;
  for (Late& late : late_) {
    if (matches(late.id)) late.cancelled = true;
  }
}

// Ends the current show, whatever its outcome. current_ must be reset before startNext, which does
// nothing while it is set.
void DbusNotifications::failCurrent(const QString& why) {
  if (!current_) return;
  if (!why.isNull()) qCWarning(hostLog) << "notification not shown:" << why;
  if (current_->watcher) current_->watcher.release()->deleteLater();
  current_.reset();
  startNext();
}

// An id can be waiting, in flight and on screen at once, so all three places are dealt with.
void DbusNotifications::remove(const std::string& id) {
  std::erase_if(waiting_, [&](const Show& s) { return s.id == id; });
  cancelInFlight(&id);
  auto found = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.id == id; });
  if (found == records_.end()) return;
  const std::uint32_t serverId = found->serverId;
  records_.erase(found);
  close(serverId);
}

void DbusNotifications::clear() {
  waiting_.clear();
  cancelInFlight(nullptr);
  auto records = std::move(records_);
  records_.clear();
  for (const Record& record : records) close(record.serverId);
}

void DbusNotifications::closeAll() {
  // Set before clear, so that close counts its calls and startNext stays idle during the wait.
  closingAll_ = true;
  clear();
  // The server has every close (and answers the Notify in flight and any
  // late one, which are then closed too) before the program goes, or the
  // wait ends.
  bool expired = false;
  auto deadline = ui::UiClock::current().singleShot(kNotificationQuitWaitMs, [&expired] { expired = true; });
  while (!expired && (current_ || !late_.empty() || closesInFlight_ > 0)) {
    // The answers arrive through the event loop, so it has to run here; user input is held back
    // meanwhile.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents, 50);
  }
  closingAll_ = false;
}

void DbusNotifications::close(std::uint32_t serverId) {
  if (!connection_.isConnected()) return;
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
  message << static_cast<uint>(serverId);
  if (!closingAll_) {
    // No answer is needed; a server that went away has closed it anyway.
    connection_.send(message);
    return;
  }
  // The finished signal also comes for an error or a bus time-out, so the count falls back to zero
  // even if the server never answers.
  ++closesInFlight_;
  auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message, kBusBackstopMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    --closesInFlight_;
    watcher->deleteLater();
  });
}

bool DbusNotifications::fromOwner(const QDBusMessage& message) const {
  return !owner_.isEmpty() && message.service() == owner_;
}

void DbusNotifications::onActionInvoked(uint serverId, const QString& action, const QDBusMessage& message) {
  Q_UNUSED(action);
  if (!fromOwner(message)) return;
  // A token given for another notification is not this activation's.
  std::string token;
  // The token is used up by this action whether or not it matches. Without a match the activation
  // gets an empty string.
  if (token_ && token_->first == serverId) token = std::move(token_->second);
  token_.reset();
  // The server's signals can concern other programs' notifications, so only a server id on record
  // activates.
  if (std::none_of(records_.begin(), records_.end(), [&](const Record& r) { return r.serverId == serverId; })) return;
  if (activated_) activated_(std::move(token));
}

void DbusNotifications::onActivationToken(uint serverId, const QString& token, const QDBusMessage& message) {
  if (!fromOwner(message)) return;
  if (std::none_of(records_.begin(), records_.end(), [&](const Record& r) { return r.serverId == serverId; })) return;
  token_.emplace(serverId, token.toStdString());
}

void DbusNotifications::onClosed(uint serverId, uint reason, const QDBusMessage& message) {
  Q_UNUSED(reason);
  if (!fromOwner(message)) return;
  // Once the record is gone, a later action or token with this server id is ignored.
  std::erase_if(records_, [&](const Record& r) { return r.serverId == serverId; });
  if (token_ && token_->first == serverId) token_.reset();
}

}  // namespace tarnuvo::host
