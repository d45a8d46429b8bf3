#pragma once
// What the install-elsewhere dialog shows: the install landing page as a QR
// code and as a link, and one entry per platform with its sources, each
// opening the landing page at that platform's section.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

#include "tarnuvo/ui/features/qr_code.hpp"

namespace tarnuvo::ui {

// Declared in tarnuvo/ui/update_controller/web_pages.hpp, which moc cannot
// read (its platform enumeration has a value named like a predefined macro).
enum class DistributionChannel;

// The distribution channel whose install options this build shows: the
// stores' on their own platforms, the website everywhere else.
DistributionChannel distributionChannelOfThisBuild();

// The dialog's data for QML (`InstallElsewhere` in Tarnuvo.Features).
class InstallElsewhere : public QObject {
  Q_OBJECT
  // The landing page with its scheme, as the QR code and the copies carry it.
  Q_PROPERTY(QString address READ address CONSTANT)
  // Host and path, as the link row shows it.
  Q_PROPERTY(QString shownAddress READ shownAddress CONSTANT)
  // Android and iOS: a smaller code and the hint to type the link.
  Q_PROPERTY(bool handheld READ handheld CONSTANT)

 public:
  explicit InstallElsewhere(QObject* parent = nullptr);

  QString address() const;
  QString shownAddress() const;
  bool handheld() const;

  // The options of a channel for the tiles, in order: {anchor, platform,
  // title (fixed words) or titleKey (a catalogue key), sources (words of
  // InstallSource), uri}.
  static QVariantList optionsFor(DistributionChannel channel);
  // The options of this build's channel.
  Q_INVOKABLE QVariantList options() const { return optionsFor(distributionChannelOfThisBuild()); }
  // Opens an address with the platform's launcher; false when it refused
  // or failed.
  Q_INVOKABLE bool open(const QString& address) const;
};

}  // namespace tarnuvo::ui
