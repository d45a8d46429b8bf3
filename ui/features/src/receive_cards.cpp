/*
 * Turns transfers, offers, conflicts and devices into plain views of ready text, glyph names,
 * colour roles and actions. The builders that show a peer or device take the preferences as a
 * pointer that may be null; nothing is stored, so a change in language or state means building the
 * view again. Names and previews from another device pass through shown or sender, which strip
 * bidi controls, before they are joined with translated text. transferCardView is the hub: it
 * calls the helpers for title, stats, status and failure text, then picks the buttons and the tap
 * action from the status.
 */
#include "tarnuvo/ui/features/receive_cards.hpp"

#include "tarnuvo/l10n/message_codes.hpp"
#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"

namespace tarnuvo::ui {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString q(const std::string& text) { return QString::fromStdString(text); }

// A name or title from another device, as drawn.
QString shown(const std::string& text) { return withoutBidiControls(QString::fromStdString(text)); }

const QString kDot = QStringLiteral("  \u00B7  ");

QString sender(const l10n::AppLocalizations& texts, const DevicePreferences* devices, const std::string& peerId,
               const std::string& reported) {
  const QString id = q(peerId), name = q(reported);
  // Without preferences the reported name is used; with them the id is looked up as well. The
  // controls are stripped last, so that they go from a name out of the preferences too.
  return withoutBidiControls(devices != nullptr ? resolvedPeerName(texts, *devices, id, name) : peerName(texts, name));
}

QString bytes(const l10n::AppLocalizations& texts, std::int64_t count) {
  return transferBytes(LocaleFormats(std::string(texts.localeName())), count);
}

// The parts of the stats line; a rate only when the engine gave a sensible
// one. Joined with each part set apart, so that a right-to-left line reads
// size, time and speed in its own order.
QString statsText(const TransferTask& task, const l10n::AppLocalizations& texts) {
  QStringList parts;
  // -1 means that no rate is shown, which is how waiting, paused and failed tasks end up; a rate
  // of 0 is still shown. Completed tasks give their average rate, running ones the current one.
  std::int64_t rate = -1;
  switch (task.status) {
    case TransferTaskStatus::completed:
      parts << bytes(texts, task.totalBytes) << formatDuration(task.elapsedMs);
      rate = task.averageBytesPerSecond;
      break;
    case TransferTaskStatus::transferring:
    case TransferTaskStatus::retrying:
      parts << bytes(texts, task.transferredBytes) + QStringLiteral(" / ") + bytes(texts, task.totalBytes);
      rate = task.bytesPerSecond;
      break;
    default:
      parts << bytes(texts, task.totalBytes);
      break;
  }
  if (rate >= 0) parts << transferRate(LocaleFormats(std::string(texts.localeName())), rate);
  return joinedIn(texts, parts, kDot);
}

QString statusGlyph(const TransferTask& task) {
  switch (task.status) {
    case TransferTaskStatus::completed: return QStringLiteral("check");
    case TransferTaskStatus::failed: return QStringLiteral("priority_high");
    case TransferTaskStatus::cancelled: return QStringLiteral("close");
    case TransferTaskStatus::paused: return QStringLiteral("pause");
    case TransferTaskStatus::retrying: return QStringLiteral("refresh");
    // Tasks that wait, prepare or transfer show their direction.
    default:
      return task.direction == TransferDirection::receive ? QStringLiteral("arrow_downward")
                                                          : QStringLiteral("arrow_upward");
  }
}

// Fills in the title from the first case that fits: clipboard, text, named items, then a bare
// count. The order matters, because a clipboard entry may be text as well and has to be caught
// before the text case.
void title(TransferCardView& view, const TransferTask& task, const l10n::AppLocalizations& texts) {
  const bool sent = task.direction == TransferDirection::send;
  if (task.isClipboard) {
    if (!task.isText) {
      view.title = q(texts.clipboardImage());
    } else {
      view.title = q(texts.clipboardText());
      if (task.textPreview && !task.textPreview->empty()) {
        view.title = joinedIn(texts, {view.title, shown(*task.textPreview)}, QStringLiteral(" \u00B7 "));
      }
    }
    return;
  }
  if (task.isText) {
    view.title = task.textPreview && !task.textPreview->empty() ? shown(*task.textPreview) : q(texts.textTransfer());
    return;
  }
  // Several received files are shown by count alone, while a send of several names its item: 3
  // files give transferFiles(3) when received and the named message with 3 when sent.
  if (!task.itemPath.empty() && (task.itemCount < 2 || sent)) {
    // middle goes with a title that holds just the name, its message text being kept apart in
    // prefix and suffix; the fallback below clears it because its title is a whole message.
    view.middle = true;
    view.title = shown(task.itemPath);
    if (task.itemCount < 2) return;
    // The message around a placeholder gives the fixed parts.
    const QString around = q(texts.transferFilesWithName(std::string_view("\0", 1), task.itemCount));
    // A NUL stands in for the name to find where the message puts it. A message that reads "NUL
    // and 2 more" would give an empty prefix and the suffix " and 2 more".
    const auto at = around.indexOf(QChar(0));
    if (at >= 0) {
      view.prefix = around.left(at);
      view.suffix = around.mid(at + 1);
      return;
    }
    // The message did not keep the placeholder, so it is built again around the name, already
    // stripped of bidi controls.
    view.middle = false;
    view.title = q(texts.transferFilesWithName(view.title.toStdString(), task.itemCount));
    return;
  }
  view.title = q(texts.transferFiles(task.itemCount));
}

// Gives one line for each part that has something to tell, so a summary with no names and no
// omitted links gives an empty string.
QString symlinkText(const SymlinkSummary& summary, const l10n::AppLocalizations& texts) {
  QStringList lines;
  auto joined = [&texts](const std::vector<std::string>& names) {
    QStringList out;
    for (const std::string& name : names) out << shown(name);
    return joinedIn(texts, out, QStringLiteral(", "));
  };
  if (!summary.packages.empty()) lines << q(texts.symlinkPackagesTitle()) + QStringLiteral(": ") + joined(summary.packages);
  if (!summary.looseLinks.empty()) lines << q(texts.symlinkLooseLinksTitle()) + QStringLiteral(": ") + joined(summary.looseLinks);
  if (summary.omittedCount > 0) lines << q(texts.symlinkOmittedCount(summary.omittedCount));
  return lines.join(QChar('\n'));
}

RecordAction action(const QString& command, const QString& id, std::string_view label, const char* glyph,
                    bool enabled) {
  // The key joins command and id: retry on task 7 has the key retry-7. details alone differs, with
  // error-details-7 as its key but details still as its command, so code that looks buttons up by
  // key must use the longer form.
  const QString keyStem = command == QLatin1String("details") ? QStringLiteral("error-details") : command;
  return RecordAction{keyStem + QChar('-') + id, command, q(label), QString::fromLatin1(glyph), enabled};
}

}  // namespace

