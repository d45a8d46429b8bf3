#pragma once
// The settings page and its three rows with state of their own: what they
// show is worked out here from the shell controller's snapshot, the
// language controller, the receive and device preferences and the update
// controller, in the catalogue QML hands in; QML only draws it.
//
// `SettingsSeams` is what the page asks of the shell beyond the pages'
// seams. Every command goes through the shell controller, one at a time:
// while one runs, the rows' commands are refused here and their controls
// are disabled.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/receive/storage_usage.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"

namespace tarnuvo::ui {

// ---- what the rows show, plain values

// One entry of the language menu: its catalogue key and the tag of its
// locale (empty: follow the system). Thirteen, in menu order.
struct LanguageEntry {
  const char* key;
  const char* tag;
};
const std::vector<LanguageEntry>& languageEntries();

// The storage actions show from this total on.
inline constexpr std::int64_t kStorageActionsFrom = 10485760;
bool storageActionsShown(std::optional<std::int64_t> total);

// A blocked device as listed: its name, else the first 12 characters of its
// id; the stored remark instead when there is one. Without bidi controls.
QString blockedDeviceName(const BlockedDevice& device, const DevicePreferences* devices);
// An allowlist rule as listed: the stored remark, else the rule's name.
QString allowlistRuleName(const AutoReceiveRule& rule, const DevicePreferences* devices);

// The download's progress: "10.0 / 40.0 MB · 25%" (megabytes of 1,048,576
// bytes with one decimal, the percentage rounded down).
QString downloadProgressText(std::int64_t downloaded, std::int64_t total);

// What the about tile reads of the update controller.
struct UpdateSnapshot {
  bool hasChannel = false;
  bool storeChannel = false;
  bool storeLink = false;
  bool hasNotice = false;
  QString version;
  std::int64_t build = 0;
  std::int64_t packageSize = 0;
  QString message;  // the notice's message for its action, possibly empty
  UpdateAction action = UpdateAction::none;
  bool staged = false;
  bool checking = false;
  bool answered = false;
  bool checkFailed = false;
  bool downloading = false;
  bool installing = false;
  std::int64_t received = 0;
  std::optional<QString> errorCode;  // "failed", "waiting", "manual_install", ...
};
UpdateSnapshot updateSnapshotOf(const UpdateController& updates, const QLocale& locale);

struct AboutButton {
  QString key;      // element key
  QString command;  // "later", "store", "restart", "download"
  QString label;
  QString icon;     // empty: none
  QString style;    // "text", "filled", "outlined"
};

struct AboutView {
  bool active = false;
  bool showCheck = false;     // "Check for updates" at the header's end
  bool checkEnabled = false;
  QString statusText;
  bool statusError = false;
  // The status symbol ("error", "new_releases", "check_circle", "info");
  // empty while busy. Its colour follows from it.
  QString statusIcon;
  QString progressText;    // empty: none
  bool showProgressBar = false;
  std::optional<double> fraction;
  QString message;  // the notice's message box, empty: none
  std::vector<AboutButton> buttons;
};
AboutView aboutView(const UpdateSnapshot& update, const l10n::AppLocalizations& texts);
// Every symbol the about tile's view can name (for the font check).
const QStringList& aboutGlyphs();

// The catalogue key of an update error code's text.
const char* updateErrorKey(const QString& code);

// ---- seams

// What the settings page asks of the shell besides the pages' seams. The
// defaults are the process's own: the storage scan of the application's
// folders, the main program's version label and the install id.
class SettingsSeams : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::PageSeams* pages READ pages CONSTANT)
  Q_PROPERTY(QObject* receiveStore READ receiveStore CONSTANT)
  Q_PROPERTY(QObject* dialogSeams READ dialogSeams CONSTANT)

 public:
  struct Parts {
    PageSeams* pages = nullptr;
    LocaleController* locale = nullptr;
    // None: this build has no updates to show.
    UpdateController* updates = nullptr;
    std::function<void(std::function<void(StorageScanResult)>)> scanStorage;
    std::function<void(std::function<void(std::optional<QString>)>)> versionLabel;
    std::function<QString()> installId;
  };

  explicit SettingsSeams(QObject* parent = nullptr) : QObject(parent) {}
  // Set once, before any page reads it; the parts outlive this object.
  // Unset functions get the process's own.
  void attach(Parts parts);

  const Parts& parts() const { return parts_; }
  PageSeams* pages() const { return parts_.pages; }
  QObject* receiveStore() const;
  QObject* dialogSeams() const { return parts_.pages != nullptr ? parts_.pages->dialogSeamsObject() : nullptr; }

 signals:
  // Any change of the pages' seams, the language choice or the update
  // controller.
  void changed();

 private:
  Parts parts_;
};

// ---- models

