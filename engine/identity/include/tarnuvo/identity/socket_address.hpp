#pragma once
// A numeric IPv4 or IPv6 socket address, its standard text form
// ("IPv4:port", "[IPv6]:port", "[IPv6%scope]:port") and its reader.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnuvo::identity {

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                          std::uint32_t scope_id = 0);

  bool is_v4() const { return family == Family::v4; }
  // Neither the unspecified address nor a multicast one.
  bool is_unicast() const;

  // The standard text form; IPv6 in RFC 5952 canonical text, the numeric
  // scope id after "%" when it is not 0.
  std::string to_string() const;

  // Reads "IPv4:port" or "[IPv6]:port" (with an optional "%" and numeric
  // scope id inside the brackets); nothing for any other text.
  static std::optional<SocketAddress> parse(std::string_view text);

  // Conversions to and from the system's socket address structures.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);

  bool operator==(const SocketAddress&) const = default;
};

// 0 IPv4 private, 1 IPv6 unique local, 2 other IPv6, 3 other IPv4,
// 4 IPv6 link-local, 5 IPv4 link-local. Consecutive dial candidates of one
// class are dialed together.
int classify_address_scope(const SocketAddress& address);

}  // namespace tarnuvo::identity
