/*
 * Uses the openssl tool to make two short-lived certificate authorities and a server certificate
 * signed by the first, then runs a Python HTTPS server with it as a child process. That process
 * reports over standard output, one JSON object per line: an object with a port makes the server
 * count as running, and any other is kept as a request record. Output is taken in while the event
 * loop runs or when the records are asked for. URLs and client settings need the port and
 * certificates that construction leaves behind.
 */
#include "service_server.hpp"

#include <cstdlib>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>

namespace tarnuvo::ui::testing {
namespace {

bool run(const QString& folder, const QStringList& arguments) {
  QProcess openssl;
  openssl.setWorkingDirectory(folder);
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), arguments);
  // A program that cannot be started lands here too, because the wait then returns false.
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
    qWarning("openssl %s: %s", qPrintable(arguments.join(' ')), openssl.readAll().constData());
    return false;
  }
  return true;
}

bool makeCa(const QString& folder, const QString& name) {
  // `-nodes` leaves the key unencrypted, so openssl never stops to ask for a passphrase.
  return run(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

bool spinUntil(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more after the deadline, so a condition met in the last pass still counts.
  return done();
}

ServiceServer& ServiceServer::shared(const QString& packageFile) {
  // Never deleted, so the folder's own destructor does not run and the exit handler has to remove
  // it. A later call's `packageFile` is ignored.
  static auto* server = new ServiceServer(packageFile);
  // The server lives until the process ends; its folder of keys and
  // certificates goes then.
  static const int removal = std::atexit([] { server->folder_.remove(); });
  (void)removal;
  return *server;
}

ServiceServer::ServiceServer(const QString& packageFile) {
  const QString dir = folder_.path();
  QFile ext(dir + "/server.ext");
  ext.open(QIODevice::WriteOnly);
  ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  ext.close();
  // The order matters: signing needs the CA files and the request, and the chain stops at the
  // first failure.
  const bool made =
      makeCa(dir, "test-ca") && makeCa(dir, "other-ca") &&
      run(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
                "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
      run(dir, {"x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
  // `port_` stays 0, so `running()` is false.
  if (!made) return;
  ca_ = QSslCertificate::fromPath(dir + "/test-ca.pem");
  otherCa_ = QSslCertificate::fromPath(dir + "/other-ca.pem");

  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
  // Errors go to the test's own error output, which keeps standard output to JSON lines.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList arguments{QString::fromUtf8(TARNUVO_SOURCE_DIR) + QStringLiteral("/ui/core/updates/tests/service_server.py"),
                        "--cert", dir + "/server.pem", "--key", dir + "/server.key", "--encryption",
                        kTestEncryptionPhrase, "--integrity", kTestIntegrityPhrase};
  if (!packageFile.isEmpty()) arguments << QStringLiteral("--package") << packageFile;
  process_.start(QStringLiteral("python3"), arguments);
  // Gives up early when the process ends before it reports a port.
  spinUntil([this] { return port_ > 0 || process_.state() == QProcess::NotRunning; }, 20000);
}

void ServiceServer::readLines() {
  pending_ += process_.readAllStandardOutput();
  qsizetype end;
  // A chunk may end inside a line: after `{"port":5000}\n{"a`, the port is set and `{"a` waits in
  // `pending_` for its rest.
  while ((end = pending_.indexOf('\n')) >= 0) {
    const QJsonObject record = QJsonDocument::fromJson(pending_.left(end)).object();
    pending_.remove(0, end + 1);
    if (record.contains(QStringLiteral("port"))) {
      port_ = record.value(QStringLiteral("port")).toInt();
    } else {
      records_.push_back(record);
    }
  }
}

const std::vector<QJsonObject>& ServiceServer::records() {
  // A zero wait reads what the pipe already holds and returns false once it
  // is empty.
  while (process_.state() == QProcess::Running && process_.waitForReadyRead(0)) {
  }
  // Picks up what is still unread once the process has ended.
  readLines();
  return records_;
}

// Counts from the server's start, not from this call: with 3 records seen, waiting for one more
// takes a `count` of 4.
bool ServiceServer::waitForRecords(std::size_t count) {
  return spinUntil([&] { return records_.size() >= count; });
}

QString ServiceServer::base(const QString& mode) const {
  return QStringLiteral("https://127.0.0.1:%1/%2").arg(port_).arg(mode);
}

HttpClientConfig ServiceServer::client() const {
  HttpClientConfig config;
  config.extraCaCertificates = ca_;
  config.connectTimeoutMs = 2000;
  config.transferTimeoutMs = 1000;
  config.responseTimeoutMs = 1000;
  return config;
}

HttpClientConfig ServiceServer::clientOfOtherCa() const {
  HttpClientConfig config = client();
  config.extraCaCertificates = otherCa_;
  return config;
}

UpdateServiceConfig ServiceServer::service(const QString& mode) const {
  UpdateServiceConfig config;
  config.baseUrl = base(mode);
  config.encryptionPhrase = kTestEncryptionPhrase;
  config.integrityPhrase = kTestIntegrityPhrase;
  config.channelCode = QStringLiteral("LinWeb");
  return config;
}

}  // namespace tarnuvo::ui::testing
