#pragma once
// The text entry dialog's state: the limits of a text to send (262,144
// user-perceived characters and 1 MiB of UTF-8), checked on the whole text
// after every edit and paste, and the paste itself: the clipboard's plain
// text in place of the selected range (else at the end), refused as a whole
// when the result would be over a limit.
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstddef>

namespace tarnuvo::ui {

inline constexpr std::size_t kTextEntryCharacterLimit = 262'144;
inline constexpr std::size_t kTextEntryByteLimit = 1024 * 1024;

// True when a non-empty text has more than 262,144 characters or more than
// 1 MiB of UTF-8.
bool textEntryOverLimit(const QString& text);

class TextEntryModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool exceedsLimit READ exceedsLimit NOTIFY changed)
  Q_PROPERTY(bool pasteTooLarge READ pasteTooLarge NOTIFY changed)
  Q_PROPERTY(bool pasteFailed READ pasteFailed NOTIFY changed)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
  Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
  Q_PROPERTY(int characterLimit READ characterLimit CONSTANT)

 public:
  using QObject::QObject;

  bool empty() const { return empty_; }
  bool exceedsLimit() const { return exceedsLimit_; }
  bool pasteTooLarge() const { return pasteTooLarge_; }
  bool pasteFailed() const { return pasteFailed_; }
  bool canSave() const { return !empty_ && !exceedsLimit_ && !pasteTooLarge_; }
  // "12/262144" in every language.
  QString counterText() const;
  int characterLimit() const { return static_cast<int>(kTextEntryCharacterLimit); }

  // Every change of the field: the flags of this text; a paste's refusal
  // and failure are forgotten.
  Q_INVOKABLE void update(const QString& text);
  // Back to an empty field (each opening).
  Q_INVOKABLE void reset() { update(QString()); }
  // The paste into `text` with the selection from `start` to `end`
  // (negative: none, so at the end): {"text", "caret"} of the new text, or
  // an empty map when nothing changes (no text on the clipboard; a refused
  // or failed paste, which sets its flag).
  Q_INVOKABLE QVariantMap paste(const QString& text, int start, int end);

 signals:
  void changed();

 private:
  bool empty_ = true;
  bool exceedsLimit_ = false;
  bool pasteTooLarge_ = false;
  bool pasteFailed_ = false;
  std::size_t characters_ = 0;
};

}  // namespace tarnuvo::ui
