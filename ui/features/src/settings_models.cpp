/*
 * Turns engine, locale and update state into the data that the settings page and its storage and
 * about tiles display, and carries out their commands. SettingsSeams gathers the services and
 * merges their change signals into one; the page and about models rebuild their whole view map on
 * it, while the storage model works from its own scans. The about tile first copies the update
 * controller into an UpdateSnapshot, which aboutView turns into texts and buttons without touching
 * the controller. Late callbacks are guarded by weak pointers or QPointer, since a model can be
 * gone before an answer arrives.
 */
#include "tarnuvo/ui/features/settings_models.hpp"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/copy_feedback.hpp"
#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"
#include "tarnuvo/ui/updates/app_version.hpp"
#include "tarnuvo/ui/updates/install_id.hpp"

namespace tarnuvo::ui {
namespace {

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const QString kSettingsDot = QStringLiteral(" \u00B7 ");

// Gives null both for a missing catalogue and for an object of another type, so callers need a
// single check before they use the texts.
const l10n::AppLocalizations* settingsTextsOf(const QObject* catalogue) {
  const auto* texts = qobject_cast<const l10n::CatalogueTexts*>(catalogue);
  return texts != nullptr ? &texts->texts() : nullptr;
}

// A name that the catalogue does not know gives an empty string. The keys in languageEntries and
// updateErrorKey are plain strings that the compiler cannot check, so a typing error there would
// show as a blank text.
QString settingsKeyText(const l10n::AppLocalizations& texts, const char* key) {
  const std::optional<l10n::MessageKey> found = l10n::messageKeyFromName(key);
  return found ? fromView(texts.text(*found)) : QString();
}

// "3.2.0 (45)"
QString settingsVersionWithBuild(const UpdateSnapshot& update) {
  return update.version + QStringLiteral(" (") + QString::number(update.build) + QLatin1Char(')');
}

// The language tag of a catalogue ("pt_BR" is "pt-BR").
QString settingsTagOf(const l10n::AppLocalizations& texts) {
  return fromView(texts.localeName()).replace(QLatin1Char('_'), QLatin1Char('-'));
}

}  // namespace

// ---- plain values

const std::vector<LanguageEntry>& languageEntries() {
  // The position of an entry is its index in the view: rebuild reports it as languageIndex and
  // chooseLanguage takes it back. Both use this one list, so reordering it keeps them in step, but
  // an index must not be stored across such a change.
  static const std::vector<LanguageEntry> entries = {
      {"systemLanguage", ""},     {"english", "en"},    {"simplifiedChinese", "zh-Hans"},
      {"traditionalChinese", "zh-Hant"}, {"spanish", "es"}, {"arabic", "ar"},
      {"brazilianPortuguese", "pt-BR"},  {"indonesian", "id"}, {"french", "fr"},
      {"japanese", "ja"},         {"korean", "ko"},     {"russian", "ru"},
      {"german", "de"},
  };
  return entries;
}

// An unknown total hides the actions; a total exactly at the limit shows them.
bool storageActionsShown(std::optional<std::int64_t> total) { return total && *total >= kStorageActionsFrom; }

// The user's own remark wins over the name the device reported, and the first 12 characters of the
// id serve when no name was reported. Bidi controls are removed last, so this covers whichever
// source was used.
QString blockedDeviceName(const BlockedDevice& device, const DevicePreferences* devices) {
  const QString id = QString::fromStdString(device.deviceId);
  QString name = device.deviceName.empty() ? id.left(12) : QString::fromStdString(device.deviceName);
  if (devices != nullptr) {
    if (auto remark = devices->remarkForId(id)) name = *remark;
  }
  return withoutBidiControls(name);
}

// Unlike blockedDeviceName this has no fallback to the id, so a rule with neither a remark nor a
// device name gives an empty string.
QString allowlistRuleName(const AutoReceiveRule& rule, const DevicePreferences* devices) {
  QString name = QString::fromStdString(rule.deviceName);
  if (devices != nullptr) {
    if (auto remark = devices->remarkForId(QString::fromStdString(rule.deviceId))) name = *remark;
  }
  return withoutBidiControls(name);
}

// Gives an empty text when the total is not known. 5242880 of 20971520 bytes reads "5.0 / 20.0 MB
// · 25%", as one MB is counted as 1048576 bytes. The percentage is rounded down, so 100% does not
// appear before the last byte has arrived.
QString downloadProgressText(std::int64_t downloaded, std::int64_t total) {
  if (total <= 0) return {};
  // The clamp covers only the percentage: more bytes than expected still show as received, next to
  // 100%.
  const double fraction = std::clamp(static_cast<double>(downloaded) / static_cast<double>(total), 0.0, 1.0);
  const auto megabytes = [](std::int64_t bytes) {
    return QString::number(static_cast<double>(std::max<std::int64_t>(bytes, 0)) / 1048576.0, 'f', 1);
  };
  return megabytes(downloaded) + QStringLiteral(" / ") + megabytes(total) + QStringLiteral(" MB \u00B7 ") +
         QString::number(static_cast<int>(std::floor(fraction * 100.0))) + QLatin1Char('%');
}

UpdateSnapshot updateSnapshotOf(const UpdateController& updates, const QLocale& locale) {
  UpdateSnapshot made;
  const std::optional<UpdateChannel> channel = updates.channel();
  made.hasChannel = channel.has_value();
  made.storeChannel = channel && isStoreChannel(*channel);
  // This build installs its own updates, so only a store build links to
  // a store.
  made.storeLink = made.storeChannel;
  // Without a notice the version, build, size and message keep their defaults, so readers have to
  // look at hasNotice first. The message is resolved here because it needs both the current action
  // and the locale.
  if (const auto& notice = updates.notice()) {
    made.hasNotice = true;
    made.version = notice->version();
    made.build = notice->build();
    made.packageSize = notice->packageSize();
    made.message = notice->message(updates.action(), locale);
  }
  made.action = updates.action();
  made.staged = updates.staged();
  made.checking = updates.checking();
  made.answered = updates.hasChecked();
  made.checkFailed = updates.checkFailed();
  made.downloading = updates.downloading();
  made.installing = updates.installing();
  made.received = updates.receivedBytes();
  if (updates.error()) made.errorCode = updateErrorCodeText(*updates.error());
  return made;
}

// Codes without a text of their own fall back to the general failure text.
const char* updateErrorKey(const QString& code) {
  if (code == QLatin1String("waiting")) return "updateWaiting";
  if (code == QLatin1String("manual_install")) return "updateManualInstall";
  if (code == QLatin1String("install_permission")) return "updateInstallPermission";
  return "updateFailed";
}

// Decides what the about tile shows, from plain values alone. The tile has two forms: inactive,
// with at most a check button, and active, with status, progress and buttons. At most two buttons
// come out: "later" and one main action.
AboutView aboutView(const UpdateSnapshot& update, const l10n::AppLocalizations& texts) {
  AboutView view;
  const bool available = update.hasNotice && update.action != UpdateAction::none;
  const bool busy = update.checking || update.downloading || update.installing;
  const QString code = update.errorCode.value_or(QString());
  // A failed check counts only when no update is on offer, so a known update is not marked as an
  // error because a later check failed. The codes "waiting" and "install_permission" do get their
  // own status text, but do not by themselves set the error mark.
  const bool failed = (update.checkFailed && !available) || code == QLatin1String("failed") ||
                      code == QLatin1String("manual_install");
  // A staged package or running work keeps the tile active even if the notice has gone. Without a
  // channel the tile is neither active nor offers a check.
  view.active = update.hasChannel && (available || update.downloading || update.installing || update.staged);
  view.showCheck = !view.active && update.hasChannel;
  view.checkEnabled = !busy;
  if (!view.active) return view;

  // The order is the priority: running work comes first, then errors, then a staged package, and
  // last the offer itself. During a download, for example, an error code that is still set does
  // not replace the downloading text.
  if (update.installing) {
    view.statusText = fromView(texts.updateRestarting());
  } else if (update.downloading) {
    view.statusText = fromView(texts.updateDownloading());
  } else if (update.checking) {
    view.statusText = fromView(texts.updateChecking());
  } else if (update.errorCode) {
    view.statusText = settingsKeyText(texts, updateErrorKey(code));
  } else if (failed) {
    view.statusText = fromView(texts.updateFailed());
  } else if (update.staged) {
    view.statusText = fromView(texts.updateStaged());
  } else if (available && update.action == UpdateAction::required) {
    view.statusText = joinedIn(texts, {fromView(texts.updateRequired()), settingsVersionWithBuild(update)}, kSettingsDot);
  } else if (available && (update.action != UpdateAction::silenced || update.storeChannel)) {
    // A silenced update still reads as available on a store build; on other builds it gets the
    // silenced text below.
    view.statusText = fromView(texts.updateAvailable(settingsVersionWithBuild(update).toStdString()));
  } else if (available) {
    view.statusText = fromView(texts.updateSilenced());
  }
  view.statusError = failed;
  // The icon stays empty during work. Otherwise an error beats an offer, and the check mark needs
  // a check that has been answered; before that the neutral info icon is used.
  if (!busy) {
    view.statusIcon = failed ? QStringLiteral("error")
                      : available ? QStringLiteral("new_releases")
                      : update.answered ? QStringLiteral("check_circle")
                                        : QStringLiteral("info");
  }
  // If the package size is unknown, fraction stays unset while showProgressBar is still true,
  // which AboutTileModel::rebuild reports as an indeterminate bar.
  if (update.downloading && update.packageSize > 0) {
    view.fraction = std::clamp(static_cast<double>(update.received) / static_cast<double>(update.packageSize), 0.0, 1.0);
    view.progressText = downloadProgressText(update.received, update.packageSize);
  }
  view.showProgressBar = update.downloading;
  if (available && !busy) view.message = update.message;

  // No buttons while work is running, which also makes AboutTileModel::run refuse every command
  // during that time.
  if (busy) return view;
  // Only an optional update that this build installs itself, and that is not yet staged, can be
  // postponed. Such an update gives "later" followed by "download".
  if (!update.storeChannel && !update.staged && update.action == UpdateAction::optional) {
    view.buttons.push_back({QStringLiteral("about-update-later"), QStringLiteral("later"), fromView(texts.updateLater()), {},
                            QStringLiteral("text")});
  }
  // The first match is the main action. A staged package that needs a manual install gets neither
  // restart, because of its code, nor download, because it is already staged.
  if (update.storeLink && available) {
    view.buttons.push_back({QStringLiteral("about-update-store"), QStringLiteral("store"), fromView(texts.updateGoToStore()),
                            QStringLiteral("open_in_new"), QStringLiteral("filled")});
  } else if (update.staged && code != QLatin1String("manual_install")) {
    view.buttons.push_back({QStringLiteral("about-update-restart"), QStringLiteral("restart"),
                            fromView(texts.updateRestartNow()), QStringLiteral("restart_alt"), QStringLiteral("filled")});
  } else if (available && !update.staged) {
    view.buttons.push_back({QStringLiteral("about-download-update"), QStringLiteral("download"), fromView(texts.downloadUpdate()),
                            QStringLiteral("download"), QStringLiteral("outlined")});
  }
  return view;
}

// Holds the non-empty icon names aboutView can set, for the status as well as for the buttons. An
// icon added there needs an entry here to keep the list complete.
const QStringList& aboutGlyphs() {
  static const QStringList glyphs = {QStringLiteral("error"), QStringLiteral("new_releases"),
                                     QStringLiteral("check_circle"), QStringLiteral("info"),
                                     QStringLiteral("open_in_new"), QStringLiteral("restart_alt"),
                                     QStringLiteral("download")};
  return glyphs;
}

// ---- SettingsSeams

void SettingsSeams::attach(Parts parts) {
  parts_ = std::move(parts);
  // Callbacks the caller left empty get the real implementation, while supplied ones are kept.
  // This happens before changed is emitted, so models that react to the signal find the callbacks
  // in place.
  if (!parts_.scanStorage) parts_.scanStorage = [](std::function<void(StorageScanResult)> done) { scanAppStorage(std::move(done)); };
  if (!parts_.versionLabel) {
    parts_.versionLabel = [](std::function<void(std::optional<QString>)> done) {
      AppVersion::instance().label(std::move(done));
    };
  }
  if (!parts_.installId) parts_.installId = [] { return InstallId::instance().ensure(); };
  // Pages, locale and updates all feed the one changed signal, so a model connects to this object
  // only. A language switch, for example, reaches SettingsPageModel::rebuild by this path.
  if (parts_.pages != nullptr) connect(parts_.pages, &PageSeams::changed, this, &SettingsSeams::changed);
  if (parts_.locale != nullptr) connect(parts_.locale, &LocaleController::localeChanged, this, &SettingsSeams::changed);
  if (parts_.updates != nullptr) connect(parts_.updates, &UpdateController::changed, this, &SettingsSeams::changed);
  emit changed();
}

QObject* SettingsSeams::receiveStore() const {
  return parts_.pages != nullptr ? parts_.pages->parts().receive : nullptr;
}

// ---- SettingsPageModel

SettingsPageModel::SettingsPageModel(QObject* parent) : QObject(parent) {}
SettingsPageModel::~SettingsPageModel() = default;

void SettingsPageModel::setSeams(SettingsSeams* seams) {
  if (seams_ == seams) return;
  // The old connection has to go before the pointer is replaced, or the previous seams would go on
  // triggering rebuilds. Dropping a connection that was never made does nothing.
  disconnect(listening_);
  seams_ = seams;
  if (seams_ != nullptr) listening_ = connect(seams_, &SettingsSeams::changed, this, &SettingsPageModel::rebuild);
  emit seamsChanged();
  askVersionLabel();
  rebuild();
}

void SettingsPageModel::setCatalogue(QObject* catalogue) {
  if (catalogue_ == catalogue) return;
  catalogue_ = catalogue;
  emit catalogueChanged();
  rebuild();
}

bool SettingsPageModel::busy() const {
  return seams_ != nullptr && seams_->pages() != nullptr && seams_->pages()->busy();
}

// Returns the controller only if it can take a command now. Null stands for both missing and busy,
// and callers treat the two alike by refusing.
AppShellController* SettingsPageModel::idleController() const {
  if (seams_ == nullptr || seams_->pages() == nullptr) return nullptr;
  AppShellController* shell = seams_->pages()->parts().controller;
  return shell != nullptr && !shell->busy() ? shell : nullptr;
}

void SettingsPageModel::askVersionLabel() {
  // Asks once per model. The flag is set before the call, so neither new seams nor an answer
  // without a label leads to a second request. Seams that lack the callback leave the flag unset,
  // and a later setSeams can still ask.
  if (askedVersion_ || seams_ == nullptr || !seams_->parts().versionLabel) return;
  askedVersion_ = true;
  std::weak_ptr<bool> alive = alive_;
  seams_->parts().versionLabel([this, alive](std::optional<QString> label) {
    if (alive.expired()) return;
    versionLabel_ = std::move(label);
    rebuild();
  });
}

QString SettingsPageModel::languageTag() const {
  const l10n::AppLocalizations* texts = settingsTextsOf(catalogue_);
  return texts != nullptr ? settingsTagOf(*texts) : QStringLiteral("en");
}

// Builds the complete map anew from the snapshot, the preferences and the catalogue. While seams,
// pages or texts are missing it returns early and leaves the previous view as it is.
void SettingsPageModel::rebuild() {
  const l10n::AppLocalizations* found = settingsTextsOf(catalogue_);
  if (seams_ == nullptr || seams_->pages() == nullptr || found == nullptr) return;
  const l10n::AppLocalizations& texts = *found;
  const PageSeams& pages = *seams_->pages();
  const SnapshotPtr snapshot = pages.snapshot();
  // Stands in when there is no snapshot, so the code below reads default values instead of testing
  // for null each time. It must live as long as the reference shown, which may point to it.
  const DashboardSnapshot none;
  const DashboardSnapshot& shown = snapshot ? *snapshot : none;
  const DevicePreferences* devices = pages.parts().devices;
  QVariantMap view;

  // This device.
  const QString name = withoutBidiControls(QString::fromStdString(shown.localDeviceName));
  view["nameKnown"] = !name.isEmpty();
  view["deviceName"] = name;
  view["deviceSubtitle"] =
      name.isEmpty() ? fromView(texts.preparing())
                     : joinedIn(texts,
                                {name, fromView(texts.deviceShortCode(
                                           shortDeviceCode(QString::fromStdString(shown.localDeviceId)).toStdString()))},
                                kSettingsDot);

  QVariantList languages;
  // The first entry remains selected when no tag is chosen or when the chosen tag is not in the
  // list. The comparison ignores case, so "pt-br" finds "pt-BR".
  int selected = 0;
  const QString chosen = seams_->parts().locale != nullptr ? seams_->parts().locale->localeTag() : QString();
  const auto& entries = languageEntries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const QString tag = QString::fromLatin1(entries[i].tag);
    languages.push_back(QVariantMap{{"name", settingsKeyText(texts, entries[i].key)}, {"tag", tag}});
    if (!chosen.isEmpty() && tag.compare(chosen, Qt::CaseInsensitive) == 0) selected = static_cast<int>(i);
  }
  view["languages"] = languages;
  view["languageIndex"] = selected;

