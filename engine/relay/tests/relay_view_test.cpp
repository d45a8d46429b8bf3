// The relay device view on fixtures: peers via two relays, a relay that is
// also discovered, clients of this device's relay server, the local device,
// relays going offline, and unchanged inputs publishing nothing.
#include <gtest/gtest.h>

#include <thread>

#include "relay_fixture.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::relay::view_test {

using testing::address;
using testing::device;

// Drives refresh_relay_device_view without a network: each test writes relay sessions, server
// clients or known routes straight into the context's shared state, runs the refresh, then reads
// back the dashboard's device list and the route table. The helpers write inputs and copy outputs
// under the matching lock, so the assertions hold none. Changing an input publishes nothing by
// itself; a test has to call the refresh afterwards. The device list sits in the engine state and
// the routes in the context, so most tests check both.
class RelayDeviceView : public testing::RelayContextTest {
 protected:
  void online_relay(const Bytes32& id, std::string name, std::vector<RelayPeer> peers,
                    std::optional<std::string> connected = std::nullopt, std::vector<std::string> stored = {}) {
    // Creates the session or updates the one already there. A repeated call for the same id
    // replaces name and peers but appends to the stored addresses, and keeps an earlier connected
    // address when none is given.
    context_->relay->clients.with([&](RelayClientState& clients) {
      SavedRelaySession& session = clients.sessions[id];
      session.name = std::move(name);
      session.peers = std::move(peers);
      session.connected = true;
      if (connected) session.connected_address = address(*connected);
      for (const auto& text : stored) session.addresses.push_back(address(text));
      session.wake = std::make_shared<async::WakeSignal>();
    });
  }
  void set_offline(const Bytes32& id) {
    // Only the flag changes; the session and its peer list stay. A refresh that drops the peers
    // must therefore do so because of the flag. The relay must have been added before, since at()
    // throws for an unknown id.
    context_->relay->clients.with([&](RelayClientState& clients) { clients.sessions.at(id).connected = false; });
  }
  void server_client(const Bytes32& id, std::string name, std::string platform) {
    // Also switches the relay server on, so a test that calls this needs no separate step to
    // enable it.
    context_->relay->server.with([&](RelayServerState& server) {
      server.enabled = true;
      server.online_clients[id] = OnlineRelayClient{id, std::move(name), std::move(platform), {}, 1, nullptr, nullptr};
    });
  }
  // Returns a copy, and the lock is released on return, so the result may be kept across a later
  // refresh. It stops at the first match and would not notice a duplicate id; entry_count() is
  // what shows that.
  std::optional<state::DashboardDevice> entry(const std::string& id) {
    auto state = state::lock_engine_state();
    for (const auto& d : state->devices) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }
  std::size_t entry_count() { return state::lock_engine_state()->devices.size(); }
  std::optional<state::RouteEntry> route(const std::string& key) {
    // The return type is spelled out because the two returns differ in type, nullopt and a
    // RouteEntry, and the lambda could not deduce a common one.
    return context_->paired_devices.with([&](auto& routes) -> std::optional<state::RouteEntry> {
      auto found = routes.find(key);
      if (found == routes.end()) return std::nullopt;
      return found->second;
    });
  }
  static RelayPeer peer(const Bytes32& id, std::string name, std::string platform = "",
                        std::vector<std::string> caps = {}) {
    return RelayPeer{id, std::move(name), std::move(platform), std::move(caps)};
  }
};

TEST_F(RelayDeviceView, OnlineRelayWithoutPeersIsListedItself) {
  const Bytes32 relay = device(0x30);
  // The connected address is also among the stored ones, and is stored second, so this input tests
  // both order and duplicates.
  online_relay(relay, "Office", {}, "192.168.1.9:40000", {"10.0.0.9:40000", "192.168.1.9:40000"});
  refresh_relay_device_view(*context_);
  const auto listed = entry(state::device_route_key(relay));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "Office");
  EXPECT_EQ(listed->platform, "Unknown");
  EXPECT_TRUE(listed->relay_capable);
  // The connected address comes first and is not repeated: one connected plus two stored gives two
  // entries, not three.
  EXPECT_EQ(listed->addresses, (std::vector<std::string>{"192.168.1.9:40000", "10.0.0.9:40000"}));
  EXPECT_TRUE(listed->relay_name.empty()) << "it has direct addresses";
  EXPECT_TRUE(listed->identity.empty()) << "not verified";
  auto made = route(state::device_route_key(relay));
  ASSERT_TRUE(made);
  // The view made this route from the relay's full id, so its identity is a device id and not a
  // discovery id.
  EXPECT_EQ(made->identity, state::RouteIdentity::device_id(relay));
}

