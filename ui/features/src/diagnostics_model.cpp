/*
 * Serves diagnostic lines to a dialog from one of two sources: a fixed list once setFixedLines has
 * been called, else the latest snapshot of the shell's seams. Nothing is cached, so linesChanged
 * just tells readers to call lines() again.
 */
#include "tarnuvo/ui/features/diagnostics_model.hpp"

#include "tarnuvo/ui/app/copy_feedback.hpp"

namespace tarnuvo::ui {

DiagnosticsModel::DiagnosticsModel(QObject* parent) : QObject(parent) {}

void DiagnosticsModel::setSeams(ShellDialogSeams* seams) {
  if (seams_ == seams) return;
  // Without this, a replaced source would go on emitting linesChanged here.
  if (seams_) disconnect(seams_, nullptr, this, nullptr);
  seams_ = seams;
  if (seams_) {
    connect(seams_, &ShellDialogSeams::snapshotChanged, this, [this] {
      if (!fixed()) emit linesChanged();
    });
  }
  emit seamsChanged();
  emit linesChanged();
}

void DiagnosticsModel::setFixedLines(const QStringList& lines) {
  fixedLines_ = lines;
  emit linesChanged();
}

void DiagnosticsModel::copyNothing() {
  QPointer<DiagnosticsModel> self = this;
  copyToClipboard(QString(), [self](Result<void, AppError> written) {
    if (self && !written) emit self->copyFailed(QString::fromLatin1(written.error().code()));
  });
}

QStringList DiagnosticsModel::lines() const {
  // A fixed list wins even when it is empty, since the test is on its presence.
  if (fixedLines_) return *fixedLines_;
  const SnapshotPtr snapshot = seams_ ? seams_->latestSnapshot() : nullptr;
  QStringList lines;
  if (!snapshot) return lines;
  lines.reserve(static_cast<qsizetype>(snapshot->diagnostics.size()));
  for (const std::string& line : snapshot->diagnostics) lines << QString::fromStdString(line);
  return lines;
}

}  // namespace tarnuvo::ui
