#pragma once
// Formatters the shell, its dialogs and the pages share. They never fail on
// any input of their types. "Characters" are user-perceived characters.
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <string_view>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"

namespace tarnuvo::ui {

// At most 28 characters: a longer text becomes its first 17, "…" and its
// last 10.
QString middleEllipsis(const QString& text);

// "< 1s" under a second; else whole seconds (halves away from zero) as
// seconds, minutes and seconds, or hours and minutes.
QString friendlyDuration(const l10n::AppLocalizations& texts, std::int64_t milliseconds);

// A duration of record stats: "1h 2m 3s", "1m 0s", "950ms", "59s" from
// 10 seconds, else tenths cut, not rounded ("1.9s"); a negative count is 0.
QString formatDuration(std::int64_t milliseconds);

// A name or title another device chose, as it is drawn: without the bidi
// embedding, override and isolate controls (U+202A to U+202E, U+2066 to
// U+2069), which would let "invoice\u202Efdp.exe" read as a PDF.
QString withoutBidiControls(const QString& text);

// In a right-to-left language, `text` between U+2068 and U+2069, so that a
// name, code or number inside a sentence is drawn whole in its own
// direction; in any other language `text` unchanged.
QString isolatedIn(const l10n::AppLocalizations& texts, const QString& text);
// `parts` joined by `separator` (" · ", ", "), each part set apart as by
// isolatedIn, so that a right-to-left line keeps its parts in reading order
// (there led by a right-to-left mark, U+200F).
QString joinedIn(const l10n::AppLocalizations& texts, const QStringList& parts, const QString& separator);

// The locale's byte text with GB, MB and KB for GiB, MiB and KiB.
QString transferBytes(const LocaleFormats& formats, std::int64_t bytes);
// The byte text of a rate, then "/s".
QString transferRate(const LocaleFormats& formats, std::int64_t bytesPerSecond);

// Four characters of a device id: without a leading "fallback-", upper-cased,
// only A-F and 0-9 kept; "----" when fewer than four remain.
QString shortDeviceCode(QStringView deviceId);

enum class ContentIcon { image, paste, textField, severalFolders, video, file };
// The icon's name in the icon set ("image", "paste", "text-field",
// "several-folders", "video", "file").
std::string_view contentIconName(ContentIcon icon);
ContentIcon fileTypeIcon(QStringView name, std::int64_t itemCount, bool isClipboard, bool isText);

// The name to show for a reported peer name: the scanned-device text for a
// signed QR connection, the manual-device text with the address for
// "Manual <address>:<port>" and "QR <address>:<port>" when the address is an
// IP address, else the name itself.
QString peerName(const l10n::AppLocalizations& texts, const QString& reported);
// The stored remark for the device id, else peerName.
QString resolvedPeerName(const l10n::AppLocalizations& texts, const DevicePreferences& preferences,
                         const QString& deviceId, const QString& reported);

// True on macOS, Windows and Linux.
bool isDesktopPlatform();

}  // namespace tarnuvo::ui
