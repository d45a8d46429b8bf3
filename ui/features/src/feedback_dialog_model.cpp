/*
 * Sends a user's feedback through an upload function shared by every dialog model, and tracks
 * whether a send is running or has failed. An opening counter ties an answer to the dialog opening
 * that asked for it: reset raises it, so a late answer is dropped.
 */
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"

#include "tarnuvo/common/grapheme.hpp"

namespace tarnuvo::ui {
namespace {

FeedbackUpload& currentUpload() {
  static FeedbackUpload upload;
  return upload;
}

}  // namespace

FeedbackDialogModel::FeedbackDialogModel(QObject* parent) : QObject(parent) {}

void FeedbackDialogModel::setUpload(FeedbackUpload upload) { currentUpload() = std::move(upload); }

QString FeedbackDialogModel::counterText(const QString& text) const {
  return QString::number(characterCount(text)) + QLatin1Char('/') + QString::number(limit());
}

// Counts grapheme clusters, not UTF-16 units, so a base letter with a combining accent counts
// once.
int FeedbackDialogModel::characterCount(const QString& text) const {
  return static_cast<int>(
      grapheme::count(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()))));
}

void FeedbackDialogModel::reset() {
  ++opening_;
  sending_ = false;
  failed_ = false;
  emit changed();
}

void FeedbackDialogModel::send(const QString& text, const QString& localeName) {
  const QString feedback = text.trimmed();
  if (feedback.isEmpty() || sending_) return;
  // Set before the upload is called, since done may run inside that call.
  sending_ = true;
  failed_ = false;
  emit changed();
  QString tag = localeName;
  // zh_CN becomes zh-CN.
  tag.replace(QLatin1Char('_'), QLatin1Char('-'));
  auto done = [self = QPointer<FeedbackDialogModel>(this), opening = opening_](bool accepted) {
    if (!self || opening != self->opening_) return;  // the dialog is gone: nothing more
    self->sending_ = false;
    self->failed_ = !accepted;
    emit self->changed();
    if (accepted) emit self->sent();
  };
  if (!currentUpload()) {
    done(false);
    return;
  }
  currentUpload()(feedback, tag, logs_, done);
}

}  // namespace tarnuvo::ui
