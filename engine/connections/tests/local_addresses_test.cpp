// The rules of this device's two address lists over adapter lists made by
// the test, and one read of the system's own adapters.
#include "tarnuvo/connections/local_addresses.hpp"

#include <gtest/gtest.h>

namespace tarnuvo::connections {
namespace {

// Gives an up, ordinary IPv4 adapter unless the caller says otherwise. The port is set to 0, so
// the 4000, 9 or 7 seen in the results comes from the argument of the list functions.
AdapterAddress adapter(std::string name, std::array<std::uint8_t, 4> ip, bool up = true, bool p2p = false) {
  return AdapterAddress{std::move(name), up, p2p, identity::SocketAddress::v4(ip, 0)};
}

std::vector<std::string> texts(const std::vector<InterfaceAddress>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.address.to_string() + "/" + std::to_string(entry.rank));
  return out;
}

TEST(LocalAddresses, Tables) {
  // fd00::1 on an adapter that is up and not point-to-point, so the address family is what keeps
  // it out.
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0xfd;
  v6[15] = 1;
  const std::vector<AdapterAddress> adapters = {
      adapter("eth0", {192, 168, 1, 20}),
      adapter("lo", {127, 0, 0, 1}),
      adapter("wlan0", {10, 0, 0, 5}),
      adapter("eth1", {169, 254, 3, 4}),
      adapter("vEthernet (Default Switch)", {172, 20, 0, 1}),
      adapter("ppp0", {10, 64, 0, 2}, true, true),
      adapter("wg0", {100, 64, 0, 7}, true, true),
      adapter("tailscale0", {100, 100, 1, 1}),
      adapter("eth2", {203, 0, 113, 9}),
      adapter("down0", {192, 168, 9, 9}, false),
      adapter("eth3", {0, 0, 0, 0}),
      adapter("eth4", {224, 0, 0, 251}),
      adapter("eth5", {10, 0, 0, 5}),  // the same address on another adapter
      AdapterAddress{"eth0", true, false, identity::SocketAddress::v6(v6, 0)},
  };

  // Enumeration: the system's order; IPv6, loopback, down, 0.0.0.0 and
  // multicast left out; point-to-point and vEthernet ranked 255.
  EXPECT_EQ(texts(interface_addresses_of(adapters, 4000)),
            (std::vector<std::string>{"192.168.1.20:4000/0", "10.0.0.5:4000/0", "169.254.3.4:4000/0",
                                      "172.20.0.1:4000/255", "10.64.0.2:4000/255", "100.64.0.7:4000/255",
                                      "100.100.1.1:4000/0", "203.0.113.9:4000/0", "10.0.0.5:4000/0"}));

  // Connection list: private first, then by address; link-local and public
  // after them; duplicates once.
  auto connection = connection_addresses_of(adapters, 4000);
  ASSERT_TRUE(connection);
  EXPECT_EQ(texts(*connection),
            (std::vector<std::string>{"10.0.0.5:4000/0", "192.168.1.20:4000/0", "100.100.1.1:4000/0",
                                      "169.254.3.4:4000/0", "203.0.113.9:4000/0"}));

  // Relay list: private and shared addresses only; virtual adapters rank 2,
  // other point-to-point adapters left out.
  auto relay = relay_addresses_of(adapters, 4000);
  ASSERT_TRUE(relay);
  EXPECT_EQ(texts(*relay), (std::vector<std::string>{"10.0.0.5:4000/0", "192.168.1.20:4000/0",
                                                     "100.100.1.1:4000/2", "172.20.0.1:4000/2"}));
}

TEST(LocalAddresses, EmptyListsAndTheCap) {
  // The ppp0 address is private and up, yet it counts for neither list. With nothing left the
  // functions return an error, not an empty list.
  const std::vector<AdapterAddress> none = {adapter("lo", {127, 0, 0, 1}), adapter("ppp0", {10, 1, 1, 1}, true, true)};
  EXPECT_EQ(connection_addresses_of(none, 1).error().code(), "connection.no_local_address");
  EXPECT_EQ(relay_addresses_of(none, 1).error().code(), "connection.no_local_address");
  // A public address is good enough for the connection list, but alone it leaves the relay list
  // empty.
  EXPECT_EQ(relay_addresses_of({adapter("eth0", {203, 0, 113, 1})}, 1).error().code(),
            "connection.no_local_address");

  std::vector<AdapterAddress> many;
  // Added from .20 down to .1, so cutting before sorting would keep .20 to .13. The expected .1 to
  // .8 show that the list is sorted first and cut afterwards.
  for (std::uint8_t i = 20; i > 0; --i) many.push_back(adapter("eth" + std::to_string(i), {10, 0, 0, i}));
  auto capped = connection_addresses_of(many, 9);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), kMaxLocalAddresses);
  EXPECT_EQ(capped->front().address.to_string(), "10.0.0.1:9");
  EXPECT_EQ(capped->back().address.to_string(), "10.0.0.8:9");
  EXPECT_EQ(relay_addresses_of(many, 9)->size(), kMaxLocalAddresses);
}

TEST(LocalAddresses, SystemAdaptersAreRead) {
  auto adapters = read_adapter_addresses();
  ASSERT_TRUE(adapters);
  // The raw read still holds the loopback adapter, which the list below must leave out. The name
  // "lo" ties this check to systems that call it so.
  const bool has_loopback = std::any_of(adapters->begin(), adapters->end(), [](const AdapterAddress& a) {
    return a.name == "lo" && a.address.is_v4() && a.address.ip[0] == 127 && a.up;
  });
  EXPECT_TRUE(has_loopback);
  auto listed = list_interface_addresses(7);
  ASSERT_TRUE(listed);
  // How many addresses the machine has is unknown, so the checks are those that hold for whichever
  // are listed; the loop accepts an empty list.
  for (const auto& entry : *listed) {
    EXPECT_TRUE(entry.address.is_v4());
    EXPECT_EQ(entry.address.port, 7);
    EXPECT_NE(entry.address.ip[0], 127);
  }
}

}  // namespace
}  // namespace tarnuvo::connections
