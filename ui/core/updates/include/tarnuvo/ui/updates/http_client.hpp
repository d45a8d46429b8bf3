#pragma once
// HTTPS requests to the update service over Qt's network access: a fresh
// network manager for every request, closed when the call ends. TLS peer
// verification is always on with the system's CAs (plus those a test adds
// through `HttpClientConfig`); no redirect is followed. No reply body is read
// past `kReplyBodyLimit`.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <functional>
#include <optional>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui {

// The most bytes a reply body may hold: the service's notices and answers
// and a package's signed manifest are far smaller. A body announced or
// arriving longer than this ends the request at once (`ui.too_large`).
inline constexpr qint64 kReplyBodyLimit = 1 << 20;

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

// The body of a status-200 reply (possibly empty), or why there is none:
// `ui.not_found` for status 404, `ui.too_large` for a body over
// `kReplyBodyLimit`, `ui.request_failed` for any other status (`HttpStatus`)
// and for every failure to get an answer (status 0).
using FetchReply = Result<QByteArray, CoreError>;
using FetchDone = std::function<void(FetchReply reply)>;

// GET without a body; POST of JSON (UTF-8) with one. `done` runs once, later,
// never inside this call.
void httpFetch(const QUrl& url, std::optional<QByteArray> body, const HttpClientConfig& config, FetchDone done);

// POSTs JSON and reads the response to its end; `done` gets true exactly when
// the status is 200 and the body within `kReplyBodyLimit`. Bounded by the
// response time-out from the end of the request.
void httpPostAccepted(const QUrl& url, QByteArray body, const HttpClientConfig& config,
                      std::function<void(bool accepted)> done);

}  // namespace tarnuvo::ui
