/*
 * Maps each host error kind to a fixed text code; a value outside the listed kinds falls through
 * the switch to "host.unknown".
 */
#include "tarnuvo/host/host_error.hpp"

namespace tarnuvo::host {

std::string_view host_error_code(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::lock_unavailable: return "host.lock_unavailable";
    case HostErrorKind::no_update_waiting: return "host.no_update_waiting";
    case HostErrorKind::updater_invalid: return "host.updater_invalid";
    case HostErrorKind::updater_failed: return "host.updater_failed";
  }
  return "host.unknown";
}

}  // namespace tarnuvo::host