  // Receiving.
  const std::string stored = pages.parts().receive != nullptr ? pages.parts().receive->directory() : std::string();
  // The folder stored on the receive side takes precedence over the engine's; openReceiveFolder
  // follows the same order, so the folder shown is the one that opens.
  view["receiveFolder"] = QString::fromStdString(stored.empty() ? shown.receiveDirectory : stored);
  view["desktop"] = isDesktopPlatform();
  // This looks at the engine's folder and not the stored one, which matches the test
  // openReceiveFolder makes when always is false.
  view["folderTappable"] = isDesktopPlatform() && !shown.receiveDirectory.empty();

  QVariantList rules;
  QStringList ruleNames;
  // Rules that are switched off are listed as well and also appear in the summary; the enabled
  // value in each map tells them apart.
  for (const AutoReceiveRule& rule : shown.autoReceiveRules) {
    const QString ruleName = allowlistRuleName(rule, devices);
    ruleNames << ruleName;
    rules.push_back(QVariantMap{{"id", QString::fromStdString(rule.deviceId)}, {"name", ruleName}, {"enabled", rule.enabled}});
  }
  view["rules"] = rules;
  view["rulesSummary"] = rules.isEmpty() ? fromView(texts.autoReceiveAllowlistEmpty()) : joinedIn(texts, ruleNames, kSettingsDot);

