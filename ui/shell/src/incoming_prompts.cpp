/*
 * Decides which incoming offer or conflict the user is asked about, one at a time, and builds the
 * texts of the notifications for incoming transfers. A change of the controller leads to schedule,
 * which folds a burst of changes into one deferred sync. That pass compares the snapshot with the
 * prompt on screen and with the keys already shown, then opens the next unseen one. Closing a
 * prompt schedules another pass, so the queue moves on without a new snapshot. The notification
 * functions share no state with the queue.
 */
#include "tarnuvo/ui/shell/incoming_prompts.hpp"

#include <QString>

#include <algorithm>

#include "tarnuvo/ui/app/formatters.hpp"

namespace tarnuvo::ui {

// The prefix keeps an offer and a conflict with the same id apart: id 7 gives offer:7 or
// conflict:7.
std::string IncomingPrompt::queueKey() const {
  return std::string(kind == IncomingPromptKind::offer ? "offer:" : "conflict:") + id;
}

std::vector<IncomingPrompt> IncomingPrompt::pending(const SnapshotPtr& snapshot) {
  std::vector<IncomingPrompt> prompts;
  if (!snapshot) return prompts;
  prompts.reserve(snapshot->incomingOffers.size() + snapshot->conflictRequests.size());
  // Offers go in before conflicts. Since sync opens the first unseen entry, a waiting offer is
  // asked before a conflict.
  for (const IncomingOffer& offer : snapshot->incomingOffers) prompts.push_back({IncomingPromptKind::offer, offer.id});
  for (const ConflictRequest& conflict : snapshot->conflictRequests) {
    prompts.push_back({IncomingPromptKind::conflict, conflict.id});
  }
  return prompts;
}

PromptQueue::PromptQueue(AppShellController& controller, AfterNextFrame afterNextFrame, QObject* parent)
    : QObject(parent), controller_(&controller), afterNextFrame_(std::move(afterNextFrame)) {
  connect(controller_, &AppShellController::changed, this, &PromptQueue::schedule);
}

void PromptQueue::schedule() {
  if (scheduled_ || disposed_) return;
  scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  afterNextFrame_([this, alive] {
    if (alive.expired()) return;
    // Cleared before sync runs, so that a closeActive inside it can schedule a further pass.
    scheduled_ = false;
    sync();
  });
}

void PromptQueue::sync() {
  if (disposed_) return;
  const std::vector<IncomingPrompt> pending = IncomingPrompt::pending(controller_->snapshot());
  std::set<std::string> keys;
  for (const IncomingPrompt& prompt : pending) keys.insert(prompt.queueKey());
  if (active_) {
    // The prompt on screen stays while its request is still in the snapshot, and newer requests
    // wait behind it.
    if (keys.contains(active_->queueKey())) return;
    closeActive();
  }
  // Keys whose request has left the snapshot are forgotten, so the same request may prompt again
  // if it returns. Keys still pending stay, which keeps a prompt the user closed from opening
  // again.
  std::erase_if(shown_, [&keys](const std::string& key) { return !keys.contains(key); });
  for (const IncomingPrompt& prompt : pending) {
    std::string key = prompt.queueKey();
    if (shown_.contains(key)) continue;
    shown_.insert(std::move(key));
    active_ = prompt;
    emit changed();
    return;
  }
}

void PromptQueue::closeActive() {
  if (!active_) return;
  active_.reset();
  emit changed();
  schedule();
}

// The flag is set first, so a pass that is already scheduled returns without opening anything.
// Unlike closeActive, this schedules no further pass.
void PromptQueue::dispose() {
  disposed_ = true;
  if (active_) {
    active_.reset();
    emit changed();
  }
}

QString PromptQueue::activeKey() const { return active_ ? QString::fromStdString(active_->queueKey()) : QString(); }

QString PromptQueue::activeKind() const {
  if (!active_) return {};
  return active_->kind == IncomingPromptKind::offer ? QStringLiteral("offer") : QStringLiteral("conflict");
}

QString PromptQueue::activeId() const { return active_ ? QString::fromStdString(active_->id) : QString(); }

// Turns a sender's name into one short line. A run of line breaks and tabs becomes a single space,
// so "A", CR, LF, "B" gives "A B", and a name with nothing left gives the app's name.
std::string notificationSenderName(std::string_view name, const l10n::AppLocalizations& texts) {
  std::u32string folded;
  bool inRun = false;
  // Bidi controls in a name from another device could make the rest of the
  // text read backwards; they go first, as on the cards.
  const QString cleaned = withoutBidiControls(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  for (char32_t c : cleaned.toStdU32String()) {
    if (c == U'\r' || c == U'\n' || c == U'\t') {
      if (!inRun) folded.push_back(U' ');
      inRun = true;
      continue;
    }
    inRun = false;
    folded.push_back(c);
  }
  QString trimmed = QString::fromStdU32String(folded).trimmed();
  if (trimmed.isEmpty()) return std::string(texts.appName());
  std::u32string points = trimmed.toStdU32String();
  // The length is counted in code points, so the cut cannot split a surrogate pair. A name of 60
  // points keeps 47 and gets the ellipsis, 48 in all.
  if (points.size() > 48) {
    points.resize(47);
    points.push_back(U'\u2026');
  }
  return QString::fromStdU32String(points).toStdString();
}

std::optional<NotificationText> incomingNotificationText(const IncomingNotificationEvent& event,
                                                         std::string_view senderName,
                                                         const l10n::AppLocalizations& texts) {
  const std::string name = notificationSenderName(senderName, texts);
  // A count of 0 or less is worded as one item.
  const std::int64_t count = std::max<std::int64_t>(event.itemCount, 1);
  switch (event.kind) {
    case IncomingNotificationKind::cancel:
      return std::nullopt;
    case IncomingNotificationKind::offer:
      return NotificationText{std::string(texts.incomingNotificationTitle()),
                              event.isText ? texts.incomingNotificationTextBody(name)
                                           : texts.incomingNotificationFilesBody(name, count)};
    case IncomingNotificationKind::autoReceive:
      return NotificationText{std::string(texts.incomingAutoReceiveNotificationTitle()),
                              texts.incomingAutoReceiveNotificationFilesBody(name, count)};
  }
  return std::nullopt;
}

}  // namespace tarnuvo::ui
