#pragma once
// The models behind the receive page, its request and record cards and the
// device card. Each one reads the shell controller's latest snapshot
// through `PageSeams`, shows one `view` map worked out by receive_cards.hpp
// in the catalogue QML hands it, and sends the user's decisions through the
// controller, which runs one command at a time: while a command runs every
// decision is refused here and its button is disabled, so none is dropped
// unseen.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>

#include "tarnuvo/ui/app/app_shell_controller.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/dialog_seams.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/gateways/selected_file.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::l10n {
class AppLocalizations;
}

namespace tarnuvo::ui {

// The send selection and its sources, which the shell owns: the items in
// selection order, whether the clipboard is being read, the choices, and
// the changes of the selection (positions in it) and the send.
struct SendSources {
  std::function<std::vector<SelectedFileMetadata>()> selection;
  std::function<bool()> clipboardReading;
  std::function<void()> chooseFiles;
  std::function<void()> chooseFolder;
  std::function<void()> chooseText;
  std::function<void()> chooseClipboard;
  std::function<void()> clearSelection;
  std::function<void(std::vector<std::size_t>)> removeItems;
  std::function<void(std::string)> sendTo;  // a device id of the snapshot
};

// What the pages ask of the shell: its controller, the main program's
// desktop end, the receiving and device preferences, the dialogs' seams and
// the platform's word ("linux" here; tests inject others). The shell fills
// one and hands it to the pages; `changed` follows every change of the
// controller and the two stores.
class PageSeams : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool desktopPlatform READ desktopPlatform CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QObject* dialogSeams READ dialogSeamsObject CONSTANT)

 public:
  struct Parts {
    AppShellController* controller = nullptr;
    DesktopIntegration* desktop = nullptr;
    ReceivePreferences* receive = nullptr;
    DevicePreferences* devices = nullptr;
    ShellDialogSeams* dialogs = nullptr;
    std::string platform = "linux";
    // Opens a file URL with the system's default application; false when
    // none took it (default: QDesktopServices::openUrl).
    std::function<bool(const QUrl&)> openUrl;
    // The send page's selection and choices; the shell emits `changed`
    // when the selection or the clipboard reading changes.
    SendSources send;
  };

  explicit PageSeams(QObject* parent = nullptr) : QObject(parent) {}
  // Set once, before any page reads it; the parts outlive this object.
  void attach(Parts parts);

  const Parts& parts() const { return parts_; }
  SnapshotPtr snapshot() const;
  bool busy() const;
  const std::string& platform() const { return parts_.platform; }
  QObject* dialogSeamsObject() const { return parts_.dialogs; }
  // Windows, macOS or Linux: Show in Folder and the secondary click apply.
  bool desktopPlatform() const;

  // A transient notice for the window's snack bar: a catalogue key.
  void notify(const QString& key) { emit notice(key); }
  // Show in Folder: the engine's path of the record's item, revealed by the
  // main program; recordRevealUnavailable when the engine has none.
  void revealRecord(const TransferTask& task);
  // Opens a completed received file with the default application, or
  // reveals it when it is anything but a plain regular file (see
  // record_actions.hpp); recordOpenNoApp when no application took it,
  // recordRevealUnavailable when the engine or the file system has no file.
  void openReceivedFile(const TransferTask& task);

 signals:
  void changed();
  void notice(const QString& key);

 private:
  Parts parts_;
};

// A list of record ids for a Repeater, changed row by row (removed,
// moved, inserted) so that the cards of ids that stay keep their items,
// and with them an open confirmation or a running animation. Role
// "itemId".
class IdListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : static_cast<int>(ids_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(ids_.size()); }
  const QStringList& ids() const { return ids_; }
  void setIds(const QStringList& ids);

 signals:
  void countChanged();

 private:
  QStringList ids_;
};

// The shared part of the models: the seams, the catalogue (QML binds
// `LocalizationScope.current`), and `view`, worked out again after every
// change of either or of the seams.
class PageModelBase : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::PageSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  Q_PROPERTY(QObject* catalogue READ catalogue WRITE setCatalogue NOTIFY catalogueChanged)
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)

 public:
  using QObject::QObject;

  PageSeams* seams() const { return seams_; }
  void setSeams(PageSeams* seams);
  QObject* catalogue() const { return catalogue_; }
  void setCatalogue(QObject* catalogue);
  const QVariantMap& view() const { return view_; }
  bool busy() const { return seams_ != nullptr && seams_->busy(); }

 signals:
  void seamsChanged();
  void catalogueChanged();
  void viewChanged();

 protected:
  // The view of the current state; only called with seams and a catalogue.
  virtual QVariantMap build(const l10n::AppLocalizations& texts) = 0;
  // Runs once when the seams are first set.
  virtual void seamsSet() {}
  void rebuild();
  AppShellController* controller() const { return seams_ ? seams_->parts().controller : nullptr; }
  // The controller when it may take a command now, else nullptr.
  AppShellController* idleController() const;

 private:
  QPointer<PageSeams> seams_;
  QPointer<QObject> catalogue_;
  QMetaObject::Connection listening_;
  QVariantMap view_;
};

