/*
 * Registers the interface's modules, loads the root QML from the resources and returns its window,
 * or prints the component's errors and returns null.
 */
#include "tarnuvo/ui/app/start_app.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <cstdio>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"

namespace tarnuvo::ui {

namespace {

// The registrations' state, alive for the rest of the process.
struct AppModules {
  l10n::LocalizationScope scope{l10n::catalogueFor(l10n::CatalogueLocale::en)};
  DevicePreferences preferences{support_directory()};
};

// The static's initialiser runs on the first call only, so starting again registers nothing twice.
// The registrations receive the address of this state, which is why it is never deleted.
void registerModules() {
  static AppModules* modules = [] {
    auto* made = new AppModules();
    l10n::registerLocalizationModule(&made->scope);
    registerAppModule(made->scope, made->preferences);
    return made;
  }();
  (void)modules;
}

}  // namespace

// Registration comes first because loading the QML resolves its imports. The returned window
// belongs to the engine and goes with it.
QQuickWindow* startApp(QQmlEngine& engine) {
  registerModules();
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/tarnuvo/app/InterimRoot.qml")));
  QObject* root = component.isReady() ? component.create() : nullptr;
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (window == nullptr) {
    for (const QQmlError& error : component.errors()) {
      std::fprintf(stderr, "Tarnuvo: %s\n", error.toString().toLocal8Bit().constData());
    }
    // The root may exist without being a window; deleting null does nothing.
    delete root;
    return nullptr;
  }
  root->setParent(&engine);
  return window;
}

}  // namespace tarnuvo::ui