  // Security.
  QVariantList blocked;
  QStringList blockedNames;
  for (const BlockedDevice& device : shown.blockedDevices) {
    const QString blockedName = blockedDeviceName(device, devices);
    blockedNames << blockedName;
    blocked.push_back(QVariantMap{{"id", QString::fromStdString(device.deviceId)}, {"name", blockedName}});
  }
  view["blocked"] = blocked;
  view["blockedSummary"] = blocked.isEmpty() ? fromView(texts.blockedDevicesEmpty()) : joinedIn(texts, blockedNames, kSettingsDot);

  // About and help.
  view["diagnosticsCount"] = fromView(texts.diagnosticEventCount(static_cast<std::int64_t>(shown.diagnostics.size())));
  // The app's own version label wins. Until it arrives, or if it never does, the engine version
  // fills the line, and a fixed text is used when that is unknown too. askVersionLabel rebuilds
  // when the answer comes.
  if (versionLabel_) {
    view["versionLine"] = *versionLabel_;
  } else if (const auto& engine = pages.parts().controller ? pages.parts().controller->engineVersion()
                                                           : std::optional<std::string>()) {
    view["versionLine"] = fromView(texts.engineVersion(*engine));
  } else {
    view["versionLine"] = fromView(texts.engineVersionUnavailable());
  }
  view_ = view;
  emit viewChanged();
}

