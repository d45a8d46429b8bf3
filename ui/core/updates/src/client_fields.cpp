/*
 * Builds the JSON fields that describe this client to the update service and posts requests to it
 * in sealed form. The constructor derives the sealing keys once; envelope() and post() both depend
 * on them, and without keys no request leaves the client.
 */
#include "tarnuvo/ui/updates/client_fields.hpp"

#include <QSysInfo>
#include <QTimer>

#include "tarnuvo/ui/updates/update_service.hpp"

namespace tarnuvo::ui {

QString platformOsVersion() { return QSysInfo::prettyProductName(); }

// An empty info.osVersion falls back to what Qt reports for the platform; the other fields go out
// as given, empty or not.
json::Value clientFields(const ClientInfo& info, const QString& did) {
  auto text = [](const QString& value) { return json::Value::makeString(value.toStdString()); };
  return json::Value::makeObject({
      {"Channel", text(info.channel)},
      {"Did", text(did)},
      {"Ver", text(info.version)},
      {"VerCode", json::Value::makeInteger(info.build)},
      {"Os", json::Value::makeString(kPlatformOs)},
      {"OsVer", text(info.osVersion.isEmpty() ? platformOsVersion() : info.osVersion)},
      {"Model", text(info.model)},
      {"Arch", text(info.arch)},
  });
}

UpdateServiceClient::UpdateServiceClient(UpdateServiceConfig config, HttpClientConfig http)
    : config_(std::move(config)), http_(std::move(http)) {
  // keys_ stays empty when updating is off, and that is what the later methods test.
  if (config_.updatingEnabled()) keys_ = SealingKeys::derive(config_.encryptionPhrase, config_.integrityPhrase);
}

QByteArray UpdateServiceClient::envelope(const json::Value& request) const {
  if (!keys_) return {};
  return QByteArray::fromStdString(sealedEnvelope(request, *keys_));
}

void UpdateServiceClient::post(const char* path, const json::Value& request, FetchDone done) const {
  if (!keys_) {
    // Nothing is sent: as a request that got no answer.
    QTimer::singleShot(0, [done = std::move(done)] { done(fail(CoreError{CoreErrorKind::request_failed, HttpStatus{}})); });
    return;
  }
  httpFetch(config_.endpoint(path), envelope(request), http_, std::move(done));
}

}  // namespace tarnuvo::ui
