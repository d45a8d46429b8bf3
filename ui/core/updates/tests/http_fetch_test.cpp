// Requests against the local service: what each status gives, a server that
// goes silent after its headers, a certificate of another CA, what the
// server saw of a POST, and a client without a service.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "service_server.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/update_service.hpp"

namespace tarnuvo::ui {
namespace {

using testing::ServiceServer;

// None: the call did not end; else the reply (itself none, empty or bytes).
std::optional<std::optional<QByteArray>> fetch(const QString& url, std::optional<QByteArray> body,
                                                const HttpClientConfig& config) {
  std::optional<std::optional<QByteArray>> result;
  httpFetch(QUrl(url), std::move(body), config, [&](std::optional<QByteArray> reply) { result = std::move(reply); });
  testing::spinUntil([&] { return result.has_value(); });
  return result;
}

TEST(HttpFetchTest, StatusesGiveBytesEmptyOrNone) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  struct Case {
    const char* mode;
    bool post;
    std::optional<QByteArray> expected;
  };
  const Case cases[] = {
      {"s404", true, QByteArray()},      // not there: an empty reply
      {"s200empty", true, QByteArray()}, // 200 without a body: empty too
      {"ok", false, QByteArray("ok")},   // GET
      {"ok", true, QByteArray("ok")},    // POST of plain JSON
      {"s500", true, std::nullopt},
      {"s201", true, std::nullopt},
      {"s302", true, std::nullopt},      // a POST follows no redirect
      {"stall", true, std::nullopt},     // silent after its headers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.post ? " POST" : " GET"));
    QElapsedTimer clock;
    clock.start();
    auto reply = fetch(server.base(c.mode) + "/v1/update/notice.php",
                       c.post ? std::optional<QByteArray>("{\"a\":1}") : std::nullopt, server.client());
    ASSERT_TRUE(reply) << "the call never ended";
    EXPECT_EQ(*reply, c.expected);
    // The stalled transfer ends by the 1 s limit, well before the server's 5 s.
    EXPECT_LT(clock.elapsed(), 4000);
  }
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
  EXPECT_FALSE(reply->has_value());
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
  EXPECT_FALSE(reply->has_value());
  EXPECT_LT(clock.elapsed(), 3000);

  // Nothing listens on a closed port.
  const quint16 closed = mute.serverPort();
  mute.close();
  reply = fetch(QStringLiteral("https://127.0.0.1:%1/x").arg(closed), std::nullopt, server.client());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_value());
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
    std::optional<std::optional<QByteArray>> result;
    client.post(kNoticePath, json::Value::makeObject({}), [&](std::optional<QByteArray> r) { result = r; });
    ASSERT_TRUE(testing::spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
    testing::spinUntil([] { return false; }, 100);
    EXPECT_EQ(server.records().size(), seen);
  }
}

}  // namespace
}  // namespace tarnuvo::ui
