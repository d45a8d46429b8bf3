#pragma once
// Where the update service lives and the two pass phrases it shares with the
// build. The phrases are secrets: nothing logs, shows or stores them.
#include <QString>
#include <QUrl>
#include <string>

namespace tarnuvo::ui {

inline constexpr const char* kNoticePath = "/v1/update/notice.php";
inline constexpr const char* kReportPath = "/v1/update/report.php";
inline constexpr const char* kFeedbackPath = "/v1/feedback/report.php";

struct UpdateServiceConfig {
  QString baseUrl;               // "https://host[:port][/prefix]", empty: no service
  std::string encryptionPhrase;  // 40 ASCII characters
  std::string integrityPhrase;   // 40 ASCII characters
  QString channelCode;           // this build's update channel

  // The settings compiled into this build.
  static const UpdateServiceConfig& built();

  // There is a service to talk to (feedback can be sent).
  bool hasService() const { return !baseUrl.isEmpty(); }
  // Sealed requests can be made: a service and both phrases. Without them
  // updating is off, as for a build without a channel.
  bool updatingEnabled() const {
    return hasService() && !encryptionPhrase.empty() && !integrityPhrase.empty() && !channelCode.isEmpty();
  }
  // The address of an endpoint path ("/v1/...") of the service.
  QUrl endpoint(const char* path) const;
};

}  // namespace tarnuvo::ui
