/*
 * Runs the commands that add a device by typed address or signed link, and the one that hands out
 * this engine's own link. Each test checks the same facts from several sides: the command's
 * result, the dashboard list, the route table with its generation counter, the diagnostics lines
 * and, once pairing has run, the database and the trust store. Tests that call without_runtime()
 * first see only the command's immediate effect; the others let pairing go on in the background
 * and wait for its diagnostics line before they look at what it left.
 */
#include "tarnuvo/commands/fallback_connections.hpp"

#include "device_test_support.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::commands {
namespace {

using namespace std::chrono_literals;
using identity::SocketAddress;
using state::DashboardErrorCode;
using state::RouteEntry;
using state::RouteIdentity;
using namespace testing;

// Takes the context as a pointer so that a test can also pass null, the state before start-up.
state::DashboardCommandResult add(std::shared_ptr<state::EngineContext> on, std::string text) {
  return add_fallback_connection(std::move(on), state::AddFallbackConnectionCommand{std::move(text)});
}

class FallbackConnections : public DeviceCommandTest {};

TEST_F(FallbackConnections, RefusedTextsChangeNothing) {
  without_runtime();
  const std::vector<SocketAddress> at{SocketAddress::v4({192, 0, 2, 44}, 7000)};
  const identity::DeviceIdentity& peer = server->engine.identity;
  std::string tampered = connect_link(peer, at, now(), now() + 300);
  // Swaps the last character for a different one in either case, so the link keeps its length but
  // no longer matches what was signed.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  identity::LinkNonce nonce{};
  // Properly built and unexpired, so it can be refused only for being the wrong kind of link.
  const std::string relay_link = *identity::build_relay_link(peer, nonce, at, now(), now() + 300, "code1");

  using enum DashboardErrorCode;
  // The code tells the reasons apart. The expired link had a life of 300 s that ended 700 s ago;
  // the one 601 s ahead is not over yet but gets the same code, because its expiry lies too far in
  // the future. The last two rows reach this device itself, once through its identity and once
  // through its port.
  const struct {
    const char* name;
    std::string text;
    DashboardErrorCode code;
  } cases[] = {
      {"empty", "", invalid_connection},
      {"white space", "   ", invalid_connection},
      {"host name", "localhost:40123", invalid_connection},
      {"no port", "192.168.1.20", invalid_connection},
      {"port 0", "192.168.1.20:0", invalid_connection},
      {"multicast", "224.0.0.1:40123", invalid_connection},
      {"unspecified", "0.0.0.0:40123", invalid_connection},
      {"leading space", " 192.168.1.20:40123", invalid_connection},
      {"trailing line feed", "192.168.1.20:40123\n", invalid_connection},
      {"longer than a link may be", std::string(2049, '1'), invalid_connection},
      {"another scheme", "tarnuvo://other/1/2", invalid_connection},
      {"relay link", relay_link, invalid_connection},
      {"expired link", connect_link(peer, at, now() - 1000, now() - 700), connection_expired},
      {"link 601 s ahead", connect_link(peer, at, now() + 1, now() + 601), connection_expired},
      {"tampered link", tampered, connection_tampered},
      {"own link", connect_link(client->identity, at, now(), now() + 300), self_connection},
      {"own listener on loopback", "127.0.0.1:" + std::to_string(kOwnPort), self_connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters are read anew for each row, so a refusal that still touched the list or the
    // routes is pinned to the row that caused it.
    const std::uint64_t revision = state::dashboard_snapshot().revision;
    const std::uint64_t generation = context->device_generation.load();
    const auto result = add(context, c.text);
    EXPECT_EQ(result.error, c.code);
    EXPECT_EQ(result.snapshot.revision, revision);
    EXPECT_TRUE(result.snapshot.devices.empty());
    EXPECT_EQ(route_count(), 0u);
    EXPECT_EQ(context->device_generation.load(), generation);
  }

  // Before start-up: the empty state with the code.
  EXPECT_EQ(add(nullptr, "192.168.1.20:40123").error, invalid_connection);
  // The null context has no list of its own to check, so this looks at the state shared by the
  // process.
  EXPECT_TRUE(listed_devices().empty());
}

TEST_F(FallbackConnections, AcceptedTextsAreListedUnderTheirKeys) {
  without_runtime();
  const auto typed = add(context, "192.168.1.20:40123");
  EXPECT_FALSE(typed.error);
  // The key is computed from the text exactly as typed.
  const std::string typed_key = testing::manual_key("192.168.1.20:40123");
  const auto device = listed(typed_key);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Manual 192.168.1.20:40123");
  EXPECT_EQ(device->platform, "Manual connection");
  EXPECT_EQ(device->addresses, std::vector<std::string>{"192.168.1.20:40123"});
  // Listed as reachable at once, before anything has answered, but neither verified nor given an
  // identity: an address alone does not say who is there.
  EXPECT_TRUE(device->reachable);
  EXPECT_FALSE(device->verified);
  EXPECT_EQ(device->identity, "");
  EXPECT_EQ(route_of(typed_key),
            (RouteEntry{.addresses = {SocketAddress::v4({192, 168, 1, 20}, 40123)}, .identity = RouteIdentity::none()}));

  // Loopback with a port this device does not listen on is another device.
  EXPECT_FALSE(add(context, "127.0.0.1:" + std::to_string(kOwnPort + 1)).error);

  // One IPv6 address in two spellings: two keys, two entries.
  EXPECT_FALSE(add(context, "[2001:db8::5]:40123").error);
  // Both spellings parse to the same address, yet the key follows the text, so neither replaces
  // the other.
  EXPECT_FALSE(add(context, "[2001:db8:0:0:0:0:0:5]:40123").error);
  EXPECT_TRUE(listed(testing::manual_key("[2001:db8::5]:40123")));
  EXPECT_TRUE(listed(testing::manual_key("[2001:db8:0:0:0:0:0:5]:40123")));
  // The IPv4 address, the loopback one and the two IPv6 spellings.
  EXPECT_EQ(listed_devices().size(), 4u);

  // The same link twice: one entry, the route generation raised once. A
  // device verified in the trust store shows verified with its identity.
  const Bytes32 peer_id = server_id();
  // The decision is stored before the link is added, so the entry can show verified from the start
  // without any pairing.
  ASSERT_TRUE(client->trust->with_lock([&](identity::TrustStore& store) {
    return identity::record_trust_decision(
        store, identity::PeerKey{peer_id, server->engine.identity.public_key()}, identity::PeerDecision::accept);
  }));
  // The IPv6 address comes first on purpose: the name must skip it for the IPv4 one, while the
  // route keeps both in the link's order.
  const std::vector<SocketAddress> at{SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 7001),
                                      SocketAddress::v4({192, 0, 2, 44}, 7000)};
  const std::string link = connect_link(server->engine.identity, at, now(), now() + 300);
  const std::uint64_t before = context->device_generation.load();
  EXPECT_FALSE(add(context, link).error);
  EXPECT_EQ(context->device_generation.load(), before + 1);
  EXPECT_FALSE(add(context, link).error);
  EXPECT_EQ(context->device_generation.load(), before + 1);
  // A link is listed under the id of the device that signed it, not under its text, which is why
  // adding it again finds the same entry.
  const std::string qr_key = state::device_route_key(peer_id);
  const auto after_twice = listed_devices();
  EXPECT_EQ(std::count_if(after_twice.begin(), after_twice.end(), [&](const auto& d) { return d.id == qr_key; }), 1);
  const auto signed_entry = listed(qr_key);
  ASSERT_TRUE(signed_entry);
  EXPECT_EQ(signed_entry->name, "QR 192.0.2.44:7000");  // the first IPv4 address
  EXPECT_TRUE(signed_entry->verified);
  EXPECT_EQ(signed_entry->identity, to_hex(peer_id));
  EXPECT_EQ(route_of(qr_key), (RouteEntry{.addresses = at, .identity = RouteIdentity::device_id(peer_id)}));

  // The list stays ordered by id.
  const auto devices = listed_devices();
  EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
  // These commands write no diagnostics line.
  EXPECT_EQ(count_lines("PAIR"), 0u);
}

TEST_F(FallbackConnections, ADeviceListedAlreadyKeepsOnlyItsEntry) {
  without_runtime();
  state::DashboardDevice discovered;
  // A discovered device is listed under the prefix of its id, a different key from the one a link
  // uses, so a plain comparison of keys would miss the duplicate.
  discovered.id = state::device_id_prefix_hex(server_id());
  discovered.name = "Discovered";
  discovered.addresses = {"192.0.2.60:7000"};
  put_listed(discovered);

  const auto by_link =
      add(context, connect_link(server->engine.identity, {SocketAddress::v4({192, 0, 2, 61}, 7000)}, now(), now() + 300));
  EXPECT_EQ(by_link.error, DashboardErrorCode::device_already_listed);
  ASSERT_EQ(by_link.snapshot.devices.size(), 1u);
  EXPECT_EQ(by_link.snapshot.devices[0].id, discovered.id);
  // The route entry stays for the sending code.
  EXPECT_TRUE(route_of(state::device_route_key(server_id())));

  // The other way round: a typed address carries no identity, so the match comes from the address
  // of the discovered entry.
  const auto by_address = add(context, "192.0.2.60:7000");
  EXPECT_EQ(by_address.error, DashboardErrorCode::device_already_listed);
  EXPECT_EQ(by_address.snapshot.devices.size(), 1u);
}

// Here the runtime stays in place, so the command returns with the typed entry listed and pairing
// with the listening peer follows in the background.
TEST_F(FallbackConnections, ATypedAddressPairsWithTheDeviceThatAnswers) {
  const std::string typed = server_address().to_string();
  const std::string key = testing::manual_key(typed);
  ASSERT_FALSE(add(context, typed).error);
  // (The peer, in this process too, remembers this engine as a reverse
  // device: it announced a listening port and closed after authenticating.)
  const std::string saved = "PAIR saved peer_id=" + state::device_id_prefix_hex(server_id());
  // The saved line marks the end of the wait, up to 30 s; everything below reads state that
  // pairing has changed. On a timeout the collected diagnostics lines are printed.
  ASSERT_TRUE(eventually([&] { return count_lines(saved) == 1; }, 30s))
      << ::testing::PrintToString(state::dashboard_snapshot().diagnostic_lines);

  const std::string qr_key = state::device_route_key(server_id());
  const auto paired = listed(qr_key);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->name, server->engine.display_name);
  EXPECT_FALSE(paired->platform.empty());
  EXPECT_EQ(paired->identity, to_hex(server_id()));
  EXPECT_EQ(paired->addresses, std::vector<std::string>{typed});
  // The list entry has moved from the typed key to the key of the device that answered.
  EXPECT_FALSE(listed(key));
  const RouteEntry entry{.addresses = {server_address()}, .identity = RouteIdentity::device_id(server_id())};
  EXPECT_EQ(route_of(qr_key), entry);
  // The route under the typed key stays, now pinned to the peer's identity, so a holder of the old
  // key still gets the same route.
  EXPECT_EQ(route_of(key), entry);
  EXPECT_EQ(sql("SELECT origin FROM manual_devices"), "added\n");
}

