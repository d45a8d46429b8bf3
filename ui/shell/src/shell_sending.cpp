// The send selection and its sources: pickers, typed text, the clipboard, a
// screenshot, shared items and paths handed over by the main program; the
// send itself and copying a transfer's item to the clipboard.
#include <fcntl.h>

#include <algorithm>
#include <unordered_set>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/grapheme.hpp"
#include "tarnuvo/ui/sending/send_selection.hpp"
#include "tarnuvo/ui/sending/text_draft.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"

namespace tarnuvo::ui {

namespace {

// Counts characters as the user sees them, in grapheme clusters. The limit in bytes,
// kMaxTextDraftBytes, applies as well.
constexpr std::size_t kMaxTextEntryCharacters = 262'144;

// Text and clipboard items count as staged, and appendSendSelection does not mix them with other
// items.
bool isStaged(const SelectedFileMetadata& item) { return item.isText || item.isClipboard; }

bool anyStaged(const std::vector<SelectedFileMetadata>& items) {
  return std::any_of(items.begin(), items.end(), isStaged);
}

// A staged file the shell no longer needs; a file-system error is ignored.
void deleteStagedFile(const std::string& path) {
  if (path.empty()) return;
  (void)file_system().unlinkat(AT_FDCWD, path.c_str(), 0);
}

ShellNotice notice(const char* key, QVariantList args = {}) { return ShellNotice{key, std::move(args)}; }

}  // namespace

// Gives nothing both when no function was supplied and when the function finds no folder. Callers
// treat the two alike and show a failure notice.
std::optional<std::filesystem::path> ShellPage::support() const {
  return with_.supportDirectory ? with_.supportDirectory() : std::nullopt;
}

// The order is that of selection_, so an index in this list is a position that
// removeSendSelectionItems understands. An item without a source title shows its name.
QVariantList ShellPage::selectionItems() const {
  QVariantList items;
  for (const SelectedFileMetadata& item : selection_) {
    items.push_back(QVariantMap{{QStringLiteral("path"), QString::fromStdString(item.path)},
                                {QStringLiteral("name"), QString::fromStdString(item.name)},
                                {QStringLiteral("size"), QVariant::fromValue<qint64>(item.size)},
                                {QStringLiteral("isDirectory"), item.isDirectory},
                                {QStringLiteral("isText"), item.isText},
                                {QStringLiteral("isClipboard"), item.isClipboard},
                                {QStringLiteral("title"), QString::fromStdString(item.sourceTitle.value_or(item.name))}});
  }
  return items;
}

QVariantList ShellPage::deviceItems() const {
  QVariantList items;
  const SnapshotPtr& snapshot = controller_->snapshot();
  if (!snapshot) return items;
  for (const DashboardDevice& device : snapshot->devices) {
    items.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(device.id)},
                                {QStringLiteral("name"), QString::fromStdString(device.name)},
                                {QStringLiteral("reachable"), device.reachable}});
  }
  return items;
}

// Does not release the items it overwrites. A caller that drops items has to pass them to release
// itself.
void ShellPage::setSelection(std::vector<SelectedFileMetadata> items) {
  selection_ = std::move(items);
  emit changed();
}

void ShellPage::release(std::vector<SelectedFileMetadata> items) {
  if (!items.empty()) controller_->releaseSelection(items);
}

// Adds items to the selection, or replaces it when a staged item is on either side. The replacing
// path always succeeds. When merging fails, the new items are released, the selection stays as it
// was and the caller reports the error.
Result<void, SendError> ShellPage::appendSendSelection(std::vector<SelectedFileMetadata> items) {
  // A staged item never shares the selection with other items.
  if (pendingDraftPath_ || anyStaged(selection_) || anyStaged(items)) {
    replaceSendSelection(std::move(items));
    return {};
  }
  auto merged = mergeSendSelection(selection_, items);
  if (!merged) {
    release(std::move(items));
    return fail(merged.error());
  }
  if (mounted()) setSelection(merged->items);
  if (!merged->skipped.empty()) {
    // A skipped item may have the path of one that was kept. If /a is in the selection and a
    // second /a is skipped, releasing the second would also give back what the first still uses,
    // so only paths found nowhere in the result are released.
    std::unordered_set<std::string> kept;
    for (const auto& item : merged->items) kept.insert(item.path);
    std::vector<SelectedFileMetadata> unused;
    for (auto& item : merged->skipped) {
      if (!kept.contains(item.path)) unused.push_back(std::move(item));
    }
    release(std::move(unused));
    if (mounted()) {
      // The number shown counts skipped groups, not single skipped items.
      notices_.queue(notice("duplicateSelectionSkipped", {QVariant::fromValue<qint64>(
                                                              static_cast<qint64>(merged->skippedGroups))}));
    }
  }
  return {};
}

