// Update prompts and the store-review timing of the shell page.
#include "tarnuvo/ui/shell/shell_updates.hpp"

#include <QPointer>

#include "tarnuvo/ui/shell/shell_page.hpp"
#include "tarnuvo/ui/update_controller/store_review.hpp"

namespace tarnuvo::ui {

// Turns an updater code into the key of a notice text. A code not listed here falls through to
// updateFailed, so the caller gets a key even for a code added later.
std::string updateErrorText(std::string_view code) {
  if (code == "waiting") return "updateWaiting";
  if (code == "manual_install") return "updateManualInstall";
  if (code == "install_permission") return "updateInstallPermission";
  return "updateFailed";
}

// An empty code means there is nothing to tell, so completion callbacks can call this without
// first checking whether the update failed.
void showUpdateError(ShellNotices* notices, const std::optional<UpdateErrorCode>& code) {
  if (!code || notices == nullptr) return;
  notices->queue(ShellNotice{updateErrorText(updateErrorCodeText(*code).toStdString()), {}});
}

void openStore(UpdateController& updates, ShellNotices* notices, bool writeReview) {
  const char* failure = writeReview ? "rateAppOpenFailed" : "updateStoreOpenFailed";
  // The answer can arrive after the notices are destroyed. QPointer turns null by itself then, and
  // the callback drops the message. The failure pointer is a string literal, so it may be captured
  // as it is.
  QPointer<ShellNotices> bar = notices;
  updates.openStore(writeReview, [bar, failure](bool opened) {
    if (!opened && bar) bar->queue(ShellNotice{failure, {}});
  });
}

// --- the page's part

QString ShellPage::updateDialogName() const {
  switch (updateDialog_) {
    case UpdateDialog::none:
      return {};
    case UpdateDialog::available:
      return QStringLiteral("available");
    case UpdateDialog::ready:
      return QStringLiteral("ready");
  }
  return {};
}

bool ShellPage::updateRequired() const {
  return with_.updates != nullptr && with_.updates->action() == UpdateAction::required;
}

bool ShellPage::updateStoreAction() const {
  if (with_.updates == nullptr) return false;
  const std::optional<UpdateChannel> channel = with_.updates->channel();
  // This build's own channel updates itself; only a store build sends the
  // user to its store page.
  return channel && isStoreChannel(*channel);
}

// Needs a notice, a store channel and a required action together. A required update on another
// channel gives false here while updateRequired() gives true.
bool ShellPage::storeGateClosed() const {
  if (with_.updates == nullptr || !with_.updates->notice()) return false;
  return updateStoreAction() && with_.updates->action() == UpdateAction::required;
}

// Unlike the free openStore(), this keeps the result in page state instead of queueing a notice. A
// later successful opening clears an earlier failure.
void ShellPage::openUpdateStore() {
  if (with_.updates == nullptr || !mounted()) return;
  std::weak_ptr<bool> alive = alive_;
  with_.updates->openStore(false, [this, alive](bool opened) {
    // The weak pointer is tested first because mounted() already reads the page, which may be gone
    // by now.
    if (alive.expired() || !mounted()) return;
    updateStoreOpenFailed_ = !opened;
    emit changed();
  });
}

QString ShellPage::updateVersion() const {
  if (with_.updates == nullptr || !with_.updates->notice()) return {};
  return with_.updates->notice()->version();
}

QString ShellPage::updateMessage() const {
  if (with_.updates == nullptr || !with_.updates->notice()) return {};
  const l10n::AppLocalizations texts =
      with_.catalogue ? with_.catalogue() : l10n::catalogueFor(l10n::CatalogueLocale::en);
  return with_.updates->notice()->message(with_.updates->action(),
                                           QLocale(QString::fromUtf8(texts.localeName().data(),
                                                                     static_cast<qsizetype>(texts.localeName().size()))));
}

void ShellPage::handleUpdateChange() {
  UpdateController* updates = with_.updates;
  if (updates == nullptr) return;
  const std::optional<UpdateChannel> channel = updates->channel();
  // Stands before the guard below, so the review controller is initialized even while a dialog is
  // open or the page is not mounted.
  if (channel && isStoreChannel(*channel) && with_.review != nullptr) with_.review->initialize();
  // Leaves before either take call, so a prompt is not taken while it could not be shown. Of two
  // waiting prompts, available is tried first.
  if (updateDialog_ != UpdateDialog::none || !mounted()) return;
  if (updates->takeAvailablePrompt()) {
    updateDialog_ = UpdateDialog::available;
  } else if (updates->takeReadyPrompt()) {
    updateDialog_ = UpdateDialog::ready;
  } else {
    return;
  }
  emit changed();
  emit updateDialogRequested();
}

// Refusing an available update postpones it. Accepting it opens the store page on a store channel,
// and otherwise queues a notice and installs. For a ready update, accepting installs and refusing
// only closes the dialog.
void ShellPage::answerUpdateDialog(bool accepted) {
  UpdateController* updates = with_.updates;
  // Copied because the member is cleared before the branches below need it.
  const UpdateDialog shown = updateDialog_;
  if (shown == UpdateDialog::none || updates == nullptr) return;
  const bool store = updateStoreAction();
  // The dialog is over whatever follows, so a later prompt can open.
  updateDialog_ = UpdateDialog::none;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  auto reportError = [this, alive, updates] {
    // When the install ends without an error, error() is empty and showUpdateError() stays silent.
    if (!alive.expired() && mounted()) showUpdateError(&notices_, updates->error());
  };
  if (shown == UpdateDialog::available) {
    if (!accepted) {
      updates->postpone();
      return;
    }
    if (store) {
      openStore(*updates, &notices_);
      return;
    }
    notices_.queue(ShellNotice{"updateDownloading", {}});
    updates->install(reportError);
    return;
  }
  if (accepted) updates->install(reportError);
}

void ShellPage::onTransferCompletedForReview() {
  StoreReviewController* review = with_.review;
  if (review == nullptr) return;
  // The transfer is recorded even when the page is not mounted; only the request itself depends on
  // that.
  review->recordCompletedTransfer();
  if (!mounted() || !review->isEligibleToPrompt()) return;
  reviewArmed_ = true;
  reviewTimer_ = UiClock::current().singleShot(kReviewDelayMs, [this] {
    reviewArmed_ = false;
    // Checked again because the page can be unmounted during the delay.
    if (!mounted() || with_.review == nullptr) return;
    ++reviewRequests_;
    // The check is handed over as a callable, so the review controller can ask about the page at
    // the moment it needs the answer.
    with_.review->maybeRequestReview([this] { return canPresentStoreReview(); });
  });
}

void ShellPage::onTransferFailedForReview() {
  reviewTimer_.reset();
  reviewArmed_ = false;
  if (with_.review != nullptr) with_.review->recordFailedTransfer();
}

// A review may show only when nothing else claims the user: no busy or required update, prompt,
// update dialog or open details.
bool ShellPage::canPresentStoreReview() const {
  if (!mounted()) return false;
  // An activity state not yet known counts as active.
  if (applicationActive_.has_value() && !*applicationActive_) return false;
  if (with_.updates != nullptr) {
    if (with_.updates->isBusy && with_.updates->isBusy()) return false;
    if (with_.updates->action() == UpdateAction::required) return false;
  }
  if (prompts_->active()) return false;
  if (updateDialog_ != UpdateDialog::none) return false;
  if (!details_.empty()) return false;
  return true;
}

}  // namespace tarnuvo::ui
