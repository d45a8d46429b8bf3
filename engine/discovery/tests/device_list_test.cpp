// The device-list merge: discovered entries and routes follow the peer
// table, identities come only from verified ids, fallback entries a listed
// device covers go, and nothing unchanged is published or logged.
#include <gtest/gtest.h>

#include "../../runtime/tests/services_env.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery::merge_test {

using testing::addr;
using namespace std::chrono_literals;

// Each observe() call uses this same instant, so no time passes for the table between two
// observations.
const Instant kNow = Instant(std::chrono::hours(2000));

// Ids differ only in the first byte: peer_id(1) is 01 followed by fifteen times 5a. The fixture
// gives 0xff to the peer table itself, so tests should pick other values for their peers.
DiscoveryId peer_id(std::uint8_t first) {
  DiscoveryId id{};
  id.fill(0x5a);
  id[0] = first;
  return id;
}

// Builds a device id whose first half is the given discovery id. Different tails give different
// devices that discovery cannot tell apart.
Bytes32 full_id(const DiscoveryId& prefix, std::uint8_t tail) {
  Bytes32 id{};
  std::copy(prefix.begin(), prefix.end(), id.begin());
  for (std::size_t i = 16; i < 32; ++i) id[i] = tail;
  return id;
}

// An empty address list is allowed and stands for a peer that cannot be reached.
PeerView view_of(DiscoveryId id, std::vector<std::string> addresses, std::vector<std::string> caps = {"relay-v1"}) {
  PeerView view;
  view.id = id;
  view.display_name = "Peer";
  view.capabilities = std::move(caps);
  for (const auto& a : addresses) view.addresses.push_back(addr(a));
  return view;
}

// Returns a copy made under the state lock. A missing id gives a default entry rather than a
// failure, so use is_listed where absence matters.
state::DashboardDevice listed_entry(const std::string& id) {
  auto state = state::lock_engine_state();
  for (const auto& d : state->devices) {
    if (d.id == id) return d;
  }
  return {};
}

bool is_listed(const std::string& id) {
  auto state = state::lock_engine_state();
  return std::any_of(state->devices.begin(), state->devices.end(), [&](const auto& d) { return d.id == id; });
}

// Drives merge_device_list in two ways: observe() goes through the peer table as real discovery
// does, while merge() hands over invented changes and leaves the table as it is. The engine state
// is shared by the whole process, so tests compare its revision before and after instead of
// expecting fixed values.
class DeviceListMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_ = std::make_shared<identity::SharedTrustStore>(identity::TrustStore{::testing::TempDir() + "merge.trust", {}});
    state::EngineContextSetup setup;
    setup.trust_store = trust_;
    setup.peer_table = std::make_shared<SharedPeerTable>(peer_id(0xff));
    setup.env = env_;
    context_ = std::make_shared<state::EngineContext>(std::move(setup));
    {
      auto state = state::lock_engine_state();
      // Entries, links, rules and lines from an earlier test would otherwise still be here and
      // distort the counts.
      state->devices.clear();
      state->fallback_device_texts.clear();
      state->auto_receive_rules.clear();
      state->diagnostic_lines.clear();
    }
    // The context already holds this same environment object, so hooks set now still take effect
    // for it.
    env_->services->refresh_relay_device_view = [this](state::EngineContext&) { ++refreshes_; };
    env_->services->wake_routed_relay_clients = [this](state::EngineContext&) { ++wakes_; };
  }

  // Applies one observation to the table and merges what it changed.
  void observe(DiscoveryId id, std::vector<std::string> addresses, std::string instance = "",
               std::optional<std::string> line = "DISCOVERY resolved") {
    DiscoveryObservation o;
    // The default name follows from the id, so repeated calls update one instance. A test that
    // needs several instances of one peer has to name them.
    o.instance = instance.empty() ? encode_id_hex(id) + "._tarnuvo._tcp.local." : instance;
    o.display_name = "Peer";
    o.capabilities = {"platform-linux", "relay-v1"};
    for (const auto& a : addresses) o.addresses.push_back(addr(a));
    o.ttl = 120s;
    o.id = id;
    // The table stays locked from the change until the merge takes over the lock, so nothing can
    // alter the table between the two.
    std::unique_lock lock(context_->peer_table->mutex);
    auto changes = apply_discovery_event(context_->peer_table->table, Observation{o}, kNow);
    // In a helper this assertion leaves only observe(), not the calling test.
    ASSERT_TRUE(changes) << changes.error().code();
    merge_device_list(*context_, std::move(lock), std::move(*changes), false, std::move(line));
  }

  // The changes need not match the table, which makes cases possible that an observation could not
  // produce, such as a peer without addresses.
  void merge(std::vector<PeerChange> changes, bool force = false, std::optional<std::string> line = std::nullopt) {
    std::unique_lock lock(context_->peer_table->mutex);
    merge_device_list(*context_, std::move(lock), std::move(changes), force, std::move(line));
  }

  // A default entry is enough, since these tests rely only on the id being present in the store.
  void trust(const Bytes32& id) {
    trust_->with_lock([&](identity::TrustStore& store) { store.entries[id] = identity::TrustEntry{}; });
  }

  std::uint64_t revision() { return state::lock_engine_state()->revision; }
  std::size_t line_count() { return state::lock_engine_state()->diagnostic_lines.size(); }
  // Copies the route out under the lock, so it can be examined while the map changes.
  std::optional<state::RouteEntry> route(const std::string& key) {
    return context_->paired_devices.with([&](auto& routes) -> std::optional<state::RouteEntry> {
      auto found = routes.find(key);
      if (found == routes.end()) return std::nullopt;
      return found->second;
    });
  }

  std::shared_ptr<identity::SharedTrustStore> trust_;
  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env();
  std::shared_ptr<state::EngineContext> context_;
  // GoogleTest builds a new fixture for each test, so both counters start at zero.
  int refreshes_ = 0;
  int wakes_ = 0;
};

