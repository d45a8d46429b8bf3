/*
 * Puts text on the clipboard and keeps a passing copied mark for the interface. copy() hands the
 * text to copyToClipboard(), which writes through the given gateway or else the native one. The
 * gateway's answer comes back as a result that either sets the mark and a timer to clear it, or
 * emits copyFailed.
 */
#include "tarnuvo/ui/app/copy_feedback.hpp"

#include <QPointer>

#include "tarnuvo/ui/sending/clipboard_gateway.hpp"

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

// Empty text fails at once without reaching the gateway. If this object is gone when the answer
// comes, done is not called.
void CopyFeedbackState::copy(CopyDone done) {
  if (text_.isEmpty()) {
    emit copyFailed(QString::fromLatin1(app_error_code(AppErrorKind::clipboard_write_failed)));
    if (done) done(fail(AppError{}));
    return;
  }
  QPointer<CopyFeedbackState> self = this;
  copyToClipboard(
      text_,
      [self, done = std::move(done)](Result<void, AppError> written) {
        if (!self) return;
        if (!written) {
          emit self->copyFailed(QString::fromLatin1(written.error().code()));
        } else {
          // A timer from an earlier copy would otherwise clear the new mark too soon.
          self->reset_.reset();
          self->setCopied(true);
          // The fired timer stays held until the next copy or the state
          // goes: a timer is never dropped from inside its own callback.
          self->reset_ = UiClock::current().singleShot(kCopiedStateMs, [raw = self.data()] { raw->setCopied(false); });
        }
        if (done) done(std::move(written));
      },
      gateway_);
}

void copyToClipboard(const QString& text, CopyDone done, ClipboardGateway* gateway) {
  ClipboardGateway& to = gateway != nullptr ? *gateway : NativeClipboardGateway::instance();
  to.writeClipboardText(text.toStdString(), [done = std::move(done)](std::string word) {
    if (!done) return;
    // Only the exact word ok counts as success; other words all become the same error.
    if (word == "ok") {
      done(Result<void, AppError>{});
    } else {
      done(fail(AppError{}));
    }
  });
}

}  // namespace tarnuvo::ui
