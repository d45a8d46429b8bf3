#include "tarnuvo/ui/app/copy_feedback.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

namespace tarnuvo::ui {

std::string_view app_error_code(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::clipboard_write_failed: return "app.clipboard_write_failed";
  }
  return "app.clipboard_write_failed";
}

void CopyFeedbackState::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
}

void CopyFeedbackState::setCopied(bool copied) {
  if (copied == copied_) return;
  copied_ = copied;
  emit copiedChanged();
}

Result<void, AppError> CopyFeedbackState::copy() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard || text_.isEmpty()) return fail(AppError{});
  clipboard->setText(text_, QClipboard::Clipboard);
  // The platform answers no result; the text read back is the proof.
  if (clipboard->text(QClipboard::Clipboard) != text_) return fail(AppError{});
  reset_.reset();
  setCopied(true);
  // The fired timer stays held until the next copy or the state goes: a
  // timer is never dropped from inside its own callback.
  reset_ = UiClock::current().singleShot(kCopiedStateMs, [this] { setCopied(false); });
  return {};
}

void CopyFeedbackState::copyText() {
  if (auto copied = copy(); !copied) {
    if (QQmlEngine* engine = qmlEngine(this)) {
      engine->throwError(QString::fromLatin1(copied.error().code()));
    }
  }
}

}  // namespace tarnuvo::ui
