#pragma once
// The lines behind the diagnostics dialog: a fixed list when the opener
// hands one in (the storage report), otherwise the latest snapshot's
// diagnostics lines, followed on every snapshot.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "tarnuvo/ui/features/dialog_seams.hpp"

namespace tarnuvo::ui {

class DiagnosticsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::ShellDialogSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  // Set once by the opener; then the snapshots change nothing.
  Q_PROPERTY(QStringList fixedLines READ fixedLines WRITE setFixedLines NOTIFY linesChanged)
  Q_PROPERTY(bool fixed READ fixed NOTIFY linesChanged)
  Q_PROPERTY(QStringList lines READ lines NOTIFY linesChanged)
  // The lines shown, one per line of text: what Copy all copies.
  Q_PROPERTY(QString joinedLines READ joinedLines NOTIFY linesChanged)

 public:
  explicit DiagnosticsModel(QObject* parent = nullptr);

  ShellDialogSeams* seams() const { return seams_; }
  void setSeams(ShellDialogSeams* seams);
  QStringList fixedLines() const { return fixedLines_.value_or(QStringList()); }
  void setFixedLines(const QStringList& lines);
  bool fixed() const { return fixedLines_.has_value(); }
  QStringList lines() const;
  QString joinedLines() const { return lines().join(QLatin1Char('\n')); }
  // Copy all with no lines: the clipboard gets the empty text.
  Q_INVOKABLE void copyNothing();

 signals:
  void seamsChanged();
  void linesChanged();
  // The empty text did not reach the clipboard.
  void copyFailed(const QString& code);

 private:
  QPointer<ShellDialogSeams> seams_;
  std::optional<QStringList> fixedLines_;
};

}  // namespace tarnuvo::ui