TEST_F(DeviceListMerge, NewPeerIsListedAndRoutedAndARepeatPublishesNothing) {
  const DiscoveryId id = peer_id(1);
  const std::string key = encode_id_hex(id);
  observe(id, {"192.168.1.20:40123"});
  const state::DashboardDevice entry = listed_entry(key);
  EXPECT_EQ(entry.id, key);
  // Platform and relay support come from the capabilities observe() sends, "platform-linux" and
  // "relay-v1".
  EXPECT_EQ(entry.platform, "Linux");
  EXPECT_EQ(entry.addresses, std::vector<std::string>{"192.168.1.20:40123"});
  EXPECT_TRUE(entry.reachable);
  EXPECT_TRUE(entry.relay_capable);
  // Nothing was put in the trust store, so the entry must not claim an identity.
  EXPECT_FALSE(entry.verified);
  EXPECT_TRUE(entry.identity.empty());
  EXPECT_TRUE(entry.relay_name.empty());
  auto made = route(key);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->identity, state::RouteIdentity::discovery_id(key));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(wakes_, 1);

  // Taken after the first merge, so the comparisons below measure the repeat alone.
  const std::uint64_t before = revision();
  const std::uint64_t generation = context_->device_generation.load();
  const std::size_t lines = line_count();
  observe(id, {"192.168.1.20:40123"});
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(context_->device_generation.load(), generation);
  EXPECT_EQ(line_count(), lines) << "an unchanged repeat records no line";
  EXPECT_EQ(refreshes_, 2) << "the relay view runs after every merge";
  EXPECT_EQ(wakes_, 1) << "relay sessions are woken only when routes changed";
}

TEST_F(DeviceListMerge, ForcedLineAndRemovalOfAnUnlistedPeer) {
  // The force flag records the line although no peer changed.
  merge({}, true, "DISCOVERY network_changed");
  EXPECT_EQ(state::lock_engine_state()->diagnostic_lines.size(), 1u);
  const std::uint64_t before = revision();
  // Peer 9 was never listed, so its removal changes nothing; without force the offered line is
  // dropped and the count stays at 1.
  merge({PeerRemoved{peer_id(9)}}, false, "DISCOVERY removed");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(line_count(), 1u);
}

