#pragma once
// Signed connect and relay links: the text that carries a device's identity
// and numeric addresses (and, for a relay, its join code) from one device to
// another, as "tarnuvo://connect/..." / "tarnuvo://relay/..." or as the web
// form under the link web base. Pure functions: the caller supplies the time
// and the nonce.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::identity {

using LinkNonce = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kConnectScheme = "tarnuvo://connect/";
inline constexpr std::string_view kRelayScheme = "tarnuvo://relay/";
inline constexpr std::size_t kLinkMaxSize = 2048;
inline constexpr std::uint64_t kLinkMaxLifetimeSeconds = 600;
// The lifetimes the issuers give their links.
inline constexpr std::uint64_t kConnectLinkLifetimeSeconds = 300;
inline constexpr std::uint64_t kRelayLinkLifetimeSeconds = 600;
inline constexpr std::size_t kLinkMaxAddresses = 8;

// The HTTPS origin of the web forms, a build setting (no trailing slash).
std::string_view link_web_base();

struct ConnectLink {
  std::uint64_t expiry = 0;  // seconds since the Unix epoch
  Bytes32 device_id{};
  Bytes32 public_key{};
  LinkNonce nonce{};
  std::vector<SocketAddress> addresses;
  bool operator==(const ConnectLink&) const = default;
};

struct RelayLink {
  std::uint64_t expiry = 0;
  Bytes32 device_id{};
  Bytes32 public_key{};
  LinkNonce nonce{};
  std::vector<SocketAddress> addresses;
  std::string join_code;
  bool operator==(const RelayLink&) const = default;
};

enum class LinkErrorKind : std::uint8_t {
  scheme_not_recognised,
  unsupported_version,
  too_large,
  invalid_field,
  expired,
  lifetime_out_of_range,
  bad_signature,
  identity_mismatch,
};

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::invalid_field;
  std::uint16_t version = 0;  // unsupported_version: the version read, 0 when unreadable
  std::string field;          // invalid_field: "payload", "expiry", "device_id", ...
  std::string reason;         // invalid_field: a fixed reason text

  bool operator==(const LinkError&) const = default;
};

// "connection.qr_scheme", "connection.invalid_address", ... as the callers report it.
std::string_view link_error_code(const LinkError& error);

Result<std::string, LinkError> build_connect_link(const DeviceIdentity& identity, const LinkNonce& nonce,
                                                  const std::vector<SocketAddress>& addresses,
                                                  std::uint64_t now, std::uint64_t expiry);

Result<std::string, LinkError> build_relay_link(const DeviceIdentity& identity, const LinkNonce& nonce,
                                                const std::vector<SocketAddress>& addresses,
                                                std::uint64_t now, std::uint64_t expiry,
                                                std::string_view join_code);

Result<ConnectLink, LinkError> parse_connect_link(std::string_view text, std::uint64_t now);
Result<RelayLink, LinkError> parse_relay_link(std::string_view text, std::uint64_t now);

bool has_connect_link_prefix(std::string_view text);
bool has_relay_link_prefix(std::string_view text);

// One address typed by the user.
Result<SocketAddress, LinkError> parse_link_socket_address(std::string_view text);

// The clock's wall time in whole seconds since the Unix epoch; nothing when
// the clock is before the epoch.
std::optional<std::uint64_t> unix_seconds(const Clock& clock);

}  // namespace tarnuvo::identity
