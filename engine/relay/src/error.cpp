/*
 * Turns a relay error kind into its code text, with "relay.unknown" for a value the switch does
 * not list.
 */
#include "tarnuvo/relay/error.hpp"

namespace tarnuvo::relay {

std::string_view relay_error_code(RelayErrorKind kind) {
  switch (kind) {
    case RelayErrorKind::unavailable: return "relay.unavailable";
    case RelayErrorKind::storage: return "relay.storage";
    case RelayErrorKind::invalid_port: return "relay.invalid_port";
  }
  return "relay.unknown";
}

}  // namespace tarnuvo::relay
