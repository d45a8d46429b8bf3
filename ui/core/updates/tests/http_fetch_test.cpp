// Requests against the local service: what each status gives, a server that
// goes silent after its headers, bodies at and past the limit, a certificate of another CA, what the
// server saw of a POST, and a client without a service.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>

#include "service_server.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/update_service.hpp"

namespace tarnuvo::ui {
namespace {

using testing::ServiceServer;

// None: the call did not end; else the reply (a body or why there is none).
std::optional<FetchReply> fetch(const QString& url, std::optional<QByteArray> body, const HttpClientConfig& config) {
  std::optional<FetchReply> result;
  httpFetch(QUrl(url), std::move(body), config, [&](FetchReply reply) { result = std::move(reply); });
  testing::spinUntil([&] { return result.has_value(); });
  return result;
}

CoreError failed(int status) { return {CoreErrorKind::request_failed, HttpStatus{status}}; }
const CoreError kNotFound{CoreErrorKind::not_found, {}};
const CoreError kTooLarge{CoreErrorKind::too_large, SizeLimit{kReplyBodyLimit}};

TEST(HttpFetchTest, StatusesGiveBytesNotFoundOrFailure) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  const QString limit = QString::number(kReplyBodyLimit);
  const QString pastLimit = QString::number(kReplyBodyLimit + 1);
  struct Case {
    QString mode;
    bool post;
    FetchReply expected;
  };
  const Case cases[] = {
      {"s404", true, fail(kNotFound)},      // not there: told apart from an empty body
      {"s404", false, fail(kNotFound)},
      {"s200empty", true, QByteArray()},   // 200 without a body
      {"ok", false, QByteArray("ok")},     // GET
      {"ok", true, QByteArray("ok")},      // POST of plain JSON
      {"s500", true, fail(failed(500))},
      {"s201", true, fail(failed(201))},
      {"s302", true, fail(failed(302))},   // a POST follows no redirect
      {"stall", true, fail(failed(0))},    // silent after its headers
      // A body of exactly the limit is read whole, one byte more is refused,
      // whether its length is announced or only its end shows it.
      {"b" + limit, false, QByteArray(kReplyBodyLimit, '\0')},
      {"c" + limit, false, QByteArray(kReplyBodyLimit, '\0')},
      {"b" + pastLimit, false, fail(kTooLarge)},
      {"c" + pastLimit, true, fail(kTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.toStdString() + (c.post ? " POST" : " GET"));
    QElapsedTimer clock;
    clock.start();
    auto reply = fetch(server.base(c.mode) + "/v1/update/notice.php",
                       c.post ? std::optional<QByteArray>("{\"a\":1}") : std::nullopt, server.client());
    ASSERT_TRUE(reply) << "the call never ended";
    if (c.expected) {
      ASSERT_TRUE(*reply) << reply->error().describe();
      EXPECT_EQ(reply->value().size(), c.expected->size());
      EXPECT_TRUE(**reply == *c.expected);
    } else {
      ASSERT_FALSE(*reply) << "a body of " << reply->value().size() << " bytes";
      EXPECT_EQ(reply->error(), c.expected.error()) << reply->error().describe();
    }
    // The stalled transfer ends by the 1 s limit, well before the server's 5 s.
    EXPECT_LT(clock.elapsed(), 4000);
  }
}

// The largest resident size of this process since the last reset.
long peakResidentKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// Makes the peak resident size start again from the present one.
bool resetPeakResident() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A gibibyte answering a notice or a feedback upload, announced or only
// streamed: each request ends with the body refused, and the process never
// holds much more than the limit of it.
TEST(HttpFetchTest, AGibibyteBodyIsRefusedInBoundedMemory) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  if (!resetPeakResident()) GTEST_SKIP() << "this kernel cannot reset the peak resident size";
  const long before = peakResidentKib();
  ASSERT_GT(before, 0);
  constexpr qint64 kGiB = qint64(1) << 30;
  for (const char* prefix : {"b", "c"}) {
    SCOPED_TRACE(prefix);
    const QString url = server.base(prefix + QString::number(kGiB)) + "/v1/update/notice.php";
    auto reply = fetch(url, QByteArray("{}"), server.client());
    ASSERT_TRUE(reply) << "the call never ended";
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), kTooLarge);

