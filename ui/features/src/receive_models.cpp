/*
 * Supplies the QML receive page and its offer, conflict, transfer and device cards with maps of
 * ready-to-show values, and turns their clicks into controller commands. PageSeams holds the
 * shared parts and passes their changes on as one signal; PageModelBase answers it by calling the
 * concrete model's build() and storing the returned map. ReceivePageModel also fills three id
 * lists, and a card finds its own item by id in the current snapshot. No view is built until both
 * seams and a catalogue are set. Commands look the item up again when they run, and those that use
 * idleController() are refused while the controller is busy.
 */
#include "tarnuvo/ui/features/receive_models.hpp"

#include <QQmlEngine>
#include <QUrl>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/features/device_name_model.hpp"
#include "tarnuvo/ui/features/receive_cards.hpp"
#include "tarnuvo/ui/features/receive_signal.hpp"
#include "tarnuvo/ui/features/record_actions.hpp"
#include "tarnuvo/ui/features/send_page_model.hpp"

namespace tarnuvo::ui {
namespace {

// The length comes from the view itself, since a string_view need not end in a null byte.
QString toQ(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString toQ(const std::string& text) { return QString::fromStdString(text); }

// Turns actions into maps that QML can read. TransferCardModel::run() later compares the "command"
// value with the clicked one, so that key must keep its name on both sides.
QVariantList actionList(const std::vector<RecordAction>& actions) {
  QVariantList out;
  for (const RecordAction& action : actions) {
    out.push_back(QVariantMap{{"key", action.key},
                              {"command", action.command},
                              {"label", action.label},
                              {"glyph", action.glyph},
                              {"enabled", action.enabled}});
  }
  return out;
}

// The words are a contract with the QML side, which receives them under "tap". A card without a
// tap action gets the empty string through the break, and leaving out a default lets the compiler
// warn when a new RecordTap is not handled.
const char* tapWord(RecordTap tap) {
  switch (tap) {
    case RecordTap::details: return "details";
    case RecordTap::text: return "text";
    case RecordTap::openFile: return "open-file";
    case RecordTap::none: break;
  }
  return "";
}

// A value outside the enumeration falls through to "loading", so the page gets one of the four
// known words in any case.
const char* statusWord(DiscoveryStatus status) {
  switch (status) {
    case DiscoveryStatus::loading: return "loading";
    case DiscoveryStatus::ready: return "ready";
    case DiscoveryStatus::denied: return "denied";
    case DiscoveryStatus::wirelessDataDenied: return "wirelessDataDenied";
  }
  return "loading";
}

// Without receive preferences the policy is to ask, so no conflict is settled by a choice that was
// not stored.
ConflictPolicy storedPolicy(const PageSeams& seams) {
  return seams.parts().receive != nullptr ? seams.parts().receive->conflictPolicy() : ConflictPolicy::ask;
}

}  // namespace

// ---- IdListModel

QVariant IdListModel::data(const QModelIndex& index, int role) const {
  // An invalid index, a row past the end or a role other than the single id role gives an empty
  // QVariant, which views take as no data.
  if (!index.isValid() || index.row() >= ids_.size() || role != Qt::UserRole) return {};
  return ids_.at(index.row());
}

// QML delegates read the id under the name "itemId"; renaming it here breaks their bindings.
QHash<int, QByteArray> IdListModel::roleNames() const { return {{Qt::UserRole, "itemId"}}; }

// Turns the present list into the wanted one by single row removals, moves and insertions instead
// of a model reset, so a view keeps the delegates of rows that stay. It works on lists of distinct
// ids. Example: from a, b, c to c, a, d it removes b, moves c from row 1 to row 0, finds a in
// place and inserts d at row 2.
void IdListModel::setIds(const QStringList& ids) {
  if (ids == ids_) return;
  const int before = count();
  // Remove the rows whose id left, from the end.
  for (int row = count() - 1; row >= 0; --row) {
    // Going from the end keeps the rows still to be visited at their numbers after a removal.
    if (ids.contains(ids_.at(row))) continue;
    beginRemoveRows({}, row, row);
    ids_.removeAt(row);
    endRemoveRows();
  }
  // Then bring each position to its id: moved from further down, or new.
  for (int row = 0; row < ids.size(); ++row) {
    if (row < ids_.size() && ids_.at(row) == ids.at(row)) continue;
    // The search starts at row because the positions before it are already settled. A hit is
    // always further down, as the position itself was just found not to match, so the move goes
    // upwards and row is a valid destination for beginMoveRows.
    const auto from = ids_.indexOf(ids.at(row), row);
    if (from >= 0) {
      beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, row);
      ids_.move(from, row);
      endMoveRows();
    } else {
      beginInsertRows({}, row, row);
      // Earlier passes have filled every position below row, so row is at most the current size
      // and the insertion is in range.
      ids_.insert(row, ids.at(row));
      endInsertRows();
    }
  }
  // Compared with the count at the start, so a pure reorder, or one removal balanced by one
  // insertion, emits no countChanged.
  if (count() != before) emit countChanged();
}

// ---- PageSeams

void PageSeams::attach(Parts parts) {
  // Each part may be null and is then not listened to; the accessors below test the controller
  // again for the same reason. The closing signal makes models that already hold these seams
  // rebuild with the new parts.
  parts_ = std::move(parts);
  if (parts_.controller != nullptr) connect(parts_.controller, &AppShellController::changed, this, &PageSeams::changed);
  if (parts_.receive != nullptr) connect(parts_.receive, &ReceivePreferences::changed, this, &PageSeams::changed);
  if (parts_.devices != nullptr) connect(parts_.devices, &DevicePreferences::changed, this, &PageSeams::changed);
  emit changed();
}

// A null result means that there is no controller or that the controller has no snapshot to give;
// callers treat both alike.
SnapshotPtr PageSeams::snapshot() const {
  return parts_.controller != nullptr ? parts_.controller->snapshot() : nullptr;
}

bool PageSeams::busy() const { return parts_.controller != nullptr && parts_.controller->busy(); }

// ---- PageModelBase

void PageModelBase::setSeams(PageSeams* seams) {
  if (seams_ == seams) return;
  disconnect(listening_);
  seams_ = seams;
  if (seams_ != nullptr) listening_ = connect(seams_, &PageSeams::changed, this, &PageModelBase::rebuild);
  emit seamsChanged();
  if (seams_ != nullptr) seamsSet();
  rebuild();
}

void PageModelBase::setCatalogue(QObject* catalogue) {
  if (catalogue_ == catalogue) return;
  catalogue_ = catalogue;
  emit catalogueChanged();
  rebuild();
}

// The single place where view_ is replaced. It does nothing while the seams are missing or the
// catalogue is null or not a CatalogueTexts, so build() may use seams() and the texts without
// checking them. The setters can therefore come in either order; the later one produces the first
// view.
void PageModelBase::rebuild() {
  const auto* texts = qobject_cast<const l10n::CatalogueTexts*>(catalogue_.data());
  if (seams_ == nullptr || texts == nullptr) return;
  view_ = build(texts->texts());
  emit viewChanged();
}

// Null stands for both no controller and a busy one. Commands that must not overlap a running one
// start from here and need only one null check.
AppShellController* PageModelBase::idleController() const {
  AppShellController* shell = controller();
  return shell != nullptr && !shell->busy() ? shell : nullptr;
}

// ---- ReceivePageModel

void ReceivePageModel::seamsSet() {
  AppShellController* shell = controller();
  if (shell == nullptr || addresses_) return;
  // The empty list marks the request as made before the call goes out, so a second pass returns
  // above. If no details come back it stays empty and the page shows no addresses.
  addresses_ = std::vector<std::string>{};
  std::weak_ptr<bool> alive = alive_;
  shell->fallbackConnectionDetails([this, alive](std::optional<FallbackConnectionDetails> details) {
    // The answer may arrive after the model is gone. The weak pointer has expired by then, and
    // this must not be touched before that test.
    if (alive.expired()) return;
    if (details) addresses_ = details->addresses;
    rebuild();
  });
}

// Builds the whole page map afresh, so keys set for one status or notice do not linger in the next
// view. It also has a side effect: the three id lists are brought up to date here, before
// rebuild() stores the map and emits viewChanged.
QVariantMap ReceivePageModel::build(const l10n::AppLocalizations& texts) {
  const SnapshotPtr snapshot = seams()->snapshot();
  const std::string& platform = seams()->platform();
  QVariantMap view;
  view["hasSnapshot"] = snapshot != nullptr;
  view["platformGlyph"] = platformGlyph(platform);
  // A default snapshot stands in until the first real one arrives, so the code below needs no null
  // checks; "hasSnapshot" tells QML which of the two it sees.
  const DashboardSnapshot empty;
  const DashboardSnapshot& shown = snapshot ? *snapshot : empty;

  // Bidirectional control characters are removed because a device name holding them could reorder
  // the text drawn around it.
  view["deviceName"] = withoutBidiControls(toQ(shown.localDeviceName));
  view["code"] = shortDeviceCode(toQ(shown.localDeviceId));
  view["status"] = QString::fromLatin1(statusWord(shown.discoveryStatus));
  switch (shown.discoveryStatus) {
    case DiscoveryStatus::loading:
      view["statusText"] = toQ(texts.discoveryLoading());
      view["statusColor"] = "warning";
      break;
    case DiscoveryStatus::ready:
      view["statusText"] = toQ(texts.onlineReadyToReceive());
      view["statusColor"] = "success";
      break;
    case DiscoveryStatus::denied:
      view["statusText"] = toQ(texts.discoveryPermissionRequired());
      view["statusColor"] = "error";
      break;
    case DiscoveryStatus::wirelessDataDenied:
      view["statusText"] = toQ(texts.wirelessDataRequired());
      view["statusColor"] = "error";
      break;
  }

  // Without a notice only "notice" itself is set, to an empty string; the glyph, title and body
  // keys are then absent from the map.
  switch (receiveNotice(platform, shown.discoveryStatus)) {
    case ReceiveNotice::none: view["notice"] = QString(); break;
    case ReceiveNotice::windowsFirewall:
      view["notice"] = "windows-firewall-notice";
      view["noticeGlyph"] = "shield";
      view["noticeTitle"] = toQ(texts.windowsFirewall());
      view["noticeBody"] = toQ(texts.windowsFirewallHelp());
      break;
    case ReceiveNotice::macosLocalNetwork:
    case ReceiveNotice::iosLocalNetwork:
      view["notice"] = "local-network-notice";
      view["noticeGlyph"] = "shield";
      view["noticeTitle"] = toQ(texts.localNetworkAccess());
      // macOS and iOS share one notice word and differ only in the help text, so openNotice() has
      // to ask for the platform again.
      view["noticeBody"] = toQ(platform == "ios" ? texts.iosLocalNetworkHelp() : texts.macosLocalNetworkHelp());
      break;
    case ReceiveNotice::wirelessData:
      view["notice"] = "ios-wireless-data-notice";
      view["noticeGlyph"] = "wifi_off";
      view["noticeTitle"] = toQ(texts.wirelessDataAccess());
      view["noticeBody"] = toQ(texts.wirelessDataHelp());
      break;
  }

  QStringList offers, conflicts, records;
  for (const IncomingOffer& offer : shown.incomingOffers) offers << toQ(offer.id);
  for (const ConflictRequest& conflict : shown.conflictRequests) conflicts << toQ(conflict.id);
  bool anyFinished = false;
  for (const TransferTask& task : shown.transfers) {
    // Only received transfers count, both for the list and for the clear button. That matches
    // clearRecords(), which clears the receive direction alone; a finished send does not make the
    // button appear.
    if (task.direction != TransferDirection::receive) continue;
    records << toQ(task.id);
    anyFinished = anyFinished || isFinished(task.status);
  }
  offers_.setIds(offers);
  conflicts_.setIds(conflicts);
  records_.setIds(records);
  view["showClear"] = anyFinished;

  const std::string stored = seams()->parts().receive != nullptr ? seams()->parts().receive->directory() : std::string();
  view["folderLabel"] = receiveDirectoryLabel(platform, stored, shown.receiveDirectory, texts);
  // The same two conditions are tested again in openFolder(), so change them together. The
  // directory tested is the snapshot's, even when a stored one is shown.
  view["folderTappable"] = isDesktopPlatform() && !shown.receiveDirectory.empty();

  QStringList addresses;
  // Before the request has been made addresses_ has no value, and the joined text is then built
  // from an empty list.
  if (addresses_) {
    for (const std::string& address : *addresses_) addresses << toQ(address);
  }
  view["addresses"] = joinedIn(texts, addresses, QStringLiteral(" \u00B7 "));
  return view;
}

// Opens the system's network help for the Windows firewall notice, and for the local network
// notice only on macOS. On iOS the same notice word leads to no action. The decision rests on the
// view last built, thus on the notice the user sees, and the outcome of the call is ignored.
void ReceivePageModel::openNotice() {
  DesktopIntegration* desktop = seams() ? seams()->parts().desktop : nullptr;
  if (desktop == nullptr) return;
  const QString notice = view().value("notice").toString();
  if (notice == QLatin1String("windows-firewall-notice") ||
      (notice == QLatin1String("local-network-notice") && seams()->platform() == "macos")) {
    desktop->openNetworkHelp([](Result<void, ChannelError>) {});
  }
}

// True means that the request was handed to the desktop integration, not that a folder opened,
// since the result is dropped. A snapshot with a non-empty directory is required even when a
// stored directory will be used.
bool ReceivePageModel::openFolder() {
  DesktopIntegration* desktop = seams() ? seams()->parts().desktop : nullptr;
  const SnapshotPtr snapshot = seams() ? seams()->snapshot() : nullptr;
  if (desktop == nullptr || snapshot == nullptr || snapshot->receiveDirectory.empty() || !isDesktopPlatform()) {
    return false;
  }
  // The folder the card names: the stored one, else the engine's.
  const std::string stored = seams()->parts().receive != nullptr ? seams()->parts().receive->directory() : std::string();
  desktop->openReceiveDirectory(stored.empty() ? snapshot->receiveDirectory : stored,
                                [](Result<void, ChannelError>) {});
  return true;
}

// The argument is ignored. False tells the caller that nothing was cleared because there is no
// controller or it is busy.
bool ReceivePageModel::clearRecords(const QVariant&) {
  AppShellController* shell = idleController();
  if (shell == nullptr) return false;
  shell->clearRecords(TransferDirection::receive);
  return true;
}

// ---- OfferCardModel

void OfferCardModel::setOfferId(const QString& id) {
  if (id_ == id) return;
  id_ = id;
  emit seamsChanged();
  rebuild();
}

QVariantMap OfferCardModel::build(const l10n::AppLocalizations& texts) {
  // Without a snapshot the search is skipped and the card is treated like one whose offer has
  // gone.
  const SnapshotPtr snapshot = seams()->snapshot();
  if (snapshot != nullptr) {
    for (const IncomingOffer& offer : snapshot->incomingOffers) {
      if (toQ(offer.id) != id_) continue;
      const OfferCardView card = offerCardView(offer, texts, seams()->parts().devices);
      return QVariantMap{{"found", true},
                         {"title", card.title},
                         {"glyph", card.glyph},
                         {"hasPreview", card.preview.has_value()},
                         {"preview", card.preview.value_or(QString())},
                         {"line", card.line},
                         {"sender", card.sender},
                         {"blockMessage", card.blockMessage}};
    }
  }
  // Gone from the snapshot: the last content stays (a dialog may still
  // show it while it closes).
  QVariantMap kept = view();
  // Only "found" changes, so bindings to the title or sender keep their values. If nothing was
  // ever built, the map holds this key alone.
  kept["found"] = false;
  return kept;
}

// Sends the named answer for this card's offer together with the stored conflict policy. It
// returns false and sends nothing when the controller is missing or busy, the name is unknown to
// offerRefusalNamed(), or the offer has left the snapshot since the card was drawn.
bool OfferCardModel::decide(const QString& action) {
  AppShellController* shell = idleController();
  const SnapshotPtr snapshot = seams() ? seams()->snapshot() : nullptr;
  if (shell == nullptr || snapshot == nullptr) return false;
  const std::optional<IncomingAction> chosen = offerRefusalNamed(action.toStdString());
  if (!chosen) return false;
  for (const IncomingOffer& offer : snapshot->incomingOffers) {
    if (toQ(offer.id) != id_) continue;
    shell->decideIncoming(offer, *chosen, storedPolicy(*seams()));
    return true;
  }
  return false;
}

// ---- ConflictCardModel

void ConflictCardModel::setConflictId(const QString& id) {
  if (id_ == id) return;
  id_ = id;
  emit seamsChanged();
  rebuild();
}

QVariantMap ConflictCardModel::build(const l10n::AppLocalizations& texts) {
  const SnapshotPtr snapshot = seams()->snapshot();
  if (snapshot != nullptr) {
    for (const ConflictRequest& conflict : snapshot->conflictRequests) {
      if (toQ(conflict.id) != id_) continue;
      const ConflictCardView card = conflictCardView(conflict, texts);
      return QVariantMap{
          {"found", true}, {"title", card.title}, {"help", card.help}, {"canOverwrite", card.canOverwrite}};
    }
  }
  // As with an offer, the last content stays when the conflict has gone, and only "found" turns
  // false.
  QVariantMap kept = view();
  kept["found"] = false;
  return kept;
}

// Answers the conflict as the current snapshot has it. An unknown word, a busy controller or a
// conflict that is no longer listed gives false without a call.
bool ConflictCardModel::decide(const QString& decision) {
  AppShellController* shell = idleController();
  const SnapshotPtr snapshot = seams() ? seams()->snapshot() : nullptr;
  if (shell == nullptr || snapshot == nullptr) return false;
  const std::optional<ConflictDecision> chosen = conflictDecisionNamed(decision.toStdString());
  if (!chosen) return false;
  for (const ConflictRequest& conflict : snapshot->conflictRequests) {
    if (toQ(conflict.id) != id_) continue;
    // The rule is checked again here and not left to the button state in QML, which may come from
    // an earlier view.
    if (!conflictDecisionAllowed(conflict, *chosen)) return false;
    shell->decideConflict(conflict, *chosen);
    return true;
  }
  return false;
}

// ---- TransferCardModel

void TransferCardModel::setTaskId(const QString& id) {
  if (id_ == id) return;
  id_ = id;
  emit seamsChanged();
  rebuild();
}

// Returns a copy, so the task stays valid after the snapshot pointer taken here is released.
std::optional<TransferTask> TransferCardModel::task() const {
  const SnapshotPtr snapshot = seams() ? seams()->snapshot() : nullptr;
  if (snapshot == nullptr) return std::nullopt;
  for (const TransferTask& task : snapshot->transfers) {
    if (toQ(task.id) == id_) return task;
  }
  return std::nullopt;
}

// Unlike the offer and conflict cards, a vanished transfer keeps nothing: the map shrinks to
// "found" set to false, and QML must expect the other keys to be undefined. The busy state goes
// into the card, so it is as current as the last rebuild.
QVariantMap TransferCardModel::build(const l10n::AppLocalizations& texts) {
  const std::optional<TransferTask> found = task();
  if (!found) return QVariantMap{{"found", false}};
  const TransferCardView card = transferCardView(*found, texts, seams()->parts().devices, seams()->busy());
  // Unknown progress becomes two keys: "indeterminate" is true and "progress" is 0.0, so the bar
  // always has a number. A transfer with a progress of 0.4 gives false and 0.4. The two action
  // lists are also what run() checks a command against.
  return QVariantMap{
      {"found", true},
      {"received", card.received},
      {"finished", card.finished},
      {"title", card.title},
      {"prefix", card.prefix},
      {"suffix", card.suffix},
      {"middle", card.middle},
      {"glyph", card.glyph},
      {"statusGlyph", card.statusGlyph},
      {"statusColor", card.statusColor},
      {"inlineStatus", card.inlineStatus},
      {"stats", card.stats},
      {"peer", card.peer},
      // The one-line form: the stats, then the peer.
      {"statsWithPeer", joinedIn(texts, {card.stats, card.peer}, QStringLiteral("  \u00B7  "))},
      {"singleLine", card.singleLine},
      {"copyButton", card.copyButton},
      {"failure", card.failure},
      {"failureColor", card.failureColor},
      {"symlinkText", card.symlinkText},
      {"showProgress", card.showProgress},
      {"indeterminate", !card.progress.has_value()},
      {"progress", card.progress.value_or(0.0)},
      {"failureActions", actionList(card.failureActions)},
      {"controlActions", actionList(card.controlActions)},
      {"tap", QString::fromLatin1(tapWord(card.tap))},
      {"menu", menuList(*found, texts)},
      // Only finished records answer a secondary click, on desktop platforms.
      {"contextMenu", card.finished && seams()->desktopPlatform()},
  };
}

// Makes the record menu from the entries that recordMenuEntries() allows. It serves both build(),
// for showing, and chooseMenu(), for checking the choice, so what is shown and what is accepted
// follow one rule. A transfer that has not finished gets an empty list.
QVariantList TransferCardModel::menuList(const TransferTask& task, const l10n::AppLocalizations& texts) const {
  QVariantList out;
  if (!isFinished(task.status)) return out;
  // Whether session details exist is asked of the controller each time; without a controller the
  // details entry is left out.
  const bool details = controller() != nullptr && controller()->hasSessionDetails(task.id);
  for (RecordMenuEntry entry : recordMenuEntries(task, details, seams()->desktopPlatform())) {
    switch (entry) {
      case RecordMenuEntry::details:
        out.push_back(QVariantMap{{"entry", "details"}, {"key", "details-record-menu"},
                                  {"label", toQ(texts.recordViewDetails())}, {"glyph", "receipt"},
                                  {"enabled", true}, {"destructive", false}});
        break;
      case RecordMenuEntry::reveal:
        out.push_back(QVariantMap{{"entry", "reveal"}, {"key", "reveal-record-menu"},
                                  {"label", toQ(texts.revealRecord())}, {"glyph", "folder_open"},
                                  {"enabled", true}, {"destructive", false}});
        break;
      case RecordMenuEntry::remove:
        // The entry word is "delete" although the enumerator is remove, and chooseMenu() compares
        // with that word. It is the only entry that a busy controller disables.
        out.push_back(QVariantMap{{"entry", "delete"}, {"key", "delete-record-menu"},
                                  {"label", toQ(texts.delete_())}, {"glyph", "delete"},
                                  {"enabled", !seams()->busy()}, {"destructive", true}});
        break;
    }
  }
  return out;
}

// Builds the menu again for the task as it is now and accepts only an entry still in it, so a
// click on an outdated menu does nothing. The result is true only when a reveal or delete was
// started; "details" may be offered but has no command here and ends in false.
bool TransferCardModel::chooseMenu(const QString& entry) {
  const std::optional<TransferTask> found = task();
  const auto* texts = catalogue() != nullptr ? qobject_cast<const l10n::CatalogueTexts*>(catalogue()) : nullptr;
  if (!found || seams() == nullptr || texts == nullptr) return false;
  bool offered = false;
  for (const QVariant& item : menuList(*found, texts->texts())) offered = offered || item.toMap().value("entry") == entry;
  if (!offered) return false;
  if (entry == QLatin1String("reveal")) {
    seams()->revealRecord(*found);
    return true;
  }
  if (entry == QLatin1String("delete")) {
    // Busy is asked again: a command may have started while the menu was open.
    AppShellController* shell = idleController();
    if (shell == nullptr) return false;
    shell->deleteRecord(*found);
    return true;
  }
  return false;
}

// Only a completed, received file qualifies; text and clipboard transfers are not opened as files.
// True means that the request was passed to PageSeams, which reports later failures through
// notify().
bool TransferCardModel::openFile() {
  const std::optional<TransferTask> found = task();
  if (!found || seams() == nullptr || found->direction != TransferDirection::receive ||
      found->status != TransferTaskStatus::completed || found->isText || found->isClipboard) {
    return false;
  }
  seams()->openReceivedFile(*found);
  return true;
}

// Runs a button's command on the current task. False covers a busy or missing controller, a task
// that has gone, a command the card does not offer and one with no branch below.
bool TransferCardModel::run(const QString& command) {
  AppShellController* shell = idleController();
  const std::optional<TransferTask> found = task();
  if (shell == nullptr || !found) return false;
  // Only what the card offers now runs.
  bool offered = false;
  // The lists come from the last built view, thus from the buttons on screen. For example,
  // "resume" is refused on a card that offers only "pause" and "cancel".
  for (const char* list : {"failureActions", "controlActions"}) {
    for (const QVariant& entry : view().value(QLatin1String(list)).toList()) {
      offered = offered || entry.toMap().value("command").toString() == command;
    }
  }
  if (!offered) return false;
  if (command == QLatin1String("retry")) {
    shell->retry(*found);
  } else if (command == QLatin1String("compress-send")) {
    // The flag separates the two link choices: true for "compress-send" here, false for
    // "skip-send" below.
    shell->retryWithLinkPolicy(*found, true);
  } else if (command == QLatin1String("skip-send")) {
    shell->retryWithLinkPolicy(*found, false);
  } else if (command == QLatin1String("pause")) {
    shell->control(*found, TransferControlAction::pause);
  } else if (command == QLatin1String("resume")) {
    shell->control(*found, TransferControlAction::resume);
  } else if (command == QLatin1String("cancel")) {
    shell->control(*found, TransferControlAction::cancel);
  } else {
    return false;
  }
  return true;
}

// ---- DeviceCardModel

void DeviceCardModel::setDeviceId(const QString& id) {
  if (id_ == id) return;
  id_ = id;
  emit seamsChanged();
  rebuild();
}

// Copies the device out of the snapshot, as task() does; an empty result means no snapshot or no
// device with this id.
std::optional<DashboardDevice> DeviceCardModel::device() const {
  const SnapshotPtr snapshot = seams() ? seams()->snapshot() : nullptr;
  if (snapshot == nullptr) return std::nullopt;
  for (const DashboardDevice& device : snapshot->devices) {
    if (toQ(device.id) == id_) return device;
  }
  return std::nullopt;
}

QVariantMap DeviceCardModel::build(const l10n::AppLocalizations& texts) {
  const std::optional<DashboardDevice> found = device();
  if (!found) return QVariantMap{{"found", false}};
  const DeviceCardView card = deviceCardView(*found, texts, seams()->parts().devices);
  // The optional remark is flattened to an empty string. "identity" is cleaned for display only:
  // setPinned(), saveRemark() and setAutoReceive() take the raw identity from device(), so do not
  // feed the shown value back as a key.
  return QVariantMap{
      {"found", true},
      {"name", card.name},
      {"originalName", card.originalName},
      {"originalLine", toQ(texts.originalDeviceName()) + QStringLiteral(": ") + card.originalName},
      {"glyph", card.glyph},
      {"code", card.code},
      {"verified", found->verified},
      {"reachable", found->reachable},
      {"hasKey", card.preferenceKey.has_value()},
      {"remark", card.remark.value_or(QString())},
      {"remarkValue", card.remarkValue},
      {"pinned", card.pinned},
      {"routes", card.routes},
      {"id", toQ(found->id)},
      {"identity", withoutBidiControls(toQ(found->identity))},
      {"pinHelp", card.pinHelp},
      {"autoReceive", found->autoReceive},
      {"autoReceiveAllowed", card.autoReceiveAllowed},
      {"autoReceiveHelp", card.autoReceiveHelp},
      {"sendTip", toQ(texts.sendToDevice(card.name.toStdString()))},
  };
}

// Uses controller() and not idleController(), so a refresh is requested even while another command
// runs.
void DeviceCardModel::reconnect() {
  if (AppShellController* shell = controller()) shell->refresh();
}

// Pins go to the device preferences and not through the controller, so a busy controller does not
// block them. A device that has left the snapshot is ignored, since its identity can no longer be
// read.
void DeviceCardModel::setPinned(bool pinned) {
  const std::optional<DashboardDevice> found = device();
  DevicePreferences* devices = seams() ? seams()->parts().devices : nullptr;
  if (!found || devices == nullptr) return;
  devices->setPinned(toQ(found->identity), toQ(found->id), pinned);
}

// The rule is stored under the identity, so an unverified device or one without an identity is
// refused, whatever state the switch in QML has.
bool DeviceCardModel::setAutoReceive(bool enabled) {
  AppShellController* shell = idleController();
  const std::optional<DashboardDevice> found = device();
  if (shell == nullptr || !found || !found->verified || found->identity.empty()) return false;
  shell->setAutoReceiveRule(found->identity, enabled);
  return true;
}

QString DeviceCardModel::limitedRemark(const QString& before, const QString& after) const {
  return limitedEdit(before, after, kDeviceRemarkLimit);
}

int DeviceCardModel::remarkLength(const QString& text) const { return graphemeCount(text); }

// Input that fails the validity check never reaches the store. Otherwise the result is the one
// setRemark() reports.
bool DeviceCardModel::saveRemark(const QString& text) {
  const std::optional<DashboardDevice> found = device();
  DevicePreferences* devices = seams() ? seams()->parts().devices : nullptr;
  if (!found || devices == nullptr || !DevicePreferences::isValidRemarkInput(text)) return false;
  return devices->setRemark(toQ(found->identity), toQ(found->id), text);
}

// Makes the models and QML components known under one module URI. It must run before any QML that
// imports that URI is loaded, or the types are not found there.
void registerReceiveTypes(const char* uri) {
  qmlRegisterUncreatableType<PageSeams>(uri, 1, 0, "PageSeams", QStringLiteral("The shell makes the pages' seams"));
  qmlRegisterType<ReceivePageModel>(uri, 1, 0, "ReceivePageModel");
  qmlRegisterType<OfferCardModel>(uri, 1, 0, "OfferCardModel");
  qmlRegisterType<ConflictCardModel>(uri, 1, 0, "ConflictCardModel");
  qmlRegisterType<TransferCardModel>(uri, 1, 0, "TransferCardModel");
  qmlRegisterType<DeviceCardModel>(uri, 1, 0, "DeviceCardModel");
  qmlRegisterType<ReceiveSignalPainter>(uri, 1, 0, "ReceiveSignalPainter");
  registerRecordTypes(uri);
  registerSendTypes(uri);
  for (const char* name : {"ReceivePage", "OfferCard", "ConflictCard", "TransferCard", "DeviceCard",
                           "DeviceRemarkDialog", "ConfirmCancelTransfer", "PromptSurface", "ActionMessage"}) {
    // One name serves as file name and type name: "OfferCard" is loaded from
    // qrc:/tarnuvo/features/OfferCard.qml and used in QML as OfferCard.
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/%1.qml").arg(QLatin1String(name))), uri, 1, 0, name);
  }
}

}  // namespace tarnuvo::ui