// Checks how the listed fields are derived from capabilities, addresses, trust store and receive
// rules, with all peers merged in one call.
TEST_F(DeviceListMerge, FieldsOfAnUpdatedPeer) {
  const DiscoveryId shared = peer_id(2);
  trust(full_id(shared, 0x01));
  trust(full_id(shared, 0x02));  // two verified devices behind one short id
  const DiscoveryId single = peer_id(3);
  trust(full_id(single, 0x07));
  {
    auto state = state::lock_engine_state();
    // The rule is keyed by the full device id in hex, so it can apply only once the short id has
    // been matched to exactly one trusted device.
    state->auto_receive_rules.push_back({to_hex(full_id(single, 0x07)), "Peer", true, 0, 0});
  }
  struct Case {
    PeerView view;
    std::string platform;
    bool reachable;
    std::string identity;
    bool auto_receive;
    bool relay_capable;
  };
  // The first peer matches two trusted ids, so neither is shown, and it names no platform, hence
  // "Unknown". The second matches one and lacks "relay-v1". The third names a platform outside the
  // known ones, hence "Other", and has no address, so it is not reachable.
  const Case cases[] = {
      {view_of(shared, {"192.168.1.2:1000"}), "Unknown", true, "", false, true},
      {view_of(single, {"192.168.1.3:1000"}, {"platform-ios"}), "iPhone / iPad", true, to_hex(full_id(single, 0x07)),
       true, false},
      {view_of(peer_id(4), {}, {"platform-plan9"}), "Other", false, "", false, false},
  };
  std::vector<PeerChange> changes;
  for (const Case& c : cases) changes.push_back(PeerUpdated{c.view});
  merge(changes);
  for (const Case& c : cases) {
    const auto entry = listed_entry(encode_id_hex(c.view.id));
    EXPECT_EQ(entry.platform, c.platform);
    EXPECT_EQ(entry.reachable, c.reachable);
    EXPECT_EQ(entry.identity, c.identity);
    EXPECT_EQ(entry.verified, !c.identity.empty());
    EXPECT_EQ(entry.auto_receive, c.auto_receive);
    EXPECT_EQ(entry.relay_capable, c.relay_capable);
  }
}

