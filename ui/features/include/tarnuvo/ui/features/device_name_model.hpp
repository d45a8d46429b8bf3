#pragma once
// The state behind the device name dialog: the 32-character limit counted
// in user-perceived characters, the save through the shell controller's
// rename, and a generated name in the interface language.
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>

#include "tarnuvo/ui/features/dialog_seams.hpp"

namespace tarnuvo::ui {

inline constexpr int kDeviceNameCharacterLimit = 32;

// User-perceived characters of a text.
int graphemeCount(const QString& text);
// The first `limit` user-perceived characters of a text.
QString graphemePrefix(const QString& text, int limit);
// The text a limited field keeps when an edit turns `before` into `after`:
// `after` within the limit; else `before` when it already held the limit
// (the edit is refused); else the first `limit` characters of `after` (a
// paste is cut between characters, never inside one).
QString limitedEdit(const QString& before, const QString& after, int limit);

class DeviceNameModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::ShellDialogSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  // The message code of the last failed save; empty for none.
  Q_PROPERTY(QString errorCode READ errorCode NOTIFY changed)
  Q_PROPERTY(int limit READ limit CONSTANT)

 public:
  explicit DeviceNameModel(QObject* parent = nullptr);

  ShellDialogSeams* seams() const { return seams_; }
  void setSeams(ShellDialogSeams* seams);
  bool saving() const { return saving_; }
  QString errorCode() const { return errorCode_; }
  int limit() const { return kDeviceNameCharacterLimit; }

  Q_INVOKABLE int characterCount(const QString& text) const { return graphemeCount(text); }
  // The counter under the field, "12/32" in every language.
  Q_INVOKABLE QString counterText(const QString& text) const {
    return QStringLiteral("%1/%2").arg(graphemeCount(text)).arg(kDeviceNameCharacterLimit);
  }
  Q_INVOKABLE QString limited(const QString& before, const QString& after) const {
    return limitedEdit(before, after, kDeviceNameCharacterLimit);
  }
  // Saves the name exactly as typed; nothing while a save runs.
  Q_INVOKABLE void save(const QString& name);
  // A generated name in the language of a locale name ("en_XA", "ja");
  // clears the error.
  Q_INVOKABLE QString regenerate(const QString& localeName);
  // The dialog went away: a late answer is dropped.
  Q_INVOKABLE void dismiss() { dismissed_ = true; }
  // An opening: nothing of an earlier one is kept, and its late answer is
  // dropped.
  Q_INVOKABLE void reset();

 signals:
  void seamsChanged();
  void changed();
  // The name was saved: the dialog closes.
  void saved();

 private:
  QPointer<ShellDialogSeams> seams_;
  bool saving_ = false;
  bool dismissed_ = false;
  std::uint64_t opening_ = 0;
  QString errorCode_;
};

}  // namespace tarnuvo::ui
