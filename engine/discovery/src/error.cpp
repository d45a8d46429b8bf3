/*
 * Gives each failure kind a dotted text code and builds the error values that carry them. An mDNS
 * failure can be flattened into one line of text. A provider error holds such text, cut to 256
 * bytes, next to the structured cause when there is one.
 */
#include "tarnuvo/discovery/error.hpp"

#include <cstring>

namespace tarnuvo::discovery {

std::string_view mdns_failure_code(MdnsFailureKind kind) {
  switch (kind) {
    case MdnsFailureKind::socket: return "mdns.socket";
    case MdnsFailureKind::interfaces: return "mdns.interfaces";
    case MdnsFailureKind::invalid_name: return "mdns.invalid_name";
    case MdnsFailureKind::conflict: return "mdns.conflict";
    case MdnsFailureKind::not_running: return "mdns.not_running";
    case MdnsFailureKind::timed_out: return "mdns.timed_out";
    case MdnsFailureKind::unknown_service: return "mdns.unknown_service";
    case MdnsFailureKind::already_registered: return "mdns.already_registered";
  }
  // A value that matches no case drops out of the switch to here, so the caller still gets a
  // printable code.
  return "mdns.unknown";
}

// Empty parts leave no gap: operation "probe", subject "a.local." and os_error 0 give the code
// followed by ": probe a.local.".
std::string MdnsFailure::describe() const {
  std::string out(code());
  if (!operation.empty()) out += ": " + operation;
  if (!subject.empty()) out += " " + subject;
  if (os_error != 0) {
    out += ": ";
    out += std::strerror(os_error);
  }
  return out;
}

std::string_view discovery_error_code(DiscoveryErrorKind kind) {
  switch (kind) {
    case DiscoveryErrorKind::provider: return "discovery.provider";
    case DiscoveryErrorKind::invalid_field: return "discovery.invalid_field";
    case DiscoveryErrorKind::device_limit: return "discovery.device_limit";
    case DiscoveryErrorKind::invalid_address: return "discovery.invalid_address";
    case DiscoveryErrorKind::thread_start: return "discovery.thread_start";
    case DiscoveryErrorKind::not_initialized: return "dashboard.not_initialized";
  }
  return "discovery.unknown";
}

// The limit counts bytes, not characters. "abcé" takes 5 bytes; with limit 4, text[4] is a
// continuation byte, so end moves back to 3 and the result is "abc".
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back up over continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

DiscoveryError DiscoveryError::provider(std::string_view operation, std::string_view message,
                                        std::optional<MdnsFailure> cause) {
  return DiscoveryError{DiscoveryErrorKind::provider,
                        ProviderFailure{operation, cut_utf8(message, 256), std::move(cause)}};
}

DiscoveryError DiscoveryError::provider(std::string_view operation, const MdnsFailure& cause) {
  // The cause is passed on as well as its text, so a caller can still branch on its kind.
  return provider(operation, cause.describe(), cause);
}

DiscoveryError DiscoveryError::invalid_field(std::string_view path, std::string_view reason) {
  return DiscoveryError{DiscoveryErrorKind::invalid_field, InvalidField{path, reason}};
}

DiscoveryError DiscoveryError::device_limit() { return DiscoveryError{DiscoveryErrorKind::device_limit, {}}; }

}  // namespace tarnuvo::discovery
