/*
 * Turns durations, byte counts, file names and device names into the text and icon names the
 * interface shows. The functions keep no changing state: the caller passes in the catalogue,
 * number formats or preferences they need. Some build on others, as rates do on byte counts,
 * joined lines on isolated parts and resolved names on peerName(), so a change to the inner one
 * shows in both.
 */
#include "tarnuvo/ui/app/formatters.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "tarnuvo/common/grapheme.hpp"

namespace tarnuvo::ui {
namespace {

// The view borrows the string's buffer, so the string must outlive it unchanged.
std::u16string_view utf16(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// inet_pton() accepts only a complete numeric address, so host names and addresses with a port
// fail. The 16 bytes hold the longer of the two forms, IPv6.
bool isIpAddress(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, bytes.constData(), buffer) == 1 || ::inet_pton(AF_INET6, bytes.constData(), buffer) == 1;
}

// Only the label changes, not the number: "1.5 MiB" becomes "1.5 MB" and still counts in steps of
// 1024.
QString shortUnits(std::string text) {
  QString out = QString::fromStdString(text);
  out.replace(QLatin1String("GiB"), QLatin1String("GB"));
  out.replace(QLatin1String("MiB"), QLatin1String("MB"));
  out.replace(QLatin1String("KiB"), QLatin1String("KB"));
  return out;
}

}  // namespace

QString middleEllipsis(const QString& text) {
  const auto bounds = grapheme::boundaries(utf16(text));
  // The boundaries include both ends of the text, hence one more than there are characters.
  const std::size_t count = bounds.size() - 1;
  if (count <= 28) return text;
  // Keeps 17 characters in front and 10 behind, which with the ellipsis makes 28. A text of 29
  // loses its 18th and 19th. Cutting at grapheme boundaries keeps combined characters whole.
  const auto head = static_cast<qsizetype>(bounds[17]);
  const auto tail = static_cast<qsizetype>(bounds[count - 10]);
  return text.left(head) + QChar(0x2026) + text.mid(tail);
}

QString friendlyDuration(const l10n::AppLocalizations& texts, std::int64_t milliseconds) {
  if (milliseconds < 1000) return fromUtf8(texts.transferCompletedUnderOneSecond());
  // Rounding comes before the split, so 59,500 ms becomes 60 seconds and reads as 1 minute 0
  // seconds, not as 60 seconds. From one hour on the seconds are left out.
  const std::int64_t seconds = std::max<std::int64_t>(1, (milliseconds + 500) / 1000);
  const std::int64_t hours = seconds / 3600, minutes = (seconds % 3600) / 60, rest = seconds % 60;
  if (hours > 0) return QString::fromStdString(texts.durationHoursMinutes(hours, minutes));
  if (minutes == 0) return QString::fromStdString(texts.durationSeconds(rest));
  return QString::fromStdString(texts.durationMinutesSeconds(minutes, rest));
}

// Cuts off rather than rounds: 9,999 ms gives "9.9s", 10,500 gives "10s" and 3,725,000 gives "1h
// 2m 5s". Negative input counts as 0.
QString formatDuration(std::int64_t milliseconds) {
  const std::int64_t ms = std::max<std::int64_t>(0, milliseconds);
  const std::int64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60;
  if (hours > 0) return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
  if (minutes > 0) return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
  if (ms < 1000) return QStringLiteral("%1ms").arg(ms);
  if (ms >= 10'000) return QStringLiteral("%1s").arg(ms / 1000);
  return QStringLiteral("%1.%2s").arg(ms / 1000).arg(ms / 100 % 10);
}

QString withoutBidiControls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // Drops embeddings, overrides and isolates, which could reorder the text around them; the
    // plain direction marks U+200E and U+200F stay.
    if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) continue;
    out += c;
  }
  return out;
}

// The first-strong isolate lets the text take its direction from its own letters without
// disturbing the right-to-left line around it.
QString isolatedIn(const l10n::AppLocalizations& texts, const QString& text) {
  if (!texts.rightToLeft()) return text;
  return QChar(0x2068) + text + QChar(0x2069);
}

QString joinedIn(const l10n::AppLocalizations& texts, const QStringList& parts, const QString& separator) {
  // With every part set apart nothing outside the isolates is strong, so a
  // right-left mark first makes the line read from the right.
  QString out = texts.rightToLeft() && !parts.isEmpty() ? QString(QChar(0x200F)) : QString();
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += isolatedIn(texts, parts[i]);
  }
  return out;
}

