#pragma once
// Routes that a sender or the refresh verification found unreachable: the
// discovered peer is taken out of the list, and its announcements that repeat
// only these addresses are held back until a route probe reaches one of them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::state {

inline constexpr std::size_t kMaxRefusedRoutes = 64;

struct RefusedRoute {
  std::vector<identity::SocketAddress> routes;  // the failed candidates, as given
  std::chrono::steady_clock::time_point withdrawn_at{};
  std::optional<std::chrono::steady_clock::time_point> last_probe;  // start of the last route probe
  bool probing = false;                                              // a route probe runs
  bool operator==(const RefusedRoute&) const = default;
};

}  // namespace tarnuvo::state
