#include "tarnuvo/ui/updates/http_client.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

namespace tarnuvo::ui {
namespace {

// One request on a network manager of its own. The exchange ends exactly
// once: at the reply's end, or when a time-out aborts it. The manager, the
// reply and the timers go with it.
class Exchange final : public QObject {
 public:
  using Finish = std::function<void(QNetworkReply& reply, bool timedOut)>;

  Exchange(const QUrl& url, std::optional<QByteArray> body, const HttpClientConfig& config, bool responseDeadline,
           Finish finish)
      : finish_(std::move(finish)) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(config.transferTimeoutMs);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!config.extraCaCertificates.isEmpty()) tls.addCaCertificates(config.extraCaCertificates);
    request.setSslConfiguration(tls);

    if (body) {
      request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
      request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
      reply_ = manager_.post(request, *body);
    } else {
      reply_ = manager_.get(request);
    }

    connectTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] { timeOut(); });
    connectTimer_.start(config.connectTimeoutMs);
    auto connected = [this] { connectTimer_.stop(); };
    connect(reply_, &QNetworkReply::encrypted, this, connected);
    connect(reply_, &QNetworkReply::metaDataChanged, this, connected);

    responseTimer_.setSingleShot(true);
    connect(&responseTimer_, &QTimer::timeout, this, [this] { timeOut(); });
    const qint64 bodySize = body ? body->size() : 0;
    connect(reply_, &QNetworkReply::uploadProgress, this,
            [this, responseDeadline, bodySize, ms = config.responseTimeoutMs](qint64 sent, qint64) {
              if (sent > 0) connectTimer_.stop();
              if (responseDeadline && sent >= bodySize && !responseTimer_.isActive()) responseTimer_.start(ms);
            });
    connect(reply_, &QNetworkReply::finished, this, [this] { end(false); });
  }

 private:
  void timeOut() {
    timedOut_ = true;
    reply_->abort();  // finishes the reply, which ends the exchange
    end(true);
  }

  void end(bool timedOut) {
    if (ended_) return;
    ended_ = true;
    connectTimer_.stop();
    responseTimer_.stop();
    Finish finish = std::move(finish_);
    finish(*reply_, timedOut || timedOut_);
    reply_->disconnect(this);
    reply_->abort();
    reply_->deleteLater();
    deleteLater();
  }

  QNetworkAccessManager manager_;
  QNetworkReply* reply_ = nullptr;
  QTimer connectTimer_;
  QTimer responseTimer_;
  Finish finish_;
  bool ended_ = false;
  bool timedOut_ = false;
};

int statusOf(QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() ? status.toInt() : 0;
}

}  // namespace

void httpFetch(const QUrl& url, std::optional<QByteArray> body, const HttpClientConfig& config, FetchDone done) {
  new Exchange(url, std::move(body), config, false, [done = std::move(done)](QNetworkReply& reply, bool timedOut) {
    std::optional<QByteArray> result;
    const int status = timedOut ? 0 : statusOf(reply);
    if (status == 404) {
      result = QByteArray();
    } else if (status == 200 && reply.error() == QNetworkReply::NoError) {
      result = reply.readAll();
    }
    // Handed back from the event loop, after the exchange has let go.
    QTimer::singleShot(0, [done, result = std::move(result)] { done(result); });
  });
}

void httpPostAccepted(const QUrl& url, QByteArray body, const HttpClientConfig& config,
                      std::function<void(bool accepted)> done) {
  new Exchange(url, std::move(body), config, true, [done = std::move(done)](QNetworkReply& reply, bool timedOut) {
    const bool accepted = !timedOut && statusOf(reply) == 200 && reply.error() == QNetworkReply::NoError;
    reply.readAll();
    QTimer::singleShot(0, [done, accepted] { done(accepted); });
  });
}

}  // namespace tarnuvo::ui