// The link is signed by a freshly made identity but carries the address of the running peer, so a
// device does answer, just not the one the link names.
TEST_F(FallbackConnections, ALinkAnsweredByAnotherDevicePinsNothing) {
  auto other = identity::generate_identity_key();
  ASSERT_TRUE(other);
  const std::string qr_key = state::device_route_key(other->device_id());
  // Adding succeeds, since the link itself is valid; the mismatch comes out only when the peer
  // proves its identity during the handshake.
  ASSERT_FALSE(add(context, connect_link(*other, {server_address()}, now(), now() + 300)).error);
  ASSERT_TRUE(eventually([&] { return count_lines("PAIR handshake_failed") == 1; }, 30s));
  // The line names the device from the link, not the one that answered.
  EXPECT_EQ(count_lines("PAIR handshake_failed target_id=" + qr_key + " code=identity.peer_not_at_address"), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM manual_devices"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM devices"), "0\n");
  // Neither identity may be left in the trust store, and the device that did answer must not be
  // listed either.
  EXPECT_TRUE(client->trust->with_lock([](identity::TrustStore& store) { return store.entries.empty(); }));
  EXPECT_FALSE(listed(state::device_route_key(server_id())));
}

TEST_F(FallbackConnections, DetailsCarryAFreshSignedLink) {
  EXPECT_EQ(fallback_connection_details(nullptr).error().code(), "dashboard.not_initialized");
  auto details = fallback_connection_details(context);
  // The link needs an address other devices could use, which depends on the machine running the
  // test, so its absence skips the test. Any other error fails it below.
  if (!details && details.error().code() == "connection.no_local_address") {
    GTEST_SKIP() << "this machine has no usable non-loopback address";
  }
  ASSERT_TRUE(details) << details.error().code();
  // Parsed the way a receiver would, so the signature and the expiry are checked along with the
  // fields.
  auto link = identity::parse_connect_link(details->connection_text, now());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->device_id, client->identity.device_id());
  EXPECT_EQ(link->expiry, now() + 300);
  EXPECT_EQ(details->expires_at, now() + 300);
  // The loop indexes both lists, so a difference in size has to stop the test here.
  ASSERT_EQ(details->addresses.size(), link->addresses.size());
  for (std::size_t i = 0; i < link->addresses.size(); ++i) {
    EXPECT_EQ(details->addresses[i], "lan " + link->addresses[i].to_string());
    // The port is the one SetUp stored as the listener's port.
    EXPECT_EQ(link->addresses[i].port, kOwnPort);
  }
  // Every call signs a new link.
  auto again = fallback_connection_details(context);
  ASSERT_TRUE(again);
  EXPECT_NE(again->connection_text, details->connection_text);
}

}  // namespace
}  // namespace tarnuvo::commands