// Swaps in a new selection, then releases the old items and deletes the old draft. The old state
// is taken out of the members first, because setSelection emits changed while the swap is under
// way. A caller that brings a new staged file must set pendingDraftPath_ after this call: set
// earlier, it would be taken for the old draft and its file deleted.
void ShellPage::replaceSendSelection(std::vector<SelectedFileMetadata> items) {
  std::vector<SelectedFileMetadata> old = std::move(selection_);
  selection_.clear();
  std::optional<std::string> draft = std::move(pendingDraftPath_);
  // An optional that was moved from still holds a value, so without the reset a draft would seem
  // to be pending.
  pendingDraftPath_.reset();
  if (mounted()) {
    setSelection(std::move(items));
  } else {
    release(std::move(items));
  }
  release(std::move(old));
  if (draft) deleteStagedFile(*draft);
}

// Positions refer to the selection as it is now. Repeated ones and ones past the end do no harm:
// with A, B, C and the positions 0, 0, 7, only A is removed.
void ShellPage::removeSendSelectionItems(const std::vector<std::size_t>& positions) {
  std::vector<SelectedFileMetadata> remaining;
  std::vector<SelectedFileMetadata> removed;
  for (std::size_t at = 0; at < selection_.size(); ++at) {
    const bool drop = std::find(positions.begin(), positions.end(), at) != positions.end();
    (drop ? removed : remaining).push_back(selection_[at]);
  }
  if (removed.empty()) return;
  // Removing everything goes through replaceSendSelection, which deals with the draft as well.
  if (remaining.empty()) {
    replaceSendSelection({});
    return;
  }
  // The draft file is deleted only if its own item is among those removed.
  if (pendingDraftPath_ && std::any_of(removed.begin(), removed.end(), [this](const SelectedFileMetadata& item) {
        return item.path == *pendingDraftPath_;
      })) {
    const std::string draft = *pendingDraftPath_;
    pendingDraftPath_.reset();
    deleteStagedFile(draft);
  }
  setSelection(std::move(remaining));
  release(std::move(removed));
}

// --- pickers

void ShellPage::appendPicked(std::optional<std::vector<SelectedFileMetadata>> picked) {
  // No answer and an empty answer both mean that nothing was picked, and the selection stays.
  if (!picked || picked->empty()) return;
  if (!mounted()) {
    // The page closed while the picker was open, so the picked items are given back and not kept.
    release(std::move(*picked));
    return;
  }
  if (!appendSendSelection(std::move(*picked))) controller_->reportSelectionLimit();
}

void ShellPage::chooseFiles() {
  if (!mounted()) return;
  std::weak_ptr<bool> alive = alive_;
  controller_->selectFiles([this, alive](std::optional<std::vector<SelectedFileMetadata>> picked) {
    // The picker can answer after the page is destroyed, and then the members must not be touched.
    // A page that still exists but is closed is handled in appendPicked.
    if (!alive.expired()) appendPicked(std::move(picked));
  });
}

void ShellPage::chooseMedia() {
  if (!mounted()) return;
  std::weak_ptr<bool> alive = alive_;
  controller_->selectMedia([this, alive](std::optional<std::vector<SelectedFileMetadata>> picked) {
    if (!alive.expired()) appendPicked(std::move(picked));
  });
}