TEST_F(RelayDeviceView, PeerViaTwoRelaysGetsOneEntryAndBothRoutes) {
  const Bytes32 first = device(0x10), second = device(0x20), target = device(0x70);
  // The relay with the larger id is added first, so a result that merely followed insertion order
  // would fail. Only this relay reports a platform and a capability.
  online_relay(second, "Second", {peer(target, "Laptop", "windows", {"relay-v1"})});
  online_relay(first, "First", {peer(target, "Laptop", "")});
  refresh_relay_device_view(*context_);
  const auto listed = entry(state::device_route_key(target));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->relay_name, "First") << "the relay with the smaller id";
  // The entry merges both reports: its relay name comes from First, but First sent an empty
  // platform, so the platform and the relay capability come from Second.
  EXPECT_EQ(listed->platform, "Windows");
  EXPECT_TRUE(listed->relay_capable);
  EXPECT_TRUE(listed->reachable);
  EXPECT_TRUE(listed->addresses.empty());
  const auto made = route(state::device_route_key(target));
  ASSERT_TRUE(made);
  // Each route pairs the peer with the relay that leads to it, ordered by relay id, 0x10 before
  // 0x20.
  EXPECT_EQ(made->relay_routes,
            (std::vector<state::RelayRoute>{{target, first}, {target, second}}));
  EXPECT_EQ(entry_count(), 3u);  // the two relays and the peer
}

TEST_F(RelayDeviceView, ServerClientsLocalDeviceAndUnsafeNames) {
  const Bytes32 client = device(0x50);
  // The bytes E2 80 AE are U+202E, the right-to-left override, which would make the rest of the
  // name display reversed.
  server_client(client, "Phone\xE2\x80\xAE" "gpj", "IOS");
  // The local device is offered twice, here as a client of its own server and below as a peer of
  // another relay. Both paths have to leave it out.
  server_client(local_device(), "Me", "linux");
  online_relay(device(0x11), "Relay", {peer(local_device(), "Me again"), peer(device(0x51), "X", "BeOS")});
  refresh_relay_device_view(*context_);
  const auto listed = entry(state::device_route_key(client));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->relay_name, "This PC");
  // The override is replaced by one U+FFFD (EF BF BD), and the text on either side of it is kept.
  EXPECT_EQ(listed->name, "Phone\xEF\xBF\xBDgpj");
  EXPECT_EQ(listed->platform, "iPhone / iPad");
  EXPECT_TRUE(listed->reachable);
  EXPECT_TRUE(listed->addresses.empty());
  EXPECT_FALSE(entry(state::device_route_key(local_device()))) << "the local device is never listed";
  // A platform without a display label of its own is shown as sent, in lower case: BeOS becomes
  // beos.
  EXPECT_EQ(entry(state::device_route_key(device(0x51)))->platform, "beos");
  // An empty relay in the route means that the client is reached through this device's own relay
  // server.
  EXPECT_EQ(route(state::device_route_key(client))->relay_routes,
            (std::vector<state::RelayRoute>{{client, std::nullopt}}));
}

TEST_F(RelayDeviceView, VerifiedDeviceShowsItsIdentity) {
  const Bytes32 target = device(0x71);
  // A default entry is enough: being present in the trust store under the full id is what makes
  // the device verified here.
  trust_->with_lock([&](identity::TrustStore& store) { store.entries[target] = identity::TrustEntry{}; });
  // The rule is keyed by the full id in hex, the same text the entry later shows as its identity.
  state::lock_engine_state()->auto_receive_rules.push_back({to_hex(target), "T", true, 0, 0});
  online_relay(device(0x12), "Relay", {peer(target, "Tablet")});
  refresh_relay_device_view(*context_);
  const auto listed = entry(state::device_route_key(target));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->verified);
  EXPECT_EQ(listed->identity, to_hex(target));
  EXPECT_TRUE(listed->auto_receive);
}

