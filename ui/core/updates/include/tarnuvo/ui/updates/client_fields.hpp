#pragma once
// What every sealed request to the update service opens with.
#include <QString>
#include <cstdint>
#include <optional>

#include "tarnuvo/ui/core/ordered_json.hpp"

namespace tarnuvo::ui {

// What the main program told about this build ("applicationVersion").
struct ClientInfo {
  QString channel;       // the channel code
  QString version;       // application version text
  std::int64_t build = 0;
  QString osVersion;     // empty: the platform's own text is sent
  QString model;
  QString arch;
};

// "Channel", "Did", "Ver", "VerCode", "Os", "OsVer", "Model", "Arch", in this
// order, as a new object the caller appends its own members to.
json::Value clientFields(const ClientInfo& info, const QString& did);

// The platform word of this build ("linux").
inline constexpr const char* kPlatformOs = "linux";
// The operating system's own version text.
QString platformOsVersion();

}  // namespace tarnuvo::ui