// Nothing in the view is changed here. The locale controller's localeChanged signal comes back
// through SettingsSeams and starts the rebuild that moves languageIndex.
void SettingsPageModel::chooseLanguage(int index) {
  const auto& entries = languageEntries();
  if (seams_ == nullptr || seams_->parts().locale == nullptr || index < 0 ||
      index >= static_cast<int>(entries.size())) {
    return;
  }
  seams_->parts().locale->setLocaleTag(QString::fromLatin1(entries[static_cast<std::size_t>(index)].tag));
}

// The result says whether a request was sent, not whether the folder opened, as the answer from
// the desktop side is ignored.
bool SettingsPageModel::openReceiveFolder(bool always) {
  if (seams_ == nullptr || seams_->pages() == nullptr || !isDesktopPlatform()) return false;
  const PageSeams& pages = *seams_->pages();
  DesktopIntegration* desktop = pages.parts().desktop;
  const SnapshotPtr snapshot = pages.snapshot();
  const std::string engineFolder = snapshot ? snapshot->receiveDirectory : std::string();
  // With always set, a missing engine folder is accepted at this point, and the stored folder can
  // still be opened. The later test on folder catches the case where both are empty.
  if (desktop == nullptr || (!always && engineFolder.empty())) return false;
  const std::string stored = pages.parts().receive != nullptr ? pages.parts().receive->directory() : std::string();
  const std::string folder = stored.empty() ? engineFolder : stored;
  if (folder.empty()) return false;
  desktop->openReceiveDirectory(folder, [](Result<void, ChannelError>) {});
  return true;
}