TEST_F(RelayDeviceView, DiscoveredDeviceKeepsItsEntryAndGainsRelayRoutes) {
  const Bytes32 target = device(0x72), relay = device(0x13);
  // Discovery knows the device only by a prefix of its id, while the relay reports the full id.
  // The view has to recognise the two as one device.
  const std::string short_key = state::device_id_prefix_hex(target);
  context_->paired_devices.with([&](auto& routes) {
    routes[short_key] = state::RouteEntry{{address("192.168.1.72:40000")}, {}, state::RouteIdentity::discovery_id(short_key)};
  });
  {
    // The inner block ends the engine state lock before the refresh runs.
    auto state = state::lock_engine_state();
    state::DashboardDevice discovered;
    discovered.id = short_key;
    discovered.name = "Desk";
    state->devices.push_back(discovered);
  }
  online_relay(relay, "Relay", {peer(target, "Desk")});
  refresh_relay_device_view(*context_);
  EXPECT_FALSE(entry(state::device_route_key(target))) << "no second entry";
  EXPECT_TRUE(entry(short_key)->relay_name.empty());
  // The route stays under the short key but carries the full id of the target, taken from the
  // relay's peer list.
  EXPECT_EQ(route(short_key)->relay_routes, (std::vector<state::RelayRoute>{{target, relay}}));
  EXPECT_EQ(route(short_key)->addresses.size(), 1u);

  // With routes through relays preferred the entry names its relay.
  context_ = make_context(context_->relay, true);
  // Routes belong to the context, so the new one is given the discovered route again. The relay
  // sessions come along with the shared relay state, and the device list is still in the engine
  // state.
  context_->paired_devices.with([&](auto& routes) {
    routes[short_key] = state::RouteEntry{{address("192.168.1.72:40000")}, {}, state::RouteIdentity::discovery_id(short_key)};
  });
  refresh_relay_device_view(*context_);
  EXPECT_EQ(entry(short_key)->relay_name, "Relay");
}

TEST_F(RelayDeviceView, RelayGoingOfflineRemovesItsPeersAndUnchangedInputPublishesNothing) {
  const Bytes32 relay = device(0x14), target = device(0x73);
  online_relay(relay, "Relay", {peer(target, "Laptop")}, "192.168.1.14:40000");
  refresh_relay_device_view(*context_);
  ASSERT_TRUE(entry(state::device_route_key(target)));
  // Both counters are read after the first refresh, which did publish, so the next one is measured
  // alone.
  const std::uint64_t before = revision();
  const std::uint64_t generation = context_->device_generation.load();
  refresh_relay_device_view(*context_);
  EXPECT_EQ(revision(), before) << "unchanged inputs publish nothing";
  EXPECT_EQ(context_->device_generation.load(), generation);

  // The relay's own entry and its peer's entry both rest on this one session, so the list must end
  // up empty.
  set_offline(relay);
  refresh_relay_device_view(*context_);
  EXPECT_FALSE(entry(state::device_route_key(target)));
  EXPECT_FALSE(entry(state::device_route_key(relay)));
  EXPECT_FALSE(route(state::device_route_key(target)));
  EXPECT_FALSE(route(state::device_route_key(relay)));
  EXPECT_GT(revision(), before);
  EXPECT_EQ(entry_count(), 0u);
}

TEST_F(RelayDeviceView, SignedLinkEntryWithARouteKeepsItsPlace) {
  const Bytes32 target = device(0x74), relay = device(0x15);
  const std::string key = state::device_route_key(target);
  // This route uses the very key the view would choose for the peer. Only its being there
  // beforehand, with an address, marks it as someone else's.
  context_->paired_devices.with([&](auto& routes) {
    routes[key] = state::RouteEntry{{address("10.1.1.74:40000")}, {}, state::RouteIdentity::device_id(target)};
  });
  {
    auto state = state::lock_engine_state();
    state::DashboardDevice linked;
    linked.id = key;
    linked.name = "Linked name";
    linked.platform = "Manual connection";
    state->devices.push_back(linked);
  }
  online_relay(relay, "Relay", {peer(target, "Relay name")});
  refresh_relay_device_view(*context_);
  EXPECT_EQ(entry(key)->name, "Linked name");
  EXPECT_EQ(route(key)->relay_routes, (std::vector<state::RelayRoute>{{target, relay}}));
  EXPECT_EQ(route(key)->addresses.size(), 1u);
  set_offline(relay);
  refresh_relay_device_view(*context_);
  EXPECT_TRUE(entry(key)) << "not the view's entry: it stays";
  // Only the relay routes that the view added are withdrawn; the entry and the route itself
  // remain.
  EXPECT_TRUE(route(key)->relay_routes.empty());
}

