#include "tarnuvo/ui/updates/http_client.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>

namespace tarnuvo::ui {
namespace {

// Bytes held by Qt between two reads of a reply; the body itself goes into
// the exchange's own buffer, or nowhere when it is not kept.
constexpr qint64 kReadBufferSize = 64 * 1024;

// One request on a network manager of its own. The exchange ends exactly
// once: at the reply's end, when a time-out aborts it, or when its body
// passes `kReplyBodyLimit`. The manager, the reply and the timers go with it.
class Exchange final : public QObject {
 public:
  struct Ending {
    bool timedOut = false;
    bool tooLarge = false;
  };
  using Finish = std::function<void(QNetworkReply& reply, Ending ending, QByteArray body)>;

  Exchange(const QUrl& url, std::optional<QByteArray> body, const HttpClientConfig& config, bool responseDeadline,
           bool keepBody, Finish finish)
      : keepBody_(keepBody), finish_(std::move(finish)) {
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
    // Qt stops reading from the connection while this much waits unread.
    reply_->setReadBufferSize(kReadBufferSize);

    connectTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] { timeOut(); });
    connectTimer_.start(config.connectTimeoutMs);
    connect(reply_, &QNetworkReply::encrypted, this, [this] { connectTimer_.stop(); });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
      connectTimer_.stop();
      // A body announced past the limit is refused before any of it arrives.
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > kReplyBodyLimit) refuseBody();
    });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { take(); });

    responseTimer_.setSingleShot(true);
    connect(&responseTimer_, &QTimer::timeout, this, [this] { timeOut(); });
    const qint64 bodySize = body ? body->size() : 0;
    connect(reply_, &QNetworkReply::uploadProgress, this,
            [this, responseDeadline, bodySize, ms = config.responseTimeoutMs](qint64 sent, qint64) {
              if (sent > 0) connectTimer_.stop();
              if (responseDeadline && sent >= bodySize && !responseTimer_.isActive()) responseTimer_.start(ms);
            });
    connect(reply_, &QNetworkReply::finished, this, [this] { end(); });
  }

 private:
  void timeOut() {
    timedOut_ = true;
    reply_->abort();  // finishes the reply, which ends the exchange
    end();
  }

  void refuseBody() {
    tooLarge_ = true;
    end();
  }

  // Moves what Qt holds of the body into the exchange; false once the body
  // has passed the limit.
  bool drain() {
    while (reply_->bytesAvailable() > 0) {
      const QByteArray piece = reply_->read(std::min(reply_->bytesAvailable(), kReadBufferSize));
      if (piece.isEmpty()) break;
      received_ += piece.size();
      if (received_ > kReplyBodyLimit) return false;
      if (keepBody_) body_.append(piece);
    }
    return true;
  }

  void take() {
    if (ended_) return;
    if (!drain()) refuseBody();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    connectTimer_.stop();
    responseTimer_.stop();
    if (!timedOut_ && !tooLarge_ && !drain()) tooLarge_ = true;
    Finish finish = std::move(finish_);
    finish(*reply_, Ending{timedOut_, tooLarge_}, std::move(body_));
    reply_->disconnect(this);
    reply_->abort();
    reply_->deleteLater();
    deleteLater();
  }

  QNetworkAccessManager manager_;
  QNetworkReply* reply_ = nullptr;
  QTimer connectTimer_;
  QTimer responseTimer_;
  bool keepBody_ = true;
  Finish finish_;
  QByteArray body_;
  qint64 received_ = 0;
  bool ended_ = false;
  bool timedOut_ = false;
  bool tooLarge_ = false;
};

int statusOf(QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() ? status.toInt() : 0;
}

}  // namespace

void httpFetch(const QUrl& url, std::optional<QByteArray> body, const HttpClientConfig& config, FetchDone done) {
  new Exchange(url, std::move(body), config, false, true,
               [done = std::move(done)](QNetworkReply& reply, Exchange::Ending ending, QByteArray bytes) {
                 FetchReply result = fail(CoreError{CoreErrorKind::request_failed, HttpStatus{}});
                 // The status of an answer, or 0 when the transfer itself failed.
                 const bool transferFailed = reply.error() != QNetworkReply::NoError &&
                                             reply.error() < QNetworkReply::ContentAccessDenied;
                 const int status = ending.timedOut || transferFailed ? 0 : statusOf(reply);
                 if (ending.tooLarge) {
                   result = fail(CoreError{CoreErrorKind::too_large, SizeLimit{kReplyBodyLimit}});
                 } else if (status == 404) {
                   result = fail(CoreError{CoreErrorKind::not_found, {}});
                 } else if (status == 200 && reply.error() == QNetworkReply::NoError) {
                   result = std::move(bytes);
                 } else {
                   result = fail(CoreError{CoreErrorKind::request_failed, HttpStatus{status}});
                 }
                 // Handed back from the event loop, after the exchange has let go.
                 QTimer::singleShot(0, [done, result = std::move(result)] { done(result); });
               });
}

void httpPostAccepted(const QUrl& url, QByteArray body, const HttpClientConfig& config,
                      std::function<void(bool accepted)> done) {
  new Exchange(url, std::move(body), config, true, false,
               [done = std::move(done)](QNetworkReply& reply, Exchange::Ending ending, QByteArray) {
                 const bool accepted = !ending.timedOut && !ending.tooLarge && statusOf(reply) == 200 &&
                                       reply.error() == QNetworkReply::NoError;
                 QTimer::singleShot(0, [done, accepted] { done(accepted); });
               });
}

}  // namespace tarnuvo::ui
