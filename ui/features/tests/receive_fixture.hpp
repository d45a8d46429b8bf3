#pragma once
// The receive page's tests: the real shell controller over the scripted
// engine (a held command makes it busy; every call is recorded), a desktop
// end that records what it is asked to open, the real receiving and device
// preferences, and the seams that join them, shown in the Qt Quick kit.
#include <QQmlContext>
#include <QtGui/private/qgenericunixservices_p.h>
#include <QQuickItem>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../app/tests/shell_fixture.hpp"
#include "features_test_env.hpp"
#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/channel/messenger.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/testing/look_scope.hpp"
#include "tarnuvo/ui/testing/quick_kit.hpp"

namespace tarnuvo::ui::testing {

class RecordingDesktop final : public DesktopIntegration {
 public:
  std::vector<std::string> opened;  // "folder <path>", "reveal <path>", "network-help"

  void setWindowTitle(std::string, DesktopDone done) override { done({}); }
  void configure(std::string, std::int64_t, DesktopDone done) override { done({}); }
  void openReceiveDirectory(std::string path, DesktopDone done) override {
    opened.push_back("folder " + path);
    done({});
  }
  void revealPath(std::string path, DesktopDone done) override {
    opened.push_back("reveal " + path);
    done({});
  }
  void openNetworkHelp(DesktopDone done) override {
    opened.push_back("network-help");
    done({});
  }
  void consumeOpenPaths(OpenPathsDone done) override { done(std::vector<std::string>{}); }
  Broadcast<DesktopEvent>& events() override { return events_; }

 private:
  Broadcast<DesktopEvent> events_{BinaryMessenger::process()};
};

// One page's world. `start` runs the controller's start-up with a first
// snapshot; `stream` and `hold` change it afterwards.
struct ReceiveWorld {
  Shell shell;
  RecordingDesktop desktop;
  ReceivePreferences receive;
  ShellDialogSeams dialogs;
  PageSeams seams;

  explicit ReceiveWorld(std::string platform = "linux", SendSources send = {}) {
    environment();
    // The offscreen platform opens nothing: files go to the same launcher
    // lookup (xdg-open on PATH) the desktop platforms of Qt use.
    seams.attach(PageSeams::Parts{&shell.controller, &desktop, &receive, &environment().preferences, &dialogs,
                                  std::move(platform),
                                  [](const QUrl& url) { return QGenericUnixServices().openDocument(url); },
                                  std::move(send)});
  }
  bool start(DashboardSnapshot first) { return shell.start(std::move(first)); }
  void stream(DashboardSnapshot next) { shell.stream(std::move(next)); }
  // Starts a command the engine holds: the controller is busy until
  // `release`.
  void hold() {
    shell.engine.commandAnswer.reset();
    shell.controller.refresh();
    settle();
  }
  void release() {
    const SnapshotPtr current = shell.controller.snapshot();
    shell.engine.answerHeld(DashboardCommandResult{current, std::nullopt});
    settle();
  }
  // The engine calls of commands (not the reads the page makes).
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string& call : shell.engine.calls) {
      if (call != "fallbackConnectionDetails" && call != "refresh") out.push_back(call);
    }
    return out;
  }
};

// Shows `qml` with `seamsUnderTest` set to the world's seams.
inline ::testing::AssertionResult show(QuickKit& kit, ReceiveWorld& world, const QByteArray& qml) {
  kit.engine().rootContext()->setContextProperty(QStringLiteral("seamsUnderTest"), &world.seams);
  auto loaded = kit.load(qml);
  if (loaded) kit.settle();
  return loaded;
}

inline QString textOf(QuickKit& kit, const QString& key) { return kit.property(key, "text").toString(); }
inline bool enabledItem(QuickKit& kit, const QString& key) {
  QQuickItem* item = kit.find(key);
  return item != nullptr && item->isEnabled();
}

// The tests of the pages over a receive world start in English, and one
// that changed the language leaves English behind.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override { environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
  void TearDown() override { environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
};

// The looks the pages' screenshots are taken in: light and dark in English,
// light in Arabic (mirrored).
struct ScreenLook {
  const char* theme;
  const char* locale;
  bool dark() const { return std::string_view(theme) == "dark"; }
  bool rightToLeft() const { return std::string_view(locale) == "ar"; }
};
inline constexpr ScreenLook kScreenLooks[] = {{"light", "en"}, {"light", "ar"}, {"dark", "en"}};

// A look in force: its palette, direction and catalogue; the palette and
// direction restored and English again when it goes.
class ScreenLookScope {
 public:
  explicit ScreenLookScope(const ScreenLook& look) : look_(look.dark(), look.rightToLeft()) {
    environment().scope.setCatalogue(*l10n::lookupAppLocalizations(icu::Locale(look.locale)));
  }
  ~ScreenLookScope() { environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
  ScreenLookScope(const ScreenLookScope&) = delete;
  ScreenLookScope& operator=(const ScreenLookScope&) = delete;

 private:
  LookScope look_;
};

// A colour of the theme, read through the scene root's `theme` property.
inline QColor themeColor(QuickKit& kit, const char* name) {
  auto* theme = kit.root()->property("theme").value<QObject*>();
  return theme != nullptr ? theme->property(name).value<QColor>() : QColor();
}

}  // namespace tarnuvo::ui::testing
