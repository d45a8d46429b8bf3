/*
 * Converts IPv4 and IPv6 socket addresses between a family-tagged value, text and the system's
 * sockaddr structures, and sorts them into numbered ranges. Address bytes stay in network order
 * throughout, IPv4 using the first four bytes of ip, while port and flowinfo are held in host
 * order and swapped only at the sockaddr boundary. Both parse and from_sockaddr build their
 * results through v4 and v6. Text carries the scope id but not flowinfo, so a trip through
 * to_string and parse sets flowinfo to 0.
 */
#include "tarnuvo/identity/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarnuvo::identity {
namespace {

// Decimal digits only (leading zeros allowed), within `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value within max before the next multiplication, so the
    // 64-bit sum cannot wrap for the 16-bit and 32-bit limits used here. With max 65535, "65536"
    // gets as far as 6553 and is refused at its last digit.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

void append_hex(std::string& out, unsigned value) {
  // Eight characters hold any 32-bit value in hex. to_chars writes neither leading zeros nor a
  // terminator, so 0x0db8 becomes "db8".
  char buffer[8];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  out.append(buffer, end);
}

std::string ipv4_text(const std::uint8_t* ip) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

// Words 2001 db8 0 0 1 0 0 1 hold two zero runs of length 2, at 2 and 5. The first wins, giving
// "2001:db8::1:0:0:1".
std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  std::array<unsigned, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i] = (unsigned(ip[2 * i]) << 8) | ip[2 * i + 1];

  // IPv4-mapped addresses keep the dotted form of their last 32 bits.
  const bool mapped = std::all_of(words.begin(), words.begin() + 5, [](unsigned w) { return w == 0; }) &&
                      words[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_text(ip.data() + 12);

  // The longest run of two or more zero words becomes "::" (the first on a tie).
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero word is written as "0", not shortened.
  if (best_length < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Lands on the last word of the run, because the loop's own increment then steps past it. An
      // all-zero address ends here as "::".
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    append_hex(out, words[i]);
  }
  return out;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress out;
  out.family = Family::v4;
  std::copy(ip.begin(), ip.end(), out.ip.begin());
  out.port = port;
  return out;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) {
  SocketAddress out;
  out.family = Family::v6;
  out.ip = ip;
  out.port = port;
  out.flowinfo = flowinfo;
  out.scope_id = scope_id;
  return out;
}

bool SocketAddress::is_unicast() const {
  if (is_v4()) {
    const bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
    // The mask keeps the top four bits, so first bytes 224 to 239 match and 240 does not.
    const bool multicast = (ip[0] & 0xf0) == 0xe0;  // 224.0.0.0/4
    return !unspecified && !multicast;
  }
  const bool unspecified = std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
  const bool multicast = ip[0] == 0xff;  // ff00::/8
  return !unspecified && !multicast;
}

std::string SocketAddress::to_string() const {
  if (is_v4()) return ipv4_text(ip.data()) + ":" + std::to_string(port);
  // The brackets keep the port's colon apart from those of the address, and the scope goes inside
  // them, as in "[fe80::1%3]:8080".
  std::string out = "[" + ipv6_text(ip);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  out += "]:" + std::to_string(port);
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  if (text.size() > 128) return std::nullopt;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A colon must follow the bracket, which also keeps the substr at close + 2 in range. A
    // missing port then reaches parse_decimal as empty text and is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      // The scope must be a number; an interface name such as "%eth0" is refused.
      auto parsed = parse_decimal<std::uint32_t>(inside.substr(percent + 1), UINT32_MAX);
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inside = inside.substr(0, percent);
    }
    auto port = parse_decimal<std::uint16_t>(text.substr(close + 2), UINT16_MAX);
    if (!port) return std::nullopt;
    std::string host(inside);
    std::array<std::uint8_t, 16> ip{};
    if (::inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return v6(ip, *port, 0, scope);
  }
  // IPv6 needs brackets: "::1:80" splits into host "::1" and port 80, and inet_pton refuses that
  // host for AF_INET.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), UINT16_MAX);
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::array<std::uint8_t, 4> ip{};
  if (::inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, *port);
}

// Returns the length of the structure actually filled in, which is smaller than sockaddr_storage
// and is what socket calls expect beside the pointer.
socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_flowinfo = htonl(flowinfo);
  in6->sin6_scope_id = scope_id;
  std::memcpy(&in6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copying into a local avoids reading through a pointer that may not be aligned for
    // sockaddr_in.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return v4(ip, ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    return v6(ip, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

int classify_address_scope(const SocketAddress& a) {
  const auto& ip = a.ip;
  if (a.is_v4()) {
    if (ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168)) return 0;
    if (ip[0] == 169 && ip[1] == 254) return 5;
    return 3;
  }
  if ((ip[0] & 0xFE) == 0xFC) return 1;
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return 4;
  return 2;
}

}  // namespace tarnuvo::identity
