#pragma once
// The formatters as QML reads them (the `Format` singleton of Tarnuvo.App),
// in the language of the localization scope's current catalogue.
#include <QObject>
#include <QString>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"

namespace tarnuvo::ui {

class ShellFormat : public QObject {
  Q_OBJECT

 public:
  ShellFormat(l10n::LocalizationScope& scope, DevicePreferences& preferences, QObject* parent = nullptr)
      : QObject(parent), scope_(scope), preferences_(preferences) {}

  Q_INVOKABLE QString middleEllipsis(const QString& text) const;
  Q_INVOKABLE QString friendlyDuration(qint64 milliseconds) const;
  Q_INVOKABLE QString formatDuration(qint64 milliseconds) const;
  // A name or title from another device as drawn: bidi controls removed.
  Q_INVOKABLE QString displayText(const QString& text) const;
  Q_INVOKABLE QString transferBytes(qint64 bytes) const;
  Q_INVOKABLE QString transferRate(qint64 bytesPerSecond) const;
  Q_INVOKABLE QString shortDeviceCode(const QString& deviceId) const;
  Q_INVOKABLE QString fileTypeIcon(const QString& name, qint64 itemCount, bool isClipboard, bool isText) const;
  Q_INVOKABLE QString peerName(const QString& reported) const;
  Q_INVOKABLE QString resolvedPeerName(const QString& deviceId, const QString& reported) const;
  Q_INVOKABLE bool isDesktopPlatform() const;

 private:
  l10n::LocalizationScope& scope_;
  DevicePreferences& preferences_;
};

}  // namespace tarnuvo::ui