QString transferBytes(const LocaleFormats& formats, std::int64_t bytes) { return shortUnits(formats.bytes(bytes)); }

QString transferRate(const LocaleFormats& formats, std::int64_t bytesPerSecond) {
  return transferBytes(formats, bytesPerSecond) + QLatin1String("/s");
}

QString shortDeviceCode(QStringView deviceId) {
  QStringView rest = deviceId;
  // The prefix must go first, as its own letters include hex digits: every such id would otherwise
  // yield "FABA".
  if (rest.startsWith(QLatin1String("fallback-"))) rest = rest.mid(9);
  QString code;
  // Takes the first four hex digits and skips the rest, so "12xy9a" gives "129A". An id with fewer
  // than four gets the dashes.
  for (QChar c : rest.toString().toUpper()) {
    const char16_t u = c.unicode();
    if ((u >= 'A' && u <= 'F') || (u >= '0' && u <= '9')) code += c;
    if (code.size() == 4) return code;
  }
  return QStringLiteral("----");
}

std::string_view contentIconName(ContentIcon icon) {
  switch (icon) {
    case ContentIcon::image: return "image";
    case ContentIcon::paste: return "paste";
    case ContentIcon::textField: return "text-field";
    case ContentIcon::severalFolders: return "several-folders";
    case ContentIcon::video: return "video";
    case ContentIcon::file: return "file";
  }
  return "file";
}

// The order decides: clipboard content comes before text, text before the item count, and the name
// matters only for what is left.
ContentIcon fileTypeIcon(QStringView name, std::int64_t itemCount, bool isClipboard, bool isText) {
  if (isClipboard) return isText ? ContentIcon::paste : ContentIcon::image;
  if (isText) return ContentIcon::textField;
  if (itemCount > 1) return ContentIcon::severalFolders;
  const QString lower = name.toString().toLower();
  // Without a dot lastIndexOf() gives -1, so the whole name is compared; "README" matches neither
  // list and gets the file icon.
  const QString extension = lower.mid(lower.lastIndexOf(QChar('.')) + 1);
  static const QStringList images{"jpg", "jpeg", "png", "gif", "webp", "heic"};
  static const QStringList videos{"mp4", "mov", "mkv", "avi", "webm"};
  if (images.contains(extension)) return ContentIcon::image;
  if (videos.contains(extension)) return ContentIcon::video;
  return ContentIcon::file;
}

// Rewords only names made of a known prefix, a numeric address and a port. Whatever does not parse
// that way is returned as reported.
QString peerName(const l10n::AppLocalizations& texts, const QString& reported) {
  if (reported == QLatin1String("Signed QR connection")) return fromUtf8(texts.scannedDeviceName());
  QString rest;
  if (reported.startsWith(QLatin1String("Manual "))) {
    rest = reported.mid(7);
  } else if (reported.startsWith(QLatin1String("QR "))) {
    rest = reported.mid(3);
  } else {
    return reported;
  }
  QString address;
  // An IPv6 address has colons of its own, so brackets mark where it ends; otherwise the last
  // colon parts off the port.
  if (rest.startsWith(QChar('['))) {
    const auto close = rest.indexOf(QLatin1String("]:"));
    if (close < 0) return reported;
    address = rest.mid(1, close - 1);
  } else {
    const auto colon = rest.lastIndexOf(QChar(':'));
    if (colon < 0) return reported;
    address = rest.left(colon);
  }
  // Keeps a device's real name when it merely looks alike: "Manual press: 2" leaves "press", which
  // is no address.
  if (!isIpAddress(address)) return reported;
  return QString::fromStdString(texts.manualDeviceName(address.toStdString()));
}

// A remark stored for the id wins over whatever name the device reports.
QString resolvedPeerName(const l10n::AppLocalizations& texts, const DevicePreferences& preferences,
                         const QString& deviceId, const QString& reported) {
  if (auto remark = preferences.remarkForId(deviceId)) return *remark;
  return peerName(texts, reported);
}

bool isDesktopPlatform() {
#if defined(Q_OS_MACOS) || defined(Q_OS_WIN) || defined(Q_OS_LINUX)
  return true;
#else
  return false;
#endif
}

}  // namespace tarnuvo::ui
