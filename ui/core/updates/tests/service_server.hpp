#pragma once
// The local update service of these tests: a Python HTTPS server on
// 127.0.0.1 with a certificate of a CA made by openssl for this run
// (service_server.py says how paths pick its answers), and the client
// settings that trust it, with short time limits.
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/service_config.hpp"

namespace tarnuvo::ui::testing {

inline constexpr const char* kTestEncryptionPhrase = "test-encryption-phrase-0123456789abcdefg";
inline constexpr const char* kTestIntegrityPhrase = "test-integrity-phrase-0123456789abcdefgh";

class ServiceServer {
 public:
  // Started once per test program; ends with it. The first call's
  // `packageFile`, when given, is what the package modes serve.
  static ServiceServer& shared(const QString& packageFile = {});

  bool running() const { return port_ > 0; }
  // "https://127.0.0.1:<port>/<mode>"
  QString base(const QString& mode) const;
  // Trusts the run's CA; 2 s to connect, 1 s of silence, 1 s for a response.
  HttpClientConfig client() const;
  // The run's CA certificate as a PEM file (for other clients).
  QString caFile() const { return folder_.path() + QStringLiteral("/test-ca.pem"); }
  // A client that trusts only another CA.
  HttpClientConfig clientOfOtherCa() const;
  // A service configuration on this server with the tests' phrases.
  UpdateServiceConfig service(const QString& mode) const;

  // Requests seen so far, in order. The server writes a request's record
  // before it answers, but its pipe and the answer's socket reach the event
  // loop in either order: what the pipe holds is read first, so a request
  // whose answer arrived is always among them.
  const std::vector<QJsonObject>& records();
  // Waits (at most 10 s) until `count` requests were seen.
  bool waitForRecords(std::size_t count);

 private:
  explicit ServiceServer(const QString& packageFile);
  void readLines();

  QTemporaryDir folder_;
  QProcess process_;
  QByteArray pending_;
  int port_ = 0;
  std::vector<QJsonObject> records_;
  QList<QSslCertificate> ca_;
  QList<QSslCertificate> otherCa_;
};

// Runs the event loop until `done` holds or `ms` pass.
bool spinUntil(const std::function<bool()>& done, int ms = 10000);

}  // namespace tarnuvo::ui::testing
