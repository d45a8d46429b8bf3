#pragma once
// The process-wide QML registrations of the ui/features tests: the
// catalogue scope, Tarnuvo.App over a preferences store in a folder of its
// own, and Tarnuvo.Features with an upload the tests answer.
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_module.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"

namespace tarnuvo::ui::testing {

// The uploads the dialog asked for; the test answers them.
struct Upload {
  QString feedback;
  QString localeTag;
  QStringList logs;
  std::function<void(bool)> done;
};

struct Environment {
  QTemporaryDir folder;
  l10n::LocalizationScope scope{l10n::catalogueFor(l10n::CatalogueLocale::en)};
  DevicePreferences preferences{folder.path().toStdString()};
  std::vector<Upload> uploads;
  AppTheme* theme = nullptr;
};

inline Environment& environment() {
  static Environment* made = [] {
    auto* env = new Environment();
    l10n::registerLocalizationModule(&env->scope);
    env->theme = &registerAppModule(env->scope, env->preferences);
    registerFeaturesModule([env](const QString& feedback, const QString& tag, const QStringList& logs,
                                 std::function<void(bool)> done) {
      env->uploads.push_back({feedback, tag, logs, std::move(done)});
    });
    // Never destroyed (the QML registrations point into it to the end), so
    // its folder is removed at exit.
    std::atexit([] { QDir(environment().folder.path()).removeRecursively(); });
    return env;
  }();
  return *made;
}

}  // namespace tarnuvo::ui::testing
