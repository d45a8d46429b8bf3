/*
 * Builds the data for the send page from the current file selection and the engine snapshot, and
 * passes the page's actions on to the callbacks in SendSources or to the shell controller. build
 * groups the selected items, turns the groups into card rows through selectionCardView, then fills
 * the device and record id lists from the snapshot. The fold state of the card lives here between
 * builds, next to the set of paths last seen. A row's key is the path of its group's first item,
 * and removeGroup finds the group again by that key.
 */
#include "tarnuvo/ui/features/send_page_model.hpp"

#include <QQmlEngine>
#include <QStringList>

#include <algorithm>
#include <QUrl>

#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/features/receive_cards.hpp"
#include "tarnuvo/ui/features/record_actions.hpp"
#include "tarnuvo/ui/features/text_entry_model.hpp"

namespace tarnuvo::ui {
namespace {

QString sendText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString byteText(const l10n::AppLocalizations& texts, std::int64_t count) {
  return transferBytes(LocaleFormats(std::string(texts.localeName())), count);
}

// The group must hold at least one item, because its first item decides the label. Titles and
// names that come from the selection lose their bidi controls, while fixed texts from the
// catalogue are used as they are.
QString rowLabel(const SendSelectionGroup& group, const l10n::AppLocalizations& texts) {
  const SelectedFileMetadata& first = group.items.front();
  if (first.isText) {
    if (first.sourceTitle && !first.sourceTitle->empty()) {
      return withoutBidiControls(QString::fromStdString(*first.sourceTitle));
    }
    return sendText(first.isClipboard ? texts.clipboardText() : texts.textTransfer());
  }
  if (first.isClipboard) return sendText(texts.clipboardImage());
  return withoutBidiControls(QString::fromStdString(group.name));
}

QString rowGlyph(const SendSelectionGroup& group) {
  if (group.isDirectory()) return QStringLiteral("folder");
  const SelectedFileMetadata& first = group.items.front();
  if (first.isClipboard) return first.isText ? QStringLiteral("content_paste") : QStringLiteral("image");
  return {};
}

// A single group gets a specific text if it is clipboard content, text or a folder; a single plain
// file falls through to the file count. With several groups, one folder is enough to switch the
// wording: two files and a folder give itemsSelected(3), three files give filesSelected(3).
QString summaryOf(const std::vector<SendSelectionGroup>& groups, const l10n::AppLocalizations& texts) {
  const auto count = static_cast<std::int64_t>(groups.size());
  if (groups.size() == 1) {
    const SelectedFileMetadata& first = groups.front().items.front();
    if (first.isClipboard) return sendText(first.isText ? texts.clipboardText() : texts.clipboardImage());
    if (first.isText) return sendText(texts.textTransfer());
    if (groups.front().isDirectory()) return sendText(texts.folderSelected());
  }
  for (const SendSelectionGroup& group : groups) {
    if (group.isDirectory()) return sendText(texts.itemsSelected(count));
  }
  return sendText(texts.filesSelected(count));
}

const char* discoveryWord(DiscoveryStatus status) {
  switch (status) {
    case DiscoveryStatus::loading: return "loading";
    case DiscoveryStatus::ready: return "ready";
    case DiscoveryStatus::denied: return "denied";
    case DiscoveryStatus::wirelessDataDenied: return "wirelessDataDenied";
  }
  return "loading";
}

}  // namespace

SelectionCardView selectionCardView(const std::vector<SendSelectionGroup>& groups, const l10n::AppLocalizations& texts) {
  SelectionCardView view;
  if (groups.empty()) return view;
  view.summary = summaryOf(groups, texts);
  // One group of unknown size suppresses the total, because a partial sum would read as the full
  // size. That group's own row simply has no size. A sum of zero is not shown either.
  bool allKnown = true;
  std::int64_t total = 0;
  for (const SendSelectionGroup& group : groups) {
    SelectionRowView row;
    row.key = QString::fromStdString(group.items.front().path);
    row.label = rowLabel(group, texts);
    row.glyph = rowGlyph(group);
    if (group.sizeKnown()) {
      row.size = byteText(texts, group.size());
      total += group.size();
    } else {
      allKnown = false;
    }
    view.rows.push_back(std::move(row));
  }
  if (allKnown && total > 0) view.total = byteText(texts, total);
  return view;
}

const SendSources* SendPageModel::sources() const { return seams() != nullptr ? &seams()->parts().send : nullptr; }

QVariantMap SendPageModel::build(const l10n::AppLocalizations& texts) {
  const SendSources* send = sources();
  const std::vector<SelectedFileMetadata> selection =
      send != nullptr && send->selection ? send->selection() : std::vector<SelectedFileMetadata>{};

  // A new item in the selection folds the card again; removing keeps it.
  std::set<std::string> paths;
  for (const SelectedFileMetadata& item : selection) paths.insert(item.path);
  for (const std::string& path : paths) {
    if (!lastPaths_.contains(path)) {
      expanded_ = false;
      break;
    }
  }
  // The set is replaced even when nothing was new, so a path that was removed and later added back
  // counts as new and folds the card.
  lastPaths_ = std::move(paths);

  const std::vector<SendSelectionGroup> groups = groupSendSelection(selection);
  const SelectionCardView card = selectionCardView(groups, texts);
  // Folding limits the rows that are handed out, not the data behind them: groupCount and the
  // summary still cover all groups. If kCollapsedRows were 3, eight groups would give 3 rows
  // folded and 8 expanded.
  const int shownRows = expanded_ ? static_cast<int>(card.rows.size())
                                  : std::min<int>(kCollapsedRows, static_cast<int>(card.rows.size()));
  QVariantList rows;
  for (int i = 0; i < shownRows; ++i) {
    const SelectionRowView& row = card.rows[static_cast<std::size_t>(i)];
    rows.push_back(QVariantMap{{"key", row.key}, {"label", row.label}, {"glyph", row.glyph}, {"size", row.size}});
  }
  // This does not depend on expanded_, so it stays the number of rows beyond the folded limit (8
  // groups with a limit of 3 give 5). It is 0 when everything fits.
  const int more = std::max(0, static_cast<int>(card.rows.size()) - kCollapsedRows);

  // build needs seams() to be set, as the snapshot and the platform are read straight through it.
  // A null snapshot is fine: the lists end up empty and discovery stays at loading.
  const SnapshotPtr snapshot = seams()->snapshot();
  QStringList deviceIds;
  QStringList recordIds;
  bool showClear = false;
  DiscoveryStatus discovery = DiscoveryStatus::loading;
  if (snapshot != nullptr) {
    discovery = snapshot->discoveryStatus;
    // Pinned devices first (latest pin first), then the engine's order.
    const DevicePreferences* preferences = seams()->parts().devices;
    // Each pair is the identity, which displayOrder receives for sorting, and the device id, which
    // goes to the list. displayOrder returns positions in this vector, so the vector must keep the
    // snapshot's order until the ids are read back.
    std::vector<std::pair<QString, QString>> keys;
    for (const DashboardDevice& device : snapshot->devices) {
      keys.emplace_back(QString::fromStdString(device.identity), QString::fromStdString(device.id));
    }
    if (preferences != nullptr) {
      for (std::size_t at : preferences->displayOrder(keys)) deviceIds << keys[at].second;
    } else {
      for (const auto& key : keys) deviceIds << key.second;
    }
    for (const TransferTask& task : snapshot->transfers) {
      if (task.direction != TransferDirection::send) continue;
      recordIds << QString::fromStdString(task.id);
      // One send transfer that has completed, failed or been cancelled is enough to offer
      // clearing. Receive tasks were skipped above and have no influence.
      showClear = showClear || task.status == TransferTaskStatus::completed ||
                  task.status == TransferTaskStatus::failed || task.status == TransferTaskStatus::cancelled;
    }
  }
  // The lists are set even without a snapshot, which empties them rather than leaving old ids
  // behind.
  devices_.setIds(deviceIds);
  records_.setIds(recordIds);

  const bool desktop = seams()->desktopPlatform();
  return QVariantMap{
      {"help", sendText(desktop ? texts.sendDesktopHelp() : texts.sendMobileHelp())},
      {"clipboardReading", send != nullptr && send->clipboardReading && send->clipboardReading()},
      {"hasSelection", !selection.empty()},
      {"summary", card.summary},
      // The summary, then the total size when there is one.
      {"header", card.total.isEmpty() ? card.summary
                                       : joinedIn(texts, {card.summary, card.total}, QStringLiteral("  \u00B7  "))},
      {"total", card.total},
      {"rows", rows},
      {"groupCount", static_cast<int>(card.rows.size())},
      {"more", more},
      {"expanded", expanded_},
      {"toggleText", expanded_ ? sendText(texts.showFewerSelectedFiles())
                               : sendText(texts.showAllSelectedFiles()) + QChar(' ') +
                                     isolatedIn(texts, QStringLiteral("(+%1)").arg(more))},
      {"deviceCount", sendText(texts.nearbyDeviceCount(snapshot != nullptr ? static_cast<std::int64_t>(snapshot->devices.size()) : 0))},
      {"discovery", QString::fromLatin1(discoveryWord(discovery))},
      {"showClear", showClear},
  };
}

void SendPageModel::chooseFiles() {
  const SendSources* send = sources();
  if (send != nullptr && send->chooseFiles && !busy()) send->chooseFiles();
}
void SendPageModel::chooseFolder() {
  const SendSources* send = sources();
  if (send != nullptr && send->chooseFolder && !busy()) send->chooseFolder();
}
void SendPageModel::chooseText() {
  const SendSources* send = sources();
  if (send != nullptr && send->chooseText && !busy()) send->chooseText();
}
// Besides the busy check the other choosers use, this refuses while a clipboard read is still
// running, so a second click does not start another one.
void SendPageModel::chooseClipboard() {
  const SendSources* send = sources();
  if (send == nullptr || !send->chooseClipboard || busy()) return;
  if (send->clipboardReading && send->clipboardReading()) return;
  send->chooseClipboard();
}
void SendPageModel::clearSelection() {
  const SendSources* send = sources();
  if (send != nullptr && send->clearSelection) send->clearSelection();
}

// Looks the group up by the path of its first item, the same value build puts in the row's key. An
// unknown key, such as one from a row that has since gone, changes nothing.
void SendPageModel::removeGroup(const QString& key) {
  const SendSources* send = sources();
  if (send == nullptr || !send->selection || !send->removeItems) return;
  // Grouping and position lookup both work on this one copy, so the positions match the groups
  // even if the source changes meanwhile.
  const std::vector<SelectedFileMetadata> selection = send->selection();
  for (const SendSelectionGroup& group : groupSendSelection(selection)) {
    if (QString::fromStdString(group.items.front().path) != key) continue;
    std::set<std::string> members;
    for (const SelectedFileMetadata& item : group.items) members.insert(item.path);
    std::vector<std::size_t> positions;
    // removeItems takes positions in the flat selection, not paths. For a, d/x, b, d/y with d/x
    // and d/y in one group, removing that group passes 1 and 3, in ascending order.
    for (std::size_t i = 0; i < selection.size(); ++i) {
      if (members.contains(selection[i].path)) positions.push_back(i);
    }
    send->removeItems(std::move(positions));
    return;
  }
}

// The new state survives the next build unless that build finds a path it has not seen in the
// previous one.
void SendPageModel::toggleExpanded() {
  expanded_ = !expanded_;
  rebuild();
}

// Returns false without doing anything when there is no idle controller, so the caller can tell
// that the request was not passed on. clearRecords works the same way.
bool SendPageModel::refresh() {
  AppShellController* shell = idleController();
  if (shell == nullptr) return false;
  shell->refresh();
  return true;
}

bool SendPageModel::clearRecords(const QVariant&) {
  AppShellController* shell = idleController();
  if (shell == nullptr) return false;
  shell->clearRecords(TransferDirection::send);
  return true;
}

void SendPageModel::sendTo(const QString& deviceId) {
  const SendSources* send = sources();
  if (send != nullptr && send->sendTo && !busy()) send->sendTo(deviceId.toStdString());
}

// The two models are C++ types, while the page and the dialog are QML files loaded from the
// resource system. Their resource paths must match the bundled files, because a wrong path only
// shows up when the type is used.
void registerSendTypes(const char* uri) {
  qmlRegisterType<SendPageModel>(uri, 1, 0, "SendPageModel");
  qmlRegisterType<TextEntryModel>(uri, 1, 0, "TextEntryModel");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/SendPage.qml")), uri, 1, 0, "SendPage");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/TextEntryDialog.qml")), uri, 1, 0, "TextEntryDialog");
}

}  // namespace tarnuvo::ui
