#pragma once
// The update service's notice: the decoded reply, the decision it leads to
// for the running build, its message, and the time-zone label sent with the
// request.
#include <QByteArray>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

#include "tarnuvo/ui/core/ordered_json.hpp"

namespace tarnuvo::ui {

enum class UpdateAction { none, optional, required, silenced };

// The build number of the postponed update and the time of postponing, in
// seconds since the Unix epoch.
struct Dismissal {
  std::int64_t build = 0;
  std::int64_t seconds = 0;
  bool operator==(const Dismissal&) const = default;
};

class UpdateNotice {
 public:
  // Strict UTF-8 JSON object with every required key of its type; none
  // otherwise.
  static std::optional<UpdateNotice> parse(const QByteArray& bytes);

  const QString& version() const { return version_; }
  std::int64_t build() const { return build_; }
  std::int64_t upgradeBuild() const { return upgradeBuild_; }
  std::int64_t forceBuild() const { return forceBuild_; }
  std::int64_t silenceDays() const { return silenceDays_; }
  const QString& packageUrl() const { return packageUrl_; }
  std::int64_t packageSize() const { return packageSize_; }
  // Lower-cased.
  const QString& packageSha256() const { return packageSha256_; }

  UpdateAction evaluate(std::int64_t runningBuild, std::optional<Dismissal> dismissal, bool manual,
                        std::int64_t nowSeconds) const;
  // Possibly empty.
  QString message(UpdateAction action, const QLocale& locale) const;

 private:
  json::Value reply_;
  QString version_;
  std::int64_t build_ = 0;
  std::int64_t upgradeBuild_ = 0;
  std::int64_t forceBuild_ = 0;
  std::int64_t silenceDays_ = 0;
  QString packageUrl_;
  std::int64_t packageSize_ = 0;
  QString packageSha256_;
};

// "UTC+05:30", "UTC-03:00", "UTC+00:00".
QString utcOffsetLabel(int offsetSeconds);

// "updates/dismissal": "<build> <seconds>" without a line end.
std::optional<Dismissal> parseDismissal(std::string_view text);

}  // namespace tarnuvo::ui
