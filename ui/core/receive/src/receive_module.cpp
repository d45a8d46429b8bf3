/*
 * Makes the receive store and its settings components available to QML under one import.
 */
#include "tarnuvo/ui/receive/receive_module.hpp"

#include <QQmlEngine>
#include <QUrl>

#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::ui {

void registerReceiveModule(ReceivePreferences& store) {
  static const char* kUri = "Tarnuvo.Receive";
  // QML must not delete the store; it belongs to the caller and has to outlive the engine.
  QQmlEngine::setObjectOwnership(&store, QQmlEngine::CppOwnership);
  qmlRegisterSingletonInstance(kUri, 1, 0, "ReceiveStore", &store);
  for (const char* name : {"ReceiveSettings", "ConflictPolicySettingTile", "ConflictPolicyDialog", "SettingsIcon"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/receive/%1.qml").arg(QLatin1String(name))), kUri, 1, 0, name);
  }
}

}  // namespace tarnuvo::ui
