#pragma once
// What the transfer details page shows, worked out from the transfer's task
// and its latest detail snapshot in one language: the header, the peer and
// progress cards, the queue, the failure card, the action bar and the
// completion sheet. Plain values, no Qt Quick; the QML draws them as they
// are. Names from other devices are drawn without bidi controls; colours
// are named by role ("brand", "success", "warning", "error", "secondary",
// "muted"), which the QML maps to the theme.
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {

// The page keeps at most this many speed samples, oldest first.
inline constexpr std::size_t kSpeedSampleLimit = 40;

bool isActiveStatus(TransferTaskStatus status);
// True when the two tasks agree in every field the page shows (status, byte
// counts, rates, elapsed time, skipped count, error code, symbolic links);
// a change of any other field does not reach the page.
bool sameShownFields(const TransferTask& a, const TransferTask& b);

// The status colour of the header, the progress card and the queue.
QString detailsAccentRole(TransferTaskStatus status);
// "0%" for none, else the value times 100 rounded to a whole number.
QString percentText(std::optional<double> progress);
// The time left in ms while transferring at a known rate with bytes still to
// go; none otherwise. Held at the largest value instead of overflowing.
std::optional<std::int64_t> timeLeftMs(std::int64_t totalBytes, std::int64_t doneBytes, std::int64_t rate);

// A byte text split at its last space: number and unit ("12.5", "MB").
std::pair<QString, QString> splitSize(const l10n::AppLocalizations& texts, std::int64_t bytes);

// The icon font's symbol of a platform text and of a queue item.
QString platformIcon(const QString& platform);
QString detailItemIcon(const QString& name, bool isDirectory);
// Every symbol the page's C++ can name (for the font check).
const QStringList& detailsGlyphs();

// The sparkline's points on a W by H canvas (empty without samples).
std::vector<QPointF> sparklinePoints(const std::vector<std::int64_t>& samples, double width, double height);

// A message around a name: the text before and after the name, found by
// formatting it once with a NUL marker; none when the marker is lost.
std::optional<std::pair<QString, QString>> aroundName(const std::string& formatted);

// The parts of the page, each as the map its QML reads. `peak` is the page's
// peak rate; `devices` the controller's device list; `desktop` whether the
// platform is a desktop one.
QVariantMap headerView(const TransferTask& task, const TransferDetailSnapshot* detail,
                       const l10n::AppLocalizations& texts);
QVariantMap peerView(const TransferTask& task, const TransferDetailSnapshot* detail,
                     const std::vector<DashboardDevice>& devices, const l10n::AppLocalizations& texts,
                     const DevicePreferences* preferences);
QVariantMap progressView(const TransferTask& task, std::int64_t peak, const l10n::AppLocalizations& texts);
QVariantMap failureView(const TransferTask& task, const TransferDetailSnapshot* detail,
                        const l10n::AppLocalizations& texts);
QVariantMap queueHeaderView(const TransferTask& task, const TransferDetailSnapshot* detail,
                            const l10n::AppLocalizations& texts);
// The queue's state: "list", "resume", "preparing" or "none".
QString queueMode(const TransferTask& task, const TransferDetailSnapshot* detail);
QVariantMap queueItemView(const TransferTask& task, const TransferDetailItem& item, const l10n::AppLocalizations& texts);
QString omittedNote(std::int64_t omitted, const l10n::AppLocalizations& texts);

// One button of the action bar: its key prefix ("details-pause-"), the
// command it runs, its text and symbol, its look ("filled", "outlined",
// "text", "flat") and whether it starts an engine command (then disabled
// while the controller is busy).
struct DetailAction {
  QString prefix;
  QString command;  // pause, resume, cancel, retry, compress-send, skip-send, minimize, done, home, reveal, diagnostics
  QString label;
  QString glyph;
  QString look;
  bool engineCommand = false;
};
// The bar: rows of buttons, top to bottom (a row of two equal buttons, or
// one full-width button or a centred text button per row).
std::vector<std::vector<DetailAction>> actionRows(const TransferTask& task, bool desktop,
                                                  const l10n::AppLocalizations& texts);
QVariantList actionRowsList(const std::vector<std::vector<DetailAction>>& rows, const QString& taskId);

// The completion sheet's body; `dialog` false for the bottom-sheet form.
QVariantMap completionSheetView(const TransferTask& task, const TransferDetailSnapshot* detail, std::int64_t peak,
                                bool dialog, const l10n::AppLocalizations& texts, const DevicePreferences* preferences);

}  // namespace tarnuvo::ui
