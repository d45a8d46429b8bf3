// The version label from the main program, and the feedback report against
// the local service: what it carries, in order, and which answers count.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "service_server.hpp"
#include "tarnuvo/ui/channel/messenger.hpp"
#include "tarnuvo/ui/updates/app_version.hpp"
#include "tarnuvo/ui/updates/client_fields.hpp"
#include "tarnuvo/ui/updates/feedback_upload.hpp"

namespace tarnuvo::ui {
namespace {

using testing::ServiceServer;

// The desktop channel's two ends, with the host answering
// "applicationVersion" from `answer` (none: an error reply; no handler at
// all when `registered` is false).
struct Desktop {
  explicit Desktop(std::optional<ValueMap> answer, bool registered = true) {
    if (!registered) return;
    host.set_method_call_handler([this, answer](MethodCall call, MethodResponder responder) {
      if (call.method != "applicationVersion") return responder.not_implemented();
      ++calls;
      if (answer) {
        responder.success(*answer);
      } else {
        responder.error("unavailable");
      }
    });
  }
  BinaryMessenger messenger;
  MethodChannel ui{messenger, Side::ui, kDesktopChannel};
  MethodChannel host{messenger, Side::host, kDesktopChannel};
  int calls = 0;
};

ValueMap reply(const char* version, const char* build, const char* os = nullptr) {
  ValueMap map;
  if (version) map.set("version", Value(version));
  if (build) map.set("build", Value(build));
  map.set("osVersion", Value("6.1"));
  if (os) map.set("os", Value(os));
  return map;
}

template <class T>
std::optional<T> await(std::function<void(std::function<void(T)>)> start) {
  std::optional<T> result;
  start([&](T value) { result = std::move(value); });
  testing::spinUntil([&] { return result.has_value(); });
  return result;
}

TEST(AppVersionTest, LabelFromTheOneReply) {
  struct Case {
    const char* name;
    std::optional<ValueMap> answer;
    bool registered;
    std::optional<QString> label;
  };
  ValueMap numeric;
  numeric.set("version", Value("3.0.1"));
  numeric.set("build", Value::integer(7));
  const Case cases[] = {
      {"version and build", reply("3.0.1", "7"), true, QStringLiteral("3.0.1 (7)")},
      {"empty build", reply("3.0.1", ""), true, QStringLiteral("3.0.1")},
      {"no build", reply("3.0.1", nullptr), true, QStringLiteral("3.0.1")},
      {"build as a number", numeric, true, QStringLiteral("3.0.1 (7)")},
      {"no version", reply(nullptr, "7"), true, std::nullopt},
      {"an error reply", std::nullopt, true, std::nullopt},
      {"no handler", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop(c.answer, c.registered);
    AppVersion version(desktop.ui);
    // Users who ask at once share the one call; later ones get its answer.
    std::vector<std::optional<QString>> labels;
    for (int i = 0; i < 3; ++i) version.label([&](std::optional<QString> label) { labels.push_back(label); });
    ASSERT_TRUE(testing::spinUntil([&] { return labels.size() == 3; }));
    auto again = await<std::optional<QString>>([&](auto done) { version.label(done); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.label);
    for (const auto& label : labels) EXPECT_EQ(label, c.label);
    EXPECT_EQ(desktop.calls, c.registered ? 1 : 0);
  }
}

class FeedbackUploadTest : public ::testing::Test {
 protected:
  bool upload(FeedbackUploader& uploader, const QStringList& logs) {
    auto accepted = await<bool>(
        [&](auto done) { uploader.upload(QStringLiteral("It broke \"here\""), QStringLiteral("en-XA"), logs, done); });
    EXPECT_TRUE(accepted) << "the upload never ended";
    return accepted.value_or(false);
  }
  std::optional<QString> lastBody(std::size_t seen) {
    auto& server = ServiceServer::shared();
    if (!server.waitForRecords(seen + 1)) return std::nullopt;
    EXPECT_EQ(server.records()[seen].value("path").toString().section('/', 2), QStringLiteral("v1/feedback/report.php"));
    return server.records()[seen].value("body").toString();
  }

  QTemporaryDir folder;
  InstallId did{folder.path().toStdString()};
};

TEST_F(FeedbackUploadTest, ReportCarriesItsMembersInOrder) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  const QString os = QStringLiteral("linux ") + platformOsVersion();
  struct Case {
    const char* name;
    std::optional<ValueMap> answer;
    bool phrases;
    QString expected;  // after "feedback" and "logs"
  };
  const Case cases[] = {
      {"updating on", reply("3.0.1", "7"), true,
       R"j("version":"3.0.1 (7)","channel":"LinWeb","did":"%1","os":")j" + os + R"j(","locale":"en-XA"})j"},
      {"own os entry; no build, so no channel", reply("3.0.1", "", "Debian"), true,
       R"j("version":"3.0.1","channel":"","did":"%1","os":"linux Debian )j" + platformOsVersion() +
           R"j(","locale":"en-XA"})j"},
      {"build 0: no channel", reply("3.0.1", "0"), true,
       R"j("version":"3.0.1 (0)","channel":"","did":"%1","os":")j" + os + R"j(","locale":"en-XA"})j"},
      {"no phrases: updating off", reply("3.0.1", "7"), false,
       R"j("version":"3.0.1 (7)","channel":"","did":"%1","os":")j" + os + R"j(","locale":"en-XA"})j"},
      {"no version reply", std::nullopt, true,
       R"j("version":"","channel":"","did":"%1","os":")j" + os + R"j(","locale":"en-XA"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop(c.answer);
    AppVersion version(desktop.ui);
    UpdateServiceConfig config = server.service(QStringLiteral("ok"));
    if (!c.phrases) config.encryptionPhrase.clear();
    FeedbackUploader uploader(version, did, config, server.client());
    const std::size_t seen = server.records().size();
    EXPECT_TRUE(upload(uploader, {QStringLiteral("line 1"), QStringLiteral("line \u00e9")}));
    EXPECT_EQ(lastBody(seen).value_or(QString()).toStdString(),
              (R"({"feedback":"It broke \"here\"","logs":["line 1","line é"],)" + c.expected.arg(did.ensure())).toStdString());
  }

  // An empty list of lines is sent as an empty list.
  Desktop desktop(reply("3.0.1", "7"));
  AppVersion version(desktop.ui);
  FeedbackUploader uploader(version, did, server.service(QStringLiteral("ok")), server.client());
  const std::size_t seen = server.records().size();
  EXPECT_TRUE(upload(uploader, {}));
  auto body = lastBody(seen);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->contains(QStringLiteral(R"("logs":[],)"))) << body->toStdString();
}

TEST_F(FeedbackUploadTest, OnlyStatus200CountsAsSent) {
  auto& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  Desktop desktop(reply("3.0.1", "7"));
  AppVersion version(desktop.ui);
  for (auto [mode, accepted] : {std::pair{"ok", true}, {"s201", false}, {"s204", false}, {"s404", false},
                                {"s500", false}, {"slow", false}, {"stall", false}}) {
    SCOPED_TRACE(mode);
    FeedbackUploader uploader(version, did, server.service(QString::fromLatin1(mode)), server.client());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(upload(uploader, {}), accepted);
    // The slow service answers after 5 s; the 1 s response limit ends it first.
    EXPECT_LT(clock.elapsed(), 4000);
  }

  // No service in the build: false, nothing sent.
  UpdateServiceConfig none;
  FeedbackUploader nowhere(version, did, none, server.client());
  const std::size_t seen = server.records().size();
  EXPECT_FALSE(upload(nowhere, {}));
  testing::spinUntil([] { return false; }, 100);
  EXPECT_EQ(server.records().size(), seen);
}

}  // namespace
}  // namespace tarnuvo::ui