QString symlinkSummaryText(const SymlinkSummary& summary, const l10n::AppLocalizations& texts) {
  return symlinkText(summary, texts);
}

QString contentGlyph(QStringView name, std::int64_t itemCount, bool isClipboard, bool isText) {
  switch (fileTypeIcon(name, itemCount, isClipboard, isText)) {
    case ContentIcon::image: return QStringLiteral("image");
    case ContentIcon::paste: return QStringLiteral("content_paste");
    case ContentIcon::textField: return QStringLiteral("text_fields");
    case ContentIcon::severalFolders: return QStringLiteral("folder_copy");
    case ContentIcon::video: return QStringLiteral("movie");
    case ContentIcon::file: return QStringLiteral("insert_drive_file");
  }
  return QStringLiteral("insert_drive_file");
}

// Lists each glyph name that this code returns, from contentGlyph to platformGlyph and the action
// buttons, so a glyph added there belongs here too. The last five, from shield on, are not
// returned by anything here.
const QStringList& cardGlyphs() {
  static const QStringList glyphs{
      "image",         "content_paste", "text_fields", "folder_copy",    "movie",      "insert_drive_file",
      "check",         "priority_high", "close",       "pause",          "refresh",    "arrow_downward",
      "arrow_upward",  "archive",       "skip_next",   "info",           "play_arrow", "android",
      "phone_iphone",  "laptop",        "window",      "computer",       "link",       "devices",
      "shield",        "wifi_off",      "receipt",     "folder_open",    "delete",
  };
  return glyphs;
}

