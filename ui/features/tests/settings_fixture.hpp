#pragma once
// The settings page's world: the receive page's world (the real shell
// controller over the scripted engine, the recording desktop end, the real
// receiving and device preferences), a language controller in a folder of
// its own, an update controller whose notice requests and downloads wait
// for the test, and storage scans and the version label the test answers.
#include <QQmlContext>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "receive_fixture.hpp"
#include "tarnuvo/ui/features/settings_models.hpp"
#include "tarnuvo/ui/receive/receive_module.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui::testing {

// Tarnuvo.Receive once per process (the page's receiving block); each
// world hands the page its own store.
inline void registerReceiveOnce() {
  static ReceivePreferences* store = [] {
    auto* made = new ReceivePreferences();
    registerReceiveModule(*made);
    return made;
  }();
  (void)store;
}

// "LatestVer" 3.2.0, build 45 offered from `offered`, forced from `forced`,
// with a package of `size` bytes.
inline QByteArray updateNotice(std::int64_t offered, std::int64_t forced, std::int64_t size) {
  return QStringLiteral(
             R"({"LatestVer":"3.2.0","LatestVerCode":45,"UpgradeVerCode":%1,"ForceUpgradeCode":%2,"UpgradeSilenceDay":3,)"
             R"("UpgradeMessage":"Faster transfers.","ForceUpgradeMessage":"This version stops working soon.",)"
             R"("PackageUrl":"https://updates.invalid/p","PackageSize":%3,"PackageSha256":"00"})")
      .arg(offered)
      .arg(forced)
      .arg(size)
      .toUtf8();
}

struct SettingsWorld {
  ReceiveWorld base;
  QTemporaryDir folder;
  std::filesystem::path support = std::filesystem::path(folder.path().toStdString());
  LocaleController locale{support};
  std::vector<FetchDone> notices;
  struct Download {
    std::function<void(std::int64_t)> progress;
    std::function<void(std::optional<std::int64_t>)> done;
  };
  std::vector<Download> downloads;
  std::optional<UpdateErrorCode> handoffRefusal;
  std::unique_ptr<UpdateController> updates;
  std::vector<std::function<void(StorageScanResult)>> scans;
  std::vector<std::function<void(std::optional<QString>)>> versionAsks;
  std::vector<QUrl> opened;
  bool launcherOpens = false;
  UrlLauncher launcher;
  SettingsSeams seams;

  // `withUpdates`: a build with an update channel (build 40).
  explicit SettingsWorld(bool withUpdates = true) : launcher(urlLauncher()) {
    registerReceiveOnce();
    urlLauncher() = [this](const QUrl& url) {
      opened.push_back(url);
      return launcherOpens;
    };
    UpdateController::Seams update;
    update.sendNotice = [this](const QString&, FetchDone done) { notices.push_back(std::move(done)); };
    update.download = [this](const UpdateNotice&, std::function<void(std::int64_t)> progress,
                             std::function<void(std::optional<std::int64_t>)> done) {
      downloads.push_back({std::move(progress), std::move(done)});
    };
    update.writeRelaunchHandoff = [this] { return handoffRefusal; };
    update.applyUpdate = [](std::function<void(bool)> done) { done(true); };
    update.startupCleanup = [](std::int64_t) { return std::optional<std::int64_t>(); };
    update.sendReport = [](std::function<void()> done) { done(); };
    updates = std::make_unique<UpdateController>(support, std::move(update));
    if (withUpdates) updates->initialize(VersionReply{{"version", "3.1.0"}, {"build", "40"}});
    seams.attach(SettingsSeams::Parts{
        &base.seams, &locale, updates.get(),
        [this](std::function<void(StorageScanResult)> done) { scans.push_back(std::move(done)); },
        [this](std::function<void(std::optional<QString>)> done) { versionAsks.push_back(std::move(done)); },
        [] { return QStringLiteral("AbCdEf123456"); }});
  }
  ~SettingsWorld() { urlLauncher() = launcher; }

  bool start(DashboardSnapshot first) { return base.start(std::move(first)); }
  void answerNotice(QByteArray bytes) {
    auto done = std::move(notices.front());
    notices.erase(notices.begin());
    done(std::move(bytes));
    settle();
  }
  // Answers the latest storage scan.
  void answerScan(std::int64_t total, std::vector<std::string> lines = {}) {
    ASSERT_FALSE(scans.empty());
    auto done = std::move(scans.back());
    scans.pop_back();
    done(StorageScanResult{std::move(lines), total});
    settle();
  }
};

inline ::testing::AssertionResult showSettings(QuickKit& kit, SettingsWorld& world, const QByteArray& qml) {
  kit.engine().rootContext()->setContextProperty(QStringLiteral("settingsUnderTest"), &world.seams);
  auto loaded = kit.load(qml);
  if (loaded) kit.settle();
  return loaded;
}

}  // namespace tarnuvo::ui::testing
