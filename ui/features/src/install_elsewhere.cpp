/*
 * Tells the install dialog which channel this build came from and which platforms and stores to
 * offer, and opens a chosen address. The channel is settled at compile time except on macOS, where
 * the update controller is asked; optionsFor turns the options for a channel into maps that QML
 * can read.
 */
#include "tarnuvo/ui/features/install_elsewhere.hpp"

#include <QtGlobal>
#include <exception>
#include <memory>

#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {

DistributionChannel distributionChannelOfThisBuild() {
#if defined(Q_OS_IOS)
  return DistributionChannel::appStore;
#elif defined(Q_OS_MACOS)
  // Both macOS channels are compiled from this branch, so the choice is made at run time; anything
  // but macAppStore counts as website.
  return UpdateController::instance().channel() == UpdateChannel::macAppStore ? DistributionChannel::appStore
                                                                              : DistributionChannel::website;
#elif defined(Q_OS_ANDROID)
  return DistributionChannel::googlePlay;
#else
  return DistributionChannel::website;
#endif
}

InstallElsewhere::InstallElsewhere(QObject* parent) : QObject(parent) {}

QString InstallElsewhere::address() const { return installLandingUri().toString(QUrl::FullyEncoded); }

// Host and path alone, for reading: the scheme, port and query are left out, so address() is the
// one to open.
QString InstallElsewhere::shownAddress() const {
  const QUrl url = installLandingUri();
  return url.host() + url.path();
}

bool InstallElsewhere::handheld() const {
#if defined(Q_OS_IOS) || defined(Q_OS_ANDROID)
  return true;
#else
  return false;
#endif
}

// Each map carries either title, a name used as it stands, or titleKey, a key in place of the
// text: Mac has the title "Mac" and no titleKey, Windows the reverse. The switch has no default,
// so a new platform needs a case here or its map lacks both, along with platform.
QVariantList InstallElsewhere::optionsFor(DistributionChannel channel) {
  QVariantList list;
  for (const InstallOption& option : installOptionsFor(channel)) {
    QVariantMap entry;
    switch (option.platform) {
      case InstallPlatform::windows:
        entry[QStringLiteral("platform")] = QStringLiteral("windows");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformWindows");
        break;
      case InstallPlatform::mac:
        entry[QStringLiteral("platform")] = QStringLiteral("mac");
        entry[QStringLiteral("title")] = QStringLiteral("Mac");
        break;
      case InstallPlatform::linux:
        entry[QStringLiteral("platform")] = QStringLiteral("linux");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformLinux");
        break;
      case InstallPlatform::iPhoneOrIPad:
        entry[QStringLiteral("platform")] = QStringLiteral("iPhoneOrIPad");
        entry[QStringLiteral("title")] = QStringLiteral("iPhone / iPad");
        break;
      case InstallPlatform::android:
        entry[QStringLiteral("platform")] = QStringLiteral("android");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformAndroid");
        break;
      case InstallPlatform::otherDevices:
        entry[QStringLiteral("platform")] = QStringLiteral("otherDevices");
        entry[QStringLiteral("titleKey")] = QStringLiteral("installPlatformOther");
        break;
    }
    QStringList sources;
    for (InstallSource source : option.sources) {
      switch (source) {
        case InstallSource::appStore: sources << QStringLiteral("appStore"); break;
        case InstallSource::googlePlay: sources << QStringLiteral("googlePlay"); break;
        case InstallSource::macAppStore: sources << QStringLiteral("macAppStore"); break;
        case InstallSource::website: sources << QStringLiteral("website"); break;
      }
    }
    entry[QStringLiteral("sources")] = sources;
    entry[QStringLiteral("anchor")] = option.anchor();
    entry[QStringLiteral("uri")] = option.uri().toString(QUrl::FullyEncoded);
    list << entry;
  }
  return list;
}

bool InstallElsewhere::open(const QString& address) const {
  try {
    // StrictMode makes a malformed address an invalid QUrl instead of a corrected guess. A
    // launcher that throws a standard exception counts as one that returned false.
    return urlLauncher()(QUrl(address, QUrl::StrictMode));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarnuvo::ui
