/*
 * Turns a transfer task and its optional detail snapshot into the strings, icon names, colour
 * roles and button rows of a transfer details screen. The functions ending in View return maps of
 * ready-made values, one for each section, so the consumer needs no formatting rules of its own.
 * actionRows chooses the commands that fit the task's status, and actionRowsList turns them into
 * plain lists keyed by task id. A null detail pointer is allowed throughout and leaves the task's
 * own fields as the source. Nothing about a task is stored between calls.
 */
#include "tarnuvo/ui/features/transfer_details.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnuvo/l10n/message_codes.hpp"
#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/features/receive_cards.hpp"

namespace tarnuvo::ui {
namespace {

using Status = TransferTaskStatus;

// The length is passed explicitly because a string_view need not end in a NUL.
QString dq(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString dq(const std::string& text) { return QString::fromStdString(text); }
// Used for item names, the peer address and the peer code, so that direction controls inside them
// do not reorder the text around them.
QString dshown(const std::string& text) { return withoutBidiControls(QString::fromStdString(text)); }

LocaleFormats dformats(const l10n::AppLocalizations& texts) { return LocaleFormats(std::string(texts.localeName())); }
QString dbytes(const l10n::AppLocalizations& texts, std::int64_t count) { return transferBytes(dformats(texts), count); }
QString drate(const l10n::AppLocalizations& texts, std::int64_t perSecond) {
  return transferRate(dformats(texts), perSecond);
}

// Ceiling for timeLeftMs, whose 128-bit result may not fit the returned type.
constexpr std::int64_t kDetailsMax = std::numeric_limits<std::int64_t>::max();

// Holds one NUL character. It is built by count because a plain "\0" literal would give an empty
// string. It is passed to a localized sentence in place of a name, and aroundName then finds where
// the name belongs.
const std::string kNameMarker(1, '\0');

// With preferences the peer id takes part in finding the name; without them only the name carried
// by the task is used. Either result has its direction controls removed.
QString detailsPeerName(const TransferTask& task, const l10n::AppLocalizations& texts,
                        const DevicePreferences* preferences) {
  const QString id = dq(task.peerId), name = dq(task.peerName);
  return withoutBidiControls(preferences != nullptr ? resolvedPeerName(texts, *preferences, id, name)
                                                    : peerName(texts, name));
}

// Tries the canonical key against the whole list before any name, so a device that merely shares
// the peer's name cannot win over the one with the matching key. The name fallback takes the first
// equal name. The result points into devices, so it is valid only as long as that vector is
// unchanged, and it is null when nothing matches.
const DashboardDevice* detailsMatchDevice(const TransferTask& task, const std::vector<DashboardDevice>& devices) {
  if (const auto key = DevicePreferences::canonicalKeyFromId(dq(task.peerId))) {
    for (const DashboardDevice& device : devices) {
      if (DevicePreferences::canonicalKeyForDevice(dq(device.identity), dq(device.id)) == key) return &device;
    }
  }
  for (const DashboardDevice& device : devices) {
    if (device.name == task.peerName) return &device;
  }
  return nullptr;
}

bool detailsHasItems(const TransferDetailSnapshot* detail) { return detail != nullptr && detail->itemCount >= 1; }

}  // namespace

// Defined by exclusion: paused, retrying, preparing and awaiting acceptance count as active, and
// so would a new status until it is added here.
bool isActiveStatus(Status status) {
  return status != Status::completed && status != Status::failed && status != Status::cancelled;
}

namespace {
// Two absent summaries are equal, and an absent one differs from a present one even if that one is
// empty. Both are known to be present by the time they are dereferenced.
bool sameLinkSummary(const std::optional<SymlinkSummary>& a, const std::optional<SymlinkSummary>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->packages == b->packages && a->looseLinks == b->looseLinks && a->omittedCount == b->omittedCount;
}
}  // namespace

// Compares just these fields. A change in another one, such as direction or peerName, leaves the
// result true.
bool sameShownFields(const TransferTask& a, const TransferTask& b) {
  return a.status == b.status && a.totalBytes == b.totalBytes && a.verifiedBytes == b.verifiedBytes &&
         a.transferredBytes == b.transferredBytes && a.bytesPerSecond == b.bytesPerSecond &&
         a.elapsedMs == b.elapsedMs && a.averageBytesPerSecond == b.averageBytesPerSecond &&
         a.skippedCount == b.skippedCount && a.errorCode == b.errorCode && sameLinkSummary(a.symlinkSummary, b.symlinkSummary);
}

// The default branch covers transferring, preparing and awaiting acceptance.
QString detailsAccentRole(Status status) {
  switch (status) {
    case Status::completed: return QStringLiteral("success");
    case Status::failed: return QStringLiteral("error");
    case Status::cancelled: return QStringLiteral("secondary");
    case Status::paused:
    case Status::retrying: return QStringLiteral("warning");
    default: return QStringLiteral("brand");
  }
}

QString percentText(std::optional<double> progress) {
  if (!progress) return QStringLiteral("0%");
  const double clamped = std::clamp(*progress, 0.0, 1.0);
  return QString::number(std::lround(clamped * 100)) + QChar('%');
}

// Gives no estimate when the rate is below one byte per second or nothing is left. With 5000 bytes
// in total, 2000 done and 1000 per second, 3000 * 1000 / 1000 gives 3000 ms.
std::optional<std::int64_t> timeLeftMs(std::int64_t totalBytes, std::int64_t doneBytes, std::int64_t perSecond) {
  if (perSecond < 1 || doneBytes >= totalBytes) return std::nullopt;
  const __int128 left = static_cast<__int128>(totalBytes) - std::max<std::int64_t>(doneBytes, 0);
  // Multiplying by 1000 would overflow 64 bits from about 9.2e15 bytes left, hence the 128-bit
  // arithmetic and the cap on the next line.
  const __int128 value = left * 1000 / perSecond;
  return value > kDetailsMax ? kDetailsMax : static_cast<std::int64_t>(value);
}

// Cuts at the last space, so that spaces inside the number stay with it: "1.5 MB" becomes "1.5"
// and "MB". Text without a usable space is returned whole with an empty unit.
std::pair<QString, QString> splitSize(const l10n::AppLocalizations& texts, std::int64_t count) {
  const QString text = dbytes(texts, count);
  const auto space = text.lastIndexOf(QChar(' '));
  if (space < 1) return {text, QString()};
  return {text.left(space), text.mid(space + 1)};
}

// Matches substrings without regard to case, and the first hit wins. An empty or unknown platform
// gets the neutral "devices" icon.
QString platformIcon(const QString& platform) {
  const QString lower = platform.toLower();
  if (lower.contains(QLatin1String("android"))) return QStringLiteral("android");
  if (lower.contains(QLatin1String("ios")) || lower.contains(QLatin1String("iphone"))) return QStringLiteral("phone_iphone");
  if (lower.contains(QLatin1String("mac"))) return QStringLiteral("laptop");
  if (lower.contains(QLatin1String("windows"))) return QStringLiteral("desktop_windows");
  if (lower.contains(QLatin1String("linux"))) return QStringLiteral("computer");
  return QStringLiteral("devices");
}

QString detailItemIcon(const QString& name, bool isDirectory) {
  if (isDirectory) return QStringLiteral("folder");
  // Only the part after the last dot counts, so "a.tar.gz" is matched as "gz" and gets the archive
  // icon. A name without a dot is compared whole. Splitting yields at least one part even for an
  // empty name, so last() is valid.
  const QString last = name.toLower().split(QChar('.')).last();
  static const QStringList photo{"jpg", "jpeg", "png", "gif", "webp", "heic", "raw", "dng"};
  static const QStringList film{"mp4", "mov", "mkv", "avi", "webm"};
  static const QStringList archive{"zip", "tar", "gz", "rar", "7z"};
  static const QStringList audio{"wav", "mp3", "aac", "flac", "m4a"};
  if (photo.contains(last)) return QStringLiteral("photo_camera");
  if (film.contains(last)) return QStringLiteral("movie");
  if (archive.contains(last)) return QStringLiteral("folder_zip");
  if (audio.contains(last)) return QStringLiteral("audio_file");
  return QStringLiteral("description");
}

// Each non-empty icon name returned by the functions here appears in this list; keep the two in
// step when adding an icon.
const QStringList& detailsGlyphs() {
  static const QStringList glyphs{
      "android", "phone_iphone", "laptop",     "desktop_windows", "computer",     "devices",   "folder",
      "photo_camera", "movie",   "folder_zip", "audio_file",      "description",  "swap_horiz", "pause",
      "warning", "close",        "check",      "play_arrow",      "layers",       "folder_open", "archive",
      "skip_next", "refresh",    "info",       "error",           "hourglass_empty", "check_circle", "sync",
      "verified_user", "list",   "lock",       "arrow_forward",   "expand_more",
  };
  return glyphs;
}

// Spreads the samples evenly over the width and scales them to the largest one. No samples give no
// points.
std::vector<QPointF> sparklinePoints(const std::vector<std::int64_t>& samples, double width, double height) {
  std::vector<QPointF> points;
  if (samples.empty()) return points;
  // Starting at 1 rather than 0 keeps the division below valid when all the samples are zero.
  double top = 1;
  for (std::int64_t sample : samples) top = std::max(top, static_cast<double>(sample));
  auto y = [&](std::int64_t sample) {
    const double share = std::clamp(static_cast<double>(sample) / top, 0.0, 1.0);
    // Leaves a margin of 4 at the top and bottom. With height 40, a zero sample lies at y = 36 and
    // the largest at y = 4, since y grows downwards.
    return height - 4 - share * (height - 8);
  };
  // One sample becomes a flat line across the full width. It must be handled before the loop
  // below, where last would be 0 and the x position a division by zero.
  if (samples.size() == 1) {
    points.emplace_back(0, y(samples.front()));
    points.emplace_back(width, y(samples.front()));
    return points;
  }
  const double last = static_cast<double>(samples.size() - 1);
  for (std::size_t i = 0; i < samples.size(); ++i) points.emplace_back(static_cast<double>(i) / last * width, y(samples[i]));
  return points;
}

// Splits a sentence formatted with kNameMarker into the text before and after the name: "Sending
// \0 now" gives "Sending " and " now". It returns nothing if the marker did not survive
// formatting, and callers then format again with the real name. A marker at the very end is fine,
// because substr accepts a start equal to the size.
std::optional<std::pair<QString, QString>> aroundName(const std::string& formatted) {
  const auto at = formatted.find('\0');
  if (at == std::string::npos) return std::nullopt;
  return std::pair{dq(formatted.substr(0, at)), dq(formatted.substr(at + 1))};
}

QVariantMap headerView(const TransferTask& task, const TransferDetailSnapshot* detail,
                       const l10n::AppLocalizations& texts) {
  // A failure that carries a symlink summary is presented as a warning, not an error, in the
  // title, badge and colour below.
  const bool warning = task.status == Status::failed && task.symlinkSummary.has_value();
  QVariantMap view;
  QString title;
  if (task.status == Status::transferring) {
    title = dq(texts.transferDetailsTransferring());
  } else if (task.status == Status::failed) {
    title = dq(texts.transferDetailsFailed());
  } else if (task.status == Status::retrying && task.errorCode == "transfer.waiting_for_receiver") {
    // A retry with this error code is waiting for the other side, so it gets its own title in
    // place of the general status text.
    title = dq(texts.taskWaitingForReceiver());
  } else {
    title = taskStatusText(texts, task.status);
  }
  view["title"] = title;
  view["titleRole"] = task.status == Status::failed && !warning ? QStringLiteral("error") : QStringLiteral("ink");
  // These defaults stand for transferring, preparing and awaiting acceptance. Retrying changes
  // only the colour and keeps the arrows.
  QString glyph = QStringLiteral("swap_horiz"), role = QStringLiteral("brand");
  switch (task.status) {
    case Status::retrying: role = QStringLiteral("warning"); break;
    case Status::paused:
      glyph = QStringLiteral("pause");
      role = QStringLiteral("warning");
      break;
    case Status::failed:
      glyph = warning ? QStringLiteral("warning") : QStringLiteral("close");
      role = warning ? QStringLiteral("warning") : QStringLiteral("error");
      break;
    case Status::completed:
      glyph = QStringLiteral("check");
      role = QStringLiteral("success");
      break;
    case Status::cancelled:
      glyph = QStringLiteral("close");
      role = QStringLiteral("secondary");
      break;
    default: break;
  }
  view["badgeGlyph"] = glyph;
  view["badgeRole"] = role;
  // Has to follow the switch because it reads the final role: cancelled gets no fill, a warning
  // role 0.12 and the rest 0.10.
  view["badgeFill"] = task.status == Status::cancelled ? 0.0 : (role == QLatin1String("warning") ? 0.12 : 0.10);
  view["live"] = isActiveStatus(task.status);
  // While transferring, the live mark uses the success colour although the badge stays in the
  // brand colour; in the other states both share one role.
  view["liveRole"] = task.status == Status::transferring ? QStringLiteral("success") : role;
  view["warningCase"] = warning;
  QString pill;
  // Without a snapshot that counts at least one item, the pill stays an empty string.
  if (detailsHasItems(detail)) {
    const bool finished = task.status == Status::completed || task.status == Status::failed;
    pill = dq(finished ? texts.transferDetailsItemProgressCompleted(detail->completedItemCount, detail->itemCount)
                      : texts.transferDetailsItemProgress(detail->completedItemCount, detail->itemCount));
  }
  view["pill"] = pill;
  view["collapseTip"] = dq(texts.transferDetailsCollapseTooltip());
  return view;
}

QVariantMap peerView(const TransferTask& task, const TransferDetailSnapshot* detail,
                     const std::vector<DashboardDevice>& devices, const l10n::AppLocalizations& texts,
                     const DevicePreferences* preferences) {
  // May be null. The matched device only fills gaps: the snapshot's own platform and code take
  // precedence over it.
  const DashboardDevice* device = detailsMatchDevice(task, devices);
  QString platform;
  if (detail != nullptr && !detail->peerPlatform.empty()) {
    platform = dq(detail->peerPlatform);
  } else if (device != nullptr) {
    platform = dq(device->platform);
  }
  QVariantMap view;
  view["icon"] = platformIcon(platform);
  view["name"] = detailsPeerName(task, texts, preferences);
  QString dot;
  switch (task.status) {
    case Status::transferring:
    case Status::completed: dot = QStringLiteral("success"); break;
    case Status::failed: dot = QStringLiteral("error"); break;
    case Status::cancelled: dot = QStringLiteral("muted"); break;
    // Covers paused, retrying, preparing and awaiting acceptance.
    default: dot = QStringLiteral("warning"); break;
  }
  view["dotRole"] = dot;
  view["route"] = detail != nullptr && detail->peerAddress ? dshown(*detail->peerAddress) : QString();
  QString code;
  if (detail != nullptr && detail->peerCode) {
    code = dshown(*detail->peerCode);
  } else if (device != nullptr && !device->identity.empty()) {
    code = shortDeviceCode(dq(device->identity));
  }
  // This placeholder counts as no code at all, whichever source it came from, so the consumer only
  // has to test for an empty string.
  if (code == QLatin1String("----")) code.clear();
  view["code"] = code;
  return view;
}

QVariantMap progressView(const TransferTask& task, std::int64_t peak, const l10n::AppLocalizations& texts) {
  const bool completed = task.status == Status::completed;
  // A completed task counts as full without asking task.progress(), which may return no value.
  const std::optional<double> progress = completed ? std::optional<double>(1.0) : task.progress();
  QVariantMap view;
  view["accentRole"] = detailsAccentRole(task.status);
  view["indeterminate"] = !progress.has_value();
  view["progress"] = std::clamp(progress.value_or(0.0), 0.0, 1.0);
  view["percent"] = percentText(progress);
  // The average applies once completed and the live rate only while transferring. Other states use
  // 0, so a paused or failed task shows "--" rather than a rate left over in the task.
  const std::int64_t speed =
      completed ? task.averageBytesPerSecond : (task.status == Status::transferring ? task.bytesPerSecond : 0);
  view["speedLabel"] = dq(completed ? texts.transferDetailsAvgSpeed() : texts.transferDetailsLiveSpeed());
  view["hasSpeed"] = speed >= 1;
  if (speed >= 1) {
    auto [number, unit] = splitSize(texts, speed);
    view["speedNumber"] = number;
    // The rate is formatted as a size and the suffix added afterwards, so "1.5 MB" shows as "1.5"
    // with the unit "MB/s".
    view["speedUnit"] = unit + QStringLiteral("/s");
  } else {
    view["speedNumber"] = QStringLiteral("--");
    view["speedUnit"] = QString();
  }
  view["showSparkline"] = task.status != Status::awaitingAcceptance && task.status != Status::preparing;
  // A peak below one byte per second is shown as "--" inside the localized sentence.
  view["peak"] = dq(texts.transferDetailsPeakRate(peak >= 1 ? drate(texts, peak).toStdString() : std::string("--")));
  // Negative totals become 0. The clamp further down relies on this, since std::clamp is undefined
  // when its upper bound is below its lower one.
  const std::int64_t total = std::max<std::int64_t>(task.totalBytes, 0);
  if (completed) {
    view["sizeLabel"] = dq(texts.transferDetailsTotalSize());
    view["sizeText"] = dbytes(texts, total);
    view["timeLabel"] = dq(texts.transferDetailsTotalTime());
    // Files were skipped and the average rate is zero, so a text about skipping replaces the
    // duration.
    const bool allSkipped = task.skippedCount >= 1 && task.averageBytesPerSecond == 0;
    view["timeText"] = allSkipped ? dq(texts.transferCompletedSkipped()) : friendlyDuration(texts, task.elapsedMs);
    view["timeKnown"] = true;
  } else {
    view["sizeLabel"] = dq(texts.transferDetailsTransferredTotal());
    view["sizeText"] = dbytes(texts, std::clamp<std::int64_t>(task.transferredBytes, 0, total)) + QStringLiteral(" / ") +
                       dbytes(texts, total);
    view["timeLabel"] = dq(texts.transferDetailsEta());
    // An estimate is made only while transferring; in other states timeKnown is false and the text
    // is "--".
    const std::optional<std::int64_t> left =
        task.status == Status::transferring ? timeLeftMs(task.totalBytes, task.transferredBytes, task.bytesPerSecond)
                                            : std::nullopt;
    view["timeKnown"] = left.has_value();
    view["timeText"] = left ? dq(texts.transferDetailsEtaApprox(friendlyDuration(texts, *left).toStdString()))
                            : QStringLiteral("--");
  }
  return view;
}

// Does not look at the status, so it is for the caller to use it on failed tasks only. The warning
// look depends solely on the symlink summary being present.
QVariantMap failureView(const TransferTask& task, const TransferDetailSnapshot* detail,
                        const l10n::AppLocalizations& texts) {
  const bool sent = task.direction == TransferDirection::send;
  const bool warning = task.symlinkSummary.has_value();
  // A missing code becomes an empty string, which the lookups below receive like any other code.
  const std::string code = task.errorCode.value_or(std::string());
  const bool peerDecided = l10n::isPeerDecisionFailure(code);
  QVariantMap view;
  view["warningCase"] = warning;
  view["role"] = warning ? QStringLiteral("warning") : QStringLiteral("error");
  view["glyph"] = warning ? QStringLiteral("warning") : QStringLiteral("error");
  view["title"] = dq(taskFailureText(task, texts));
  view["symlinkText"] = warning ? symlinkSummaryText(*task.symlinkSummary, texts) : QString();
  QString saved;
  if (detailsHasItems(detail)) {
    // Reports verified bytes, not transferred ones, so data that arrived but was not verified is
    // not counted as saved.
    saved = dq(texts.transferDetailsVerifiedSavedWithItems(dbytes(texts, task.verifiedBytes).toStdString(),
                                                          dbytes(texts, task.totalBytes).toStdString(),
                                                          detail->completedItemCount));
  } else if (task.totalBytes > 0) {
    // Without item counts the sentence needs a positive total; otherwise saved stays empty.
    saved = dq(texts.transferDetailsVerifiedSaved(dbytes(texts, task.verifiedBytes).toStdString(),
                                                 dbytes(texts, task.totalBytes).toStdString()));
  }
  view["saved"] = saved;
  QString hint;
  // The same conditions make actionRows offer its retry button, so hint and button appear
  // together. Change them in both places.
  if (!warning && sent && !peerDecided && !task.isNonRetryable()) {
    hint = dq(texts.transferDetailsRetryHint());
  } else if (!sent && !peerDecided) {
    // The sender's own decision (its cancel) is not fixed by free space.
    hint = dq(texts.transferDetailsReceiveFailedHint());
  }
  view["hint"] = hint;
  // A source the sender could not read is named only in the failure's detail.
  view["diagnostics"] = !warning && sent && (!l10n::isKnownFailure(code) || task.sourceUnreadable()) && !peerDecided;
  view["diagnosticsLabel"] = dq(texts.transferDetailsViewDiagnostics());
  return view;
}

QVariantMap queueHeaderView(const TransferTask& task, const TransferDetailSnapshot* detail,
                            const l10n::AppLocalizations& texts) {
  QVariantMap view;
  view["title"] = dq(texts.transferDetailsQueueTitle());
  // With counts false, pill and summary are not set at all, so the consumer has to check counts
  // first.
  if (!detail || detail->itemCount <= 0) {
    view["counts"] = false;
    return view;
  }
  view["counts"] = true;
  view["pill"] = dq(texts.transferDetailsItemCount(detail->itemCount));
  // A cancelled transfer moves nothing any more: what its last snapshot
  // still counts as active is as incomplete as a failed transfer's.
  if (task.status == Status::failed || task.status == Status::cancelled) {
    // Whatever is not completed counts as incomplete: 10 items with 4 completed give 6. The floor
    // of 0 covers a completed count above the item count.
    const std::int64_t incomplete = std::max<std::int64_t>(detail->itemCount - detail->completedItemCount, 0);
    view["summary"] = dq(texts.transferDetailsQueueFailedSummary(detail->completedItemCount, incomplete));
  } else {
    view["summary"] = dq(texts.transferDetailsQueueSummary(detail->completedItemCount, detail->transferringItemCount,
                                                          detail->waitingItemCount));
  }
  return view;
}

// Listed items win over the status, so even a paused transfer shows its list when it has one. The
// status matters only while the list is empty.
QString queueMode(const TransferTask& task, const TransferDetailSnapshot* detail) {
  if (detail != nullptr && !detail->items.empty()) return QStringLiteral("list");
  if (task.status == Status::paused || task.status == Status::retrying) return QStringLiteral("resume");
  if (task.status == Status::preparing || task.status == Status::awaitingAcceptance) return QStringLiteral("preparing");
  return QStringLiteral("none");
}

// The keys depend on the item's state: role, progress, percent, speed and child are set only for
// "active". Consumers should therefore read state before the others.
QVariantMap queueItemView(const TransferTask& task, const TransferDetailItem& item, const l10n::AppLocalizations& texts) {
  QVariantMap view;
  view["name"] = dshown(item.name);
  // Uses the cleaned name, so the extension that picks the icon is the one the user sees.
  view["icon"] = detailItemIcon(dshown(item.name), item.isDirectory);
  view["isDirectory"] = item.isDirectory;
  // Kept at 0 or above so that it can serve as the upper bound of the clamp in the transferring
  // case.
  const std::int64_t total = std::max<std::int64_t>(item.totalBytes, 0);
  switch (item.status) {
    case TransferDetailItemStatus::waiting:
      view["state"] = QStringLiteral("waiting");
      view["line"] = dbytes(texts, total);
      view["chip"] = dq(texts.transferDetailsItemWaiting());
      break;
    case TransferDetailItemStatus::completed: {
      view["state"] = QStringLiteral("completed");
      QString line = dbytes(texts, total);
      if (item.bytesPerSecond > 0) {
        line = joinedIn(texts, {line, dq(texts.transferDetailsItemAvgRate(drate(texts, item.bytesPerSecond).toStdString()))},
                        QStringLiteral(" \u00B7 "));
      }
      view["line"] = line;
      view["chip"] = dq(texts.taskCompleted());
      break;
    }
    case TransferDetailItemStatus::transferring: {
      view["state"] = QStringLiteral("active");
      // A stopped or held transfer's item takes the transfer's own colour
      // (a cancelled one the quiet colour of its progress card), a running
      // one the brand colour.
      const bool stopped = task.status == Status::failed || task.status == Status::cancelled ||
                           task.status == Status::paused || task.status == Status::retrying;
      const QString role = stopped ? detailsAccentRole(task.status) : QStringLiteral("brand");
      view["role"] = role;
      const std::optional<double> progress = item.progress();
      view["progress"] = std::clamp(progress.value_or(0.0), 0.0, 1.0);
      view["percent"] = percentText(progress.value_or(0.0));
      QString line = dbytes(texts, std::clamp<std::int64_t>(item.transferredBytes, 0, total)) + QStringLiteral(" / ") +
                     dbytes(texts, total);
      if (item.isDirectory) {
        line = joinedIn(texts, {line, dq(texts.transferDetailsDirFileCount(std::max<std::int64_t>(item.fileCount, 0)))},
                        QStringLiteral(" "));
      }
      view["line"] = line;
      QString speed;
      // The task itself must be running too. An item may still carry a rate when its transfer is
      // paused or cancelled, and that rate is not shown.
      if (task.status == Status::transferring && item.bytesPerSecond > 0) {
        speed = drate(texts, item.bytesPerSecond);
        // The time left is appended only if there is an estimate. At 2000 bytes per second with
        // 6000 bytes left, the line gains the text for 3000 ms.
        if (const auto left = timeLeftMs(item.totalBytes, item.transferredBytes, item.bytesPerSecond)) {
          speed = joinedIn(texts, {speed, friendlyDuration(texts, *left)}, QStringLiteral(" \u00B7 "));
        }
      }
      view["speed"] = speed;
      if (item.isDirectory && item.activeChild) {
        const TransferActiveChild& child = *item.activeChild;
        const bool received = task.direction == TransferDirection::receive;
        // Formatted with the marker instead of the name, so that the name can be laid out on its
        // own between a prefix and a suffix in whatever order the language needs.
        const std::string around = received ? texts.transferDetailsWritingChild(kNameMarker)
                                            : texts.transferDetailsSendingChild(kNameMarker);
        view["child"] = true;
        view["childName"] = dshown(child.name);
        if (const auto parts = aroundName(around)) {
          view["childMiddle"] = true;
          view["childPrefix"] = parts->first;
          view["childSuffix"] = parts->second;
        } else {
          view["childMiddle"] = false;
          // Without the marker there is nothing to split around, so the whole sentence, name
          // included, replaces the bare name set above. No prefix or suffix is set in this case.
          view["childName"] = dq(received ? texts.transferDetailsWritingChild(dshown(child.name).toStdString())
                                         : texts.transferDetailsSendingChild(dshown(child.name).toStdString()));
        }
        const std::int64_t childTotal = std::max<std::int64_t>(child.totalBytes, 0);
        view["childBytes"] = dbytes(texts, std::clamp<std::int64_t>(child.transferredBytes, 0, childTotal)) +
                             QStringLiteral(" / ") + dbytes(texts, childTotal);
      } else {
        view["child"] = false;
      }
      break;
    }
  }
  return view;
}

QString omittedNote(std::int64_t omitted, const l10n::AppLocalizations& texts) {
  return dq(texts.transferDetailsOmittedItems(omitted));
}

// Returns rows of buttons, from top to bottom and in order within a row. Active states are handled
// first, then completed and cancelled; what remains below the switch is a failed task, with
// separate outcomes for sender and receiver.
std::vector<std::vector<DetailAction>> actionRows(const TransferTask& task, bool desktop,
                                                  const l10n::AppLocalizations& texts) {
  using Rows = std::vector<std::vector<DetailAction>>;
  // The prefix is later joined with the task id to form the button's key, and an empty glyph
  // stands for a button without an icon. The engine flag is true for pause, resume, cancel, retry
  // and the two link-related sends, and false for home, minimize, reveal, done and diagnostics.
  const auto make = [&](const char* prefix, const char* command, std::string_view label, const char* glyph,
                        const char* look, bool engine) {
    return DetailAction{QString::fromLatin1(prefix), QString::fromLatin1(command), dq(label), QString::fromLatin1(glyph),
                        QString::fromLatin1(look), engine};
  };
  const bool sent = task.direction == TransferDirection::send;
  const DetailAction home = make("details-home-", "home", texts.transferDetailsBackHome(), "", "filled", false);
  const DetailAction cancelShort =
      make("details-cancel-", "cancel", texts.transferDetailsCancelShort(), "close", "text", true);
  if (isActiveStatus(task.status)) {
    // Only a paused task offers resume. Retrying, preparing and awaiting acceptance offer pause,
    // just as transferring does.
    const DetailAction toggle =
        task.status == Status::paused
            ? make("details-resume-", "resume", texts.transferDetailsResume(), "play_arrow", "filled", true)
            : make("details-pause-", "pause", texts.transferDetailsPause(), "pause", "outlined", true);
    return Rows{{toggle, make("details-minimize-", "minimize", texts.transferDetailsMinimizeContinue(), "layers",
                              "filled", false)},
                {make("details-cancel-", "cancel", texts.transferDetailsCancelTask(), "close", "text", true)}};
  }
  switch (task.status) {
    case Status::completed:
      // Revealing in a folder is offered only on desktop for received content that is neither text
      // nor clipboard. It then takes the filled look and done becomes outlined; elsewhere done is
      // the single, filled button.
      if (desktop && !sent && !task.isText && !task.isClipboard) {
        return Rows{{make("details-reveal-", "reveal", texts.transferCompletedShowInFolder(), "folder_open", "filled",
                          false),
                     make("details-done-", "done", texts.transferDetailsDone(), "", "outlined", false)}};
      }
      return Rows{{make("details-done-", "done", texts.transferDetailsDone(), "", "filled", false)}};
    case Status::cancelled: return Rows{{home}};
    default: break;
  }
  // Failed.
  const std::string code = task.errorCode.value_or(std::string());
  // Must come before the general retry case, because a failure over links has its own ways
  // forward. Compressing is offered only if packages were found, and skipping is left out for the
  // nothing-to-send code. Cancel is present in either case.
  if (sent && task.symlinkSummary) {
    Rows rows;
    if (!task.symlinkSummary->packages.empty()) {
      rows.push_back({make("details-compress-send-", "compress-send", texts.sendCompressedPackages(), "archive", "filled",
                           true)});
    }
    if (code != "manifest.nothing_to_send") {
      rows.push_back({make("details-skip-send-", "skip-send", texts.sendSkippingLinks(), "skip_next", "outlined", true)});
    }
    rows.push_back({cancelShort});
    return rows;
  }
  const bool peerDecided = l10n::isPeerDecisionFailure(code);
  if (sent && !peerDecided && !task.isNonRetryable()) {
    // Works on a copy because home is const and filled, and here the retry button is the one that
    // should stand out.
    DetailAction outlinedHome = home;
    outlinedHome.look = QStringLiteral("outlined");
    return Rows{{make("details-retry-", "retry", texts.transferDetailsRetryFromCheckpoint(), "refresh", "filled", true)},
                {outlinedHome},
                {cancelShort}};
  }
  if (sent) {
    // A sender that cannot retry gets home, plus cancel unless the peer's decision ended the
    // transfer.
    Rows rows{{home}};
    if (!peerDecided) rows.push_back({cancelShort});
    return rows;
  }
  // The receiver gets neither retry nor cancel, only home and, for an unknown failure code, the
  // diagnostics button.
  Rows rows{{home}};
  if (!l10n::isKnownFailure(code)) {
    rows.push_back({make("details-receive-diagnostics-", "diagnostics", texts.transferDetailsViewDiagnostics(), "info",
                         "outlined", false)});
  }
  return rows;
}

QVariantList actionRowsList(const std::vector<std::vector<DetailAction>>& rows, const QString& taskId) {
  QVariantList out;
  for (const auto& row : rows) {
    QVariantList buttons;
    for (const DetailAction& action : row) {
      // A prefix of "details-pause-" and a task id of "42" give the key "details-pause-42".
      buttons.push_back(QVariantMap{{"key", action.prefix + taskId},
                                    {"command", action.command},
                                    {"label", action.label},
                                    {"glyph", action.glyph},
                                    {"look", action.look},
                                    {"engineCommand", action.engineCommand}});
    }
    // push_back stores the row as one nested element. Calling append() with a list would add its
    // buttons one by one and lose the row boundaries.
    out.push_back(buttons);
  }
  return out;
}

QVariantMap completionSheetView(const TransferTask& task, const TransferDetailSnapshot* detail, std::int64_t peak,
                                bool dialog, const l10n::AppLocalizations& texts, const DevicePreferences* preferences) {
  const bool withItems = detail != nullptr && detail->itemCount > 0;
  // Both counts prefer the snapshot and fall back to the task's item count, with at least 1, so
  // the sheet does not speak of zero items.
  const std::int64_t itemCount = withItems ? detail->itemCount : std::max<std::int64_t>(task.itemCount, 1);
  const std::int64_t fileCount =
      withItems && detail->fileCount >= 1 ? detail->fileCount : std::max<std::int64_t>(task.itemCount, 1);
  bool folder = false;
  if (detail != nullptr) {
    // Sees only the items listed in the snapshot, which may be fewer than itemCount.
    for (const TransferDetailItem& item : detail->items) folder = folder || item.isDirectory;
  }
  QVariantMap view;
  // Two items holding 15 files show both counts, while three plain files show only the file count.
  // A folder with a single file has equal counts, so the folder flag is what brings up the longer
  // text.
  view["items"] = folder || itemCount != fileCount ? dq(texts.transferCompletedItemsWithFiles(itemCount, fileCount))
                                                   : dq(texts.transferFiles(fileCount));
  auto [number, unit] = splitSize(texts, std::max<std::int64_t>(task.totalBytes, 0));
  view["sizeNumber"] = number;
  view["sizeUnit"] = unit;
  const bool allSkipped = task.skippedCount >= 1 && task.averageBytesPerSecond == 0;
  // Skipping is tested first, because its elapsed time would say little. After that, 999 ms still
  // reads as under one second and 1000 ms is formatted as a duration.
  view["time"] = allSkipped             ? dq(texts.transferCompletedSkipped())
                 : task.elapsedMs > 999 ? friendlyDuration(texts, task.elapsedMs)
                                        : dq(texts.transferCompletedUnderOneSecond());
  QString rateLine;
  if (!allSkipped && task.averageBytesPerSecond >= 1) {
    rateLine = dq(texts.transferCompletedRateWithPeak(
        drate(texts, task.averageBytesPerSecond).toStdString(),
        drate(texts, std::max(peak, task.averageBytesPerSecond)).toStdString()));
  }
  view["rateLine"] = rateLine;
  QVariantList preview;
  if (detail != nullptr) {
    // Previews at most the first three items, in snapshot order.
    for (std::size_t i = 0; i < detail->items.size() && i < 3; ++i) {
      const TransferDetailItem& item = detail->items[i];
      const QString name = dshown(item.name);
      preview.push_back(QVariantMap{
          {"icon", detailItemIcon(name, item.isDirectory)},
          {"name", item.isDirectory ? name + QStringLiteral(" (") + dq(texts.folder()) + QChar(')') : name},
          {"size", dbytes(texts, std::max<std::int64_t>(item.totalBytes, 0))}});
    }
  }
  view["preview"] = preview;
  // Based on the item count and not on the preview's length, so the link appears from four items
  // on.
  view["viewAll"] = itemCount > 3 ? dq(texts.transferCompletedViewAll(itemCount)) : QString();
  // The same rule as the reveal button in actionRows, with dialog in place of desktop.
  view["reveal"] = dialog && task.direction == TransferDirection::receive && !task.isText && !task.isClipboard;
  const QString peer = detailsPeerName(task, texts, preferences);
  const bool sent = task.direction == TransferDirection::send;
  const std::string around = sent ? texts.transferCompletedSentSubtitle(itemCount, kNameMarker)
                                  : texts.transferCompletedReceivedSubtitle(itemCount, kNameMarker);
  // With the marker found, the peer's name goes out separately between the two text parts.
  if (const auto parts = aroundName(around)) {
    view["subtitleBefore"] = parts->first;
    view["subtitlePeer"] = peer;
    view["subtitleAfter"] = parts->second;
  } else {
    // Otherwise the full sentence with the name goes into subtitleBefore, and the other two are
    // set empty so that the name does not appear twice.
    view["subtitleBefore"] = dq(sent ? texts.transferCompletedSentSubtitle(itemCount, peer.toStdString())
                                    : texts.transferCompletedReceivedSubtitle(itemCount, peer.toStdString()));
    view["subtitlePeer"] = QString();
    view["subtitleAfter"] = QString();
  }
  return view;
}

}  // namespace tarnuvo::ui
