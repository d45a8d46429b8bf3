/*
 * Drives the saving and forgetting of manual devices on a client engine and reads the outcome back
 * from the device list, the route table, the diagnostic lines and the manual_devices table. The
 * steps of one test share that state, so their order matters: later checks count on devices an
 * earlier step saved. Reverse devices are tested as a table of sessions, then once more through
 * the hook the connection services hold. The last test needs no engine; it merges route entries
 * and matches discovery ids on plain values.
 */
#include "tarnuvo/commands/paired_records.hpp"

#include "device_test_support.hpp"
#include "tarnuvo/commands/fallback_connections.hpp"
#include "tarnuvo/connections/paired_devices.hpp"
#include "tarnuvo/identity/trust_store.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using connections::PairingSource;
using identity::SocketAddress;
using state::RelayRoute;
using state::RouteEntry;
using state::RouteIdentity;

// The tail replaces the last of the 32 bytes, so id_of(0xab, 1) and id_of(0xab, 2) differ in that
// byte alone and share a discovery prefix. Without a tail the last byte is 0, not n.
Bytes32 id_of(std::uint8_t n, std::uint8_t tail = 0) {
  Bytes32 id{};
  id.fill(n);
  id[31] = tail;
  return id;
}

class PairedRecords : public DeviceCommandTest {
 protected:
  void SetUp() override {
    DeviceCommandTest::SetUp();
    without_runtime();
  }
  // Keeps the order of the listing, so a caller can also check how the list is sorted.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& device : listed_devices()) ids.push_back(device.id);
    return ids;
  }
};

// A device found behind a typed address moves to its "qr" key in the list,
// shown with its announced name (made safe to show) and verified as the
// trust store holds it; the 33rd added device takes the oldest off the list.
TEST_F(PairedRecords, SavedDevicesInTheDeviceList) {
  for (std::uint8_t n = 1; n <= 32; ++n) {
    // Each save gets its own second, which makes id_of(1) plainly the oldest. With equal times
    // nothing would single out the device to evict.
    shared_test_clock()->advance(1s);
    connections::save_paired_device(*context, state::device_route_key(id_of(n)), id_of(n), "Device", "Linux",
                                    SocketAddress::v4({192, 0, 2, n}, 7000), PairingSource::added);
  }
  EXPECT_EQ(listed_devices().size(), 32u);
  EXPECT_TRUE(listed(state::device_route_key(id_of(1))));

  const std::string typed = "192.0.2.200:7000";
  // At this point no device id is known for the address, so the entry can only stand under the key
  // made from the typed text.
  ASSERT_FALSE(add_fallback_connection(context, {typed}).error);
  ASSERT_TRUE(listed(manual_key(typed)));
  const Bytes32 peer = server_id();
  // The decision is stored before the save, because the listed entry must already come out as
  // verified.
  ASSERT_TRUE(client->trust->with_lock([&](identity::TrustStore& store) {
    return identity::record_trust_decision(store, identity::PeerKey{peer, server->engine.identity.public_key()},
                                           identity::PeerDecision::accept);
  }));
  shared_test_clock()->advance(1s);
  // The name ends in a control character and a right-to-left override; each is replaced by one
  // U+FFFD. The platform is left empty to get the "Manual connection" fallback.
  connections::save_paired_device(*context, manual_key(typed), peer, "Desk\x07\u202E", "", SocketAddress::v4({192, 0, 2, 200}, 7000),
                                  PairingSource::added);

  EXPECT_EQ(count_lines("evicted=1"), 1u);
  const auto ids = listed_ids();
  // The 32 saved devices and the typed entry made 33. The save moves the typed entry to its device
  // key and evicts id_of(1), which leaves 32.
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_FALSE(listed(state::device_route_key(id_of(1))));
  EXPECT_FALSE(listed(manual_key(typed)));
  const auto shown = listed(state::device_route_key(peer));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Desk\uFFFD\uFFFD");
  EXPECT_EQ(shown->platform, "Manual connection");
  EXPECT_EQ(shown->addresses, std::vector<std::string>{typed});
  EXPECT_TRUE(shown->verified);
  EXPECT_EQ(shown->identity, to_hex(peer));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Both keys stay in the route table with the device's identity.
  const RouteEntry entry{.addresses = {SocketAddress::v4({192, 0, 2, 200}, 7000)}, .identity = RouteIdentity::device_id(peer)};
  EXPECT_EQ(route_of(state::device_route_key(peer)), entry);
  EXPECT_EQ(route_of(manual_key(typed)), entry);

  // A device discovery lists is shown by its discovered entry alone.
  state::DashboardDevice discovered;
  discovered.id = state::device_id_prefix_hex(id_of(2));
  put_listed(discovered);
  // Device 2 has been listed under its "qr" key since the loop. Saving it again, now with port
  // 7001, must take that entry away instead of refreshing it.
  connections::save_paired_device(*context, state::device_route_key(id_of(2)), id_of(2), "Device", "Linux",
                                  SocketAddress::v4({192, 0, 2, 2}, 7001), PairingSource::keep);
  EXPECT_FALSE(listed(state::device_route_key(id_of(2))));
  EXPECT_TRUE(listed(discovered.id));

  // Forgetting the only address takes the row, the route entry and the entry.
  connections::forget_device_address(*context, state::device_route_key(id_of(3)), SocketAddress::v4({192, 0, 2, 3}, 7000));
  EXPECT_FALSE(listed(state::device_route_key(id_of(3))));
  EXPECT_FALSE(route_of(state::device_route_key(id_of(3))));
  EXPECT_EQ(count_lines("PAIR address_forgotten peer_id=" + state::device_id_prefix_hex(id_of(3)) + " remaining=0"), 1u);
}