void SettingsPageModel::changeReceiveFolder() {
  if (seams_ == nullptr || seams_->pages() == nullptr || seams_->pages()->parts().receive == nullptr) return;
  seams_->pages()->parts().receive->change();
}

// Only changes a rule that the current snapshot holds. An id from an outdated row finds no match
// and gives false, as do a busy controller and a missing snapshot. unblock follows the same
// pattern.
bool SettingsPageModel::setAutoReceive(const QString& deviceId, bool enabled) {
  AppShellController* shell = idleController();
  const SnapshotPtr snapshot = shell != nullptr ? shell->snapshot() : nullptr;
  if (snapshot == nullptr) return false;
  for (const AutoReceiveRule& rule : snapshot->autoReceiveRules) {
    if (QString::fromStdString(rule.deviceId) != deviceId) continue;
    shell->setAutoReceiveRule(rule.deviceId, enabled);
    return true;
  }
  return false;
}

bool SettingsPageModel::unblock(const QString& deviceId) {
  AppShellController* shell = idleController();
  const SnapshotPtr snapshot = shell != nullptr ? shell->snapshot() : nullptr;
  if (snapshot == nullptr) return false;
  for (const BlockedDevice& device : snapshot->blockedDevices) {
    if (QString::fromStdString(device.deviceId) != deviceId) continue;
    shell->unblockDevice(device.deviceId);
    return true;
  }
  return false;
}