TEST_F(RelayDeviceView, DialAddressesAndWakeOfRoutedRelays) {
  const Bytes32 relay = device(0x16);
  context_->relay->clients.with([&](RelayClientState& clients) {
    SavedRelaySession& session = clients.sessions[relay];
    session.name = "Relay";
    session.wake = std::make_shared<async::WakeSignal>();
    session.addresses = {address("10.0.0.16:40000")};
  });
  // The ticket is taken before either wake call, so raised() first shows that nothing has happened
  // and later that the second call reached this relay.
  const auto ticket = context_->relay->clients.with([&](RelayClientState& c) { return c.sessions[relay].wake->listen(); });
  wake_routed_relay_clients(*context_);
  EXPECT_FALSE(ticket.raised()) << "no route reaches it yet";
  const std::string short_key = state::device_id_prefix_hex(relay);
  context_->paired_devices.with([&](auto& routes) {
    // The route is filed under the prefix of the relay's id, and that is enough for the wake to
    // find the session. One of its two addresses is also stored in the session.
    routes[short_key] = state::RouteEntry{{address("192.168.1.16:40000"), address("10.0.0.16:40000")}, {},
                                          state::RouteIdentity::discovery_id(short_key)};
  });
  wake_routed_relay_clients(*context_);
  EXPECT_TRUE(ticket.raised());
  EXPECT_EQ(relay_route_addresses(*context_, relay, {address("10.0.0.16:40000"), address("10.0.0.17:40000")}),
            (std::vector{address("192.168.1.16:40000"), address("10.0.0.16:40000"), address("10.0.0.17:40000")}));
}

// Runs from several threads while the inputs change: once every call has
// returned, the list shows the last inputs (a call during a run makes the
// running one go again rather than being lost).
TEST_F(RelayDeviceView, ConcurrentRefreshesEndWithTheLatestInputs) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  // All sessions exist before the threads start. Each thread then changes only the peers of its
  // own relay, so at() always finds its session.
  for (int t = 0; t < kThreads; ++t) online_relay(device(static_cast<std::uint8_t>(0x20 + t)), "Relay", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable moves on while the thread
    // runs.
    threads.emplace_back([this, t] {
      const Bytes32 relay = device(static_cast<std::uint8_t>(0x20 + t));
      for (int round = 0; round < kRounds; ++round) {
        // The round is part of the id, so every round names a new peer and makes the previous one
        // stale.
        const Bytes32 target = device(static_cast<std::uint8_t>(0x80 + t), static_cast<std::uint8_t>(round));
        context_->relay->clients.with([&](RelayClientState& clients) {
          clients.sessions.at(relay).peers = {peer(target, "Peer")};
        });
        // Called after the clients lock has been released, so refreshes from different threads can
        // overlap with each other and with input changes.
        refresh_relay_device_view(*context_);
      }
    });
  }
  // The results are read only after every refresh has returned; before that the list may still
  // show an earlier round.
  for (auto& thread : threads) thread.join();
  // Four relays and the last peer of each make 8. A peer left over from any of the earlier 39
  // rounds would raise the count.
  EXPECT_EQ(entry_count(), 2u * kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const Bytes32 last = device(static_cast<std::uint8_t>(0x80 + t), static_cast<std::uint8_t>(kRounds - 1));
    EXPECT_TRUE(entry(state::device_route_key(last))) << "thread " << t;
    EXPECT_TRUE(route(state::device_route_key(last)));
  }
  // The record of route keys must shrink along with the list: 8 keys, not one for every peer ever
  // seen.
  EXPECT_EQ(context_->relay->clients.with([](const RelayClientState& c) { return c.relay_route_keys.size(); }),
            2u * kThreads);
}

}  // namespace tarnuvo::relay::view_test