OfferCardView offerCardView(const IncomingOffer& offer, const l10n::AppLocalizations& texts,
                            const DevicePreferences* devices) {
  OfferCardView view;
  if (offer.isClipboard) {
    view.title = q(offer.isText ? texts.clipboardText() : texts.clipboardImage());
  } else if (offer.isText) {
    view.title = q(texts.textTransfer());
  } else if (offer.itemCount == 1) {
    view.title = middleEllipsis(shown(offer.itemName));
  } else {
    view.title = q(texts.transferFilesWithName(middleEllipsis(shown(offer.itemName)).toStdString(), offer.itemCount));
  }
  view.glyph = contentGlyph(q(offer.itemName), offer.itemCount, offer.isClipboard, offer.isText);
  if (offer.textPreview) view.preview = shown(*offer.textPreview);
  view.sender = sender(texts, devices, offer.peerId, offer.peerName);
  view.line = joinedIn(texts,
                       {q(LocaleFormats(std::string(texts.localeName())).bytes(offer.totalBytes)),
                        q(texts.offerFrom(view.sender.toStdString()))},
                       QStringLiteral(" \u00B7 "));
  view.blockMessage = q(texts.blockDeviceMessage(view.sender.toStdString()));
  return view;
}

ConflictCardView conflictCardView(const ConflictRequest& conflict, const l10n::AppLocalizations& texts) {
  ConflictCardView view;
  view.title = shown(conflict.fileName);
  // Kind 1 is the one conflict that cannot be overwritten, and it gets the help text for the
  // unreadable case.
  view.canOverwrite = conflict.kind != 1;
  view.help = q(view.canOverwrite ? texts.conflictHelp() : texts.conflictHelpUnreadable());
  return view;
}

QString taskStatusText(const l10n::AppLocalizations& texts, TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::awaitingAcceptance: return q(texts.taskAwaitingAcceptance());
    case TransferTaskStatus::preparing: return q(texts.taskPreparing());
    case TransferTaskStatus::transferring: return q(texts.taskTransferring());
    case TransferTaskStatus::retrying: return q(texts.taskRetrying());
    case TransferTaskStatus::paused: return q(texts.taskPaused());
    case TransferTaskStatus::failed: return q(texts.taskFailed());
    case TransferTaskStatus::completed: return q(texts.taskCompleted());
    case TransferTaskStatus::cancelled: return q(texts.taskCancelled());
  }
  return {};
}

QString statusColorRole(TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::completed: return QStringLiteral("success");
    case TransferTaskStatus::failed: return QStringLiteral("error");
    case TransferTaskStatus::cancelled: return QStringLiteral("muted");
    case TransferTaskStatus::paused: return QStringLiteral("warning");
    default: return QStringLiteral("brand");
  }
}

// Shares the eight states that taskStatusText names with isControllable: three here, five there,
// none in both. transferCardView relies on this to keep a failed task's cancel button from
// appearing twice.
bool isFinished(TransferTaskStatus status) {
  return status == TransferTaskStatus::completed || status == TransferTaskStatus::failed ||
         status == TransferTaskStatus::cancelled;
}

bool isControllable(TransferTaskStatus status) {
  return status == TransferTaskStatus::awaitingAcceptance || status == TransferTaskStatus::preparing ||
         status == TransferTaskStatus::transferring || status == TransferTaskStatus::retrying ||
         status == TransferTaskStatus::paused;
}

