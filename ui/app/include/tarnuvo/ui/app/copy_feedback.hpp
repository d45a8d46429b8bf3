#pragma once
// The state behind a copy control: copying puts the text on the clipboard
// and turns `copied` on for 1500 ms (a second copy restarts the 1500 ms).
// The timer runs on the UI clock seam; dropping the state cancels it.
//
// Every copy goes through the clipboard channel's write, so the main
// program claims the clipboard at the X server's time and checks that it
// holds it: a claim another program kept is a failed copy, never "copied".
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/app/app_error.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {

class ClipboardGateway;

inline constexpr std::int64_t kCopiedStateMs = 1500;

using CopyDone = std::function<void(Result<void, AppError>)>;

// Puts `text` on the clipboard as plain text through `gateway`'s write (the
// process's clipboard channel when none is given); `done` gets the outcome
// later, on the UI thread.
void copyToClipboard(const QString& text, CopyDone done, ClipboardGateway* gateway = nullptr);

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

  // Where copies are written (tests); the process's clipboard channel
  // otherwise.
  void setGateway(ClipboardGateway* gateway) { gateway_ = gateway; }

  // Puts the text on the clipboard as plain text and waits for the write;
  // `done` gets its outcome. A failure leaves the copied state as it was
  // and is signalled as `copyFailed`. An answer after the state went is
  // dropped.
  void copy(CopyDone done = nullptr);
  // The same from QML.
  Q_INVOKABLE void copyText() { copy(); }

 signals:
  void textChanged();
  void copiedChanged();
  // A copy that did not reach the clipboard, with the error's code.
  void copyFailed(const QString& code);

 private:
  void setCopied(bool copied);

  QString text_;
  bool copied_ = false;
  ClipboardGateway* gateway_ = nullptr;
  std::unique_ptr<UiTimer> reset_;
};

}  // namespace tarnuvo::ui
