#pragma once
// The feedback report: what the user wrote, the diagnostics lines the
// dialog showed and a description of this installation, as plain JSON to
// the service's feedback endpoint.
#include <QString>
#include <QStringList>
#include <functional>

#include "tarnuvo/ui/core/ordered_json.hpp"
#include "tarnuvo/ui/updates/app_version.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/install_id.hpp"
#include "tarnuvo/ui/updates/service_config.hpp"

namespace tarnuvo::ui {

class FeedbackUploader {
 public:
  FeedbackUploader(AppVersion& version, InstallId& did, UpdateServiceConfig config = UpdateServiceConfig::built(),
                   HttpClientConfig http = {});
  static FeedbackUploader& instance();

  // Sends the report; `done` gets true exactly when the service answered 200.
  // Never fails otherwise: no service, no connection, a time-out or any
  // other status answer false.
  void upload(const QString& feedback, const QString& localeTag, const QStringList& logs,
              std::function<void(bool accepted)> done);

  // The report object: "feedback", "logs", "version", "channel", "did",
  // "os", "locale", in this order.
  json::Value report(const QString& feedback, const QString& localeTag, const QStringList& logs,
                     const std::optional<VersionReply>& reply);

 private:
  AppVersion* version_;
  InstallId* did_;
  UpdateServiceConfig config_;
  HttpClientConfig http_;
};

}  // namespace tarnuvo::ui
