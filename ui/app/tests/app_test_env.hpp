#pragma once
// The process-wide QML registrations of the ui/app tests: the catalogue
// scope (Tarnuvo.L10n) and Tarnuvo.App over a device-preferences store in
// a folder of its own.
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"

namespace tarnuvo::ui::testing {

struct AppTestEnvironment {
  QTemporaryDir folder;
  l10n::LocalizationScope scope{l10n::catalogueFor(l10n::CatalogueLocale::en)};
  DevicePreferences preferences{folder.path().toStdString()};
  AppTheme* theme = nullptr;
};

inline AppTestEnvironment& appEnvironment() {
  static AppTestEnvironment* environment = [] {
    auto* created = new AppTestEnvironment();
    l10n::registerLocalizationModule(&created->scope);
    created->theme = &registerAppModule(created->scope, created->preferences);
    // Never destroyed (the QML registrations point into it to the end), so
    // its folder is removed at exit.
    std::atexit([] { QDir(appEnvironment().folder.path()).removeRecursively(); });
    return created;
  }();
  return *environment;
}

}  // namespace tarnuvo::ui::testing