// The rows of the page without state of their own: device name and code,
// the language menu, the receive folder, the allowlist and the blocked
// devices, the live diagnostics count and the version line.
class SettingsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::SettingsSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  Q_PROPERTY(QObject* catalogue READ catalogue WRITE setCatalogue NOTIFY catalogueChanged)
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)

 public:
  explicit SettingsPageModel(QObject* parent = nullptr);
  ~SettingsPageModel() override;

  SettingsSeams* seams() const { return seams_; }
  void setSeams(SettingsSeams* seams);
  QObject* catalogue() const { return catalogue_; }
  void setCatalogue(QObject* catalogue);
  const QVariantMap& view() const { return view_; }
  bool busy() const;

  // The language menu's choice (an index into `view.languages`).
  Q_INVOKABLE void chooseLanguage(int index);
  // Opens the receive folder: the row's tap (false when it does nothing)
  // and the open button (`always`).
  Q_INVOKABLE bool openReceiveFolder(bool always);
  Q_INVOKABLE void changeReceiveFolder();
  // False when refused (busy, unknown id).
  Q_INVOKABLE bool setAutoReceive(const QString& deviceId, bool enabled);
  Q_INVOKABLE bool unblock(const QString& deviceId);
  // The web pages; `failed()` tells the page's snack bar.
  Q_INVOKABLE void openHelp();
  Q_INVOKABLE void openPrivacyPolicy();
  // Puts the install id on the clipboard; once it is there, signals
  // `installIdCopied` with "DID " and the id, otherwise `copyFailed` with
  // the catalogue key of the failure.
  Q_INVOKABLE void copyInstallId();

 signals:
  void seamsChanged();
  void catalogueChanged();
  void viewChanged();
  // A web page did not open: the catalogue key of the failure text.
  void openFailed(const QString& key);
  void installIdCopied(const QString& text);
  void copyFailed(const QString& key);

 private:
  void rebuild();
  void askVersionLabel();
  QString languageTag() const;
  AppShellController* idleController() const;

  QPointer<SettingsSeams> seams_;
  QPointer<QObject> catalogue_;
  QMetaObject::Connection listening_;
  QVariantMap view_;
  std::optional<QString> versionLabel_;
  bool askedVersion_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The storage row: the latest scan's total, Diagnose and Clear cache from
// 10 MiB on. The first scan starts with the seams; each diagnosis and each
// clearing starts a new one, and only the latest scan is shown.
class StorageUsageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::SettingsSeams* seams READ seams WRITE setSeams NOTIFY changed)
  Q_PROPERTY(QObject* catalogue READ catalogue WRITE setCatalogue NOTIFY changed)
  Q_PROPERTY(bool scanned READ scanned NOTIFY changed)
  Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
  Q_PROPERTY(bool showActions READ showActions NOTIFY changed)
  Q_PROPERTY(bool clearing READ clearing NOTIFY changed)

 public:
  explicit StorageUsageModel(QObject* parent = nullptr);
  ~StorageUsageModel() override;

  SettingsSeams* seams() const { return seams_; }
  void setSeams(SettingsSeams* seams);
  QObject* catalogue() const { return catalogue_; }
  void setCatalogue(QObject* catalogue);
  bool scanned() const { return result_.has_value(); }
  QString totalText() const;
  bool showActions() const { return storageActionsShown(result_ ? std::optional(result_->total) : std::nullopt); }
  bool clearing() const { return clearing_; }
  const std::optional<StorageScanResult>& result() const { return result_; }

  // Scans again and then asks for the diagnostics dialog with the scan's
  // lines (`diagnosticsReady`); nothing while clearing.
  Q_INVOKABLE bool diagnose();
  // After the confirmation: clears the caches through the controller, scans
  // again and tells the outcome (`cleared`); nothing while clearing.
  Q_INVOKABLE bool clear();

 signals:
  void changed();
  void diagnosticsReady(const QStringList& lines);
  // The snack bar's text of a clearing's outcome.
  void cleared(const QString& text);

 private:
  void scan(std::function<void(const StorageScanResult&)> then = {});
  QString text(const std::function<std::string(const l10n::AppLocalizations&)>& pick) const;

  QPointer<SettingsSeams> seams_;
  QPointer<QObject> catalogue_;
  std::optional<StorageScanResult> result_;
  std::uint64_t generation_ = 0;
  bool clearing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The about tile: the update controller's state as `view`, and its actions.
class AboutTileModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::SettingsSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  Q_PROPERTY(QObject* catalogue READ catalogue WRITE setCatalogue NOTIFY seamsChanged)
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)

 public:
  explicit AboutTileModel(QObject* parent = nullptr);
  ~AboutTileModel() override;

  SettingsSeams* seams() const { return seams_; }
  void setSeams(SettingsSeams* seams);
  QObject* catalogue() const { return catalogue_; }
  void setCatalogue(QObject* catalogue);
  const QVariantMap& view() const { return view_; }

  // Check for updates; afterwards, when no update is available, `notice`
  // with "You are up to date." or the failed text.
  Q_INVOKABLE void check();
  // A button's command ("later", "store", "restart", "download"); false
  // when the tile does not offer it now.
  Q_INVOKABLE bool run(const QString& command);
  // The rating link (`view.rateShown`, store builds only): the store's
  // review page, `notice` with rateAppOpenFailed when it cannot open; false
  // when the link is not shown.
  Q_INVOKABLE bool rate();

 signals:
  void seamsChanged();
  void viewChanged();
  void notice(const QString& text);

 private:
  void rebuild();
  UpdateController* updates() const { return seams_ ? seams_->parts().updates : nullptr; }
  const l10n::AppLocalizations* texts() const;

  QPointer<SettingsSeams> seams_;
  QPointer<QObject> catalogue_;
  QMetaObject::Connection listening_;
  QVariantMap view_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Registers the models and the page's QML types in Tarnuvo.Features.
void registerSettingsTypes(const char* uri);

}  // namespace tarnuvo::ui