void ShellPage::chooseDirectory() {
  if (!mounted()) return;
  std::weak_ptr<bool> alive = alive_;
  controller_->selectDirectory([this, alive](std::optional<std::vector<SelectedFileMetadata>> picked) {
    if (!alive.expired()) appendPicked(std::move(picked));
  });
}

// --- typed text

bool ShellPage::textEntryAcceptable(const QString& text) const {
  const QByteArray utf8 = text.toUtf8();
  // The size in bytes is tested first, which also bounds the work of counting graphemes. Empty
  // text is refused.
  if (utf8.isEmpty() || static_cast<std::size_t>(utf8.size()) > kMaxTextDraftBytes) return false;
  // A letter e followed by a combining accent takes 3 bytes but counts as one character here.
  return grapheme::count(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))) <=
         kMaxTextEntryCharacters;
}

void ShellPage::chooseText() {
  if (!mounted() || pendingText_) return;
  std::weak_ptr<bool> alive = alive_;
  // The stored function is also the sign that an entry is open: it blocks a second request here
  // and the paste shortcut in handleHardwareKey.
  pendingText_ = [this, alive](std::optional<std::string> text) {
    if (!alive.expired()) onTextEntered(std::move(text));
  };
  emit textEntryRequested();
}

void ShellPage::finishTextEntry(const QVariant& text) {
  if (!pendingText_) return;
  // Taken out before it is called, so one request is answered once and the answer may lead to a
  // new request. The explicit null is needed because a moved-from function has no defined content.
  auto answer = std::move(pendingText_);
  pendingText_ = nullptr;
  // A null or invalid value means the entry was cancelled. Empty text is passed on and then
  // dropped by onTextEntered.
  if (text.isNull() || !text.isValid()) {
    answer(std::nullopt);
  } else {
    answer(text.toString().toStdString());
  }
}

void ShellPage::onTextEntered(std::optional<std::string> text) {
  // The size is tested again because finishTextEntry passes on whatever it is given, without
  // asking textEntryAcceptable.
  if (!text || !mounted() || text->empty() || text->size() > kMaxTextDraftBytes) return;
  std::optional<std::filesystem::path> folder = support();
  if (!folder) {
    notices_.queue(notice("textDraftFailed"));
    return;
  }
  auto staged = stageTextTransferDraft(*folder, *text);
  if (!staged) {
    notices_.queue(notice("textDraftFailed"));
    return;
  }
  // Copied before the item is moved into the selection, as the path is needed afterwards to mark
  // the draft.
  const std::string path = staged->path;
  replaceSendSelection({std::move(*staged)});
  pendingDraftPath_ = path;
  // replaceSendSelection has already emitted changed, but at that time the draft path was not set
  // yet.
  emit changed();
}

// --- the clipboard

void ShellPage::chooseClipboard() {
  if (!mounted() || clipboardLoading_ || controller_->busy()) return;
  // The loader is built on first use and kept. Where no reader was supplied, it gets the system's
  // plain text reader and the loader for dropped paths.
  if (!clipboardLoader_) {
    ClipboardSelectionLoader::Collaborators loaderWith;
    loaderWith.supportDirectory = with_.supportDirectory;
    loaderWith.readPlainText = with_.readPlainText ? with_.readPlainText : ClipboardSelectionLoader::ReadPlainText(
                                                                              [] { return readSystemPlainText(); });
    loaderWith.loadFileMetadata = with_.loadPaths ? with_.loadPaths : ClipboardSelectionLoader::LoadFileMetadata(
                                                                          loadDesktopDropMetadata);
    clipboardLoader_ = std::make_unique<ClipboardSelectionLoader>(*with_.clipboard, std::move(loaderWith));
  }
  // Set before the load begins: a loader that answers at once would otherwise clear the flag
  // first, and it would then stay set.
  clipboardLoading_ = true;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  clipboardLoader_->load([this, alive](ClipboardSelectionResult result) {
    if (alive.expired() || !mounted()) {
      // Nobody is left to take the result, so the file staged for it is deleted here.
      if (result.stagedPath) deleteStagedFile(*result.stagedPath);
      return;
    }
    // The result is applied while the flag is still set, so no second read can start in between.
    onClipboardLoaded(std::move(result));
    clipboardLoading_ = false;
    emit changed();
  });
}

