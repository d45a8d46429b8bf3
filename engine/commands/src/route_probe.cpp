/*
 * Tests whether a peer's addresses accept a TCP connection and whether a route leads back to this
 * device. Probing opens a connection and closes it again without sending data. The self check
 * compares identities first and then addresses, using the port this device listens on.
 */
#include "tarnuvo/commands/route_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/identity/device_identity.hpp"

namespace tarnuvo::commands {

namespace {

bool connect_once(const identity::SocketAddress& address, std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  // Non-blocking, so connect returns at once and the poll below limits the wait. UniqueFd closes
  // the socket on each return path.
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // Fixed once, so interrupted waits do not extend the limit: with 300 ms, a signal after 100 ms
  // leaves 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A refused connection also wakes poll, so SO_ERROR has to tell success from failure.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

}  // namespace

// Addresses are tried in turn until one answers, each with the full limit: three silent ones at
// 500 ms take about 1.5 s. An empty list gives false.
bool probe_addresses_reachable(std::span<const identity::SocketAddress> addresses, std::chrono::milliseconds limit) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const identity::SocketAddress& address) { return connect_once(address, limit); });
}

std::uint16_t local_listener_port(const state::EngineContext& context) {
  const std::uint16_t current = context.listener_port.load();
  // Zero means no current port is set, so the initial one is used.
  return current != 0 ? current : context.initial_listener_port;
}

bool is_local_device_target(const state::EngineContext& context, const state::RouteEntry& target,
                            std::span<const identity::SocketAddress> interface_addresses) {
  if (const Bytes32* id = target.identity.device(); id && context.identity && *id == context.identity->device_id()) {
    return true;
  }
  const std::uint16_t port = local_listener_port(context);
  const identity::SocketAddress loopback = identity::SocketAddress::v4({127, 0, 0, 1}, port);
  for (const identity::SocketAddress& address : target.addresses) {
    if (address == loopback) return true;
    for (identity::SocketAddress local : interface_addresses) {
      // Both IP and port must match, so another port on this machine is not taken for this device.
      local.port = port;
      if (address == local) return true;
    }
  }
  return false;
}

}  // namespace tarnuvo::commands