TEST_F(PairedRecords, ReverseDevicesOnlyForDirectSessionsWithAnAnnouncedPort) {
  const SocketAddress v4 = SocketAddress::v4({198, 51, 100, 7}, 51515);
  const SocketAddress v6 = SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 51516, 77, 3);
  const struct {
    const char* name;
    bool relayed;
    SocketAddress from;
    std::optional<std::uint16_t> port;
    std::string stored;  // empty: nothing stored
  } cases[] = {
      {"through a relay", true, v4, 40123, ""},
      {"no announced port", false, v4, std::nullopt, ""},
      {"direct IPv4", false, v4, 40123, "198.51.100.7:40123|reverse"},
      {"direct IPv6 drops flow and scope", false, v6, 40124, "[fd00::1]:40124|reverse"},
  };
  // Each case gets its own id, with tails 1 to 4 in table order, so the checks after the loop can
  // tell the relayed session (1) from the IPv6 one (4).
  std::uint8_t tail = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the query below shows the row of this case or no row.
    sql("DELETE FROM manual_devices");
    remember_reverse_manual_device(*context, c.relayed, c.from, id_of(0x44, ++tail), c.port, "Phone", "Android");
    // The query result ends each row with a newline and is an empty string when there is no row.
    EXPECT_EQ(sql("SELECT addresses, origin FROM manual_devices"), c.stored.empty() ? "" : c.stored + "\n");
  }
  EXPECT_FALSE(listed(state::device_route_key(id_of(0x44, 1))));
  const auto shown = listed(state::device_route_key(id_of(0x44, 4)));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Phone");
  EXPECT_EQ(shown->platform, "Android");

  // The listener's seam passes the connection's address and the announced port.
  sql("DELETE FROM manual_devices");
  connections::HandshakeOutcome outcome;
  outcome.peer.device_id = id_of(0x45);
  outcome.peer_listen_port = 40125;
  outcome.peer_display_name = "Laptop";
  connections::connection_services_of(*context).remember_reverse_manual_device(
      *context, outcome, transport::SocketAddress(asio::ip::make_address("127.0.0.9"), 60000));
  // The connection's port 60000 is dropped here too, in favour of the announced 40125.
  EXPECT_EQ(sql("SELECT addresses, origin FROM manual_devices"), "127.0.0.9:40125|reverse\n");
}

TEST(RouteRoutines, ProbeMergeAndDiscoveryIdMatches) {
  const RelayRoute relay{id_of(1), id_of(2)};
  const SocketAddress a = SocketAddress::v4({10, 0, 0, 1}, 1);
  const SocketAddress b = SocketAddress::v4({10, 0, 0, 2}, 2);
  std::map<std::string, RouteEntry> routes{
      {"kept", RouteEntry{.addresses = {a}, .relay_routes = {relay}, .identity = RouteIdentity::device_id(id_of(1))}},
  };
  // The probed entry brings a new address and identity but no relay route. The first two replace
  // what the table held, while the known relay route survives.
  merge_probed_route_entry(routes, "kept", RouteEntry{.addresses = {b}, .identity = RouteIdentity::discovery_id("x")});
  EXPECT_EQ(routes["kept"],
            (RouteEntry{.addresses = {b}, .relay_routes = {relay}, .identity = RouteIdentity::discovery_id("x")}));
  // An identity of none replaces a known one as well; the merge does not hold on to the better
  // identity.
  merge_probed_route_entry(routes, "kept", RouteEntry{.addresses = {a}, .identity = RouteIdentity::none()});
  EXPECT_EQ(routes["kept"], (RouteEntry{.addresses = {a}, .relay_routes = {relay}, .identity = RouteIdentity::none()}));
  const RouteEntry fresh{.addresses = {b}, .relay_routes = {relay}, .identity = RouteIdentity::device_id(id_of(3))};
  // For a key not yet in the table the entry goes in unchanged, with its relay routes.
  merge_probed_route_entry(routes, "new", fresh);
  EXPECT_EQ(routes["new"], fresh);

  const Bytes32 first = id_of(0xab, 1);
  const Bytes32 second = id_of(0xab, 2);
  const Bytes32 other = id_of(0xcd);
  const std::string text = state::device_id_prefix_hex(first);
  // The prefix does not reach the last byte, so two ids share it; both are returned, in the order
  // they were given.
  EXPECT_EQ(device_ids_matching_discovery_id({first, other, second}, text), (std::vector{first, second}));
  // The 0xab bytes give letters in the hex text, so upper case really changes it. The match is
  // exact: upper case fails, and so does the full hex of the id.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(device_ids_matching_discovery_id({first, second}, upper).empty());
  EXPECT_TRUE(device_ids_matching_discovery_id({first}, to_hex(first)).empty());
}

}  // namespace
}  // namespace tarnuvo::commands