    std::optional<bool> accepted;
    httpPostAccepted(QUrl(url), QByteArray("{}"), server.client(), [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(testing::spinUntil([&] { return accepted.has_value(); }));
    EXPECT_FALSE(*accepted);
  }
  const long grownMib = (peakResidentKib() - before) / 1024;
  EXPECT_LT(grownMib, 64) << "the peak resident size grew by " << grownMib << " MiB";
}

TEST(HttpFetchTest, PostCarriesJsonTypeAndLength) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  const std::size_t seen = server.records().size();
  const QByteArray body = QByteArray("{\"text\":\"gr\xc3\xbc\xc3\x9f" "e\"}");
  ASSERT_TRUE(fetch(server.base("ok") + "/v1/update/report.php", body, server.client()));
  ASSERT_TRUE(server.waitForRecords(seen + 1));
  const QJsonObject record = server.records()[seen];
  EXPECT_EQ(record.value("method").toString(), QStringLiteral("POST"));
  EXPECT_EQ(record.value("path").toString(), QStringLiteral("/ok/v1/update/report.php"));
  EXPECT_EQ(record.value("contentType").toString(), QStringLiteral("application/json; charset=utf-8"));
  EXPECT_EQ(record.value("contentLength").toString(), QString::number(body.size()));
  EXPECT_EQ(record.value("received").toInt(), body.size());
}

TEST(HttpFetchTest, UntrustedOrUnreachableServiceGivesNone) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  // The server's certificate comes from a CA this client does not trust.
  const std::size_t seen = server.records().size();
  auto reply = fetch(server.base("ok") + "/v1/update/notice.php", QByteArray("{}"), server.clientOfOtherCa());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply);
  testing::spinUntil([] { return false; }, 200);
  EXPECT_EQ(server.records().size(), seen) << "a request went out over an unverified connection";

  // A listener that never answers the TLS handshake: the connect limit.
  QTcpServer mute;
  ASSERT_TRUE(mute.listen(QHostAddress::LocalHost));
  HttpClientConfig quick = server.client();
  quick.connectTimeoutMs = 300;
  QElapsedTimer clock;
  clock.start();
  reply = fetch(QStringLiteral("https://127.0.0.1:%1/x").arg(mute.serverPort()), QByteArray("{}"), quick);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply);
  EXPECT_LT(clock.elapsed(), 3000);

  // Nothing listens on a closed port.
  const quint16 closed = mute.serverPort();
  mute.close();
  reply = fetch(QStringLiteral("https://127.0.0.1:%1/x").arg(closed), std::nullopt, server.client());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply);
}

TEST(HttpFetchTest, ClientWithoutServiceOrPhrasesSendsNothing) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  for (auto change : {+[](UpdateServiceConfig& c) { c.baseUrl.clear(); },
                      +[](UpdateServiceConfig& c) { c.encryptionPhrase.clear(); },
                      +[](UpdateServiceConfig& c) { c.integrityPhrase.clear(); }}) {
    UpdateServiceConfig config = server.service("ok");
    change(config);
    UpdateServiceClient client(config, server.client());
    EXPECT_FALSE(client.enabled());
    EXPECT_TRUE(client.envelope(json::Value::makeObject({})).isEmpty());
    const std::size_t seen = server.records().size();
    std::optional<FetchReply> result;
    client.post(kNoticePath, json::Value::makeObject({}), [&](FetchReply r) { result = r; });
    ASSERT_TRUE(testing::spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    testing::spinUntil([] { return false; }, 100);
    EXPECT_EQ(server.records().size(), seen);
  }
}

}  // namespace
}  // namespace tarnuvo::ui
