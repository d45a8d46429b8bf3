/*
 * Checks how web pages are offered and opened: the install options per channel, the language put
 * into a page's address, and what happens when no browser can take it. Desktop replaces the
 * environment variables that the browser search depends on, so the result does not vary with the
 * machine. urlLauncher() gives access to one launcher that openWebPage uses, so a test that
 * replaces it has to put the old one back.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <stdexcept>

#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {
namespace {

// Reduces the options to their anchors in the order given, so one comparison covers both the rows
// and their order.
QStringList anchors(DistributionChannel channel) {
  QStringList list;
  for (const InstallOption& option : installOptionsFor(channel)) list << option.anchor();
  return list;
}

TEST(InstallOptions, RowsAndAnchorsPerChannel) {
  EXPECT_EQ(anchors(DistributionChannel::website),
            (QStringList{"android", "ios", "windows", "mac", "linux"}));
  EXPECT_EQ(anchors(DistributionChannel::googlePlay),
            (QStringList{"android-play", "ios", "windows", "mac", "linux"}));
  EXPECT_EQ(anchors(DistributionChannel::appStore), (QStringList{"ios", "windows", "mac-store", "linux", "all"}));

  // Index 3 is the mac row, as the website list above shows.
  const InstallOption mac = installOptionsFor(DistributionChannel::website)[3];
  EXPECT_FALSE(mac.storeOnly());
  EXPECT_EQ(mac.uri().scheme(), QStringLiteral("https"));
  EXPECT_EQ(mac.uri().path(), QStringLiteral("/getapp/"));
  EXPECT_EQ(mac.uri().fragment(), QStringLiteral("mac"));
  // Equal options hash alike; the order of sources matters to both.
  const InstallOption same{InstallPlatform::mac, {InstallSource::macAppStore, InstallSource::website}};
  const InstallOption swapped{InstallPlatform::mac, {InstallSource::website, InstallSource::macAppStore}};
  EXPECT_EQ(mac, same);
  EXPECT_EQ(qHash(mac), qHash(same));
  // Only inequality is checked here, since unequal options may still have the same hash.
  EXPECT_NE(mac, swapped);
}

TEST(WebPage, LanguageReplacedOtherParametersKept) {
  // The topic holds an encoded ampersand. If it were decoded while the query is rebuilt, "a&b"
  // would split into two parameters.
  const QUrl page(QStringLiteral("https://site.test/help/index.php?lang=fr&topic=a%26b&x=1#top"));
  const QUrl url = withLanguage(page, QStringLiteral("zh-Hans"));
  const QUrlQuery query(url);
  // All values are asked for, because queryItemValue returns only the first and would not notice a
  // second "lang" left beside the new one.
  EXPECT_EQ(query.allQueryItemValues(QStringLiteral("lang")), QStringList{"zh-Hans"});
  EXPECT_EQ(query.queryItemValue(QStringLiteral("topic"), QUrl::FullyDecoded), QStringLiteral("a&b"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("x")), QStringLiteral("1"));
  EXPECT_EQ(url.fragment(), QStringLiteral("top"));
  EXPECT_EQ(url.path(), QStringLiteral("/help/index.php"));
}

TEST(WebPage, TheSiteIsTheProductsOwnAsTheConnectionLinksAre) {
  // The install page, its QR code and its Copy link, the privacy and help
  // pages share the host of the web form of connection links.
  const QUrl links(QStringLiteral(TARNUVO_TEST_LINK_WEB_BASE));
  ASSERT_FALSE(links.host().isEmpty());
  for (const QUrl& page : {installLandingUri(), siteUrl(QStringLiteral("/privacy/"))}) {
    EXPECT_EQ(page.host(), links.host()) << page.toString().toStdString();
    EXPECT_EQ(page.scheme(), QStringLiteral("https"));
  }
  // Names under .example are reserved and lead to no real site, so the install page must not use
  // one.
  EXPECT_FALSE(installLandingUri().host().endsWith(QStringLiteral(".example")));
}

// A desktop whose folders and PATH the test makes, restored afterwards.
class Desktop {
 public:
  Desktop() {
    // All four values are saved before the first one changes, so the destructor can restore them.
    for (const char* name : {"BROWSER", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"}) saved_.emplace_back(name, qgetenv(name));
    qunsetenv("BROWSER");
    qputenv("XDG_DATA_HOME", (root_.path() + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_DATA_DIRS", (root_.path() + QStringLiteral("/usr")).toUtf8());
    // PATH is replaced, not extended, so a browser installed on the machine cannot be found.
    qputenv("PATH", (root_.path() + QStringLiteral("/bin")).toUtf8());
    QDir(root_.path()).mkpath(QStringLiteral("home/applications"));
    QDir(root_.path()).mkpath(QStringLiteral("usr/applications/kde"));
    QDir(root_.path()).mkpath(QStringLiteral("bin"));
  }
  ~Desktop() {
    for (const auto& [name, value] : saved_) {
      // qgetenv gives a null array for an unset variable and an empty one for a variable set to
      // nothing. Testing for null keeps that difference when restoring.
      if (value.isNull()) qunsetenv(name);
      else qputenv(name, value);
    }
  }
  // The path is relative to the temporary root, and its folder must already exist because QFile
  // does not create folders. A failed open ends only this method, not the test that called it.
  void write(const QString& path, const QByteArray& content, bool executable = false) {
    QFile file(root_.path() + QChar('/') + path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    if (executable) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  }

 private:
  QTemporaryDir root_;
  // The names are string literals, so the pointers stay valid until the destructor uses them.
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST(WebPage, WithoutABrowserTheLauncherRefusesAWebAddress) {
  struct Case {
    const char* name;
    const char* path;
    QByteArray content;
    bool executable;
    bool available;
  };
  // An entry counts if it handles http or https, also in a subfolder such as kde and also without
  // the group header. A program on PATH counts only if it can be executed.
  const Case cases[] = {
      {"nothing", nullptr, {}, false, false},
      {"an entry for other types", "usr/applications/viewer.desktop",
       "[Desktop Entry]\nMimeType=image/png;text/plain;\n", false, false},
      {"a browser's entry", "usr/applications/kde/browser.desktop",
       "[Desktop Entry]\nName=B\nMimeType=text/html;x-scheme-handler/https;\n", false, true},
      {"the user's entry for http", "home/applications/mine.desktop", "MimeType=x-scheme-handler/http\n", false, true},
      {"a browser on PATH", "bin/x-www-browser", "#!/bin/sh\n", true, true},
      {"a browser that cannot run", "bin/firefox", "#!/bin/sh\n", false, false},
  };
  for (const Case& c : cases) {
    // A fresh Desktop for each row, so that a browser written for one cannot satisfy the next.
    Desktop desktop;
    if (c.path != nullptr) desktop.write(QString::fromLatin1(c.path), c.content, c.executable);
    EXPECT_EQ(webBrowserAvailable(), c.available) << c.name;
    if (!c.available) {
      // Refused at once, so the install dialog says it could not open.
      EXPECT_FALSE(urlLauncher()(installLandingUri())) << c.name;
    }
  }
  Desktop withVariable;
  // The folders are empty here, so the variable alone has to be enough. BROWSER is among the saved
  // names, so the destructor undoes this as well.
  qputenv("BROWSER", "true");
  EXPECT_TRUE(webBrowserAvailable());
}

TEST(WebPage, FailureOfTheLauncherShowsTheText) {
  // A copy, because the loop below assigns over the launcher that urlLauncher() refers to.
  const UrlLauncher saved = urlLauncher();
  struct Case {
    const char* name;
    UrlLauncher launcher;
    bool shown;
  };
  // Declared before the table because the first launcher captures it by reference. The other two
  // leave it alone, so it still holds the opened address after the loop.
  QUrl asked;
  const Case cases[] = {
      {"opened", [&](const QUrl& url) { asked = url; return true; }, false},
      {"refused", [](const QUrl&) { return false; }, true},
      {"threw", [](const QUrl&) -> bool { throw std::runtime_error("no browser"); }, true},
  };
  // A launcher that throws has to end like one that refuses: the exception stays inside
  // openWebPage and the callback shows the text.
  for (const Case& c : cases) {
    urlLauncher() = c.launcher;
    bool shown = false;
    openWebPage(siteUrl(QStringLiteral("/privacy/")), QStringLiteral("pt-BR"), [&] { shown = true; });
    EXPECT_EQ(shown, c.shown) << c.name;
  }
  urlLauncher() = saved;
  EXPECT_EQ(asked.toString(), QStringLiteral("https://" TARNUVO_SITE_HOST "/privacy/?lang=pt-BR"));
}

}  // namespace
}  // namespace tarnuvo::ui
