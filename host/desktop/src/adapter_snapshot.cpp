/*
 * Turns the kernel's view of links and addresses into one text, so that two results can be
 * compared to see whether the network changed. One netlink socket carries two dumps in a fixed
 * order: links first, to collect the usable interface indexes, then addresses, which are kept only
 * if their interface is among them. A sorted set makes the text independent of the kernel's
 * answering order. If either dump fails there is no snapshot, rather than a partial one.
 */
#include "tarnuvo/host/desktop/adapter_snapshot.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::host {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

// Matches fe80 to febf by the top two bits of the second byte: 0x9a passes (0x9a & 0xC0 is 0x80),
// 0xc0 does not. The size is tested first, so an IPv4 span is rejected.
bool isLinkLocal(std::span<const std::uint8_t> bytes) {
  return bytes.size() == 16 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

// Sends one dump request and hands every message of the answer to `each`;
// false when the socket fails, the kernel answers an error or 2 s pass.
bool dump(int fd, std::uint16_t type, std::uint32_t sequence,
          const std::function<void(const nlmsghdr&, std::span<const std::uint8_t>)>& each) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The answer repeats this number and the loop below skips messages with another one; both dumps
  // share a socket, so each needs its own.
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return false;
  }
  alignas(nlmsghdr) std::array<std::uint8_t, 32768> buffer{};
  // A dump can span several datagrams, each holding several messages, so reading goes on until
  // NLMSG_DONE. A receive time-out ends it as a failure.
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(got);
    while (size - offset >= sizeof(nlmsghdr)) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + offset, sizeof(header));
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) return false;
      if (header.nlmsg_seq == sequence) {
        if (header.nlmsg_type == NLMSG_DONE) return true;
        if (header.nlmsg_type == NLMSG_ERROR) return false;
        each(header, std::span<const std::uint8_t>(buffer.data() + offset, header.nlmsg_len));
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

// The attributes after a fixed header of `fixed` bytes: type -> payload.
std::map<std::uint16_t, std::span<const std::uint8_t>> attributes(std::span<const std::uint8_t> message,
                                                                  std::size_t fixed) {
  // The spans point into dump's receive buffer and hold only until the callback returns. When a
  // type occurs twice, emplace keeps the first.
  std::map<std::uint16_t, std::span<const std::uint8_t>> out;
  std::size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(fixed);
  while (offset + sizeof(rtattr) <= message.size()) {
    rtattr attribute{};
    std::memcpy(&attribute, message.data() + offset, sizeof(attribute));
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > message.size() - offset) break;
    out.emplace(attribute.rta_type,
                message.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    // The length leaves out padding: a one-byte payload has length 5, but the next attribute
    // starts 8 bytes on.
    offset += RTA_ALIGN(attribute.rta_len);
  }
  return out;
}

}  // namespace

std::string adapterEntry(const AdapterAddress& address) {
  std::string out = std::to_string(address.interfaceIndex) + "|";
  if (address.family == AF_INET) {
    appendHex(out, address.bytes);
    return out;
  }
  if (isLinkLocal(address.bytes)) {
    appendHex(out, address.bytes);
    return out;
  }
  // Masking folds the addresses of one interface and prefix into one entry, so a new host part
  // alone does not change the snapshot. With prefix 60 on interface 3, bits 60 to 63 (the low half
  // of byte 7) are cleared too: 2001:db8:0:12ab::5 gives 3|60/20010db8000012a00000000000000000.
  const int prefix = std::clamp(address.prefixLength, 0, 128);
  std::array<std::uint8_t, 16> masked{};
  std::copy_n(address.bytes.begin(), std::min<std::size_t>(address.bytes.size(), 16), masked.begin());
  for (int bit = prefix; bit < 128; ++bit) masked[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  out += std::to_string(prefix) + "/";
  appendHex(out, masked);
  return out;
}

std::optional<std::string> snapshotAdapters() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::nullopt;
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  std::set<int> usable;
  const bool links = dump(fd.get(), RTM_GETLINK, 1, [&](const nlmsghdr& header, std::span<const std::uint8_t> m) {
    if (header.nlmsg_type != RTM_NEWLINK || m.size() < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    ifinfomsg link{};
    std::memcpy(&link, m.data() + NLMSG_HDRLEN, sizeof(link));
    if ((link.ifi_flags & IFF_UP) == 0 || (link.ifi_flags & IFF_LOOPBACK) != 0) return;
    auto attrs = attributes(m, sizeof(ifinfomsg));
    // A link that reports no operational state stays usable.
    auto state = attrs.find(IFLA_OPERSTATE);
    if (state != attrs.end() && !state->second.empty() && state->second[0] != IF_OPER_UP &&
        state->second[0] != IF_OPER_UNKNOWN) {
      return;
    }
    usable.insert(link.ifi_index);
  });
  if (!links) return std::nullopt;

  std::set<std::string> entries;
  const bool addresses = dump(fd.get(), RTM_GETADDR, 2, [&](const nlmsghdr& header, std::span<const std::uint8_t> m) {
    if (header.nlmsg_type != RTM_NEWADDR || m.size() < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    ifaddrmsg address{};
    std::memcpy(&address, m.data() + NLMSG_HDRLEN, sizeof(address));
    if (address.ifa_family != AF_INET && address.ifa_family != AF_INET6) return;
    if (!usable.contains(static_cast<int>(address.ifa_index))) return;
    auto attrs = attributes(m, sizeof(ifaddrmsg));
    std::uint32_t flags = address.ifa_flags;
    // The header's flags field has only 8 bits; the 32-bit attribute replaces it when present.
    if (auto wide = attrs.find(IFA_FLAGS); wide != attrs.end() && wide->second.size() >= 4) {
      std::memcpy(&flags, wide->second.data(), 4);
    }
    if ((flags & IFA_F_DADFAILED) != 0) return;
    // On a point-to-point IPv4 link IFA_ADDRESS is the peer's address, so IFA_LOCAL, our own, is
    // preferred.
    auto bytes = attrs.find(IFA_LOCAL);
    if (bytes == attrs.end()) bytes = attrs.find(IFA_ADDRESS);
    const std::size_t size = address.ifa_family == AF_INET ? 4 : 16;
    if (bytes == attrs.end() || bytes->second.size() != size) return;
    entries.insert(adapterEntry({static_cast<int>(address.ifa_index), address.ifa_family, bytes->second,
                                 address.ifa_prefixlen}));
  });
  if (!addresses) return std::nullopt;

  std::string snapshot;
  for (const auto& entry : entries) snapshot += entry + ";";
  return snapshot;
}

}  // namespace tarnuvo::host
