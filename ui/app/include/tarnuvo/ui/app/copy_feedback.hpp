#pragma once
// The state behind a copy control: copying puts the text on the clipboard
// and turns `copied` on for 1500 ms (a second copy restarts the 1500 ms).
// The timer runs on the UI clock seam; dropping the state cancels it.
#include <QObject>
#include <QString>
#include <memory>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/app/app_error.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {

inline constexpr std::int64_t kCopiedStateMs = 1500;

class CopyFeedbackState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY textChanged)
  Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)

 public:
  explicit CopyFeedbackState(QObject* parent = nullptr) : QObject(parent) {}

  QString text() const { return text_; }
  void setText(const QString& text);
  // There is a text to copy (otherwise there is no copy action).
  bool canCopy() const { return !text_.isEmpty(); }
  bool copied() const { return copied_; }

  // Puts the text on the clipboard as plain text; a failure leaves the
  // copied state as it was.
  Result<void, AppError> copy();
  // The same from QML: a failure is thrown as a JavaScript error.
  Q_INVOKABLE void copyText();

 signals:
  void textChanged();
  void copiedChanged();

 private:
  void setCopied(bool copied);

  QString text_;
  bool copied_ = false;
  std::unique_ptr<UiTimer> reset_;
};

}  // namespace tarnuvo::ui
