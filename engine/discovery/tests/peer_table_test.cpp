// The peer table: local id, limits, eviction, moved instances, address
// carry-over, candidate order, merged views, expiry, touch, lookup, clear.
#include <gtest/gtest.h>

#include "tarnuvo/discovery/peer_table.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery {
namespace {

using testing::addr;
using namespace std::chrono_literals;

// Time is passed to the table functions that need it, so a fixed start lets a lease end be checked
// to the exact value, such as t0 + 120s, without sleeping.
const Instant t0 = Instant(std::chrono::hours(1000));

// The bytes after the second stay zero, so the two arguments alone decide how ids compare. The
// tests on change order rely on id_of(2) sorting before id_of(9).
DiscoveryId id_of(std::uint8_t first, std::uint8_t second = 0) {
  DiscoveryId id{};
  id[0] = first;
  id[1] = second;
  return id;
}

// Builds an observation that is valid by default: a 120s lease, one capability and a non-empty
// name. A test then varies just the field it is about.
DiscoveryObservation observation(DiscoveryId id, std::string instance, std::vector<std::string> addresses,
                                 std::chrono::nanoseconds ttl = 120s, std::string name = "Peer") {
  DiscoveryObservation o;
  o.instance = std::move(instance);
  o.display_name = std::move(name);
  o.capabilities = {"relay-v1"};
  for (const auto& a : addresses) o.addresses.push_back(addr(a));
  o.ttl = ttl;
  o.id = id;
  return o;
}

// Feeds one observation through the same entry point as removals and clears. A refusal is recorded
// as a test failure, but the test goes on with an empty change list.
std::vector<PeerChange> apply(PeerTable& table, const DiscoveryObservation& o, Instant now = t0) {
  auto result = apply_discovery_event(table, Observation{o}, now);
  EXPECT_TRUE(result) << (result ? "" : std::string(result.error().code()));
  return result.value_or(std::vector<PeerChange>{});
}

// std::get throws when the change is a PeerRemoved, so this also checks the kind of change. The
// reference points into the change, which must outlive it.
const PeerView& updated(const PeerChange& change) { return std::get<PeerUpdated>(change).view; }

std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(PeerTable, LocalIdIsIgnoredAndInvalidObservationsChangeNothing) {
  // The constructor argument is the device's own id. An observation carrying it succeeds with no
  // changes, rather than failing.
  PeerTable table(id_of(7));
  auto changes = apply(table, observation(id_of(7), "self", {"192.168.1.2:9"}));
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(table.peers.empty());

  // The loopback address makes the whole observation invalid, although the other fields are fine.
  auto bad = observation(id_of(1), "bad", {"127.0.0.1:9"});
  auto result = apply_discovery_event(table, Observation{bad}, t0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "discovery.invalid_field");
  // Both maps are checked, because an instance name left in the index without its peer would break
  // later lookups.
  EXPECT_TRUE(table.peers.empty() && table.instance_index.empty());

  // Clearing an empty table is a success with nothing to report, not an error.
  auto cleared = apply_discovery_event(table, Clear{}, t0);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
}

TEST(PeerTable, TwoHundredFiftySevenPeersHitTheLimitButKnownOnesStillApply) {
  // The local id must differ from the 256 ids below, or one of them would be ignored and the table
  // would end up one short. Their second byte is 1, here it is 0xFF.
  PeerTable table(id_of(0xFF, 0xFF));
  for (int i = 0; i < 256; ++i) {
    apply(table, observation(id_of(static_cast<std::uint8_t>(i), 1), "p" + std::to_string(i), {"10.0.0.1:9"}));
  }
  ASSERT_EQ(table.peers.size(), 256u);
  // A new id, even under a known instance name, is refused.
  auto refused = apply_discovery_event(table, Observation{observation(id_of(3, 9), "p3", {"10.0.0.2:9"})}, t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "discovery.device_limit");
  // The refusal comes before "p3" is taken from its old peer. Otherwise a refused observation
  // would leave the name pointing at an id that is not in the table.
  EXPECT_EQ(table.instance_index.at("p3"), id_of(3, 1));
  // The limit counts peers, not instances. An id that is already held may therefore gain a second
  // instance while the table is full.
  auto known = apply(table, observation(id_of(3, 1), "p3-second", {"10.0.0.2:9"}));
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(table.peers.at(id_of(3, 1)).size(), 2u);
}

TEST(PeerTable, NinthInstanceEvictsTheEarliestLeaseFirstInNameOrderOnTies) {
  PeerTable table(id_of(0));
  const auto peer = id_of(1);
  // i0 and i1 share the earliest lease end; i0 comes first by name.
  for (int i = 0; i < 8; ++i) {
    // i0 and i1 end at t0 + 10s, while i2 to i7 end at t0 + 22s to t0 + 27s. The tie is thus
    // between the two earliest.
    auto ttl = i < 2 ? 10s : std::chrono::seconds(20 + i);
    apply(table, observation(peer, "i" + std::to_string(i), {"10.0.0.1:9"}, ttl));
  }
  auto changes = apply(table, observation(peer, "i8", {"10.0.0.1:9"}));
  ASSERT_EQ(changes.size(), 1u);
  // Eviction costs the peer one instance, not its place in the table, so the single change is an
  // update and not a removal.
  EXPECT_TRUE(std::holds_alternative<PeerUpdated>(changes[0]));
  EXPECT_FALSE(table.peers.at(peer).contains("i0"));
  EXPECT_TRUE(table.peers.at(peer).contains("i1"));
  // The evicted name has to leave the index as well, otherwise it would still lead to a peer that
  // no longer holds it.
  EXPECT_FALSE(table.instance_index.contains("i0"));
  EXPECT_EQ(table.peers.at(peer).size(), 8u);
  // A re-announcement of a held instance evicts nothing.
  apply(table, observation(peer, "i1", {"10.0.0.1:9"}));
  EXPECT_EQ(table.peers.at(peer).size(), 8u);
  // i1 has just been renewed to t0 + 120s, which leaves i2 with the earliest lease end at t0 +
  // 22s. It would be the one missing if a renewal made room like a new instance does.
  EXPECT_TRUE(table.peers.at(peer).contains("i2"));
}

TEST(PeerTable, InstanceMovingToAnotherIdChangesBothPeersInOneOrderedResult) {
  PeerTable table(id_of(0));
  // Peer 9 holds two instances and peer 5 holds one, so losing an instance updates the first and
  // removes the second.
  apply(table, observation(id_of(9), "shared", {"10.0.0.1:9"}));
  apply(table, observation(id_of(9), "other", {"10.0.0.1:9"}));
  apply(table, observation(id_of(5), "lonely", {"10.0.0.3:9"}));

  auto changes = apply(table, observation(id_of(2), "shared", {"10.0.0.2:9"}));
  ASSERT_EQ(changes.size(), 2u);
  // Changes come sorted by id, not by cause: the gaining peer 2 is listed before the losing peer
  // 9.
  EXPECT_EQ(updated(changes[0]).id, id_of(2));
  EXPECT_EQ(updated(changes[1]).id, id_of(9));  // keeps "other"

  changes = apply(table, observation(id_of(7), "lonely", {"10.0.0.3:9"}));
  ASSERT_EQ(changes.size(), 2u);
  // Peer 5 lost its last instance and is gone. Its removal comes first because 5 sorts before 7,
  // not because removals lead.
  EXPECT_EQ(std::get<PeerRemoved>(changes[0]).id, id_of(5));
  EXPECT_EQ(updated(changes[1]).id, id_of(7));
  EXPECT_EQ(table.instance_index.at("lonely"), id_of(7));
}

TEST(PeerTable, ReAnnouncementCarriesLiveAddressesOnlyWhenThePortsMatch) {
  PeerTable table(id_of(0));
  const auto peer = id_of(1);
  // Both addresses get a lease that ends at t0 + 120s. The steps below renew just the .10 address.
  apply(table, observation(peer, "a", {"192.168.1.10:9000", "192.168.1.11:9000"}, 120s));

  // Same port, one address: the other keeps its old lease.
  auto changes = apply(table, observation(peer, "a", {"192.168.1.10:9000"}, 120s), t0 + 60s);
  EXPECT_EQ(texts(updated(changes[0]).addresses),
            (std::vector<std::string>{"192.168.1.10:9000", "192.168.1.11:9000"}));
  // Each address keeps a lease of its own. The announcement at t0 + 60s moved .10 to t0 + 180s and
  // left .11 at t0 + 120s.
  EXPECT_EQ(table.peers.at(peer).at("a").address_leases.at(addr("192.168.1.11:9000")), t0 + 120s);

  // Once that old lease has ended it is not carried over any more.
  changes = apply(table, observation(peer, "a", {"192.168.1.10:9000"}, 120s), t0 + 120s);
  // A lease is over at its exact end: at t0 + 120s the .11 address no longer counts as live.
  EXPECT_EQ(texts(updated(changes[0]).addresses), (std::vector<std::string>{"192.168.1.10:9000"}));

  // Another port drops the old addresses at once.
  apply(table, observation(peer, "a", {"192.168.1.10:9000", "192.168.1.11:9000"}, 120s), t0 + 130s);
  // The old leases would run to t0 + 250s, so it is the change from port 9000 to 9001 that drops
  // them, not their age.
  changes = apply(table, observation(peer, "a", {"192.168.1.10:9001"}, 120s), t0 + 131s);
  EXPECT_EQ(texts(updated(changes[0]).addresses), (std::vector<std::string>{"192.168.1.10:9001"}));
}

TEST(PeerTable, AddressesInCandidateOrderAndCapabilitiesSortedUnique) {
  PeerTable table(id_of(0));
  auto o = observation(id_of(1), "a",
                       {"8.8.4.4:9", "169.254.3.3:9", "[fe80::1%3]:9", "[2001:db8::5]:9", "[fd00::7]:9",
                        "192.168.1.20:9", "192.168.1.20:9", "192.168.1.3:9"});
  o.capabilities = {"b", "a", "a"};
  auto changes = apply(table, o);
  const auto& view = updated(changes[0]);
  // Scope decides first: private IPv4, unique local IPv6, other IPv6, public IPv4, then link-local
  // IPv6 and IPv4. Within a class the order is numeric, so .3 precedes .20, which a text sort
  // would reverse.
  EXPECT_EQ(texts(view.addresses),
            (std::vector<std::string>{"192.168.1.3:9", "192.168.1.20:9", "[fd00::7]:9", "[2001:db8::5]:9",
                                      "8.8.4.4:9", "[fe80::1%3]:9", "169.254.3.3:9"}));
  EXPECT_EQ(view.capabilities, (std::vector<std::string>{"a", "b"}));
  // The stored instance is sorted and freed of duplicates too, not just the view built from it.
  EXPECT_EQ(table.peers.at(id_of(1)).at("a").capabilities, (std::vector<std::string>{"a", "b"}));
}

TEST(PeerTable, MergedViewTakesTheFresherInstanceFirstUpToSixteen) {
  PeerTable table(id_of(0));
  std::vector<std::string> ten;
  std::vector<std::string> nine;
  for (int i = 0; i < 10; ++i) ten.push_back("10.0.1." + std::to_string(i + 1) + ":9");
  for (int i = 0; i < 9; ++i) nine.push_back("10.0.0." + std::to_string(i + 1) + ":9");
  // The older instance brings ten addresses and a lease to t0 + 100s, the fresher one nine and a
  // lease to t0 + 200s. Nineteen in total exceed the sixteen a view may hold.
  auto old_one = observation(id_of(1), "old", ten, 100s, "Old name");
  old_one.capabilities = {"x"};
  apply(table, old_one);
  auto fresh = observation(id_of(1), "fresh", nine, 200s, "New name");
  fresh.capabilities = {"a"};
  auto changes = apply(table, fresh);
  const auto& view = updated(changes[0]);
  ASSERT_EQ(view.addresses.size(), 16u);
  EXPECT_EQ(view.addresses[0].to_string(), "10.0.0.1:9");
  EXPECT_EQ(view.addresses[8].to_string(), "10.0.0.9:9");
  EXPECT_EQ(view.addresses[9].to_string(), "10.0.1.1:9");
  EXPECT_EQ(view.addresses[15].to_string(), "10.0.1.7:9");
  EXPECT_EQ(view.display_name, "New name");
  EXPECT_EQ(view.lease_end, t0 + 200s);
  // Name and lease end come from the fresher instance, but capabilities are joined from both.
  EXPECT_EQ(view.capabilities, (std::vector<std::string>{"a", "x"}));
}

TEST(PeerTable, ExpiryAtTheExactLeaseEndTouchLookupRemoveAndClear) {
  PeerTable table(id_of(0));
  const auto peer = id_of(1);
  apply(table, observation(peer, "a", {"10.0.0.1:9"}, 120s));
  apply(table, observation(peer, "b", {"10.0.0.2:9"}, 60s));
  apply(table, observation(id_of(2), "c", {"10.0.0.3:9"}, 120s));

  // Lookup answers only for a peer's only instance.
  EXPECT_FALSE(peer_table_lookup(table, "a"));
  EXPECT_EQ(peer_table_lookup(table, "c")->id, id_of(2));
  EXPECT_FALSE(peer_table_lookup(table, "missing"));

  // Touch raises only the freshest instance's lease, never lowers it.
  EXPECT_TRUE(peer_table_touch(table, peer, t0 + 10s));
  EXPECT_EQ(table.peers.at(peer).at("a").lease_end, t0 + 120s);
  // "a" is the freshest with t0 + 120s against t0 + 60s for "b", so it alone is raised.
  EXPECT_TRUE(peer_table_touch(table, peer, t0 + 150s));
  EXPECT_EQ(table.peers.at(peer).at("a").lease_end, t0 + 150s);
  EXPECT_EQ(table.peers.at(peer).at("b").lease_end, t0 + 60s);
  EXPECT_FALSE(peer_table_touch(table, id_of(3), t0 + 150s));

  EXPECT_TRUE(peer_table_expire(table, t0 + 60s - 1ns).empty());
  auto changes = peer_table_expire(table, t0 + 60s);
  ASSERT_EQ(changes.size(), 1u);
  // "b" expired and "a" did not, so the peer is reported as updated with the address that remains.
  EXPECT_EQ(texts(updated(changes[0]).addresses), (std::vector<std::string>{"10.0.0.1:9"}));
  changes = peer_table_expire(table, t0 + 150s);
  // "a" ends at t0 + 150s because of the touch, and "c" ended at t0 + 120s. One sweep reports both
  // peers, in id order.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(std::get<PeerRemoved>(changes[0]).id, peer);
  EXPECT_EQ(std::get<PeerRemoved>(changes[1]).id, id_of(2));
  EXPECT_TRUE(table.peers.empty() && table.instance_index.empty());

  apply(table, observation(peer, "a", {"10.0.0.1:9"}));
  apply(table, observation(peer, "b", {"10.0.0.2:9"}));
  apply(table, observation(id_of(2), "c", {"10.0.0.3:9"}));
  EXPECT_TRUE(peer_table_remove(table, "missing").empty());
  changes = apply_discovery_event(table, Removal{"a"}, t0).value();
  ASSERT_EQ(changes.size(), 1u);
  // The removed instance was one of two, so the peer stays and is reported with what "b" still
  // offers.
  EXPECT_EQ(updated(changes[0]).id, peer);
  EXPECT_TRUE(peer_table_remove_peer(table, id_of(9)).empty());
  changes = peer_table_remove_peer(table, peer);
  ASSERT_EQ(changes.size(), 1u);
  // Removing a peer by id must also clear the names of its instances from the index.
  EXPECT_FALSE(table.instance_index.contains("b"));
  EXPECT_EQ(peer_table_entries(table).size(), 1u);
  changes = apply_discovery_event(table, Clear{}, t0).value();
  // Clear reports a removal for the peer that was still held, so a listener can drop it without
  // comparing tables.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(std::get<PeerRemoved>(changes[0]).id, id_of(2));
  EXPECT_TRUE(peer_table_entries(table).empty());
}

}  // namespace
}  // namespace tarnuvo::discovery
