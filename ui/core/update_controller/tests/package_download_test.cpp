/*
 * Runs the package download against a local test server and checks both the files it leaves and
 * the requests it sent. The first part of the server's path selects how it behaves, such as
 * resuming, ignoring a range or stalling. run() starts one download, waits for its end and gathers
 * the staged build, the progress and the range header into an Outcome. The server is shared by the
 * tests, so run() looks only at records added since its own start. Folders are temporary, which
 * keeps part files of one test away from the next.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <fstream>
#include <memory>

#include "../../updates/tests/service_server.hpp"
#include "tarnuvo/ui/update_controller/package_download.hpp"
#include "tarnuvo/ui/update_controller/update_files.hpp"

namespace tarnuvo::ui {
namespace {
namespace fs = std::filesystem;
using testing::ServiceServer;
using testing::spinUntil;

// The server's package: bytes 0..255, forty times.
QByteArray package() {
  // The result is 10,240 bytes long, so a part of 1000 can be resumed and one of 20,000 is too
  // long. Holding each byte value, zero and line ends included, it also shows up a file written in
  // text mode.
  QByteArray bytes;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) bytes.append(static_cast<char>(b));
  }
  return bytes;
}

QString digestOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The build fills both %1 places, so the offer covers running builds below it. The arguments are
// filled in one after another, so a url with a percent sign before a digit would be changed by the
// later ones. The result of parse is used unchecked: url and digest must not break the JSON.
UpdateNotice packageNotice(const QString& url, std::int64_t size, const QString& digest, std::int64_t build = 43) {
  const QByteArray json = QStringLiteral(
                              R"({"LatestVer":"3.2.0","LatestVerCode":%1,"UpgradeVerCode":%1,"ForceUpgradeCode":1,)"
                              R"("UpgradeSilenceDay":3,"PackageUrl":"%2","PackageSize":%3,"PackageSha256":"%4"})")
                              .arg(build)
                              .arg(url)
                              .arg(size)
                              .arg(digest)
                              .toUtf8();
  return *UpdateNotice::parse(json);
}

void putBytes(const fs::path& path, const QByteArray& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

// A missing file reads as empty, the same as an empty one, so absence is checked with fs::exists
// instead.
QByteArray bytesAt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return QByteArray::fromStdString(text);
}

// A failed download also finishes, with staged left empty; finished is what tells it from one that
// never reported.
struct Outcome {
  bool finished = false;
  std::optional<std::int64_t> staged;
  std::vector<std::int64_t> progress;
  std::optional<QString> range;  // of the package request
};

Outcome run(const UpdateNotice& notice, const fs::path& support) {
  ServiceServer& server = ServiceServer::shared();
  // Records of earlier downloads stay in the shared server, so the count taken here marks where
  // this one begins.
  const std::size_t before = server.records().size();
  // Shared with the callbacks: a download still running when the wait gives
  // up reports into it later, not into a finished test's stack.
  auto shared = std::make_shared<Outcome>();
  DownloadLimits limits;
  limits.http = server.client();
  downloadPackage(notice, support, limits,
                  {[shared](std::int64_t bytes) { shared->progress.push_back(bytes); },
                   [shared](std::optional<std::int64_t> staged) {
                     shared->finished = true;
                     shared->staged = staged;
                   }});
  // The callbacks run while this loop spins. After 30 seconds it gives up, and the tests then find
  // finished still false.
  spinUntil([&] { return shared->finished; }, 30000);
  // A copy, so that a late callback cannot change what the test is looking at.
  Outcome outcome = *shared;
  for (std::size_t i = before; i < server.records().size(); ++i) {
    const QJsonObject& record = server.records()[i];
    // The manifest is requested besides the package, and its record would overwrite the package's
    // range. If there are several package requests, the last one counts.
    if (!record.value("path").toString().endsWith(".manifest")) {
      outcome.range = record.value("range").isNull() ? std::nullopt : std::optional(record.value("range").toString());
    }
  }
  return outcome;
}

TEST(PackageDownload, ResumesRestartsAndRefetchesAsTheServerAnswers) {
  ServiceServer& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  const QByteArray bytes = package();
  struct Case {
    const char* name;
    const char* mode;
    int partLength;  // -1: no part file
    // The Range header the server should see, or nothing when the download has to start from the
    // first byte.
    std::optional<QString> range;
    bool staged;
  };
  const Case cases[] = {
      {"fresh", "pkg", -1, std::nullopt, true},
      {"resumed with 206", "pkg", 1000, QStringLiteral("bytes=1000-"), true},
      {"range ignored, 200 starts over", "pkgfull", 1000, QStringLiteral("bytes=1000-"), true},
      {"part longer than the package", "pkg", 20000, std::nullopt, true},
      {"more bytes than announced", "pkglong", -1, std::nullopt, false},
      {"no manifest", "nomanifest", -1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const fs::path support = dir.path().toStdString();
    const fs::path folder = updateFolder(support);
    if (c.partLength >= 0) {
      // A resumed part holds the package's own first bytes; a stale one not.
      putBytes(folder / "43.part", c.partLength <= bytes.size() && std::string_view(c.mode) == "pkg"
                                  ? bytes.left(c.partLength)
                                  : QByteArray(c.partLength, 'z'));
    }
    // The digest goes in as capitals, so a staged package also shows that the notice's
    // lower-casing works.
    const auto notice = packageNotice(server.base(c.mode) + "/package", bytes.size(), digestOf(bytes).toUpper());
    const Outcome outcome = run(notice, support);
    ASSERT_TRUE(outcome.finished) << c.name;
    EXPECT_EQ(outcome.range, c.range) << c.name;
    EXPECT_EQ(outcome.staged, c.staged ? std::optional<std::int64_t>(43) : std::nullopt) << c.name;
    if (c.staged) {
      // For "pkgfull" and the overlong part the old file held only 'z', so equal bytes prove that
      // it was thrown away and not added to.
      EXPECT_EQ(bytesAt(folder / "Tarnuvo-setup"), bytes) << c.name;
      EXPECT_EQ(bytesAt(folder / "build"), "43") << c.name;
      EXPECT_EQ(bytesAt(folder / "package.manifest"), "signed manifest") << c.name;
      EXPECT_FALSE(fs::exists(folder / "43.part")) << c.name;
      ASSERT_FALSE(outcome.progress.empty()) << c.name;
      // The first progress value is the starting point: 1000 when the server continues the part, 0
      // when it sends everything, even though "pkgfull" was also asked for a range.
      EXPECT_EQ(outcome.progress.front(), c.range && std::string_view(c.mode) == "pkg" ? 1000 : 0) << c.name;
    } else {
      // Neither the package nor its build number may appear after a failure, or a later start
      // could take it for staged.
      EXPECT_FALSE(fs::exists(folder / "Tarnuvo-setup")) << c.name;
      EXPECT_FALSE(fs::exists(folder / "build")) << c.name;
    }
  }
}

// The three downloads share one folder, so each starts from what the one before left there.
TEST(PackageDownload, WrongDigestDeletesThePartOtherFailuresKeepIt) {
  ServiceServer& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  const QByteArray bytes = package();
  QTemporaryDir dir;
  const fs::path support = dir.path().toStdString();
  const fs::path folder = updateFolder(support);

  const Outcome wrong = run(packageNotice(server.base("pkg") + "/package", bytes.size(), QString(64, u'0')), support);
  EXPECT_FALSE(wrong.staged);
  EXPECT_FALSE(fs::exists(folder / "43.part"));

  // The wrong digest has removed the part, so this download starts anew; its own failure comes
  // from the surplus bytes and leaves the part in place.
  const Outcome longer = run(packageNotice(server.base("pkglong") + "/package", bytes.size(), digestOf(bytes)), support);
  EXPECT_FALSE(longer.staged);
  EXPECT_TRUE(fs::exists(folder / "43.part"));

  // Build 43 of an earlier attempt and a staged 42: a download of 43 keeps
  // only its own part file.
  for (const char* name : {"build", "handoff", "Tarnuvo-setup", "42.part"}) putBytes(folder / name, "old");
  // Replaces the part kept by the failure above with the package's true first 500 bytes, which
  // gives the range "bytes=500-" and a matching digest at the end.
  putBytes(folder / "43.part", bytes.left(500));
  const Outcome resumed = run(packageNotice(server.base("pkg") + "/package", bytes.size(), digestOf(bytes)), support);
  EXPECT_EQ(resumed.staged, 43);
  EXPECT_EQ(resumed.range, QStringLiteral("bytes=500-"));
  EXPECT_FALSE(fs::exists(folder / "42.part"));
  EXPECT_FALSE(fs::exists(folder / "handoff"));
  EXPECT_EQ(bytesAt(folder / "Tarnuvo-setup"), bytes);
}

TEST(PackageDownload, SilenceEndsTheDownloadWithinItsLimitAndKeepsThePart) {
  ServiceServer& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  QTemporaryDir dir;
  const fs::path support = dir.path().toStdString();
  // "stall" sends 10 of 100 bytes, then nothing for 5 s; the client's limit
  // of silence is 1 s.
  QElapsedTimer elapsed;
  elapsed.start();
  // The announced 100 bytes never arrive in full, so the digest plays no part in this failure.
  const Outcome outcome = run(packageNotice(server.base("stall") + "/package", 100, QString(64, u'0')), support);
  EXPECT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.staged);
  // Four seconds lie between the client's limit and the end of the server's pause, so passing
  // shows that the client gave up by itself.
  EXPECT_LT(elapsed.elapsed(), 4000);
  EXPECT_EQ(bytesAt(updateFolder(support) / "43.part"), "0123456789");
}

// Covers both ways to plain http: an address that starts with it, and an https address whose
// answer redirects to it.
TEST(PackageDownload, OnlyHttpsIsFetched) {
  ServiceServer& server = ServiceServer::shared();
  ASSERT_TRUE(server.running());
  const QByteArray bytes = package();
  QString plain = server.base("pkg") + "/package";
  plain.replace(QStringLiteral("https://"), QStringLiteral("http://"));
  for (const QString& url : {plain, server.base("tohttp") + "/package"}) {
    QTemporaryDir dir;
    const std::size_t before = server.records().size();
    const Outcome outcome = run(packageNotice(url, bytes.size(), digestOf(bytes)), dir.path().toStdString());
    EXPECT_TRUE(outcome.finished) << url.toStdString();
    EXPECT_FALSE(outcome.staged) << url.toStdString();
    // For the plain address this loop should find no record at all, since a request for it would
    // have a path under "/pkg" and fail the check.
    for (std::size_t i = before; i < server.records().size(); ++i) {
      // Nothing but the refused redirect reached the server.
      EXPECT_TRUE(server.records()[i].value("path").toString().startsWith("/tohttp")) << url.toStdString();
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
