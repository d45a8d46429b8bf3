/*
 * Offers the formatters as methods of one object, adding the language catalogue and device
 * preferences they need. The work is done by free functions of the same names; the ui:: in front
 * is needed to reach them, since the bare name would find the method itself.
 */
#include "tarnuvo/ui/app/shell_format.hpp"

#include "tarnuvo/ui/app/formatters.hpp"

namespace tarnuvo::ui {

QString ShellFormat::middleEllipsis(const QString& text) const { return ui::middleEllipsis(text); }

QString ShellFormat::friendlyDuration(qint64 milliseconds) const {
  // The catalogue is asked for at each call and not kept, so the text follows whatever the scope
  // holds then.
  return ui::friendlyDuration(scope_.catalogue(), milliseconds);
}

QString ShellFormat::formatDuration(qint64 milliseconds) const { return ui::formatDuration(milliseconds); }

QString ShellFormat::displayText(const QString& text) const { return ui::withoutBidiControls(text); }

QString ShellFormat::transferBytes(qint64 bytes) const {
  return ui::transferBytes(LocaleFormats(scope_.catalogue().localeName()), bytes);
}

QString ShellFormat::transferRate(qint64 bytesPerSecond) const {
  return ui::transferRate(LocaleFormats(scope_.catalogue().localeName()), bytesPerSecond);
}

QString ShellFormat::shortDeviceCode(const QString& deviceId) const { return ui::shortDeviceCode(deviceId); }

QString ShellFormat::fileTypeIcon(const QString& name, qint64 itemCount, bool isClipboard, bool isText) const {
  auto icon = contentIconName(ui::fileTypeIcon(name, itemCount, isClipboard, isText));
  // A string_view need not end in a zero, so its length is passed along. The icon names are plain
  // ASCII, which Latin-1 decoding keeps intact.
  return QString::fromLatin1(icon.data(), static_cast<qsizetype>(icon.size()));
}

QString ShellFormat::peerName(const QString& reported) const { return ui::peerName(scope_.catalogue(), reported); }

QString ShellFormat::resolvedPeerName(const QString& deviceId, const QString& reported) const {
  return ui::resolvedPeerName(scope_.catalogue(), preferences_, deviceId, reported);
}

bool ShellFormat::isDesktopPlatform() const { return ui::isDesktopPlatform(); }

}  // namespace tarnuvo::ui
