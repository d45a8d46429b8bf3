#pragma once
// Pages of the product web site: the install landing page's options for the
// other platforms, and opening a page in the browser with the UI language.
#include <QString>
#include <QUrl>
#include <cstddef>
#include <functional>
#include <vector>

namespace tarnuvo::ui {

enum class DistributionChannel { appStore, googlePlay, website };
enum class InstallPlatform { windows, mac, linux, iPhoneOrIPad, android, otherDevices };
enum class InstallSource { appStore, googlePlay, macAppStore, website };

struct InstallOption {
  InstallPlatform platform = InstallPlatform::windows;
  std::vector<InstallSource> sources;

  bool storeOnly() const;
  // The landing page's fragment: "windows", "mac-store", "mac", "linux",
  // "ios", "android-play", "android", "all".
  QString anchor() const;
  // "https://<site>/getapp/#<anchor>"
  QUrl uri() const;
  bool operator==(const InstallOption&) const = default;
};

std::size_t qHash(const InstallOption& option, std::size_t seed = 0);

std::vector<InstallOption> installOptionsFor(DistributionChannel channel);

// "https://<site><path>"
QUrl siteUrl(const QString& path);
// The install landing page, "https://<site>/getapp/".
QUrl installLandingUri();

// The address with "lang" set to `languageTag`, replacing one already there;
// other query parameters stay.
QUrl withLanguage(const QUrl& page, const QString& languageTag);

// Whether this desktop has a program that opens web addresses, looked for
// where xdg-open looks: $BROWSER, a desktop entry that declares the http or
// https scheme (in the applications folders of $XDG_DATA_HOME and
// $XDG_DATA_DIRS), or one of the browsers it falls back to on PATH. The
// platform's opener hands an address to xdg-open and reports success
// whether or not anything can open it.
bool webBrowserAvailable();

// Asks the platform to open an address in the browser; false when it could
// not. The default goes through QDesktopServices (no shell), and refuses a
// web address at once when no browser is available.
using UrlLauncher = std::function<bool(const QUrl&)>;
UrlLauncher& urlLauncher();

// Opens the page with the language of `languageTag`; when the launcher
// refuses or throws, `showFailure` (the screen's snack bar, when it is still
// there) gets called. Never fails to its caller.
void openWebPage(const QUrl& page, const QString& languageTag, const std::function<void()>& showFailure);

}  // namespace tarnuvo::ui
