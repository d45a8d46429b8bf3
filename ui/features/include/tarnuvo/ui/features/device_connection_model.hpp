#pragma once
// The state behind the device connection dialog: the tab, the details
// fetch (a refresh keeps the shown details until its answer), the
// connection code's expiry on the UI clock, and the add-device attempt.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/features/dialog_seams.hpp"

namespace tarnuvo::ui {

// An address entry split at its first space: the catalogue key of its kind
// label and the address alone.
struct FallbackAddress {
  QString kindKey;  // addressKindLan, addressKindHotspot, addressKindVpn, addressKindOther
  QString address;
};
FallbackAddress splitFallbackAddress(const QString& entry);

// The platform name the this-device tab shows (fixed words).
QString platformName();

class DeviceConnectionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tarnuvo::ui::ShellDialogSeams* seams READ seams WRITE setSeams NOTIFY seamsChanged)
  // "thisDevice" or "addDevice".
  Q_PROPERTY(QString tab READ tab WRITE selectTab NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // The message code of the last failed attempt; empty for none.
  Q_PROPERTY(QString errorCode READ errorCode NOTIFY changed)
  // "loading" (no answer yet), "unavailable" (answered nothing) or "ready".
  Q_PROPERTY(QString detailsState READ detailsState NOTIFY detailsChanged)
  // {kindKey, address} per entry, in the engine's order.
  Q_PROPERTY(QVariantList addresses READ addresses NOTIFY detailsChanged)
  Q_PROPERTY(QString connectionText READ connectionText NOTIFY detailsChanged)
  Q_PROPERTY(bool expired READ expired NOTIFY detailsChanged)
  Q_PROPERTY(QString localDeviceName READ localDeviceName NOTIFY snapshotChanged)
  Q_PROPERTY(QString deviceType READ deviceType CONSTANT)

 public:
  explicit DeviceConnectionModel(QObject* parent = nullptr);
  ~DeviceConnectionModel() override;

  ShellDialogSeams* seams() const { return seams_; }
  void setSeams(ShellDialogSeams* seams);
  QString tab() const { return tab_; }
  // Shows the tab; nothing while connecting or for an unknown name.
  void selectTab(const QString& tab);
  bool connecting() const { return connecting_; }
  bool refreshing() const { return refreshing_; }
  QString errorCode() const { return errorCode_; }
  QString detailsState() const;
  QVariantList addresses() const;
  QString connectionText() const;
  bool expired() const { return expired_; }
  QString localDeviceName() const;
  QString deviceType() const { return platformName(); }

  // Opening: forgets everything of an earlier opening (its late answers are
  // dropped) and starts the details fetch, whichever tab shows.
  Q_INVOKABLE void start();
  // A new fetch becomes the shown one at once; the shown details stay
  // until it answers.
  Q_INVOKABLE void refresh();
  // Adds a device from the text as typed; nothing while an attempt runs.
  Q_INVOKABLE void connectDevice(const QString& input);
  // The dialog went away: later answers are dropped.
  Q_INVOKABLE void dismiss();

 signals:
  void seamsChanged();
  void changed();
  void detailsChanged();
  void snapshotChanged();
  // The device was added: the dialog closes.
  void added();
  // The device was already listed (the controller's message is cleared):
  // the dialog closes and tells the user with a notice.
  void alreadyListed();

 private:
  void fetch();
  void showDetails(std::optional<FallbackConnectionDetails> details);
  void updateExpired();

  QPointer<ShellDialogSeams> seams_;
  QString tab_ = QStringLiteral("thisDevice");
  bool connecting_ = false;
  bool refreshing_ = false;
  bool dismissed_ = false;
  QString errorCode_;
  bool answered_ = false;
  std::optional<FallbackConnectionDetails> details_;
  std::uint64_t fetchGeneration_ = 0;
  std::uint64_t opening_ = 0;
  bool expired_ = false;
  std::unique_ptr<UiTimer> expiry_;
};

}  // namespace tarnuvo::ui
