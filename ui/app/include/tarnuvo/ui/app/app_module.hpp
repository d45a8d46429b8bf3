#pragma once
// Registers the module Tarnuvo.App 1.0: the `Theme` and `Format`
// singletons, the C++ helpers of the shared components, and the shared
// components themselves (PlainText, SectionTitle, CopyFeedback,
// MiddleEllipsisText, Card, FilledButton, OutlinedButton, TextButton,
// AppTextField, AppDialog, ConfirmClearRecords).
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/app_theme.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"

namespace tarnuvo::ui {

// Call once per process before QML is loaded. The scope and the store
// must outlive every engine; the theme is made here and lives as long.
AppTheme& registerAppModule(l10n::LocalizationScope& scope, DevicePreferences& preferences);

}  // namespace tarnuvo::ui
