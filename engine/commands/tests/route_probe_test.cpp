/*
 * Checks the two questions asked about a route: whether one of its addresses answers, and whether
 * it leads back to this device. The first is tested with real loopback sockets, the second with a
 * bare engine context and a given list of interface addresses, so the result does not depend on
 * the machine's network.
 */
#include "tarnuvo/commands/route_probe.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::commands {
namespace {

identity::SocketAddress text_address(const std::string& text) {
  // A text that does not parse marks the test as failed, yet a default address is returned so that
  // the caller can go on.
  auto parsed = identity::SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(identity::SocketAddress{});
}

// A loopback port that listens, and one that is closed.
struct LoopbackPorts {
  UniqueFd listening{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t open = 0;
  std::uint16_t closed = 0;
  LoopbackPorts() {
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof any;
    EXPECT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&any), size), 0);
    // Nobody accepts here. The kernel completes connections into the backlog, which is enough for
    // a probe to succeed.
    EXPECT_EQ(::listen(listening.get(), 4), 0);
    ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&any), &size);
    open = ntohs(any.sin_port);
    // Bound while the first socket is still open, so the two ports differ. It never listens.
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    any.sin_port = 0;
    ::bind(other.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    size = sizeof any;
    ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&any), &size);
    closed = ntohs(any.sin_port);  // released again when `other` closes
  }
};

TEST(ProbeAddresses, FirstAnsweringAddressDecides) {
  LoopbackPorts ports;
  const auto open = text_address("127.0.0.1:" + std::to_string(ports.open));
  const auto closed = text_address("127.0.0.1:" + std::to_string(ports.closed));
  EXPECT_FALSE(probe_addresses_reachable({}));
  EXPECT_FALSE(probe_addresses_reachable(std::vector{closed}));
  // A closed address does not end the search; the next one is tried.
  EXPECT_TRUE(probe_addresses_reachable(std::vector{closed, open}));
  EXPECT_TRUE(probe_addresses_reachable(std::vector{open}));
}

TEST(LocalTarget, OwnListenerAddressesAndIdentity) {
  state::EngineContextSetup setup;
  setup.initial_listener_port = 40123;
  state::EngineContext context(std::move(setup));
  // The interface comes with port 0, so just its IP counts; the port is compared with the
  // listener's.
  const std::vector<identity::SocketAddress> interfaces{text_address("192.168.1.5:0")};
  struct Case {
    std::vector<std::string> addresses;
    bool local;
  };
  // One matching address is enough, and both IP and port must match. Loopback counts although the
  // interface list does not name it.
  const Case cases[] = {
      {{"127.0.0.1:40123"}, true},
      {{"127.0.0.1:40124"}, false},
      {{"10.0.0.1:40123", "192.168.1.5:40123"}, true},
      {{"192.168.1.5:40000"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    state::RouteEntry entry;
    for (const auto& text : c.addresses) entry.addresses.push_back(text_address(text));
    EXPECT_EQ(is_local_device_target(context, entry, interfaces), c.local) << ::testing::PrintToString(c.addresses);
  }
  context.listener_port.store(40200);
  state::RouteEntry moved{{text_address("127.0.0.1:40200")}, {}, state::RouteIdentity::discovery_id("x")};
  EXPECT_TRUE(is_local_device_target(context, moved, interfaces)) << "the current port counts once set";
}

}  // namespace
}  // namespace tarnuvo::commands