// The receive page: this device's card, the notice, the ids of the offers,
// conflicts and receive records in snapshot order, the clear button and the
// folder card. This device's addresses are asked for once per page.
class ReceivePageModel : public PageModelBase {
  Q_OBJECT
  Q_PROPERTY(QObject* offers READ offers CONSTANT)
  Q_PROPERTY(QObject* conflicts READ conflicts CONSTANT)
  Q_PROPERTY(QObject* records READ records CONSTANT)
 public:
  using PageModelBase::PageModelBase;
  QObject* offers() { return &offers_; }
  QObject* conflicts() { return &conflicts_; }
  QObject* records() { return &records_; }

  // The notice's tap: the network help on Windows and macOS; nothing for
  // the others here.
  Q_INVOKABLE void openNotice();
  // Opens the receive folder in the file manager; false when the card is
  // not tappable.
  Q_INVOKABLE bool openFolder();
  // ConfirmClearRecords' call: clears the finished receive records.
  Q_INVOKABLE bool clearRecords(const QVariant& direction = {});

 protected:
  QVariantMap build(const l10n::AppLocalizations& texts) override;
  void seamsSet() override;

 private:
  std::optional<std::vector<std::string>> addresses_;
  IdListModel offers_;
  IdListModel conflicts_;
  IdListModel records_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// An incoming offer's card (`offerId`): "found" false once the engine drops
// it. Accepting is the shell's routine; rejecting and blocking go to the
// controller with the stored conflict policy.
class OfferCardModel : public PageModelBase {
  Q_OBJECT
  Q_PROPERTY(QString offerId READ offerId WRITE setOfferId NOTIFY seamsChanged)
 public:
  using PageModelBase::PageModelBase;
  QString offerId() const { return id_; }
  void setOfferId(const QString& id);
  // "reject" or "block"; false when refused (busy, gone).
  Q_INVOKABLE bool decide(const QString& action);

 protected:
  QVariantMap build(const l10n::AppLocalizations& texts) override;

 private:
  QString id_;
};

// A name conflict's card (`conflictId`).
class ConflictCardModel : public PageModelBase {
  Q_OBJECT
  Q_PROPERTY(QString conflictId READ conflictId WRITE setConflictId NOTIFY seamsChanged)
 public:
  using PageModelBase::PageModelBase;
  QString conflictId() const { return id_; }
  void setConflictId(const QString& id);
  // "overwrite", "rename" or "skip"; false when refused.
  Q_INVOKABLE bool decide(const QString& decision);

 protected:
  QVariantMap build(const l10n::AppLocalizations& texts) override;

 private:
  QString id_;
};

// A transfer record's card (`taskId`), sent or received.
class TransferCardModel : public PageModelBase {
  Q_OBJECT
  Q_PROPERTY(QString taskId READ taskId WRITE setTaskId NOTIFY seamsChanged)
 public:
  using PageModelBase::PageModelBase;
  QString taskId() const { return id_; }
  void setTaskId(const QString& id);
  // An action's command (retry, compress-send, skip-send, pause, resume,
  // cancel: the last only after its confirmation); false when refused.
  Q_INVOKABLE bool run(const QString& command);
  // A record menu entry the menu offers now: "reveal" or "delete" (the
  // card opens the details itself); false when refused (not offered,
  // Delete while a command runs, the record gone).
  Q_INVOKABLE bool chooseMenu(const QString& entry);
  // The tap on a completed received file: opens it (see PageSeams).
  Q_INVOKABLE bool openFile();

 protected:
  QVariantMap build(const l10n::AppLocalizations& texts) override;

 private:
  std::optional<TransferTask> task() const;
  QVariantList menuList(const TransferTask& task, const l10n::AppLocalizations& texts) const;
  QString id_;
};

// A nearby device's card on the send page (`deviceId`), with its local
// settings: remark, pin and automatic receive.
class DeviceCardModel : public PageModelBase {
  Q_OBJECT
  Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY seamsChanged)
  Q_PROPERTY(int remarkLimit READ remarkLimit CONSTANT)
 public:
  using PageModelBase::PageModelBase;
  QString deviceId() const { return id_; }
  void setDeviceId(const QString& id);
  int remarkLimit() const { return kDeviceRemarkLimit; }
  static constexpr int kDeviceRemarkLimit = 32;

  // The engine's dashboard refresh (reconnect), through the controller.
  Q_INVOKABLE void reconnect();
  Q_INVOKABLE void setPinned(bool pinned);
  // False when refused (busy, no identity, not verified).
  Q_INVOKABLE bool setAutoReceive(bool enabled);
  // What a limited field keeps of an edit (user-perceived characters).
  Q_INVOKABLE QString limitedRemark(const QString& before, const QString& after) const;
  Q_INVOKABLE int remarkLength(const QString& text) const;
  // "12/32" in every language.
  Q_INVOKABLE QString counterText(const QString& text) const {
    return QStringLiteral("%1/%2").arg(remarkLength(text)).arg(kDeviceRemarkLimit);
  }
  // Stores the remark (trimmed; empty removes it); false for a refused
  // text or store, which keeps the dialog open.
  Q_INVOKABLE bool saveRemark(const QString& text);

 protected:
  QVariantMap build(const l10n::AppLocalizations& texts) override;

 private:
  std::optional<DashboardDevice> device() const;
  QString id_;
};

// Registers the models and the page's QML types in Tarnuvo.Features.
void registerReceiveTypes(const char* uri);

}  // namespace tarnuvo::ui
