/*
 * Sends a user's feedback with log lines to the service as plain JSON, not in the sealed envelope.
 * upload() first waits for the version reply, then report() combines it with the install id, the
 * locale and the operating system, and the body is posted. The result reaches the caller as one
 * flag.
 */
#include "tarnuvo/ui/updates/feedback_upload.hpp"

#include <QTimer>

#include "tarnuvo/ui/updates/client_fields.hpp"

namespace tarnuvo::ui {
namespace {

json::Value text(const QString& value) { return json::Value::makeString(value.toStdString()); }

// 0 means no usable build: no reply, no "build" entry, or text that is not a whole number.
// report() then treats updating as off.
std::int64_t buildOf(const std::optional<VersionReply>& reply) {
  if (!reply) return 0;
  bool ok = false;
  const qint64 build = replyEntry(*reply, "build").toLongLong(&ok);
  return ok ? build : 0;
}

}  // namespace

FeedbackUploader::FeedbackUploader(AppVersion& version, InstallId& did, UpdateServiceConfig config,
                                   HttpClientConfig http)
    : version_(&version), did_(&did), config_(std::move(config)), http_(std::move(http)) {}

FeedbackUploader& FeedbackUploader::instance() {
  static auto* uploader = new FeedbackUploader(AppVersion::instance(), InstallId::instance());
  return *uploader;
}

json::Value FeedbackUploader::report(const QString& feedback, const QString& localeTag, const QStringList& logs,
                                     const std::optional<VersionReply>& reply) {
  json::Value lines;
  // Set by hand so that an empty log list is still written as an array.
  lines.type = json::Value::Type::array;
  for (const QString& line : logs) lines.array.push_back(text(line));
  // Updating is on when the build has a service with its phrases and the
  // main program reported a build number.
  const bool updating = config_.updatingEnabled() && buildOf(reply) >= 1;
  // Up to three parts joined by spaces; an empty reply entry or platform name is left out so that
  // no stray space appears.
  QStringList os{QString::fromLatin1(kPlatformOs)};
  if (const QString own = reply ? replyEntry(*reply, "os") : QString(); !own.isEmpty()) os << own;
  if (const QString platform = platformOsVersion(); !platform.isEmpty()) os << platform;
  return json::Value::makeObject({
      {"feedback", text(feedback)},
      {"logs", std::move(lines)},
      {"version", text(reply ? versionLabel(*reply).value_or(QString()) : QString())},
      {"channel", text(updating ? config_.channelCode : QString())},
      {"did", text(did_->ensure())},
      {"os", text(os.join(QLatin1Char(' ')))},
      {"locale", text(localeTag)},
  });
}

void FeedbackUploader::upload(const QString& feedback, const QString& localeTag, const QStringList& logs,
                              std::function<void(bool accepted)> done) {
  // The arguments are captured by value because the version reply may come after upload() has
  // returned.
  version_->reply([this, feedback, localeTag, logs, done = std::move(done)](const std::optional<VersionReply>& reply) {
    if (!config_.hasService()) {
      QTimer::singleShot(0, [done] { done(false); });
      return;
    }
    const QByteArray body = QByteArray::fromStdString(json::write(report(feedback, localeTag, logs, reply)));
    httpPostAccepted(config_.endpoint(kFeedbackPath), body, http_, done);
  });
}

}  // namespace tarnuvo::ui
