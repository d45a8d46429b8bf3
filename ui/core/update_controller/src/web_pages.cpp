#include "tarnuvo/ui/update_controller/web_pages.hpp"

#include <QDesktopServices>
#include <QHashFunctions>
#include <QUrlQuery>
#include <algorithm>
#include <exception>

namespace tarnuvo::ui {

bool InstallOption::storeOnly() const {
  return std::find(sources.begin(), sources.end(), InstallSource::website) == sources.end();
}

QString InstallOption::anchor() const {
  switch (platform) {
    case InstallPlatform::windows:
      return QStringLiteral("windows");
    case InstallPlatform::mac:
      return storeOnly() ? QStringLiteral("mac-store") : QStringLiteral("mac");
    case InstallPlatform::linux:
      return QStringLiteral("linux");
    case InstallPlatform::iPhoneOrIPad:
      return QStringLiteral("ios");
    case InstallPlatform::android:
      return storeOnly() ? QStringLiteral("android-play") : QStringLiteral("android");
    case InstallPlatform::otherDevices:
      return QStringLiteral("all");
  }
  return QStringLiteral("all");
}

QUrl installLandingUri() { return siteUrl(QStringLiteral("/getapp/")); }

QUrl InstallOption::uri() const {
  QUrl url = installLandingUri();
  url.setFragment(anchor());
  return url;
}

std::size_t qHash(const InstallOption& option, std::size_t seed) {
  std::size_t hash = ::qHash(static_cast<int>(option.platform), seed);
  for (InstallSource source : option.sources) {
    hash = ::qHash(static_cast<int>(source), hash * 31);
  }
  return hash;
}

std::vector<InstallOption> installOptionsFor(DistributionChannel channel) {
  using P = InstallPlatform;
  using S = InstallSource;
  switch (channel) {
    case DistributionChannel::appStore:
      return {{P::iPhoneOrIPad, {S::appStore}},
              {P::windows, {S::website}},
              {P::mac, {S::macAppStore}},
              {P::linux, {S::website}},
              {P::otherDevices, {S::website}}};
    case DistributionChannel::googlePlay:
      return {{P::android, {S::googlePlay}},
              {P::iPhoneOrIPad, {S::appStore}},
              {P::windows, {S::website}},
              {P::mac, {S::macAppStore, S::website}},
              {P::linux, {S::website}}};
    case DistributionChannel::website:
      return {{P::android, {S::googlePlay, S::website}},
              {P::iPhoneOrIPad, {S::appStore}},
              {P::windows, {S::website}},
              {P::mac, {S::macAppStore, S::website}},
              {P::linux, {S::website}}};
  }
  return {};
}

QUrl siteUrl(const QString& path) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(QStringLiteral(TARNUVO_SITE_HOST));
  url.setPath(path);
  return url;
}

QUrl withLanguage(const QUrl& page, const QString& languageTag) {
  QUrl url = page;
  QUrlQuery query(url);
  query.removeAllQueryItems(QStringLiteral("lang"));
  query.addQueryItem(QStringLiteral("lang"), languageTag);
  url.setQuery(query);
  return url;
}

UrlLauncher& urlLauncher() {
  static UrlLauncher launcher = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return launcher;
}

void openWebPage(const QUrl& page, const QString& languageTag, const std::function<void()>& showFailure) {
  bool opened = false;
  try {
    opened = urlLauncher()(withLanguage(page, languageTag));
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened && showFailure) {
    showFailure();
  }
}

}  // namespace tarnuvo::ui
