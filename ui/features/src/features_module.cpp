#include <QQmlEngine>
#include <QUrl>

#include "tarnuvo/ui/features/feedback_dialog_model.hpp"
#include "tarnuvo/ui/features/install_elsewhere.hpp"

namespace tarnuvo::ui {

void registerFeaturesModule(FeedbackUpload upload) {
  static const char* kUri = "Tarnuvo.Features";
  FeedbackDialogModel::setUpload(std::move(upload));
  qmlRegisterType<FeedbackDialogModel>(kUri, 1, 0, "FeedbackDialogModel");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/FeedbackDialog.qml")), kUri, 1, 0, "FeedbackDialog");
  qmlRegisterType<QrCodeItem>(kUri, 1, 0, "QrCode");
  qmlRegisterType<InstallElsewhere>(kUri, 1, 0, "InstallElsewhere");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/InstallElsewhereDialog.qml")), kUri, 1, 0,
                  "InstallElsewhereDialog");
}

}  // namespace tarnuvo::ui