// A fallback entry goes when its link names the discovered entry or, without a link, when the two
// share an address.
TEST_F(DeviceListMerge, CoveredFallbackEntries) {
  const DiscoveryId id = peer_id(5);
  const std::string key = encode_id_hex(id);
  struct Case {
    const char* name;
    std::optional<std::string> link;  // fallback link target
    std::string fallback_address;
    bool removed;
  };
  // The third row shows that a link outranks the address: it names a key that is not listed, so
  // the entry stays although the address matches.
  const Case cases[] = {
      {"link to the discovered entry", key, "10.9.9.9:1", true},
      {"shared address, no link", std::nullopt, "192.168.1.50:4000", true},
      {"link to an unlisted key, shared address", std::string(32, 'e'), "192.168.1.50:4000", false},
      {"no link, other address", std::nullopt, "192.168.1.51:4000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fallback = "fallback-" + std::string(32, 'c');
    {
      auto state = state::lock_engine_state();
      // Every case starts from an empty list, since the discovered entry of the previous one would
      // still be there.
      state->devices.clear();
      state->fallback_device_texts.clear();
      state::DashboardDevice manual;
      manual.id = fallback;
      manual.addresses = {c.fallback_address};
      state->devices.push_back(manual);
      if (c.link) state->fallback_device_texts[fallback] = *c.link;
    }
    merge({PeerUpdated{view_of(id, {"192.168.1.50:4000"})}});
    EXPECT_TRUE(is_listed(key));
    EXPECT_EQ(is_listed(fallback), !c.removed);
    // The link text must leave together with its entry. Only the third case expects one
    // afterwards, as it has a link and is kept.
    EXPECT_EQ(state::lock_engine_state()->fallback_device_texts.contains(fallback), c.link && !c.removed);
  }
}

// The peer has 12 addresses of its own and the linked route adds 8 new ones, 20 in total, so the
// limit of 16 leaves room for the first four linked ones.
TEST_F(DeviceListMerge, DiscoveredRouteTakesLinkedAddressesUpToSixteen) {
  const DiscoveryId id = peer_id(6);
  const std::string key = encode_id_hex(id);
  std::vector<std::string> own;
  for (int i = 0; i < 12; ++i) own.push_back("192.168.2." + std::to_string(i + 1) + ":5000");
  state::RouteEntry linked;
  for (int i = 0; i < 8; ++i) linked.addresses.push_back(addr("10.1.0." + std::to_string(i + 1) + ":5000"));
  linked.addresses.insert(linked.addresses.begin(), addr(own[0]));  // already present: skipped
  // The device id begins with this peer's discovery id, which is what ties the fallback route to
  // it.
  linked.identity = state::RouteIdentity::device_id(full_id(id, 0x33));
  state::RouteEntry other = linked;
  other.identity = state::RouteIdentity::device_id(full_id(peer_id(7), 0x33));
  context_->paired_devices.with([&](auto& routes) {
    routes["fallback-linked"] = linked;
    routes["fallback-other"] = other;
    // Peer 8 is not in the table, so the merge has to drop this discovered route.
    routes[encode_id_hex(peer_id(8))] = state::RouteEntry{{}, {}, state::RouteIdentity::discovery_id("stale")};
  });
  // The table holds at most 8 addresses per instance: two instances.
  observe(id, std::vector<std::string>(own.begin(), own.begin() + 6), "a._tarnuvo._tcp.local.");
  observe(id, std::vector<std::string>(own.begin() + 6, own.end()), "b._tarnuvo._tcp.local.");
  auto made = route(key);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->addresses.size(), 16u);
  EXPECT_EQ(made->addresses[12], addr("10.1.0.1:5000"));
  EXPECT_EQ(made->addresses[15], addr("10.1.0.4:5000"));
  EXPECT_FALSE(route(encode_id_hex(peer_id(8)))) << "a discovered route without a peer goes";
  // The fallback route lends its addresses but remains a route of its own.
  EXPECT_TRUE(route("fallback-linked"));
}

TEST_F(DeviceListMerge, RemovedPeerTakesItsEntryAndRoute) {
  const DiscoveryId id = peer_id(10);
  const std::string key = encode_id_hex(id);
  observe(id, {"192.168.3.1:7000"});
  ASSERT_TRUE(is_listed(key));
  // Removal and merge share one lock, in the same order as in observe().
  std::unique_lock lock(context_->peer_table->mutex);
  auto changes = peer_table_remove_peer(context_->peer_table->table, id);
  merge_device_list(*context_, std::move(lock), std::move(changes), false, "DISCOVERY removed");
  EXPECT_FALSE(is_listed(key));
  EXPECT_FALSE(route(key));
  EXPECT_EQ(state::lock_engine_state()->diagnostic_lines.back().find("DISCOVERY removed") != std::string::npos, true);
}

TEST_F(DeviceListMerge, PlatformAccessSetsTheDiscoveryStatusWithChanges) {
  // The order matters: the last row must leave the status at ready, because the check after the
  // loop starts from there.
  const std::pair<std::uint8_t, state::DiscoveryStatus> cases[] = {
      {1, state::DiscoveryStatus::denied},
      {2, state::DiscoveryStatus::wireless_data_denied},
      {3, state::DiscoveryStatus::loading},
      {0, state::DiscoveryStatus::ready},
  };
  std::uint8_t n = 20;
  for (const auto& [access, status] : cases) {
    context_->discovery_access.store(access);
    // A new peer each time makes sure the merge has a change to apply; without one the status
    // would not be updated.
    merge({PeerUpdated{view_of(peer_id(n++), {"192.168.4.1:1000"})}});
    EXPECT_EQ(state::lock_engine_state()->discovery_status, status) << int(access);
  }
  // Access 1 would mean denied, as in the first row, so a status still at ready shows that the
  // empty merge did not touch it.
  context_->discovery_access.store(1);
  merge({});
  EXPECT_EQ(state::lock_engine_state()->discovery_status, state::DiscoveryStatus::ready)
      << "a merge without changes leaves the engine state alone";
}

}  // namespace tarnuvo::discovery::merge_test
