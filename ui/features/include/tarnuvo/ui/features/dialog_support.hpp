#pragma once
// Small helpers of the shell's dialogs: a message code's text in the
// language drawn, and the snack bar's state.
#include <QObject>
#include <QString>
#include <memory>

#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {

inline constexpr std::int64_t kSnackBarMs = 4000;

// `MessageTexts` in Tarnuvo.Features: the text of a message code in the
// catalogue QML reads (`LocalizationScope.current`), empty for no code.
class MessageTexts : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QString text(const QString& code, QObject* catalogue) const;
};

// A transient notice: `show` replaces the one on screen and hides it
// `kSnackBarMs` later, on the UI clock.
class SnackBarState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)

 public:
  using QObject::QObject;
  QString text() const { return text_; }
  bool shown() const { return shown_; }
  Q_INVOKABLE void show(const QString& text);
  Q_INVOKABLE void hide();

 signals:
  void changed();

 private:
  QString text_;
  bool shown_ = false;
  std::unique_ptr<UiTimer> hide_;
};

}  // namespace tarnuvo::ui
