/*
 * Holds the rules and routines behind a transfer record: its menu entries, revealing or opening
 * its file, its text preview and its error report. Free functions decide from a task or a path
 * alone, while PageSeams and the two dialog models fetch the path or task and act on the decision.
 * Paths arrive through controller callbacks, so each callback first checks that its object still
 * lives. The dialog models accept their properties in any order and start work once enough of them
 * are set.
 */
#include "tarnuvo/ui/features/record_actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QUrl>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/copy_feedback.hpp"
#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"

namespace tarnuvo::ui {
namespace {

QString recordText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool endsWithDesktop(const std::filesystem::path& path) {
  const QString name = QString::fromStdString(path.filename().string());
  return name.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive);
}

// Returns a copy, so the caller may keep the task after the snapshot is replaced. Null seams, no
// snapshot and an unknown id all give nullopt.
std::optional<TransferTask> findTask(const PageSeams* seams, const QString& id) {
  const SnapshotPtr snapshot = seams != nullptr ? seams->snapshot() : nullptr;
  if (snapshot == nullptr) return std::nullopt;
  for (const TransferTask& task : snapshot->transfers) {
    if (QString::fromStdString(task.id) == id) return task;
  }
  return std::nullopt;
}

}  // namespace

bool isDesktopPlatformWord(const std::string& platform) {
  return platform == "linux" || platform == "windows" || platform == "macos";
}

// Entries are listed in menu order. Remove is always present, so the menu is never empty; details
// need a completed file with session data. Reveal needs a desktop and either a sent file or a
// completed received one. A failed send on a desktop gives reveal and remove, a failed receive
// only remove.
std::vector<RecordMenuEntry> recordMenuEntries(const TransferTask& task, bool hasSessionDetails, bool desktopPlatform) {
  std::vector<RecordMenuEntry> entries;
  const bool fileTransfer = !task.isText && !task.isClipboard;
  const bool completed = task.status == TransferTaskStatus::completed;
  if (fileTransfer && completed && hasSessionDetails) entries.push_back(RecordMenuEntry::details);
  if (desktopPlatform && fileTransfer && (task.direction == TransferDirection::send || completed)) {
    entries.push_back(RecordMenuEntry::reveal);
  }
  entries.push_back(RecordMenuEntry::remove);
  return entries;
}

// Decides whether a received file is opened, only shown in its folder, or reported as missing. The
// tests run on the opened descriptor, so type and mode bits belong to the same file.
ReceivedFileOpening receivedFileOpening(const std::filesystem::path& path, FileSystem& fs) {
  // O_PATH with O_NOFOLLOW opens the name itself, a link included, without
  // opening a FIFO or device for reading: its status is the lstat of it.
  UniqueFd fd(fs.openat(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return ReceivedFileOpening::missing;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ReceivedFileOpening::missing;
  // Links, directories, FIFOs and devices are shown in the folder but not opened.
  if (!S_ISREG(info.st_mode)) return ReceivedFileOpening::reveal;
  // One execute bit for owner, group or others is enough: mode 0644 goes on to the next test, 0755
  // and 0610 are only revealed.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return ReceivedFileOpening::reveal;
  // A .desktop file can describe a program to launch without having an execute bit, so the mode
  // test alone would let it through.
  if (endsWithDesktop(path)) return ReceivedFileOpening::reveal;
  return ReceivedFileOpening::open;
}

// Gives the text only when the file can be read and is exactly as long as the transfer said. If
// 120 bytes were announced and 80 are found, there is no preview. Empty files and bytes that are
// not valid UTF-8 give none either.
std::optional<std::string> loadTextPreview(const std::filesystem::path& path, std::int64_t totalBytes) {
  auto read = read_small_file(path, kTextPreviewLimit);
  if (!read) return std::nullopt;
  std::string bytes = std::move(*read);
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) != totalBytes) return std::nullopt;
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

const char* taskStatusName(TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::awaitingAcceptance: return "awaitingAcceptance";
    case TransferTaskStatus::preparing: return "preparing";
    case TransferTaskStatus::transferring: return "transferring";
    case TransferTaskStatus::retrying: return "retrying";
    case TransferTaskStatus::paused: return "paused";
    case TransferTaskStatus::failed: return "failed";
    case TransferTaskStatus::completed: return "completed";
    case TransferTaskStatus::cancelled: return "cancelled";
  }
  return "unknown";
}

