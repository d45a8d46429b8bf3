#pragma once
// Incoming prompts: the offers and name conflicts of a snapshot that wait
// for the receiver, one prompt on screen at a time in a stable order, and
// the texts of the system notifications of incoming offers.
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/app/app_shell_controller.hpp"

namespace tarnuvo::ui {

enum class IncomingPromptKind { offer, conflict };

struct IncomingPrompt {
  IncomingPromptKind kind = IncomingPromptKind::offer;
  std::string id;

  // "offer:<id>" or "conflict:<id>": offers and conflicts have separate ids.
  std::string queueKey() const;
  bool operator==(const IncomingPrompt&) const = default;

  // Every pending offer in the snapshot's order, then every conflict in
  // its order; none without a snapshot. Remembered offers are never
  // prompted.
  static std::vector<IncomingPrompt> pending(const SnapshotPtr& snapshot);
};

// Runs a callback once after the next frame is drawn.
using AfterNextFrame = std::function<void(std::function<void()>)>;

// Which prompt is on screen. Every change of the controller and every
// closing schedules one sync after the next frame (any number of changes
// within a frame give one sync). A sync keeps a prompt that is still
// pending, closes one that vanished, forgets the shown keys that are no
// longer pending and opens the first pending prompt not shown yet, so a
// prompt the user closed does not come back while it stays pending.
class PromptQueue : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString activeKey READ activeKey NOTIFY changed)
  Q_PROPERTY(QString activeKind READ activeKind NOTIFY changed)
  Q_PROPERTY(QString activeId READ activeId NOTIFY changed)

 public:
  PromptQueue(AppShellController& controller, AfterNextFrame afterNextFrame, QObject* parent = nullptr);

  void schedule();
  void sync();
  // Closes the prompt on screen, if any, and schedules a sync.
  Q_INVOKABLE void closeActive();
  // Stops scheduling; a scheduled sync does nothing.
  void dispose();

  const std::optional<IncomingPrompt>& active() const { return active_; }
  const std::set<std::string>& shownKeys() const { return shown_; }
  bool syncScheduled() const { return scheduled_; }
  QString activeKey() const;
  QString activeKind() const;
  QString activeId() const;

 signals:
  void changed();

 private:
  AppShellController* controller_;
  AfterNextFrame afterNextFrame_;
  std::optional<IncomingPrompt> active_;
  std::set<std::string> shown_;
  bool scheduled_ = false;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The sender's name in a notification: bidi controls are dropped, runs of
// carriage returns, line feeds and tabs become one space, the ends are trimmed, an empty name
// becomes the app's name, and a name over 48 code points keeps its first
// 47 and "…".
std::string notificationSenderName(std::string_view name, const l10n::AppLocalizations& texts);

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

// The title and text of an offer or an automatic reception (none for a
// withdrawal), with `senderName` the remark or the reported name; a count
// below 1 reads 1.
std::optional<NotificationText> incomingNotificationText(const IncomingNotificationEvent& event,
                                                         std::string_view senderName,
                                                         const l10n::AppLocalizations& texts);

}  // namespace tarnuvo::ui
