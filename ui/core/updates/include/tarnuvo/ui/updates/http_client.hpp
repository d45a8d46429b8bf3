#pragma once
// HTTPS requests to the update service over Qt's network access: a fresh
// network manager for every request, closed when the call ends. TLS peer
// verification is always on with the system's CAs (plus those a test adds
// through `HttpClientConfig`); no redirect is followed.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <functional>
#include <optional>

namespace tarnuvo::ui {

struct HttpClientConfig {
  // Trusted in addition to the system's CAs (tests' own CA).
  QList<QSslCertificate> extraCaCertificates;
  // Until the connection (with its TLS handshake) is up.
  int connectTimeoutMs = 10'000;
  // No byte sent or received for this long ends the request.
  int transferTimeoutMs = 60'000;
  // The feedback upload waits this long from the end of its request for the
  // whole response.
  int responseTimeoutMs = 30'000;
};

// The reply bytes of status 200 (possibly none), an empty reply for 404, or
// none for any other status and any failure.
using FetchDone = std::function<void(std::optional<QByteArray> reply)>;

// GET without a body; POST of JSON (UTF-8) with one. `done` runs once, later,
// never inside this call.
void httpFetch(const QUrl& url, std::optional<QByteArray> body, const HttpClientConfig& config, FetchDone done);

// POSTs JSON and reads the response to its end; `done` gets true exactly when
// the status is 200. Bounded by the response time-out from the end of the
// request.
void httpPostAccepted(const QUrl& url, QByteArray body, const HttpClientConfig& config,
                      std::function<void(bool accepted)> done);

}  // namespace tarnuvo::ui
