#pragma once
// What the receive page and its cards show, worked out from the engine's
// records in one language: the request cards (an offer, a name conflict),
// the transfer record cards, the device card and the page's own lines.
// Plain values, no Qt Quick; the QML draws them as they are.
//
// Names and titles come from other devices: they are shown without bidi
// controls, and colours are named by role ("brand", "success", "warning",
// "error", "muted"), which the QML maps to the theme.
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {

// The symbol of a content kind in the icon font.
QString contentGlyph(QStringView name, std::int64_t itemCount, bool isClipboard, bool isText);
// Every symbol the cards' C++ can name (for the font check).
const QStringList& cardGlyphs();

// ---- request cards

struct OfferCardView {
  QString title;
  QString glyph;
  std::optional<QString> preview;
  QString line;        // size · From <sender>
  QString sender;      // the remark, else the reported name
  QString blockMessage;
};
OfferCardView offerCardView(const IncomingOffer& offer, const l10n::AppLocalizations& texts,
                            const DevicePreferences* devices);

struct ConflictCardView {
  QString title;
  QString help;
  bool canOverwrite = true;  // not when the existing file cannot be read
};
ConflictCardView conflictCardView(const ConflictRequest& conflict, const l10n::AppLocalizations& texts);

// ---- transfer record cards

struct RecordAction {
  QString key;      // "retry-<id>"
  QString command;  // retry, compress-send, skip-send, details, cancel, pause, resume
  QString label;
  QString glyph;
  bool enabled = true;
};

enum class RecordTap { none, details, text, openFile };

struct TransferCardView {
  bool received = false;
  bool finished = false;
  // The title: whole when `middle` is false; else `title` is shortened in
  // its middle between the fixed `prefix` and `suffix`.
  QString title;
  QString prefix;
  QString suffix;
  bool middle = false;
  QString glyph;
  QString statusGlyph;
  QString statusColor;
  QString inlineStatus;  // empty: none
  QString stats;
  QString peer;
  bool singleLine = false;  // the peer on the stats line whatever the orientation
  bool copyButton = false;
  QString failure;  // empty: none
  QString failureColor;
  QString symlinkText;
  bool showProgress = false;
  std::optional<double> progress;  // none: indeterminate
  std::vector<RecordAction> failureActions;
  std::vector<RecordAction> controlActions;
  RecordTap tap = RecordTap::none;
};
TransferCardView transferCardView(const TransferTask& task, const l10n::AppLocalizations& texts,
                                  const DevicePreferences* devices, bool busy);

// The text that lists a stopped send's folders with links, loose links and
// the rest not listed.
QString symlinkSummaryText(const SymlinkSummary& summary, const l10n::AppLocalizations& texts);

// The sentence of a failed task: the code's, except that a sent transfer
// refused because this device could not read its sources
// ("file.permission_denied" while the sources were checked) reads as
// sources no longer accessible rather than as lost folder access.
std::string_view taskFailureText(const TransferTask& task, const l10n::AppLocalizations& texts);
// The inline status and stats texts of a task.
QString taskStatusText(const l10n::AppLocalizations& texts, TransferTaskStatus status);
QString statusColorRole(TransferTaskStatus status);
bool isFinished(TransferTaskStatus status);
bool isControllable(TransferTaskStatus status);

// ---- device card

struct DeviceCardView {
  QString name;          // the remark, else the original name
  QString originalName;  // the reported name, or a manual entry's peer name
  QString glyph;
  QString code;
  std::optional<QString> preferenceKey;
  std::optional<QString> remark;
  bool pinned = false;
  QString remarkValue;
  QString routes;
  QString pinHelp;
  QString autoReceiveHelp;
  bool autoReceiveAllowed = false;  // verified with an identity
};
DeviceCardView deviceCardView(const DashboardDevice& device, const l10n::AppLocalizations& texts,
                              const DevicePreferences* devices);
QString deviceGlyph(const std::string& platform);
QString originalDeviceName(const DashboardDevice& device, const l10n::AppLocalizations& texts);

// ---- the page

enum class ReceiveNotice { none, windowsFirewall, macosLocalNetwork, iosLocalNetwork, wirelessData };
// The one notice for a platform word ("windows", "macos", "ios", "linux",
// ...) and a discovery status.
ReceiveNotice receiveNotice(const std::string& platform, DiscoveryStatus status);
// The folder the folder card names: the stored one, else the snapshot's
// (on a phone other rules hold; this build is a desktop one).
QString receiveDirectoryLabel(const std::string& platform, const std::string& stored,
                              const std::string& fromSnapshot, const l10n::AppLocalizations& texts);
// The this-device card's symbol for the running platform.
QString platformGlyph(const std::string& platform);

}  // namespace tarnuvo::ui
