/*
 * Sends the update notice and the failure report to a shared test server and checks which answers
 * clear the stored counts and details. Each case fills fresh stores, sends, waits for the
 * callback, then compares the stores and the request the server recorded. The mode in a case
 * becomes the first part of the request path and selects the server's answer. The two requests
 * differ in what acknowledges them: for the notice "not found" is enough, while the report needs a
 * reply with a body.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../../updates/tests/service_server.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"

namespace tarnuvo::ui {
namespace {
using testing::ServiceServer;
using testing::spinUntil;

TEST(UpdateNoticeRequest, AcknowledgesOnlyWhatAnAnswerCameFor) {
  ServiceServer& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  struct Case {
    const char* mode;
    bool replied;  // with a body, or "not found" for this build
    std::optional<CoreErrorKind> error;
  };
  // "Not found" is still handed to the callback as an error, yet it clears both stores. After s500
  // they keep their content, so it can be sent again.
  const Case cases[] = {{"s404", true, CoreErrorKind::not_found},
                        {"s500", false, CoreErrorKind::request_failed},
                        {"ok", true, std::nullopt}};
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const std::filesystem::path support = dir.path().toStdString();
    ActionCounter actions(support);
    ActionDetailStore details(support);
    // Both stores need content before sending, or they would look empty afterwards whatever the
    // answer was.
    actions.record("send");
    details.recordSuccess(1200, 2, true, 1, 4096);
    const UpdateServiceClient client(server.service(c.mode), server.client());
    // The server is shared and keeps the records of earlier cases, so this count is the index of
    // the first record made by this one.
    const std::size_t before = server.records().size();
    bool finished = false;
    FetchReply reply;
    sendUpdateNotice(client, actions, details, ClientInfo{"LinWeb", "3.1.0", 40, "12", "box", "x86_64"},
                     QStringLiteral("ABCDEFGHIJKL"), support, QStringLiteral("manual"),
                     [&](FetchReply answer) {
                       finished = true;
                       reply = std::move(answer);
                     });
    // The callback writes to finished and reply in this frame, so the checks have to wait until it
    // has run.
    ASSERT_TRUE(spinUntil([&] { return finished; })) << c.mode;
    // A reply holds either a body or an error; turning it into an optional kind lets nullopt stand
    // for success.
    EXPECT_EQ(reply ? std::nullopt : std::optional(reply.error().kind), c.error) << c.mode;
    if (reply) {
      EXPECT_FALSE(reply->isEmpty()) << c.mode;
    }
    EXPECT_EQ(actions.pending().object.empty(), c.replied) << c.mode;
    EXPECT_EQ(details.pending().object.empty(), c.replied) << c.mode;
    ASSERT_GT(server.records().size(), before) << c.mode;
    const QJsonObject record = server.records()[before];
    EXPECT_EQ(record.value("path").toString(), QStringLiteral("/%1/v1/update/notice.php").arg(c.mode));
    if (std::string_view(c.mode) == "ok") {
      // The opened request, in its order.
      const QString plaintext = record.value("plaintext").toString();
      // indexOf gives -1 for missing text, and -1 is greater than no other result, so the next
      // comparison also proves that the trigger is there. The later ones then compare with a real
      // position.
      const qsizetype trigger = plaintext.indexOf(QStringLiteral(R"("Trigger":"manual")"));
      EXPECT_GT(trigger, plaintext.indexOf(QStringLiteral(R"("AppLocale":"system")"))) << plaintext.toStdString();
      EXPECT_GT(plaintext.indexOf(QStringLiteral(R"("TimeZone":"UTC)")), 0);
      EXPECT_GT(plaintext.indexOf(QStringLiteral(R"("Acts":{)")), trigger);
      EXPECT_GT(plaintext.indexOf(QStringLiteral(R"("ActDetails":{)")), trigger);
    }
  }
}

TEST(FailureReport, OnlyAReplyWithABodyAcknowledges) {
  ServiceServer& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  struct Case {
    const char* mode;
    bool acknowledged;
  };
  // Unlike the notice, an empty answer keeps the details.
  const Case cases[] = {{"s404", false}, {"s200empty", false}, {"s500", false}, {"ok", true}};
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const std::filesystem::path support = dir.path().toStdString();
    ActionDetailStore details(support);
    details.recordSuccess(1200, 2, true, 1, 4096);
    // The detail text carries an address on purpose: the check on the plaintext below expects it
    // to be gone while the error name remains.
    details.recordFailure(std::string("connect_refused"), std::string("dial"), {"dial 10.0.0.7:5000 refused"}, true);
    const UpdateServiceClient client(server.service(c.mode), server.client());
    const std::size_t before = server.records().size();
    // Empty until the callback runs, which tells "no answer yet" apart from "not acknowledged".
    std::optional<bool> answer;
    sendFailureReport(client, details, ClientInfo{"LinWeb", "3.1.0", 40, "12", "box", "x86_64"},
                      QStringLiteral("ABCDEFGHIJKL"), [&](bool acknowledged) { answer = acknowledged; });
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); })) << c.mode;
    EXPECT_EQ(*answer, c.acknowledged) << c.mode;
    // pending(true) holds the failure that the report sends, and it empties only on
    // acknowledgement. The plain pending() checked next must still hold the success recorded
    // above.
    EXPECT_EQ(details.pending(true).object.empty(), c.acknowledged) << c.mode;
    EXPECT_FALSE(details.pending().object.empty()) << c.mode;  // successes travel with the notice only
    // The callback alone is not taken as proof that the server has listed the request, so the
    // record is waited for before it is indexed.
    ASSERT_TRUE(server.waitForRecords(before + 1)) << c.mode;
    const QJsonObject record = server.records()[before];
    EXPECT_EQ(record.value("path").toString(), QStringLiteral("/%1/v1/update/report.php").arg(c.mode));
    if (std::string_view(c.mode) == "ok") {
      const QString plaintext = record.value("plaintext").toString();
      const qsizetype act = plaintext.indexOf(QStringLiteral(R"("Act":"fail","Items":{)"));
      EXPECT_GT(act, plaintext.indexOf(QStringLiteral(R"("Did":"ABCDEFGHIJKL")"))) << plaintext.toStdString();
      EXPECT_GT(plaintext.indexOf(QStringLiteral("connect_refused")), act);
      // Here -1 is the wanted result, unlike in the two comparisons above, where it would fail the
      // test.
      EXPECT_EQ(plaintext.indexOf(QStringLiteral("10.0.0.7")), -1) << "addresses leave masked";
    }
  }

  // Nothing pending: no request at all.
  QTemporaryDir dir;
  ActionDetailStore details(dir.path().toStdString());
  const std::size_t before = server.records().size();
  std::optional<bool> answer;
  const UpdateServiceClient client(server.service("ok"), server.client());
  sendFailureReport(client, details,
                    ClientInfo{"LinWeb", "3.1.0", 40, "12", "box", "x86_64"}, QStringLiteral("ABCDEFGHIJKL"),
                    [&](bool acknowledged) { answer = acknowledged; });
  // There is no wait here, so the callback has to run before sendFailureReport returns. An unset
  // optional is not equal to false, so a callback that never came would fail this too.
  EXPECT_EQ(answer, false);
  EXPECT_EQ(server.records().size(), before);
}

}  // namespace
}  // namespace tarnuvo::ui