void ShellPage::onClipboardLoaded(ClipboardSelectionResult result) {
  const std::string code = result.code.value_or(std::string());
  switch (result.status) {
    case ClipboardSelectionStatus::ok:
      // A staged result replaces the selection and becomes the pending draft. Plain file
      // references are added to what is already selected.
      if (result.stagedPath) {
        replaceSendSelection(std::move(result.items));
        pendingDraftPath_ = result.stagedPath;
      } else if (!appendSendSelection(std::move(result.items))) {
        controller_->reportSelectionLimit();
      }
      return;
    case ClipboardSelectionStatus::empty:
      // The outcomes of a read use show and not queue, so the answer to the user's action appears
      // at once in place of the notice on screen.
      return notices_.show(notice("clipboardEmpty"));
    case ClipboardSelectionStatus::unsupportedFiles:
      return notices_.show(notice("clipboardUnsupportedFiles"));
    case ClipboardSelectionStatus::tooLarge:
      // The code picks the exact wording. A code not known here falls back to the notice about the
      // image.
      if (code == "text_too_large") return notices_.show(notice("clipboardTextTooLarge"));
      if (code == "too_many_files") return notices_.show(notice("messageSelectionLimit"));
      return notices_.show(notice("clipboardImageTooLarge"));
    case ClipboardSelectionStatus::denied:
      return notices_.show(notice("clipboardReadDenied"));
    case ClipboardSelectionStatus::error:
      if (code == "desktop_files_failed") return notices_.show(notice("droppedItemsFailed"));
      if (code == "draft_failed") return notices_.show(notice("textDraftFailed"));
      return notices_.show(notice("clipboardReadFailed"));
  }
}

// --- a screenshot

void ShellPage::captureScreenshot() {
  // One capture at a time, and none during a clipboard read, since both end by replacing the
  // selection and the pending draft.
  if (!mounted() || capturingScreenshot_ || clipboardLoading_ || controller_->busy()) return;
  if (with_.screenshot == nullptr) return;
  std::optional<std::filesystem::path> folder = support();
  if (!folder) {
    notices_.show(notice("screenshotFailed"));
    return;
  }
  capturingScreenshot_ = true;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  // The capture writes into the staging folder below the support folder, so its file is treated
  // like a clipboard draft and deleted once it is not needed.
  with_.screenshot->startCapture(
      true, true, (*folder / kClipboardStagingFolder).string(), [this, alive](ScreenshotCaptureResult result) {
        if (alive.expired() || !mounted()) {
          if (result.path) deleteStagedFile(*result.path);
          return;
        }
        onCaptured(std::move(result));
        capturingScreenshot_ = false;
        emit changed();
      });
}

void ShellPage::onCaptured(ScreenshotCaptureResult result) {
  switch (result.status) {
    case ScreenshotCaptureStatus::captured:
      if (auto item = screenshotResultToSelection(result)) {
        const std::string path = item->path;
        replaceSendSelection({std::move(*item)});
        pendingDraftPath_ = path;
        if (selectedTab_ != DashboardTab::send) selectTab(QStringLiteral("send"));
      } else if (result.path) {
        // Nothing the selection can hold: the staged file is not needed.
        deleteStagedFile(*result.path);
      }
      return notices_.show(notice("screenshotCopied"));
    case ScreenshotCaptureStatus::saved:
      return notices_.show(notice("screenshotSaved"));
    // These two outcomes end without a notice, and the selection stays as it was.
    case ScreenshotCaptureStatus::cancelled:
    case ScreenshotCaptureStatus::busy:
      return;
    case ScreenshotCaptureStatus::permissionDenied:
      return showCapturePermissionDialog();
    case ScreenshotCaptureStatus::tooLarge:
      return notices_.show(notice("clipboardImageTooLarge"));
    case ScreenshotCaptureStatus::unsupported:
    case ScreenshotCaptureStatus::error:
      return notices_.show(notice("screenshotFailed"));
  }
}

