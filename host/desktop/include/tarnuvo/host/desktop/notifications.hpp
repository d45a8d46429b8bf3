#pragma once
// Incoming-offer notifications over the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// Each UI id maps to the server's id of its notification: showing an id
// again replaces it, at most 64 are remembered (the 65th closes the
// oldest), and removing one closes it. Every notification has the app name
// given, the action "default", the hint desktop-entry "tarnuvo", and its body
// escaped when the server reads markup in bodies. Activation is heard only
// from the service's owner; the activation token the server sends just
// before it (ActivationToken, for the same notification) goes with it, so
// the window may come forward. Without a server nothing is shown and one
// "tarnuvo.host" line is logged; the UI is never told.
//
// The UI thread never waits for the server: a show is GetCapabilities then
// Notify, both asynchronous, one show at a time in arrival order (at most 64
// wait; a show of an id that already waits takes its place). A server that
// does not answer within 2 s on the UI clock fails that show and the next
// one starts; a Notify answered later has still shown its notification, so
// its answer is still taken (within the bus's usual 25 s) and the
// notification recorded, replaced, removed and closed as any other.
// Closing is a message without waiting for its answer. `closeAll` (at quit)
// closes every notification of ours, including one whose Notify is still
// unanswered, and waits at most 1 s for the server to have them. UI thread
// only.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnuvo/ui/core/ui_clock.hpp"

class QDBusPendingCallWatcher;

namespace tarnuvo::host {

inline constexpr std::size_t kMaxNotifications = 64;
inline constexpr std::int64_t kNotificationCallTimeoutMs = 2000;
inline constexpr std::int64_t kNotificationQuitWaitMs = 1000;

// The seam the window shows notifications through.
class IncomingNotifier {
 public:
  virtual ~IncomingNotifier() = default;
  // Shows (or replaces) the notification of `id`; nothing when any text is
  // empty.
  virtual void show(const std::string& id, const QString& title, const QString& body) = 0;
  virtual void remove(const std::string& id) = 0;
  virtual void clear() = 0;
  // At quit: every notification of ours closed, within a bounded wait.
  virtual void closeAll() = 0;
};

class DbusNotifications final : public QObject, public IncomingNotifier {
  Q_OBJECT
 public:
  // `activated` runs on the UI thread when the user activates one of ours,
  // with the activation token the server gave for it (empty: none; the
  // text is the server's, unchecked).
  DbusNotifications(QDBusConnection connection, QString appName,
                    std::function<void(std::string activationToken)> activated, QObject* parent = nullptr);
  ~DbusNotifications() override;

  void show(const std::string& id, const QString& title, const QString& body) override;
  void remove(const std::string& id) override;
  void clear() override;
  void closeAll() override;

  // Notifications the server has confirmed and we have not closed.
  std::size_t count() const { return records_.size(); }
  // Shows not yet answered (waiting or in flight).
  std::size_t pending() const { return waiting_.size() + (current_ ? 1 : 0); }

 private slots:
  // The message tells who sent the signal: only the service's owner counts.
  void onActionInvoked(uint serverId, const QString& action, const QDBusMessage& message);
  void onActivationToken(uint serverId, const QString& token, const QDBusMessage& message);
  void onClosed(uint serverId, uint reason, const QDBusMessage& message);

 private:
  struct Record {
    std::string id;
    std::uint32_t serverId = 0;
  };
  struct Show {
    std::string id;
    QString title;
    QString body;
  };
  // The show in flight: its step's answer is awaited until the UI clock's
  // timer fires.
  struct Current {
    Show show;
    bool cancelled = false;  // removed, cleared or replaced while in flight
    bool notifying = false;  // the step awaited is the Notify
    std::unique_ptr<QDBusPendingCallWatcher> watcher;
    std::unique_ptr<ui::UiTimer> deadline;
  };
  // A Notify still unanswered after the deadline.
  struct Late {
    std::string id;
    bool cancelled = false;
    std::unique_ptr<QDBusPendingCallWatcher> watcher;
  };

  bool fromOwner(const QDBusMessage& message) const;
  void close(std::uint32_t serverId);
  void startNext();
  void onCapabilities(const QDBusMessage& reply);
  void onNotified(const QDBusMessage& reply);
  void onLateNotified(std::list<Late>::iterator late, const QDBusMessage& reply);
  // Records the server's notification for `id`, or closes it when it was
  // cancelled or a later show of the id is recorded already.
  void keep(const std::string& id, std::uint32_t serverId, bool cancelled);
  // Marks the shows in flight (late ones too) of `id`, or all, as cancelled.
  void cancelInFlight(const std::string* id);
  void failCurrent(const QString& why);
  void await(const QDBusMessage& call, void (DbusNotifications::*answered)(const QDBusMessage&), int busTimeoutMs);

  QDBusConnection connection_;
  QString appName_;
  std::function<void(std::string activationToken)> activated_;
  std::deque<Record> records_;
  std::deque<Show> waiting_;
  std::optional<Current> current_;
  std::list<Late> late_;
  QString owner_;  // the unique name that answered the last Notify
  // The last activation token the server sent, for the notification it
  // named; taken by that notification's activation.
  std::optional<std::pair<std::uint32_t, std::string>> token_;
  int closesInFlight_ = 0;  // while closeAll waits
  bool closingAll_ = false;
};

}  // namespace tarnuvo::host
