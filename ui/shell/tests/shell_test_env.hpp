#pragma once
// The shell's tests: the process-wide QML registrations (catalogue scope,
// Tarnuvo.App, Tarnuvo.Features, Tarnuvo.Receive over stores in a folder of
// their own), and recording stand-ins for the main program's desktop and
// clipboard ends.
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/channel/messenger.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/receive/receive_module.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"
#include "tarnuvo/ui/testing/look_scope.hpp"

namespace tarnuvo::ui::testing {

struct ShellEnvironment {
  QTemporaryDir folder;
  l10n::LocalizationScope scope{l10n::catalogueFor(l10n::CatalogueLocale::en)};
  DevicePreferences devices{folder.path().toStdString()};
  ReceivePreferences receive;
};

inline ShellEnvironment& shellEnvironment() {
  static ShellEnvironment* made = [] {
    auto* env = new ShellEnvironment();
    l10n::registerLocalizationModule(&env->scope);
    registerAppModule(env->scope, env->devices);
    registerFeaturesModule([](const QString&, const QString&, const QStringList&, std::function<void(bool)> done) {
      done(false);
    });
    registerReceiveModule(env->receive);
    // Never destroyed (the QML registrations point into it to the end), so
    // its folder is removed at exit.
    std::atexit([] { QDir(shellEnvironment().folder.path()).removeRecursively(); });
    return env;
  }();
  return *made;
}

// A screenshot's look: the theme's palette, the language's catalogue and
// its direction; English and the rest restored when it goes.
class Look {
 public:
  Look(bool dark, l10n::CatalogueLocale locale) : look_(dark, locale == l10n::CatalogueLocale::ar) {
    shellEnvironment().scope.setCatalogue(l10n::catalogueFor(locale));
  }
  ~Look() { shellEnvironment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

 private:
  LookScope look_;
};

// The shell's view over `shellUnderTest`, mirrored in a right-to-left
// language, for screenshots.
inline const QByteArray kMirroredShellScene = R"(
  import QtQuick
  import Tarnuvo.App
  import "qrc:/tarnuvo/shell"
  Rectangle {
    color: Theme.background
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    ShellView { anchors.fill: parent; shell: shellUnderTest }
  }
)";

// The main program's desktop end as the shell sees it: every title and
// configuration recorded, every call answered at once.
class RecordingDesktop final : public DesktopIntegration {
 public:
  std::vector<std::string> titles;
  std::vector<std::pair<std::string, std::int64_t>> configured;

  void setWindowTitle(std::string title, DesktopDone done) override {
    titles.push_back(std::move(title));
    done({});
  }
  void configure(std::string receiveFolder, std::int64_t listenerPort, DesktopDone done) override {
    configured.emplace_back(std::move(receiveFolder), listenerPort);
    done({});
  }
  void openReceiveDirectory(std::string, DesktopDone done) override { done({}); }
  void revealPath(std::string, DesktopDone done) override { done({}); }
  void openNetworkHelp(DesktopDone done) override { done({}); }
  void consumeOpenPaths(OpenPathsDone done) override { done(std::vector<std::string>{}); }
  Broadcast<DesktopEvent>& events() override { return events_; }

 private:
  Broadcast<DesktopEvent> events_{BinaryMessenger::process()};
};

// The clipboard's host end: the writes it was asked for, each answered "ok".
class RecordingClipboard final : public ClipboardGateway {
 public:
  std::vector<std::pair<std::string, bool>> writes;

  void readClipboardImage(std::string, std::function<void(ClipboardImageReadResult)> done) override {
    done(ClipboardImageReadResult{});
  }
  void writeClipboard(std::string path, bool isText, std::function<void(std::string)> done) override {
    writes.emplace_back(std::move(path), isText);
    done("ok");
  }
  void writeClipboardText(std::string text, std::function<void(std::string)> done) override {
    texts.push_back(std::move(text));
    done("ok");
  }
  std::vector<std::string> texts;
  Broadcast<FocusSignal>& windowFocused() override { return focused_; }

 private:
  Broadcast<FocusSignal> focused_{BinaryMessenger::process()};
};

}  // namespace tarnuvo::ui::testing
