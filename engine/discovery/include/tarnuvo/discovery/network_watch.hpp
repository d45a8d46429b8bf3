#pragma once
// Network changes of a Linux desktop, seen by the engine itself: a route
// netlink socket subscribed to link, address and route notifications. A
// burst of notifications (an interface coming up announces its link, then
// each address, then tentative IPv6 addresses again) is reported once, when
// it has been quiet for 500 ms or 3 s after it began.
//
// Its own library on common only (`tarnuvo_network_watch`), so the main
// program can own a watch without the engine; the engine's forwarder is in
// network_change_forwarder.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::discovery {

inline constexpr std::string_view kNetworkWatchThread = "tarnuvo-network-watch";
inline constexpr std::chrono::milliseconds kNetworkSettle{500};
inline constexpr std::chrono::seconds kNetworkBurstLimit{3};

// Whether one netlink datagram tells of a change: a link or address added or
// removed, a default route of the main table added or removed, or an error
// message. Malformed headers end the walk.
bool is_network_change(std::span<const std::uint8_t> datagram);

class NetworkWatch {
 public:
  using Handler = std::function<void()>;

  // Subscribes in the calling thread's network namespace and starts the
  // thread "tarnuvo-network-watch", which calls `on_change` once per burst.
  static Result<std::unique_ptr<NetworkWatch>, IoError> start(Handler on_change);

  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  // Stops the thread and waits for it (a running handler finishes first).
  ~NetworkWatch();

 private:
  NetworkWatch(UniqueFd socket, UniqueFd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}
  void run(const Handler& on_change);

  UniqueFd socket_;
  UniqueFd wake_;  // an eventfd written once to stop
  std::thread thread_;
};

}  // namespace tarnuvo::discovery
