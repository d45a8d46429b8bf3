/*
 * Listens to the kernel's netlink route notifications on a thread of its own and turns bursts of
 * them into single calls of a handler. The socket is bound before the thread starts, so changes
 * that follow a successful start are queued for it. The thread then loops between poll, draining
 * the socket and checking whether a report is due. An eventfd written by the destructor ends the
 * loop, and the join there keeps both descriptors open until the thread is done.
 */
#include "tarnuvo/discovery/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace tarnuvo::discovery {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A route message (its header at `message`) for a default route of the
// main table.
bool is_default_route_change(std::span<const std::uint8_t> message) {
  // 28 bytes are needed, a 16-byte header plus a 12-byte rtmsg; a shorter message counts as no
  // change instead of being read past its end.
  if (message.size() < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  rtmsg route{};
  std::memcpy(&route, message.data() + NLMSG_HDRLEN, sizeof(route));
  return route.rtm_table == RT_TABLE_MAIN && route.rtm_dst_len == 0;
}

int poll_timeout_ms(std::optional<SteadyClock::time_point> due) {
  if (!due) return -1;  // only a notification or the stop wakes the thread
  // Rounded up, since 0.4 ms cut to 0 would make poll spin until the due time. A wait over a
  // minute is cut short, which only costs an extra turn of the loop.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

bool is_network_change(std::span<const std::uint8_t> datagram) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, datagram.data() + offset, sizeof(header));
    // A length of 0 would keep the loop in place and one past the end would read foreign bytes, so
    // either ends the scan.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) return false;
    switch (header.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case NLMSG_ERROR:
        return true;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        if (is_default_route_change(datagram.subspan(offset, header.nlmsg_len))) return true;
        break;
      default:
        break;
    }
    // Messages start on 4-byte bounds, so a length of 30 advances by 32. That can pass the end of
    // the datagram, and the check below keeps the unsigned subtraction above from wrapping.
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (offset >= datagram.size()) break;
  }
  return false;
}

Result<std::unique_ptr<NetworkWatch>, IoError> NetworkWatch::start(Handler on_change) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return fail(IoError::from_errno("netlink_socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return fail(IoError::from_errno("netlink_bind", errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(IoError::from_errno("eventfd", errno));

  std::unique_ptr<NetworkWatch> watch(new NetworkWatch(std::move(socket), std::move(wake)));
  try {
    watch->thread_ = std::thread([raw = watch.get(), on_change = std::move(on_change)] {
      // The kernel keeps 15 bytes of a thread's name.
      const std::string name(kNetworkWatchThread.substr(0, 15));
      ::pthread_setname_np(::pthread_self(), name.c_str());
      raw->run(on_change);
    });
  } catch (const std::system_error& failure) {
    return fail(IoError::from_errno("thread_start", failure.code().value()));
  }
  return watch;
}

// Waits for a handler call in progress, so the watch must not be destroyed from inside the
// handler: a thread cannot join itself.
NetworkWatch::~NetworkWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }
}

void NetworkWatch::run(const Handler& on_change) {
  // The burst's first change, meaningful while a report is due.
  SteadyClock::time_point burst_start{};
  std::optional<SteadyClock::time_point> due;
  alignas(nlmsghdr) std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    std::array<pollfd, 2> waits{pollfd{wake_.get(), POLLIN, 0}, pollfd{socket_.get(), POLLIN, 0}};
    const int ready = ::poll(waits.data(), waits.size(), poll_timeout_ms(due));
    if (ready < 0 && errno != EINTR) return;
    if (waits[0].revents != 0) return;

    bool changed = false;
    if (waits[1].revents != 0) {
      for (;;) {
        const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
          if (errno == ENOBUFS) changed = true;  // notifications were lost: assume the worst
          if (errno == EINTR || errno == ENOBUFS) continue;
          break;  // EAGAIN: drained
        }
        if (got == 0) break;
        if (is_network_change(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)))) {
          changed = true;
        }
      }
    }
    const auto now = SteadyClock::now();
    if (changed) {
      if (!due) burst_start = now;
      // Each change pushes the report back, but not beyond the limit counted from the burst's
      // first change. If the settle time were 1 s and the limit 5 s, changes at 0 s and 0.5 s
      // would report at 1.5 s, and a steady stream at 5 s.
      due = std::min(now + kNetworkSettle, burst_start + kNetworkBurstLimit);
    }
    if (due && now >= *due) {
      // Cleared first so that the next change opens a new burst. The handler runs on this thread,
      // and notifications wait in the socket meanwhile.
      due.reset();
      on_change();
    }
  }
}

}  // namespace tarnuvo::discovery