void SettingsPageModel::openHelp() {
  // The callback can run after the page has been closed, so it holds a QPointer, which turns null
  // when the model is destroyed, and not a plain this.
  QPointer<SettingsPageModel> self = this;
  openWebPage(siteUrl(QStringLiteral("/help/index.php")), languageTag(), [self] {
    if (self) emit self->openFailed(QStringLiteral("helpOpenFailed"));
  });
}

void SettingsPageModel::openPrivacyPolicy() {
  QPointer<SettingsPageModel> self = this;
  openWebPage(siteUrl(QStringLiteral("/privacy/")), languageTag(), [self] {
    if (self) emit self->openFailed(QStringLiteral("privacyPolicyOpenFailed"));
  });
}

void SettingsPageModel::copyInstallId() {
  if (seams_ == nullptr || !seams_->parts().installId) return;
  // The id is captured by value, so the id announced is the very one that was copied. The
  // clipboard gets the bare id; the "DID " prefix is added only for the signal.
  const QString id = seams_->parts().installId();
  QPointer<SettingsPageModel> self = this;
  copyToClipboard(id, [self, id](Result<void, AppError> written) {
    if (!self) return;
    if (written) {
      emit self->installIdCopied(QStringLiteral("DID ") + id);
    } else {
      emit self->copyFailed(QStringLiteral("clipboardWriteFailed"));
    }
  });
}

// ---- StorageUsageModel

StorageUsageModel::StorageUsageModel(QObject* parent) : QObject(parent) {}
StorageUsageModel::~StorageUsageModel() = default;

void StorageUsageModel::setSeams(SettingsSeams* seams) {
  if (seams_ == seams) return;
  seams_ = seams;
  emit changed();
  // The first scan starts with the tile.
  if (seams_ != nullptr && !result_ && generation_ == 0) scan();
}

void StorageUsageModel::setCatalogue(QObject* catalogue) {
  if (catalogue_ == catalogue) return;
  catalogue_ = catalogue;
  emit changed();
}

QString StorageUsageModel::text(const std::function<std::string(const l10n::AppLocalizations&)>& pick) const {
  const l10n::AppLocalizations* texts = settingsTextsOf(catalogue_);
  return texts != nullptr ? QString::fromStdString(pick(*texts)) : QString();
}

// Each new scan clears the result first, so the preparing text returns until that scan has
// answered.
QString StorageUsageModel::totalText() const {
  const l10n::AppLocalizations* texts = settingsTextsOf(catalogue_);
  if (texts == nullptr) return {};
  if (!result_) return fromView(texts->preparing());
  return transferBytes(LocaleFormats(std::string(texts->localeName())), result_->total);
}

