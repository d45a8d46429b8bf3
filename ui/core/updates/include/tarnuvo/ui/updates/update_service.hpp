#pragma once
// Sealed requests to the update service: the envelope of a request object
// posted to an endpoint path with `httpFetch`.
#include <QByteArray>
#include <optional>

#include "tarnuvo/ui/core/ordered_json.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/sealed_payload.hpp"
#include "tarnuvo/ui/updates/service_config.hpp"

namespace tarnuvo::ui {

class UpdateServiceClient {
 public:
  explicit UpdateServiceClient(UpdateServiceConfig config = UpdateServiceConfig::built(), HttpClientConfig http = {});

  const UpdateServiceConfig& config() const { return config_; }
  const HttpClientConfig& http() const { return http_; }
  bool enabled() const { return config_.updatingEnabled(); }

  // The envelope bytes of a request object.
  QByteArray envelope(const json::Value& request) const;
  // Posts the envelope of `request` to the endpoint path; none at once
  // (later) when updating is off.
  void post(const char* path, const json::Value& request, FetchDone done) const;

 private:
  UpdateServiceConfig config_;
  HttpClientConfig http_;
  std::optional<SealingKeys> keys_;
};

}  // namespace tarnuvo::ui
