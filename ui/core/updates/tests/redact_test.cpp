// Masking addresses in diagnostics lines: the cases a reader checks by eye,
// then the same lines and 10,000 random ones against Python's re with the
// same patterns.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "tarnuvo/ui/updates/activity_stores.hpp"

namespace tarnuvo::ui {
namespace {

const std::pair<const char*, const char*> kLines[] = {
    {"connected to 192.168.1.23:5000", "connected to 192.168.1.*:5000"},
    {"dns 8.8.4.4 answered", "dns 8.*.*.* answered"},
    {"version 1.2.300.4", "version 1.2.300.4"},
    {"peer fe80:0:0:0:1:2:3:4", "peer fe80:*"},
    {"10.0.0.1 127.0.0.1 172.16.5.4 172.32.5.4", "10.0.0.* 127.0.0.* 172.16.5.* 172.*.*.*"},
    {"169.254.9.9 100.64.1.1 100.128.1.1 192.169.1.1", "169.254.9.* 100.64.1.* 100.*.*.* 192.*.*.*"},
    {"010.001.002.003 and 1.2.3.999", "10.1.002.* and 1.*.*.*"},
    {"1.2.3.4.5 and 1.2.3", "1.2.3.4.5 and 1.2.3"},
    {"[2001:DB8::1]:443 and ::1", "[2001:*]:443 and ::1"},
    {"fe80::1%eth0 and ABCD::", "fe80:*%eth0 and abcd:*"},
    {"12:34 at 10:00:00", "12:34 at 10:00:00"},
    {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
    {"", ""},
};

QJsonArray runReference(const QStringList& arguments, const QByteArray& input) {
  QProcess python;
  python.start(QStringLiteral("python3"),
               QStringList{QString::fromUtf8(TARNUVO_SOURCE_DIR) + QStringLiteral("/ui/core/updates/tests/redact_reference.py")} + arguments);
  python.write(input);
  python.closeWriteChannel();
  EXPECT_TRUE(python.waitForFinished(60000));
  return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

void expectSameAsReference(const QJsonArray& pairs) {
  int differences = 0;
  for (const auto& pair : pairs) {
    const QString line = pair.toArray().at(0).toString();
    const QString masked = pair.toArray().at(1).toString();
    if (ActionDetailStore::redactAddresses(line) != masked && ++differences <= 5) {
      ADD_FAILURE() << line.toStdString() << "\n ours: " << ActionDetailStore::redactAddresses(line).toStdString()
                    << "\n   re: " << masked.toStdString();
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(RedactAddressesTest, MasksAddressesAsWritten) {
  for (const auto& [line, masked] : kLines) EXPECT_EQ(ActionDetailStore::redactAddresses(std::string(line)), masked);
}

TEST(RedactAddressesTest, AgreesWithPythonReOnFixedAndRandomLines) {
  QJsonArray lines;
  for (const auto& [line, masked] : kLines) lines.append(QString::fromUtf8(line));
  const QJsonArray fixed = runReference({}, QJsonDocument(lines).toJson());
  ASSERT_EQ(fixed.size(), lines.size());
  for (qsizetype i = 0; i < fixed.size(); ++i) {
    EXPECT_EQ(fixed.at(i).toArray().at(1).toString(), QString::fromUtf8(kLines[i].second));
  }
  expectSameAsReference(fixed);

  const QJsonArray random = runReference({"--random", "10000", "41"}, {});
  ASSERT_EQ(random.size(), 10000);
  expectSameAsReference(random);
}

}  // namespace
}  // namespace tarnuvo::ui