// Starts a scan and drops the previous result at once. If another scan starts before this one
// answers, this answer is discarded and its then callback does not run.
void StorageUsageModel::scan(std::function<void(const StorageScanResult&)> then) {
  if (seams_ == nullptr || !seams_->parts().scanStorage) return;
  const std::uint64_t mine = ++generation_;
  result_.reset();
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  seams_->parts().scanStorage([this, alive, mine, then = std::move(then)](StorageScanResult result) {
    // Only the latest scan is shown.
    if (alive.expired() || mine != generation_) return;
    result_ = result;
    emit changed();
    // Passes the local copy and not result_, because a listener to changed could start a new scan
    // and empty result_ before this line.
    if (then) then(result);
  });
}

bool StorageUsageModel::diagnose() {
  if (clearing_ || seams_ == nullptr) return false;
  // Capturing this is enough here, since scan checks that the model is alive before it gets to the
  // callback. If a newer scan takes over, diagnosticsReady is not emitted for this request.
  scan([this](const StorageScanResult& result) {
    QStringList lines;
    for (const std::string& line : result.lines) lines << QString::fromStdString(line);
    emit diagnosticsReady(lines);
  });
  return true;
}

// clearing_ blocks a second clear and also diagnose until the answer is in. A return value of true
// means that clearing has started; the outcome arrives through the cleared signal.
bool StorageUsageModel::clear() {
  if (clearing_ || seams_ == nullptr || seams_->pages() == nullptr) return false;
  AppShellController* shell = seams_->pages()->parts().controller;
  if (shell == nullptr) return false;
  clearing_ = true;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  shell->clearPrivateCache([this, alive](std::optional<std::int64_t> freed) {
    if (alive.expired()) return;
    clearing_ = false;
    // Measures again whatever the outcome, so the total shown does not date from before the
    // clearing.
    scan();
    QString message;
    // No value means clearing failed, while zero means it worked but found nothing to remove. The
    // two get different messages.
    if (!freed) {
      message = text([](const l10n::AppLocalizations& t) { return std::string(t.clearCacheFailed()); });
    } else if (*freed == 0) {
      message = text([](const l10n::AppLocalizations& t) { return std::string(t.clearCacheNothingToClear()); });
    } else {
      const std::int64_t bytes = *freed;
      message = text([bytes](const l10n::AppLocalizations& t) {
        return t.clearCacheCompleted(transferBytes(LocaleFormats(std::string(t.localeName())), bytes).toStdString());
      });
    }
    emit changed();
    emit cleared(message);
  });
  return true;
}

// ---- AboutTileModel

AboutTileModel::AboutTileModel(QObject* parent) : QObject(parent) {}
AboutTileModel::~AboutTileModel() = default;

void AboutTileModel::setSeams(SettingsSeams* seams) {
  if (seams_ == seams) return;
  disconnect(listening_);
  seams_ = seams;
  if (seams_ != nullptr) listening_ = connect(seams_, &SettingsSeams::changed, this, &AboutTileModel::rebuild);
  emit seamsChanged();
  rebuild();
}

// A new catalogue is announced through seamsChanged too, and the rebuild then renews every text in
// the view.
void AboutTileModel::setCatalogue(QObject* catalogue) {
  if (catalogue_ == catalogue) return;
  catalogue_ = catalogue;
  emit seamsChanged();
  rebuild();
}

const l10n::AppLocalizations* AboutTileModel::texts() const { return settingsTextsOf(catalogue_); }

void AboutTileModel::rebuild() {
  const l10n::AppLocalizations* found = texts();
  if (found == nullptr) return;
  // Without a controller the view is made from this default snapshot, so the tile does not keep
  // data from an earlier one. With a controller, the notice message is picked by the catalogue's
  // locale rather than the system's.
  UpdateSnapshot update;
  if (UpdateController* controller = updates()) {
    update = updateSnapshotOf(*controller, QLocale(fromView(found->localeName())));
  }
  const AboutView about = aboutView(update, *found);
  QVariantList buttons;
  for (const AboutButton& button : about.buttons) {
    buttons.push_back(QVariantMap{{"key", button.key},
                                  {"command", button.command},
                                  {"label", button.label},
                                  {"icon", button.icon},
                                  {"style", button.style}});
  }
  // These values are more than display data: check, rate and run read checkEnabled, rateShown and
  // buttons back to decide whether a command is allowed. Renaming a key here without changing it
  // there would make those commands refuse.
  view_ = QVariantMap{
      {"active", about.active},
      {"showCheck", about.showCheck},
      {"checkEnabled", about.checkEnabled},
      {"statusText", about.statusText},
      {"statusError", about.statusError},
      {"statusIcon", about.statusIcon},
      {"progressText", about.progressText},
      {"showProgressBar", about.showProgressBar},
      {"indeterminate", !about.fraction.has_value()},
      {"fraction", about.fraction.value_or(0.0)},
      {"message", about.message},
      {"buttons", buttons},
      // The rating link: only on a store build.
      {"rateShown", update.storeChannel},
  };
  emit viewChanged();
}