TransferCardView transferCardView(const TransferTask& task, const l10n::AppLocalizations& texts,
                                  const DevicePreferences* devices, bool busy) {
  TransferCardView view;
  const QString id = q(task.id);
  const bool sent = task.direction == TransferDirection::send;
  view.received = !sent;
  view.finished = isFinished(task.status);
  title(view, task, texts);
  view.glyph = contentGlyph(q(task.itemPath), task.itemCount, task.isClipboard, task.isText);
  view.statusGlyph = statusGlyph(task);
  view.statusColor = statusColorRole(task.status);
  // Completed, transferring and failed tasks get no inline status. An error code of
  // transfer.waiting_for_receiver replaces the usual wording; a task without a code compares
  // unequal and keeps it.
  if (task.status != TransferTaskStatus::completed && task.status != TransferTaskStatus::transferring &&
      task.status != TransferTaskStatus::failed) {
    view.inlineStatus = task.errorCode == "transfer.waiting_for_receiver" ? q(texts.taskWaitingForReceiver())
                                                                          : taskStatusText(texts, task.status);
  }
  view.stats = statsText(task, texts);
  view.peer = sender(texts, devices, task.peerId, task.peerName);
  view.singleLine = task.status == TransferTaskStatus::failed;
  view.copyButton = task.isClipboard && task.status == TransferTaskStatus::completed;
  view.showProgress = task.status == TransferTaskStatus::transferring || task.status == TransferTaskStatus::retrying;
  view.progress = task.progress();

  if (task.status == TransferTaskStatus::failed) {
    const std::string code = task.errorCode.value_or(std::string());
    view.failure = q(taskFailureText(task, texts));
    view.failureColor = sent && code == "manifest.symlink_source" ? QStringLiteral("warning") : QStringLiteral("error");
    if (sent && task.symlinkSummary) view.symlinkText = symlinkText(*task.symlinkSummary, texts);
    // When the peer decided the outcome of a send, no failure buttons are offered at all. For a
    // received task this stays false, but retry, compress, skip and cancel all ask for sent, so at
    // most details is left.
    const bool peerDecided = sent && l10n::isPeerDecisionFailure(code);
    if (!peerDecided) {
      // Retry and the two symlink actions exclude each other: with a summary the sender chooses
      // between packing the packages and skipping the links. A sent task with one package and the
      // code manifest.symlink_source thus gets compress-send, skip-send and cancel, with details
      // before cancel if the code is not a known failure or the source was unreadable.
      if (sent && !task.symlinkSummary && !task.isNonRetryable()) {
        view.failureActions.push_back(action(QStringLiteral("retry"), id, texts.retry(), "refresh", !busy));
      }
      if (sent && task.symlinkSummary && !task.symlinkSummary->packages.empty()) {
        view.failureActions.push_back(
            action(QStringLiteral("compress-send"), id, texts.sendCompressedPackages(), "archive", !busy));
      }
      if (sent && task.symlinkSummary && code != "manifest.nothing_to_send") {
        view.failureActions.push_back(
            action(QStringLiteral("skip-send"), id, texts.sendSkippingLinks(), "skip_next", !busy));
      }
      // A source the sender could not read is named only in the failure's detail.
      if (!l10n::isKnownFailure(code) || task.sourceUnreadable()) {
        view.failureActions.push_back(action(QStringLiteral("details"), id, texts.details(), "info", true));
      }
      if (sent) view.failureActions.push_back(action(QStringLiteral("cancel"), id, texts.cancel(), "close", !busy));
    }
  }
  if (isControllable(task.status)) {
    if (task.status == TransferTaskStatus::paused) {
      view.controlActions.push_back(action(QStringLiteral("resume"), id, texts.resume(), "play_arrow", !busy));
    } else {
      view.controlActions.push_back(action(QStringLiteral("pause"), id, texts.pause(), "pause", !busy));
    }
    view.controlActions.push_back(action(QStringLiteral("cancel"), id, texts.cancel(), "close", !busy));
  }

  // An unfinished file task opens its details; completed text, clipboard text included, opens as
  // text; a completed received file opens the file. The rest, such as a failed task, a sent file
  // that completed or a clipboard image, keep the view's initial tap.
  if (!task.isText && !task.isClipboard && !view.finished) {
    view.tap = RecordTap::details;
  } else if (task.status == TransferTaskStatus::completed && task.isText) {
    view.tap = RecordTap::text;
  } else if (!sent && task.status == TransferTaskStatus::completed && !task.isClipboard) {
    view.tap = RecordTap::openFile;
  }
  return view;
}

// Looks for the words inside the platform text in any letter case, so "macOS 14" gives laptop. The
// first match wins, and the manual entry must match as a whole.
QString deviceGlyph(const std::string& platform) {
  const QString lower = q(platform).toLower();
  if (lower.contains(QLatin1String("android"))) return QStringLiteral("android");
  if (lower.contains(QLatin1String("ios")) || lower.contains(QLatin1String("iphone"))) return QStringLiteral("phone_iphone");
  if (lower.contains(QLatin1String("mac"))) return QStringLiteral("laptop");
  if (lower.contains(QLatin1String("windows"))) return QStringLiteral("window");
  if (lower.contains(QLatin1String("linux"))) return QStringLiteral("computer");
  if (lower == QLatin1String("manual connection")) return QStringLiteral("link");
  return QStringLiteral("devices");
}

