/*
 * Asks the desktop channel once for the application version and shares the answer among callers.
 * The first call to reply() sends the request, calls made meanwhile queue in waiting_, and later
 * ones get the stored reply_ from the event loop. label() and os() sit on top of reply() and pick
 * their entries out of the key and text pairs that readReply() makes.
 */
#include "tarnuvo/ui/updates/app_version.hpp"

#include <QTimer>

#include "tarnuvo/ui/gateways/desktop_integration.hpp"

namespace tarnuvo::ui {
namespace {

// Integers are tried before flags and other numbers. A value of none of these kinds gives an empty
// string, which the readers below treat as absent.
QString asText(const Value& value) {
  if (const std::string* text = value.as_text()) return QString::fromStdString(*text);
  if (auto integer = value.integer()) return QString::number(*integer);
  if (auto flag = value.as_bool()) return *flag ? QStringLiteral("true") : QStringLiteral("false");
  if (auto number = value.number()) return QString::number(*number);
  return {};
}

std::optional<VersionReply> readReply(const MethodResult& result) {
  if (!result) return std::nullopt;
  const auto* success = std::get_if<ReplySuccess>(&*result);
  const ValueMap* map = success ? success->value.as_map() : nullptr;
  if (!map) return std::nullopt;
  VersionReply reply;
  for (const auto& entry : map->entries()) reply.emplace_back(QString::fromStdString(entry.key), asText(entry.value));
  return reply;
}

}  // namespace

QString replyEntry(const VersionReply& reply, const char* key) {
  for (const auto& [name, value] : reply) {
    if (name == QLatin1String(key)) return value;
  }
  return {};
}

std::optional<QString> versionLabel(const VersionReply& reply) {
  const QString version = replyEntry(reply, "version");
  const QString build = replyEntry(reply, "build");
  if (version.isEmpty()) return std::nullopt;
  if (build.isEmpty()) return version;
  // Both values go in with one arg() call, so a % mark inside the version is not substituted
  // again; "2.1" and "57" give "2.1 (57)".
  return QStringLiteral("%1 (%2)").arg(version, build);
}

AppVersion::AppVersion(const MethodChannel& desktop) : desktop_(&desktop) {}

AppVersion& AppVersion::instance() {
  static auto* version = new AppVersion(NativeDesktopIntegration::instance().channel());
  return *version;
}

void AppVersion::reply(ReplyDone done) {
  if (state_ == State::answered) {
    QTimer::singleShot(0, [this, done = std::move(done)] { done(reply_); });
    return;
  }
  waiting_.push_back(std::move(done));
  if (state_ == State::asking) return;
  state_ = State::asking;
  desktop_->invoke("applicationVersion", Value(), [this](MethodResult result) {
    // A failed call is stored as nullopt and still counts as answered, so it is not asked again.
    reply_ = readReply(result);
    state_ = State::answered;
    // The list is emptied and the state set before the callbacks run, so one that calls reply()
    // again gets the stored answer and cannot disturb this loop.
    auto waiting = std::exchange(waiting_, {});
    for (auto& done : waiting) done(reply_);
  });
}

void AppVersion::label(std::function<void(std::optional<QString>)> done) {
  reply([done = std::move(done)](const std::optional<VersionReply>& reply) {
    done(reply ? versionLabel(*reply) : std::nullopt);
  });
}

void AppVersion::os(std::function<void(std::optional<QString>)> done) {
  reply([done = std::move(done)](const std::optional<VersionReply>& reply) {
    const QString os = reply ? replyEntry(*reply, "os") : QString();
    done(os.isEmpty() ? std::nullopt : std::optional<QString>(os));
  });
}

}  // namespace tarnuvo::ui