// Opens the dialog at most once at a time. Both a refused capture and a screenshot event lead
// here, and while the flag is set the paste shortcut is off.
void ShellPage::showCapturePermissionDialog() {
  if (!mounted() || capturePermissionDialogOpen_) return;
  capturePermissionDialogOpen_ = true;
  emit changed();
  emit capturePermissionRequested();
}

void ShellPage::capturePermissionDialogClosed(bool openSettings) {
  if (!capturePermissionDialogOpen_) return;
  // Cleared first, so that a second close report is ignored and the settings are opened once.
  capturePermissionDialogOpen_ = false;
  emit changed();
  if (openSettings && with_.screenshot != nullptr) with_.screenshot->openPermissionSettings([] {});
}

// --- items handed over by other programs

void ShellPage::consumeSystemShare() {
  // During start-up the share is left with its source. The callback in start calls this again once
  // the engine is ready.
  if (with_.shares == nullptr || !mounted() || controller_->initializing()) return;
  // A call that arrives during a pass, for example through a signal that the new selection emits,
  // only asks for another pass. Nested passes cannot happen, and the later share is still
  // collected.
  if (consumingShare_) {
    shareAgain_ = true;
    return;
  }
  consumingShare_ = true;
  do {
    shareAgain_ = false;
    std::optional<std::vector<SelectedFileMetadata>> shared = with_.shares->consumePendingDraft();
    if (shared && !shared->empty() && mounted()) {
      if (appendSendSelection(std::move(*shared))) {
        selectTab(QStringLiteral("send"));
      } else {
        // A share the selection cannot take is reported through the controller, and the tab does
        // not change.
        controller_->reportShareFailure(std::nullopt);
      }
    }
  } while (shareAgain_ && mounted());
  consumingShare_ = false;
}

void ShellPage::consumeDesktopOpenPaths() {
  if (!mounted()) return;
  // The answer comes through a callback, so the flag stays set until the last pass has been
  // answered. Requests in the meantime are folded into one more pass.
  if (consumingOpenPaths_) {
    openPathsAgain_ = true;
    return;
  }
  consumingOpenPaths_ = true;
  openPathsPass();
}

void ShellPage::openPathsPass() {
  // Cleared before the paths are requested, so a call that comes while the answer is pending sets
  // it again and is not lost.
  openPathsAgain_ = false;
  std::weak_ptr<bool> alive = alive_;
  with_.desktop->consumeOpenPaths([this, alive](Result<std::vector<std::string>, ChannelError> paths) {
    if (alive.expired()) return;
    if (!mounted()) {
      consumingOpenPaths_ = false;
      return;
    }
    // Three things count as failure: an error of the channel, paths that cannot be loaded and a
    // selection that refuses them. An empty list is no failure and stays silent.
    bool failed = !paths;
    if (paths && !paths->empty()) {
      auto loader = with_.loadPaths ? with_.loadPaths : ClipboardSelectionLoader::LoadFileMetadata(loadDesktopDropMetadata);
      auto items = loader(*paths);
      if (!items || !appendSendSelection(std::move(*items))) {
        failed = true;
      } else if (mounted()) {
        selectTab(QStringLiteral("send"));
      }
    }
    if (failed && mounted()) notices_.queue(notice("contextMenuItemsFailed"));
    if (openPathsAgain_ && mounted()) {
      // The busy flag stays set across the next pass, so no other call can start one beside it.
      openPathsPass();
      return;
    }
    consumingOpenPaths_ = false;
  });
}

// --- sending

void ShellPage::sendTo(const QString& deviceId) {
  const SnapshotPtr& snapshot = controller_->snapshot();
  if (!snapshot) return;
  const std::string id = deviceId.toStdString();
  for (const DashboardDevice& device : snapshot->devices) {
    // The device is copied, so it stays valid if sending leads to a new snapshot. An id that is
    // not in the list is ignored.
    if (device.id == id) return sendTo(DashboardDevice(device));
  }
}

