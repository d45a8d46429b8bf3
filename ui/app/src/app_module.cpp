/*
 * Registers the Tarnuvo.App QML module from two shared C++ objects, two C++ types and a list of
 * QML component files. The theme, the portal follower and the format object are made on the first
 * call; later calls reuse them, so a different scope or preferences object passed then has no
 * effect.
 */
#include "tarnuvo/ui/app/app_module.hpp"

#include <QQmlEngine>

#include "tarnuvo/ui/app/accessible_items.hpp"
#include "tarnuvo/ui/app/copy_feedback.hpp"
#include "tarnuvo/ui/app/middle_ellipsis.hpp"
#include "tarnuvo/ui/app/portal_color_scheme.hpp"
#include "tarnuvo/ui/app/shell_format.hpp"

namespace tarnuvo::ui {

AppTheme& registerAppModule(l10n::LocalizationScope& scope, DevicePreferences& preferences) {
  static const char* kUri = "Tarnuvo.App";
  installAccessibleItems();
  static auto* theme = new AppTheme();
  // The desktop's colour scheme from the settings portal, where the
  // platform's palette says nothing.
  static PortalColorScheme& portal = followPortalColorScheme(*theme, QDBusConnection::sessionBus());
  (void)portal;
  static auto* format = new ShellFormat(scope, preferences);
  // C++ ownership keeps the QML engine from deleting objects that these statics still point to.
  QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(format, QQmlEngine::CppOwnership);
  qmlRegisterSingletonInstance(kUri, 1, 0, "Theme", theme);
  qmlRegisterSingletonInstance(kUri, 1, 0, "Format", format);
  qmlRegisterType<MiddleEllipsisShaper>(kUri, 1, 0, "MiddleEllipsisShaper");
  qmlRegisterType<CopyFeedbackState>(kUri, 1, 0, "CopyFeedbackState");
  // Each name serves as file name and QML type name: "Card" loads qrc:/tarnuvo/app/Card.qml.
  for (const char* name : {"PlainText", "SectionTitle", "CopyFeedback", "MiddleEllipsisText", "Card", "FilledButton",
                           "OutlinedButton", "TextButton", "AppTextField", "AppDialog", "ConfirmClearRecords", "AppProgressBar", "AppSwitch"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/app/%1.qml").arg(QLatin1String(name))), kUri, 1, 0, name);
  }
  return *theme;
}

}  // namespace tarnuvo::ui
