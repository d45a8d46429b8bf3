#include <gtest/gtest.h>

#include <QUrlQuery>
#include <stdexcept>

#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {
namespace {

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
  EXPECT_NE(mac, swapped);
}

TEST(WebPage, LanguageReplacedOtherParametersKept) {
  const QUrl page(QStringLiteral("https://site.test/help/index.php?lang=fr&topic=a%26b&x=1#top"));
  const QUrl url = withLanguage(page, QStringLiteral("zh-Hans"));
  const QUrlQuery query(url);
  EXPECT_EQ(query.allQueryItemValues(QStringLiteral("lang")), QStringList{"zh-Hans"});
  EXPECT_EQ(query.queryItemValue(QStringLiteral("topic"), QUrl::FullyDecoded), QStringLiteral("a&b"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("x")), QStringLiteral("1"));
  EXPECT_EQ(url.fragment(), QStringLiteral("top"));
  EXPECT_EQ(url.path(), QStringLiteral("/help/index.php"));
}

TEST(WebPage, FailureOfTheLauncherShowsTheText) {
  const UrlLauncher saved = urlLauncher();
  struct Case {
    const char* name;
    UrlLauncher launcher;
    bool shown;
  };
  QUrl asked;
  const Case cases[] = {
      {"opened", [&](const QUrl& url) { asked = url; return true; }, false},
      {"refused", [](const QUrl&) { return false; }, true},
      {"threw", [](const QUrl&) -> bool { throw std::runtime_error("no browser"); }, true},
  };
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