void AboutTileModel::check() {
  UpdateController* controller = updates();
  if (controller == nullptr || !view_.value("checkEnabled").toBool()) return;
  QPointer<AboutTileModel> self = this;
  QPointer<UpdateController> watched = controller;
  controller->check(false, true, [self, watched] {
    if (!self || !watched) return;
    const l10n::AppLocalizations* found = self->texts();
    const bool available = watched->notice().has_value() && watched->action() != UpdateAction::none;
    // An available update needs no notice, because the tile itself shows it. A notice is sent when
    // the check failed or found nothing to offer.
    if (available || found == nullptr) return;
    emit self->notice(fromView(watched->checkFailed() ? found->updateFailed() : found->updateCurrent()));
  });
}

bool AboutTileModel::rate() {
  UpdateController* controller = updates();
  if (controller == nullptr || !view_.value("rateShown").toBool()) return false;
  QPointer<AboutTileModel> self = this;
  // Only a failure to open the store is reported; on success nothing more is emitted.
  controller->openStore(true, [self](bool opened) {
    const l10n::AppLocalizations* found = self ? self->texts() : nullptr;
    if (!opened && found != nullptr) emit self->notice(fromView(found->rateAppOpenFailed()));
  });
  return true;
}

// Runs a command only if the view built last offers a button for it. A "download" that arrives
// while a check is running is refused, because a busy view has no buttons. True means the command
// was passed on, not that it succeeded.
bool AboutTileModel::run(const QString& command) {
  UpdateController* controller = updates();
  if (controller == nullptr) return false;
  bool offered = false;
  for (const QVariant& button : view_.value("buttons").toList()) {
    offered = offered || button.toMap().value("command").toString() == command;
  }
  if (!offered) return false;
  if (command == QLatin1String("later")) {
    controller->postpone();
  } else if (command == QLatin1String("download")) {
    controller->download();
  } else if (command == QLatin1String("store")) {
    QPointer<AboutTileModel> self = this;
    controller->openStore(false, [self](bool opened) {
      const l10n::AppLocalizations* found = self ? self->texts() : nullptr;
      if (!opened && found != nullptr) emit self->notice(fromView(found->updateStoreOpenFailed()));
    });
  } else if (command == QLatin1String("restart")) {
    QPointer<AboutTileModel> self = this;
    QPointer<UpdateController> watched = controller;
    controller->install([self, watched] {
      // Both objects may be gone when the install answers, so each is tested before the error is
      // read. No error means no notice.
      if (!self || !watched || !watched->error()) return;
      const l10n::AppLocalizations* found = self->texts();
      if (found != nullptr) emit self->notice(settingsKeyText(*found, updateErrorKey(updateErrorCodeText(*watched->error()))));
    });
  } else {
    return false;
  }
  return true;
}

void registerSettingsTypes(const char* uri) {
  // QML can name this type, for instance for a property, but cannot create it; the instance has to
  // come from C++.
  qmlRegisterUncreatableType<SettingsSeams>(uri, 1, 0, "SettingsSeams", QStringLiteral("The shell makes the settings seams"));
  qmlRegisterType<SettingsPageModel>(uri, 1, 0, "SettingsPageModel");
  qmlRegisterType<StorageUsageModel>(uri, 1, 0, "StorageUsageModel");
  qmlRegisterType<AboutTileModel>(uri, 1, 0, "AboutTileModel");
  // The type name is also the file name: "AboutTile" loads qrc:/tarnuvo/features/AboutTile.qml. A
  // new component needs a QML file of exactly that name in the resources.
  for (const char* name : {"SettingsPage", "SettingsSection", "SettingsRow", "StorageUsageTile", "AboutTile"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/%1.qml").arg(QLatin1String(name))), uri, 1, 0, name);
  }
}

}  // namespace tarnuvo::ui