const char* taskDirectionName(TransferDirection direction) {
  return direction == TransferDirection::send ? "send" : "receive";
}

// Builds the plain text report, one item per line, with an empty line before the detail. A missing
// error code or stage reads "unknown", and an absent or empty detail is replaced by a translated
// line, so the layout stays the same for every task. With device preferences the peer name is
// resolved through them.
QString taskDiagnostic(const TransferTask& task, const l10n::AppLocalizations& texts, const DevicePreferences* devices) {
  const QString peer = devices != nullptr
                           ? resolvedPeerName(texts, *devices, QString::fromStdString(task.peerId),
                                              QString::fromStdString(task.peerName))
                           : peerName(texts, QString::fromStdString(task.peerName));
  static constexpr std::string_view kUnknown = "unknown";
  const std::string code = task.errorCode.value_or(std::string(kUnknown));
  const std::string stage = task.failureStage.value_or(std::string(kUnknown));
  const std::string shownPeer = withoutBidiControls(peer).toStdString();
  QStringList lines{
      recordText(texts.diagnosticTransferId(task.id)),
      recordText(texts.diagnosticDirection(taskDirectionName(task.direction))),
      recordText(texts.diagnosticPeer(shownPeer)),
      recordText(texts.diagnosticStatus(taskStatusName(task.status))),
      recordText(texts.diagnosticProgress(task.verifiedBytes, task.totalBytes)),
      recordText(texts.diagnosticErrorCode(code)),
      recordText(texts.diagnosticFailureStage(stage)),
      QString(),
      recordText(texts.diagnosticDetail()),
      task.failureDetail && !task.failureDetail->empty() ? QString::fromStdString(*task.failureDetail)
                                                         : recordText(texts.diagnosticNoDetail()),
  };
  return lines.join(QLatin1Char('\n'));
}

// ---- PageSeams: the record routines

bool PageSeams::desktopPlatform() const { return isDesktopPlatformWord(parts_.platform); }

void PageSeams::revealRecord(const TransferTask& task) {
  AppShellController* shell = parts_.controller;
  if (shell == nullptr) return;
  // The callback may outlive these seams; the QPointer turns null when they are destroyed and is
  // tested before any use.
  QPointer<PageSeams> self(this);
  shell->transferRevealPath(task, [self](Result<std::string, EngineCallError> path) {
    if (self == nullptr) return;
    if (!path || path->empty() || self->parts_.desktop == nullptr) {
      self->notify(QStringLiteral("recordRevealUnavailable"));
      return;
    }
    // The main program's own failure to reveal is not the user's to see.
    self->parts_.desktop->revealPath(*path, [](Result<void, ChannelError>) {});
  });
}

// Asks the controller for the path, then opens the file, reveals it or reports that it is
// unavailable. Outside desktop platforms it does nothing.
void PageSeams::openReceivedFile(const TransferTask& task) {
  AppShellController* shell = parts_.controller;
  if (shell == nullptr || !desktopPlatform()) return;
  QPointer<PageSeams> self(this);
  shell->transferRevealPath(task, [self](Result<std::string, EngineCallError> path) {
    if (self == nullptr) return;
    if (!path || path->empty()) {
      self->notify(QStringLiteral("recordRevealUnavailable"));
      return;
    }
    switch (receivedFileOpening(*path)) {
      case ReceivedFileOpening::missing:
        self->notify(QStringLiteral("recordRevealUnavailable"));
        return;
      case ReceivedFileOpening::reveal:
        // Without a desktop integration this case ends quietly, with no notice.
        if (self->parts_.desktop != nullptr) self->parts_.desktop->revealPath(*path, [](Result<void, ChannelError>) {});
        return;
      case ReceivedFileOpening::open: break;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*path));
    // A supplied openUrl takes the place of Qt's own opener; in both cases false leads to the
    // notice that no application was found.
    const bool opened = self->parts_.openUrl ? self->parts_.openUrl(url) : QDesktopServices::openUrl(url);
    if (!opened) self->notify(QStringLiteral("recordOpenNoApp"));
  });
}

// ---- TextContentModel

TextContentModel::TextContentModel(QObject* parent) : QObject(parent) {}

