#pragma once
// The shell's transient notices: a catalogue key and its arguments, drawn in
// the language in force, or a text a dialog or page already worded (its
// `notice(text)`); one on screen at a time for `kSnackBarMs` on the UI clock. The
// outcome of the user's own action replaces the notice on screen (`show`);
// other notices wait behind it (`queue`).
#include <QObject>
#include <QString>
#include <QVariantList>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {

struct ShellNotice {
  std::string key;     // a catalogue key ("clipboardCopied")
  QVariantList args;   // its parameters in order (counts as numbers)
  std::string text;    // a worded text instead of a key (empty: the key's)
  bool operator==(const ShellNotice&) const = default;
};

class ShellNotices : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString key READ keyText NOTIFY changed)
  Q_PROPERTY(QVariantList args READ args NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  using QObject::QObject;

  // Hides the notice on screen and shows this one at once.
  void show(ShellNotice notice);
  // Shows this one now when none is on screen, else after those waiting.
  void queue(ShellNotice notice);
  // Hides the one on screen; the next waiting one follows.
  Q_INVOKABLE void dismiss();
  // Drops every notice.
  void clear();

  const std::optional<ShellNotice>& current() const { return current_; }
  const std::deque<ShellNotice>& waiting() const { return waiting_; }
  bool shown() const { return current_.has_value(); }
  QString keyText() const { return current_ ? QString::fromStdString(current_->key) : QString(); }
  QVariantList args() const { return current_ ? current_->args : QVariantList(); }
  QString text() const { return current_ ? QString::fromStdString(current_->text) : QString(); }

 signals:
  void changed();

 private:
  void put(ShellNotice notice);
  void next();

  std::optional<ShellNotice> current_;
  std::deque<ShellNotice> waiting_;
  std::unique_ptr<UiTimer> timer_;
};

}  // namespace tarnuvo::ui
