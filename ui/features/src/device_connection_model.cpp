/*
 * Keeps the state of a dialog that shows this device's connection text and addresses with their
 * expiry, and connects to another device from typed input. Requests go out through callbacks held
 * by the seams, and their answers come back into `showDetails` or the `done` handler. Each opening
 * begins with `start`, which clears the old state and fetches, and ends with `dismiss`. Answers
 * can come late, so each handler holds a guarded pointer and a number taken at the request, and
 * does nothing once the model is gone, dismissed or past that number.
 */
#include "tarnuvo/ui/features/device_connection_model.hpp"

#include <QVariantMap>
#include <QtGlobal>

namespace tarnuvo::ui {

// Splits at the first space: "vpn abc" gives kind "vpn" and address "abc". Without a space the
// whole entry is the address, of the other kind; an unknown kind word is dropped and also counts
// as other.
FallbackAddress splitFallbackAddress(const QString& entry) {
  const qsizetype space = entry.indexOf(QLatin1Char(' '));
  const QString kind = space < 0 ? QString() : entry.left(space);
  const QString address = space < 0 ? entry : entry.mid(space + 1);
  if (kind == QLatin1String("lan")) return {QStringLiteral("addressKindLan"), address};
  if (kind == QLatin1String("hotspot")) return {QStringLiteral("addressKindHotspot"), address};
  if (kind == QLatin1String("vpn")) return {QStringLiteral("addressKindVpn"), address};
  return {QStringLiteral("addressKindOther"), address};
}

QString platformName() {
#if defined(Q_OS_ANDROID)
  return QStringLiteral("Android");
#elif defined(Q_OS_IOS)
  return QStringLiteral("iOS");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
  return QStringLiteral("Windows");
#else
  return QStringLiteral("Linux");
#endif
}

DeviceConnectionModel::DeviceConnectionModel(QObject* parent) : QObject(parent) {}

DeviceConnectionModel::~DeviceConnectionModel() = default;

void DeviceConnectionModel::setSeams(ShellDialogSeams* seams) {
  if (seams_ == seams) return;
  if (seams_) disconnect(seams_, nullptr, this, nullptr);
  seams_ = seams;
  if (seams_) connect(seams_, &ShellDialogSeams::snapshotChanged, this, &DeviceConnectionModel::snapshotChanged);
  emit seamsChanged();
  // `localDeviceName` reads through the seams, so exchanging them can change the name without any
  // new snapshot.
  emit snapshotChanged();
}

void DeviceConnectionModel::selectTab(const QString& tab) {
  // The tab is locked while a connection attempt runs.
  if (connecting_ || tab == tab_) return;
  if (tab != QLatin1String("thisDevice") && tab != QLatin1String("addDevice")) return;
  tab_ = tab;
  emit changed();
}

// `details_` is empty both before an answer and after an empty one; `answered_` tells the two
// apart.
QString DeviceConnectionModel::detailsState() const {
  if (!answered_) return QStringLiteral("loading");
  return details_ ? QStringLiteral("ready") : QStringLiteral("unavailable");
}

QVariantList DeviceConnectionModel::addresses() const {
  QVariantList list;
  if (!details_) return list;
  for (const std::string& entry : details_->addresses) {
    const FallbackAddress split = splitFallbackAddress(QString::fromStdString(entry));
    list << QVariantMap{{QStringLiteral("kindKey"), split.kindKey}, {QStringLiteral("address"), split.address}};
  }
  return list;
}

QString DeviceConnectionModel::connectionText() const {
  return details_ ? QString::fromStdString(details_->connectionText) : QString();
}

QString DeviceConnectionModel::localDeviceName() const {
  const SnapshotPtr snapshot = seams_ ? seams_->latestSnapshot() : nullptr;
  return snapshot ? QString::fromStdString(snapshot->localDeviceName) : QString();
}

void DeviceConnectionModel::start() {
  ++opening_;
  dismissed_ = false;
  connecting_ = false;
  // A fetch left from the previous opening is dropped by its generation and would never clear this
  // flag, so `refresh` would stay blocked.
  refreshing_ = false;
  errorCode_.clear();
  answered_ = false;
  details_.reset();
  expiry_.reset();
  expired_ = false;
  emit changed();
  emit detailsChanged();
  fetch();
}

void DeviceConnectionModel::refresh() {
  if (refreshing_ || dismissed_) return;
  refreshing_ = true;
  emit changed();
  fetch();
}

void DeviceConnectionModel::fetch() {
  const std::uint64_t generation = ++fetchGeneration_;
  if (!seams_ || !seams_->deviceConnection.fallbackConnectionDetails) {
    // Answering with nothing moves the state from loading to unavailable and ends a running
    // refresh.
    showDetails(std::nullopt);
    return;
  }
  seams_->deviceConnection.fallbackConnectionDetails(
      [self = QPointer<DeviceConnectionModel>(this), generation](std::optional<FallbackConnectionDetails> details) {
        // A newer fetch is the shown one, or the dialog is gone.
        if (!self || self->dismissed_ || generation != self->fetchGeneration_) return;
        self->showDetails(std::move(details));
      });
}

void DeviceConnectionModel::showDetails(std::optional<FallbackConnectionDetails> details) {
  // Compared before `details_` is overwritten. The same text and expiry keep the timer already
  // set; a missing side on either end counts as new.
  const bool newCode = !details_ || !details || details_->connectionText != details->connectionText ||
                       details_->expiresAt != details->expiresAt;
  answered_ = true;
  details_ = std::move(details);
  if (newCode) {
    expiry_.reset();
    if (details_) {
      // One timer per code, due at its expiry instant (at once when past).
      const std::int64_t delay = details_->expiresAt * 1000 - UiClock::current().wallMs();
      // With `expiresAt` 100 and the clock at 99,400 ms the delay is 600 ms; a past expiry gives a
      // negative delay, raised to 0.
      expiry_ = UiClock::current().singleShot(std::max<std::int64_t>(0, delay), [this] {
        updateExpired();
        emit detailsChanged();
      });
    }
  }
  updateExpired();
  if (refreshing_) {
    refreshing_ = false;
    emit changed();
  }
  emit detailsChanged();
}

// The division drops the milliseconds: for `expiresAt` 100, a clock of 99,999 ms gives 99 and is
// not expired, 100,000 ms gives 100 and is.
void DeviceConnectionModel::updateExpired() {
  // Expired from the whole second of the expiry on.
  expired_ = details_ && UiClock::current().wallMs() / 1000 >= details_->expiresAt;
}

void DeviceConnectionModel::connectDevice(const QString& input) {
  if (connecting_ || dismissed_) return;
  connecting_ = true;
  errorCode_.clear();
  emit changed();
  auto done = [self = QPointer<DeviceConnectionModel>(this), opening = opening_](bool succeeded) {
    if (!self || self->dismissed_ || opening != self->opening_) return;
    if (succeeded) {
      emit self->added();
      // `connecting_` stays set after success, and after an already listed device, so no second
      // attempt starts before `start` runs again.
      return;
    }
    ShellDialogSeams* seams = self->seams_;
    const std::optional<std::string> code =
        seams && seams->deviceConnection.messageCode ? seams->deviceConnection.messageCode() : std::nullopt;
    // A code can only have come from non-null seams, so they are used here without another check.
    if (code == "device_already_listed") {
      if (seams->deviceConnection.clearMessage) seams->deviceConnection.clearMessage();
      emit self->alreadyListed();
      return;
    }
    self->connecting_ = false;
    self->errorCode_ = code ? QString::fromStdString(*code) : QString();
    emit self->changed();
  };
  if (!seams_ || !seams_->deviceConnection.addFallbackConnection) {
    // Takes the ordinary failure path, which frees `connecting_` again.
    done(false);
    return;
  }
  seams_->deviceConnection.addFallbackConnection(input.toStdString(), done);
}

// Blocks new work and late answers until the next `start`, and drops the expiry timer.
void DeviceConnectionModel::dismiss() {
  dismissed_ = true;
  expiry_.reset();
}

}  // namespace tarnuvo::ui
