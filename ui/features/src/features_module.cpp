/*
 * Registers the C++ models and QML files of the Tarnuvo.Features module, version 1.0, in one call
 * that must come before QML importing the module is loaded. Receive and settings types join
 * through their own helpers under the same URI.
 */
#include <QQmlEngine>
#include <QUrl>

#include "tarnuvo/ui/features/device_connection_model.hpp"
#include "tarnuvo/ui/features/device_name_model.hpp"
#include "tarnuvo/ui/features/diagnostics_model.hpp"
#include "tarnuvo/ui/features/dialog_support.hpp"
#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/features/install_elsewhere.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/features/screenshot_hotkey_model.hpp"
#include "tarnuvo/ui/features/settings_models.hpp"

namespace tarnuvo::ui {

void registerFeaturesModule(FeedbackUpload upload) {
  static const char* kUri = "Tarnuvo.Features";
  // Made on the first call and kept for the life of the process, so that the singleton outlives
  // the engine. CppOwnership keeps the QML engine from deleting it.
  static auto* messages = new MessageTexts();
  QQmlEngine::setObjectOwnership(messages, QQmlEngine::CppOwnership);
  FeedbackDialogModel::setUpload(std::move(upload));
  qmlRegisterType<FeedbackDialogModel>(kUri, 1, 0, "FeedbackDialogModel");
  qmlRegisterType<QrCodeItem>(kUri, 1, 0, "QrCode");
  qmlRegisterType<InstallElsewhere>(kUri, 1, 0, "InstallElsewhere");
  // QML may name this type and hold instances given to it, but trying to create one fails with
  // this message.
  qmlRegisterUncreatableType<ShellDialogSeams>(kUri, 1, 0, "ShellDialogSeams",
                                               QStringLiteral("The shell makes the dialogs' seams"));
  qmlRegisterType<DeviceConnectionModel>(kUri, 1, 0, "DeviceConnectionModel");
  qmlRegisterType<DeviceNameModel>(kUri, 1, 0, "DeviceNameModel");
  qmlRegisterType<DiagnosticsModel>(kUri, 1, 0, "DiagnosticsModel");
  qmlRegisterType<SnackBarState>(kUri, 1, 0, "SnackBarState");
  qmlRegisterType<ScreenshotHotkeyModel>(kUri, 1, 0, "ScreenshotHotkeyModel");
  qmlRegisterSingletonInstance(kUri, 1, 0, "MessageTexts", messages);
  registerReceiveTypes(kUri);
  registerSettingsTypes(kUri);
  // SnackBar, for example, becomes the type SnackBar loaded from SnackBar.qml, so a name here must
  // match its file's.
  for (const char* name : {"FeedbackDialog", "InstallElsewhereDialog", "DeviceConnectionDialog", "DeviceNameDialog",
                           "DiagnosticsDialog", "ScreenshotHotkeyDialog", "SnackBar", "FeatureIcon", "SelectableText", "IconButton"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/%1.qml").arg(QLatin1String(name))), kUri, 1, 0, name);
  }
}

}  // namespace tarnuvo::ui