TextContentModel::~TextContentModel() { *alive_ = false; }

void TextContentModel::setSeams(PageSeams* seams) {
  if (seams_ == seams) return;
  seams_ = seams;
  emit changed();
  load();
}

void TextContentModel::setTaskId(const QString& id) {
  if (taskId_ == id) return;
  taskId_ = id;
  emit changed();
  load();
}

// Runs once: it waits until seams and id are both set, and started_ then blocks later calls.
// Setting another id afterwards does not load again, so one model serves one task.
void TextContentModel::load() {
  if (started_ || seams_ == nullptr || taskId_.isEmpty()) return;
  started_ = true;
  const std::optional<TransferTask> task = findTask(seams_, taskId_);
  AppShellController* shell = seams_->parts().controller;
  if (!task || shell == nullptr) {
    state_ = QStringLiteral("unavailable");
    emit changed();
    return;
  }
  // Announced before the path arrives, so the dialog knows early whether it shows a clipboard
  // transfer.
  clipboard_ = task->isClipboard;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  // The size is copied out because the task is local and gone when the callback runs.
  const std::int64_t total = task->totalBytes;
  shell->textTransferPath(*task, [this, alive, total](Result<std::string, EngineCallError> path) {
    if (alive.expired()) return;
    std::optional<std::string> text;
    if (path && !path->empty()) text = loadTextPreview(*path, total);
    if (text) {
      text_ = QString::fromStdString(*text);
      state_ = QStringLiteral("ready");
    } else {
      state_ = QStringLiteral("unavailable");
    }
    emit changed();
  });
}

// True means only that copying has begun. The outcome comes later, as the copied mark on success
// or as copyFailed with an error code.
bool TextContentModel::copy() {
  if (state_ != QLatin1String("ready")) return false;
  std::weak_ptr<bool> written_alive = alive_;
  copyToClipboard(text_, [this, written_alive](Result<void, AppError> written) {
    if (written_alive.expired()) return;
    if (!written) {
      emit copyFailed(QString::fromLatin1(written.error().code()));
      return;
    }
    showCopied();
  });
  return true;
}

// Starts two independent timers: one takes the copied mark away, the other asks the dialog to
// close. Each checks that the model still lives before touching it.
void TextContentModel::showCopied() {
  copied_ = true;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  copiedReset_ = UiClock::current().singleShot(1500, [this, alive] {
    if (alive.expired()) return;
    copied_ = false;
    emit changed();
  });
  close_ = UiClock::current().singleShot(kCloseAfterCopyMs, [this, alive] {
    if (!alive.expired()) emit closeRequested();
  });
}

// ---- ErrorDetailsModel

void ErrorDetailsModel::setSeams(PageSeams* seams) {
  if (seams_ == seams) return;
  seams_ = seams;
  take();
}

void ErrorDetailsModel::setCatalogue(QObject* catalogue) {
  if (catalogue_ == catalogue) return;
  catalogue_ = catalogue;
  take();
}

void ErrorDetailsModel::setTaskId(const QString& id) {
  if (taskId_ == id) return;
  taskId_ = id;
  task_.reset();
  take();
}

// Each setter ends here, so the text appears once task and catalogue are both known. A task not
// found yet is looked for again at the next setter. A new catalogue formats the kept task again,
// while a new task id drops it first.
void ErrorDetailsModel::take() {
  // The task as it was when the dialog opened: taken once, kept after.
  if (!task_) task_ = findTask(seams_, taskId_);
  const auto* texts = qobject_cast<const l10n::CatalogueTexts*>(catalogue_.data());
  if (task_ && texts != nullptr) {
    text_ = taskDiagnostic(*task_, texts->texts(), seams_ ? seams_->parts().devices : nullptr);
  }
  emit changed();
}

void registerRecordTypes(const char* uri) {
  qmlRegisterType<TextContentModel>(uri, 1, 0, "TextContentModel");
  qmlRegisterType<ErrorDetailsModel>(uri, 1, 0, "ErrorDetailsModel");
  for (const char* name : {"RecordMenu", "TextContentDialog", "TransferErrorDialog"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/%1.qml").arg(QLatin1String(name))), uri, 1, 0, name);
  }
}

}  // namespace tarnuvo::ui