QString originalDeviceName(const DashboardDevice& device, const l10n::AppLocalizations& texts) {
  if (q(device.platform).toLower() == QLatin1String("manual connection")) return shown(peerName(texts, q(device.name)).toStdString());
  return shown(device.name);
}

std::string_view taskFailureText(const TransferTask& task, const l10n::AppLocalizations& texts) {
  if (!task.errorCode) return l10n::taskFailureMessage(texts, std::nullopt);
  // The unreadable source comes before the lookup by code, so its text wins over the code's own.
  // With no code at all, the lookup above still gives a message, through nullopt.
  if (task.sourceUnreadable()) return texts.taskFailureSourceUnavailable();
  return l10n::taskFailureMessage(texts, std::string_view(*task.errorCode));
}

DeviceCardView deviceCardView(const DashboardDevice& device, const l10n::AppLocalizations& texts,
                              const DevicePreferences* devices) {
  DeviceCardView view;
  view.originalName = originalDeviceName(device, texts);
  view.glyph = deviceGlyph(device.platform);
  // The code of the device's identity wherever it was learned: the code
  // the device shows of itself. Entries without one keep their id's.
  view.code = shortDeviceCode(q(device.identity.empty() ? device.id : device.identity));
  // Without a key, pinHelp below switches to the text about needing a connection, and so does
  // remarkValue unless a remark is found.
  view.preferenceKey = DevicePreferences::canonicalKeyForDevice(q(device.identity), q(device.id));
  if (devices != nullptr) {
    view.remark = devices->remarkForDevice(q(device.identity), q(device.id));
    view.pinned = devices->isPinned(q(device.identity), q(device.id));
  }
  view.name = view.remark ? *view.remark : view.originalName;
  view.remarkValue = view.remark          ? *view.remark
                     : view.preferenceKey ? q(texts.deviceRemarkNotSet())
                                          : q(texts.devicePreferenceNeedsConnection());
  QStringList routes;
  for (const std::string& route : device.addresses) routes << shown(route);
  view.routes = routes.isEmpty() ? q(texts.noUsableRoute()) : joinedIn(texts, routes, kDot);
  view.pinHelp = q(view.preferenceKey ? texts.pinDeviceHelp() : texts.devicePreferenceNeedsConnection());
  // Auto-receive needs both a verified device and a known identity; being listed with an id alone
  // is not enough, and the help text then speaks of pairing.
  view.autoReceiveAllowed = device.verified && !device.identity.empty();
  view.autoReceiveHelp = q(view.autoReceiveAllowed ? texts.autoReceiveDeviceHelp() : texts.autoReceiveNeedsPairing());
  return view;
}

// A denied status leads to a notice just on the three platforms listed; elsewhere, such as on
// Linux, it falls through to none. Denied wireless data counts on any platform.
ReceiveNotice receiveNotice(const std::string& platform, DiscoveryStatus status) {
  if (status == DiscoveryStatus::denied) {
    if (platform == "windows") return ReceiveNotice::windowsFirewall;
    if (platform == "macos") return ReceiveNotice::macosLocalNetwork;
    if (platform == "ios") return ReceiveNotice::iosLocalNetwork;
  }
  if (status == DiscoveryStatus::wirelessDataDenied) return ReceiveNotice::wirelessData;
  return ReceiveNotice::none;
}

QString receiveDirectoryLabel(const std::string& platform, const std::string& stored, const std::string& fromSnapshot,
                              const l10n::AppLocalizations& texts) {
  // Checked before the platform, so with nothing stored Android and iOS also show the snapshot's
  // folder. With a stored value, Android gets an empty label and iOS a fixed one made of two
  // translated names; neither shows the stored text.
  if (stored.empty()) return q(fromSnapshot);
  if (platform == "android") return {};
  if (platform == "ios") return q(texts.files()) + QStringLiteral(" / ") + q(texts.appName());
  return q(stored);
}

// Unlike deviceGlyph, this needs the exact lower-case name: "macos" gives laptop, but "macOS"
// gives devices.
QString platformGlyph(const std::string& platform) {
  if (platform == "windows") return QStringLiteral("window");
  if (platform == "macos") return QStringLiteral("laptop");
  if (platform == "linux") return QStringLiteral("computer");
  if (platform == "ios") return QStringLiteral("phone_iphone");
  if (platform == "android") return QStringLiteral("android");
  return QStringLiteral("devices");
}

}  // namespace tarnuvo::ui
