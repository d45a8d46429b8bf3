#pragma once
// Incoming-offer notifications over the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// Each UI id maps to the server's id of its notification: showing an id
// again replaces it, at most 64 are remembered (the 65th closes the
// oldest), and removing one closes it. Every notification has the app name
// given, the action "default", the hint desktop-entry "tarnuvo", and its body
// escaped when the server reads markup in bodies. Activation is heard only
// from the service's owner. Without a server nothing is shown and one
// "tarnuvo.host" line is logged; the UI is never told. UI thread only; each
// bus call waits at most 2 s.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace tarnuvo::host {

inline constexpr std::size_t kMaxNotifications = 64;
inline constexpr int kNotificationCallTimeoutMs = 2000;

// The seam the window shows notifications through.
class IncomingNotifier {
 public:
  virtual ~IncomingNotifier() = default;
  // Shows (or replaces) the notification of `id`; nothing when any text is
  // empty.
  virtual void show(const std::string& id, const QString& title, const QString& body) = 0;
  virtual void remove(const std::string& id) = 0;
  virtual void clear() = 0;
};

class DbusNotifications final : public QObject, public IncomingNotifier {
  Q_OBJECT
 public:
  // `activated` runs on the UI thread when the user activates one of ours.
  DbusNotifications(QDBusConnection connection, QString appName, std::function<void()> activated,
                    QObject* parent = nullptr);
  ~DbusNotifications() override;

  void show(const std::string& id, const QString& title, const QString& body) override;
  void remove(const std::string& id) override;
  void clear() override;

  std::size_t count() const { return records_.size(); }

 private slots:
  // The message tells who sent the signal: only the service's owner counts.
  void onActionInvoked(uint serverId, const QString& action, const QDBusMessage& message);
  void onClosed(uint serverId, uint reason, const QDBusMessage& message);

 private:
  struct Record {
    std::string id;
    std::uint32_t serverId = 0;
  };
  bool fromOwner(const QDBusMessage& message) const;
  void close(std::uint32_t serverId);

  QDBusConnection connection_;
  QString appName_;
  std::function<void()> activated_;
  std::deque<Record> records_;
  QString owner_;  // the unique name that answered the last Notify
};

}  // namespace tarnuvo::host
