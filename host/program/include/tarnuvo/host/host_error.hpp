#pragma once
// The one error value of the main program's own code: the single-instance
// locks and the update start. `code()` is its stable text; the cause stays
// in the data for the diagnostics line.
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::host {

enum class HostErrorKind {
  lock_unavailable,   // "host.lock_unavailable": a lock file could not be made or taken
  no_update_waiting,  // "host.no_update_waiting": no hand-off in the update folder
  updater_invalid,    // "host.updater_invalid": the updater is missing, a link or not an executable file
  updater_failed,     // "host.updater_failed": the updater process could not be started
};

std::string_view host_error_code(HostErrorKind kind);

using HostErrorData = std::variant<std::monostate, IoError>;

struct HostError {
  HostErrorKind kind = HostErrorKind::lock_unavailable;
  HostErrorData data;

  std::string_view code() const { return host_error_code(kind); }
  const IoError* io() const { return std::get_if<IoError>(&data); }
  bool operator==(const HostError&) const = default;
};

}  // namespace tarnuvo::host
