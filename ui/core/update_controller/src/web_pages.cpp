/*
 * Builds the addresses of the site's install page and opens web pages in the system browser. An
 * install option pairs a platform with its sources, and the two together select the fragment of
 * the landing page. openWebPage sets the language on an address and hands it to the replaceable
 * launcher, which first looks for signs of a browser when the address is http or https. A refusal
 * and a standard exception both end in the caller's failure callback.
 */
#include "tarnuvo/ui/update_controller/web_pages.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QHashFunctions>
#include <QUrlQuery>
#include <algorithm>
#include <exception>

namespace tarnuvo::ui {

// True for an empty source list as well, since it only asks whether the website is missing.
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

// Each source is folded into the hash so far, so the order of the list counts as well as its
// contents.
std::size_t qHash(const InstallOption& option, std::size_t seed) {
  std::size_t hash = ::qHash(static_cast<int>(option.platform), seed);
  for (InstallSource source : option.sources) {
    hash = ::qHash(static_cast<int>(source), hash * 31);
  }
  return hash;
}

// Source lists differ by channel and so change the anchor: Android is "android-play" for
// googlePlay but "android" for website, and the Mac is "mac-store" only for appStore.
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

// The path is taken as plain text: a '?' in it would be escaped, so a query has to be added
// afterwards, as withLanguage does.
QUrl siteUrl(const QString& path) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(QStringLiteral(TARNUVO_SITE_HOST));
  url.setPath(path);
  return url;
}

// An existing lang is replaced, not doubled: "?a=1&lang=en" with "de" becomes "?a=1&lang=de".
// Other items and the fragment stay.
QUrl withLanguage(const QUrl& page, const QString& languageTag) {
  QUrl url = page;
  QUrlQuery query(url);
  query.removeAllQueryItems(QStringLiteral("lang"));
  query.addQueryItem(QStringLiteral("lang"), languageTag);
  url.setQuery(query);
  return url;
}

namespace {

// Whether a desktop entry declares the http or https scheme.
bool handlesWeb(const QString& entryPath) {
  QFile entry(entryPath);
  if (!entry.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  // Entries are small; a larger file is no entry.
  if (entry.size() > 256 * 1024) return false;
  while (!entry.atEnd()) {
    const QByteArray line = entry.readLine().trimmed();
    if (!line.startsWith("MimeType=")) continue;
    // The key "MimeType=" is nine characters long. A closing ';' leaves an empty last item, which
    // matches nothing.
    for (const QByteArray& type : line.mid(9).split(';')) {
      if (type == "x-scheme-handler/https" || type == "x-scheme-handler/http") return true;
    }
  }
  return false;
}

// The depth counts the levels still allowed below this folder, which also ends a walk through
// directory links that form a loop. A missing folder lists nothing and gives false.
bool hasWebEntry(const QString& folder, int depth) {
  const QDir dir(folder);
  for (const QString& name : dir.entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable)) {
    if (handlesWeb(dir.filePath(name))) return true;
  }
  if (depth <= 0) return false;
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable)) {
    if (hasWebEntry(dir.filePath(sub), depth - 1)) return true;
  }
  return false;
}

}  // namespace

// Goes from the cheapest sign to the dearest: the variable, then desktop entries, then program
// names on the PATH. The first hit ends the search.
bool webBrowserAvailable() {
  if (!qEnvironmentVariableIsEmpty("BROWSER")) return true;
  QStringList folders;
  const QString home = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
  folders << home;
  const QString system = qEnvironmentVariable("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
  // Without skipping empty parts, "a::b" would add an empty folder and search "/applications".
  folders << system.split(QChar(':'), Qt::SkipEmptyParts);
  for (const QString& folder : folders) {
    if (hasWebEntry(folder + QStringLiteral("/applications"), 2)) return true;
  }
  for (const char* program : {"x-www-browser", "www-browser", "firefox", "firefox-esr", "chromium", "chromium-browser",
                              "google-chrome", "epiphany", "konqueror", "seamonkey", "links2", "elinks", "links",
                              "lynx", "w3m"}) {
    if (!QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) return true;
  }
  return false;
}

// Returns a reference to the one launcher of the process, so assigning to it replaces the launcher
// for later callers too.
UrlLauncher& urlLauncher() {
  static UrlLauncher launcher = [](const QUrl& url) {
    const bool web = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
    // Other schemes, such as a store's own, skip the browser search and go straight to the
    // desktop.
    if (web && !webBrowserAvailable()) return false;
    return QDesktopServices::openUrl(url);
  };
  return launcher;
}

void openWebPage(const QUrl& page, const QString& languageTag, const std::function<void()>& showFailure) {
  bool opened = false;
  try {
    opened = urlLauncher()(withLanguage(page, languageTag));
  } catch (const std::exception&) {
    opened = false;
  }
  // Stands outside the try, so an exception from showFailure reaches the caller instead of being
  // taken for a failed opening.
  if (!opened && showFailure) {
    showFailure();
  }
}

}  // namespace tarnuvo::ui
