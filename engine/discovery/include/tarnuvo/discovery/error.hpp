#pragma once
// The one error value of discovery, and the failure of the multicast DNS
// responder and browser that a `Provider` error carries as its cause.
//
// `DiscoveryError::code()` ("discovery." plus the kind; an engine that has not
// started answers the engine's own "dashboard.not_initialized") is the only
// text by which a discovery error is reported; the data serves diagnosis and tests.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnuvo::discovery {

// Why the multicast DNS responder and browser failed.
enum class MdnsFailureKind {
  socket,             // "mdns.socket": a socket call failed (see os_error)
  interfaces,         // "mdns.interfaces": the interfaces could not be listed
  invalid_name,       // "mdns.invalid_name": a name does not fit a DNS name
  conflict,           // "mdns.conflict": another host answered for a probed name
  not_running,        // "mdns.not_running": the responder was shut down or its thread is gone
  timed_out,          // "mdns.timed_out": the responder's thread did not answer in time
  unknown_service,    // "mdns.unknown_service": no such registration or browse
  already_registered, // "mdns.already_registered": the full name is registered already
};

std::string_view mdns_failure_code(MdnsFailureKind kind);

struct MdnsFailure {
  MdnsFailureKind kind = MdnsFailureKind::not_running;
  std::string operation;  // the step that failed, such as "bind_ipv4" or "probe"
  int os_error = 0;       // errno of a failed system call, else 0
  std::string subject;    // the name concerned, when there is one

  std::string_view code() const { return mdns_failure_code(kind); }
  // "mdns.conflict: probe LivingRoom-00112233-....local." or
  // "mdns.socket: bind_ipv4: Address already in use".
  std::string describe() const;
  bool operator==(const MdnsFailure&) const = default;
};

enum class DiscoveryErrorKind {
  provider,       // "discovery.provider"
  invalid_field,  // "discovery.invalid_field"
  device_limit,   // "discovery.device_limit"
  invalid_address,  // "discovery.invalid_address": no usable address in a platform observation
  thread_start,     // "discovery.thread_start": the discovery thread could not be created
  not_initialized,  // "dashboard.not_initialized": the engine has not started
};

std::string_view discovery_error_code(DiscoveryErrorKind kind);

// A failed step of the multicast DNS provider. `operation` is one of the
// fixed words "start", "build_advertisement", "register", "browse",
// "verify_service", "receive", "browse_after_refresh",
// "stop_browse_for_refresh", "shutdown", "unregister", "stop_browse";
// `message` is the cause formatted as text, at most 256 bytes.
struct ProviderFailure {
  std::string_view operation;
  std::string message;
  std::optional<MdnsFailure> cause;
  bool operator==(const ProviderFailure&) const = default;
};

struct InvalidField {
  std::string_view path;    // such as "observation.addresses"
  std::string_view reason;  // such as "must contain a bounded non-empty address list"
  bool operator==(const InvalidField&) const = default;
};

using DiscoveryErrorData = std::variant<std::monostate, ProviderFailure, InvalidField>;

struct DiscoveryError {
  DiscoveryErrorKind kind = DiscoveryErrorKind::provider;
  DiscoveryErrorData data;

  std::string_view code() const { return discovery_error_code(kind); }
  bool operator==(const DiscoveryError&) const = default;

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  // The message is cut to 256 bytes, never inside a UTF-8 sequence.
  static DiscoveryError provider(std::string_view operation, std::string_view message,
                                 std::optional<MdnsFailure> cause = std::nullopt);
  static DiscoveryError provider(std::string_view operation, const MdnsFailure& cause);
  static DiscoveryError invalid_field(std::string_view path, std::string_view reason);
  static DiscoveryError device_limit();
  static DiscoveryError of(DiscoveryErrorKind kind) { return DiscoveryError{kind, std::monostate{}}; }
};

// `text` cut to at most `limit` bytes at a UTF-8 character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit);

}  // namespace tarnuvo::discovery
