#include <QQmlEngine>
#include <QUrl>

#include "tarnuvo/ui/features/feedback_dialog_model.hpp"

namespace tarnuvo::ui {

void registerFeaturesModule(FeedbackUpload upload) {
  static const char* kUri = "Tarnuvo.Features";
  FeedbackDialogModel::setUpload(std::move(upload));
  qmlRegisterType<FeedbackDialogModel>(kUri, 1, 0, "FeedbackDialogModel");
  qmlRegisterType(QUrl(QStringLiteral("qrc:/tarnuvo/features/FeedbackDialog.qml")), kUri, 1, 0, "FeedbackDialog");
}

}  // namespace tarnuvo::ui