void ShellPage::sendTo(const DashboardDevice& device) {
  if (!mounted() || selection_.empty()) return;
  // This platform asks no permission for notifications, so the step before
  // a transfer always goes on.
  std::weak_ptr<bool> alive = alive_;
  controller_->sendSelection(device, selection_, [this, alive](AppShellController::SendOutcome outcome) {
    if (alive.expired() || !mounted()) return;
    // Only a send the engine accepted empties the selection: a refusal
    // (another command ran) or an engine error keeps the items and the
    // draft for another try.
    if (!outcome.accepted) return;
    // The draft is forgotten before the selection is emptied. Otherwise replaceSendSelection would
    // delete the staged file, which the accepted transfer may still have to read.
    pendingDraftPath_.reset();
    replaceSendSelection({});
    const std::optional<TransferTask>& task = outcome.task;
    // Only a file transfer that is still under way opens its details. Text and clipboard items,
    // and transfers that have already ended, do not.
    if (task && !task->isClipboard && !task->isText && task->status != TransferTaskStatus::completed &&
        task->status != TransferTaskStatus::failed && task->status != TransferTaskStatus::cancelled) {
      openTransferDetails(QString::fromStdString(task->id));
    }
  });
}

// --- the clipboard from transfers

void ShellPage::copyClipboardTask(const QString& transferId) {
  const SnapshotPtr& snapshot = controller_->snapshot();
  if (!snapshot) return;
  const std::string id = transferId.toStdString();
  for (const TransferTask& task : snapshot->transfers) {
    // Hands over a copy of the task, which does not depend on the snapshot staying in place. An
    // unknown id does nothing.
    if (task.id == id) return copyClipboardTask(TransferTask(task));
  }
}

void ShellPage::copyClipboardTask(const TransferTask& task) {
  if (!mounted()) return;
  std::weak_ptr<bool> alive = alive_;
  coordinator_->copyTask(task, [this, alive](std::string answer) {
    if (alive.expired() || !mounted()) return;
    if (answer == "ok") return notices_.show(notice("clipboardCopied"));
    if (answer == "error:too_large") return notices_.show(notice("clipboardWriteTooLarge"));
    if (answer == "error:path_unavailable") return notices_.show(notice("clipboardContentUnavailable"));
    // A deferred write is neither a success nor a failure yet, so no notice is shown.
    if (answer == "deferred_background") return;
    // An answer not named above ends here and counts as a failure.
    notices_.show(notice("clipboardWriteFailed"));
  });
}

// Stays silent when the details of this transfer are open. One skipped item out of one gets the
// single wording, while one out of three gets the count wording with the number 1.
void ShellPage::showSkippedNotice(const TransferTask& task) {
  if (!mounted() || detailsOpen(task.id)) return;
  const bool single = task.itemCount == 1 && task.skippedCount == 1;
  const bool sent = task.direction == TransferDirection::send;
  if (single) return notices_.show(notice(sent ? "skippedSentSingle" : "skippedReceivedSingle"));
  notices_.show(notice(sent ? "skippedSentCount" : "skippedReceivedCount",
                       {QVariant::fromValue<qint64>(static_cast<qint64>(task.skippedCount))}));
}

void ShellPage::showNoticeText(const QString& text) {
  if (!mounted() || text.isEmpty()) return;
  // Carries finished text in the third field and leaves the key empty, unlike the notices above,
  // which name a message by its key.
  notices_.show(ShellNotice{{}, {}, text.toStdString()});
}

// Reports a copy that the coordinator made by itself. Unlike copyClipboardTask, it has no separate
// notice for a path that is unavailable, which falls under the general failure.
void ShellPage::onAutoClipboardWriteComplete(const std::string& answer) {
  if (!mounted()) return;
  if (answer == "ok") return notices_.show(notice("clipboardCopied"));
  if (answer == "error:too_large") return notices_.show(notice("clipboardWriteTooLarge"));
  if (answer == "deferred_background") return;
  notices_.show(notice("clipboardWriteFailed"));
}

}  // namespace tarnuvo::ui
