// The device-list merge with a full picture: 256 discovered peers, 4 saved
// relays that each announce 32 peers, and 32 clients online at this device's
// relay server. "changed" hands in one peer whose address moves every
// iteration (one entry and one snapshot change); "unchanged" repeats the same
// view (no revision, no snapshot). Both include the relay device view the merge ends
// with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/identity/trust_store.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/relay/relay_view.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace {

using namespace tarnuvo;
using namespace std::chrono_literals;

// A fixture fills an engine context with discovered peers, relay sessions and relay clients, then
// merges once, so the timed loops start from a settled list. Both benchmarks go through the
// fixture's merge, which takes the peer table's lock and hands it on. One feeds an address that
// flips between two ports; the other repeats a single view and then compares the engine state's
// revision to prove that nothing was published.
identity::SocketAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint16_t port) {
  return *identity::SocketAddress::parse("192.168." + std::to_string(a) + "." + std::to_string(b) + ":" +
                                         std::to_string(port));
}

// The kind fills the id and the second byte numbers it: id_of(0x40, 2) is 40 02 40 40 and so on.
// Different kinds therefore can't collide, whatever `n` is.
Bytes32 id_of(std::uint8_t kind, std::uint8_t n) {
  Bytes32 id{};
  id.fill(kind);
  id[0] = kind;
  id[1] = n;
  return id;
}

struct Fixture {
  std::shared_ptr<state::EngineContext> context;

  Fixture() {
    // The relay's part of the merge, in services of the bench's own.
    auto services = std::make_shared<runtime::EngineServices>();
    // The merge reaches the relay code through these hooks, so they are set before the services
    // are moved into the environment.
    services->refresh_relay_device_view = &relay::refresh_relay_device_view;
    services->wake_routed_relay_clients = &relay::wake_routed_relay_clients;
    auto env = std::make_shared<state::EngineEnv>();
    env->services = std::move(services);
    state::EngineContextSetup setup;
    setup.env = std::move(env);
    setup.trust_store = std::make_shared<identity::SharedTrustStore>(identity::TrustStore{"/nonexistent/peer.trust", {}});
    setup.relay = relay::relay_state_new();
    discovery::DiscoveryId local{};
    // None of the ids made below consists of 0xee throughout, so no peer is mistaken for this
    // device.
    local.fill(0xee);
    setup.peer_table = std::make_shared<discovery::SharedPeerTable>(local);
    setup.initial_listener_port = 40123;
    context = std::make_shared<state::EngineContext>(std::move(setup));

    auto& table = context->peer_table->table;
    // One made-up time serves all observations, so the peers don't differ in age and the setup
    // doesn't depend on the real clock.
    const auto now = Clock::SteadyTime(std::chrono::hours(1));
    for (int i = 0; i < 256; ++i) {
      discovery::DiscoveryObservation o;
      o.id.fill(0x10);
      // The first byte runs from 00 to FF, which gives exactly 256 different ids; a larger count
      // would wrap and repeat them.
      o.id[0] = static_cast<std::uint8_t>(i);
      o.instance = "peer-" + std::to_string(i) + "._tarnuvo._tcp.local.";
      o.display_name = "Peer " + std::to_string(i);
      o.capabilities = {"platform-linux", "relay-v1"};
      o.addresses = {ipv4(static_cast<std::uint8_t>(i), 1, 40000), ipv4(static_cast<std::uint8_t>(i), 2, 40000)};
      o.ttl = 120s;
      (void)discovery::apply_discovery_event(table, discovery::Observation{o}, now);
    }
    context->relay->clients.with([&](relay::RelayClientState& clients) {
      for (std::uint8_t r = 0; r < 4; ++r) {
        relay::SavedRelaySession& session = clients.sessions[id_of(0x40, r)];
        session.name = "Relay " + std::to_string(r);
        session.connected = true;
        session.addresses = {ipv4(200, r, 40000)};
        session.wake = std::make_shared<async::WakeSignal>();
        for (std::uint8_t p = 0; p < 32; ++p) {
          // r * 32 + p runs from 0 to 127 (3 * 32 + 31), so no two relays announce the same peer
          // and the merge sees 128 distinct ones.
          session.peers.push_back({id_of(0x50, static_cast<std::uint8_t>(r * 32 + p)), "Far", "windows", {}});
        }
      }
    });
    context->relay->server.with([&](relay::RelayServerState& server) {
      server.enabled = true;
      for (std::uint8_t c = 0; c < 32; ++c) {
        const Bytes32 id = id_of(0x60, c);
        server.online_clients[id] = relay::OnlineRelayClient{id, "Client", "android", {}, 1, nullptr, nullptr};
      }
    });
    // The first merge takes in the whole picture with no changes listed, which keeps that one-off
    // cost out of the timed loops.
    merge({});
  }

  void merge(std::vector<discovery::PeerChange> changes) {
    // The held lock is moved into the merge, which can then release it when it chooses; it must
    // not be used here afterwards.
    std::unique_lock lock(context->peer_table->mutex);
    discovery::merge_device_list(*context, std::move(lock), std::move(changes), false, std::nullopt);
  }

  // Returns a copy of the first table entry with a new port in its first address; the table itself
  // is untouched. Its lock is gone on return, before merge() asks for the same mutex. The peers
  // added by the constructor guarantee that there is a first entry.
  discovery::PeerView view(std::uint16_t port) {
    std::unique_lock lock(context->peer_table->mutex);
    auto views = discovery::peer_table_entries(context->peer_table->table);
    discovery::PeerView first = views.front();
    first.addresses.front() = ipv4(0, 1, port);
    return first;
  }
};

void BM_MergeDeviceListChanged(benchmark::State& bench) {
  Fixture fixture;
  std::uint16_t port = 40000;
  for (auto _ : bench) {
    // The ports go 40001, 40000, 40001, so each view differs from the one before. Building the
    // view is part of the measured time here.
    port = port == 40000 ? 40001 : 40000;
    fixture.merge({discovery::PeerUpdated{fixture.view(port)}});
  }
}
BENCHMARK(BM_MergeDeviceListChanged)->Unit(benchmark::kMicrosecond);

void BM_MergeDeviceListUnchanged(benchmark::State& bench) {
  Fixture fixture;
  const discovery::PeerView same = fixture.view(40000);
  // This untimed merge absorbs whatever the view itself changes, so the revision read next is the
  // one the loop has to keep.
  fixture.merge({discovery::PeerUpdated{same}});
  // The lock is a temporary that ends with this statement; the merges below run without it.
  const std::uint64_t revision = state::lock_engine_state()->revision;
  for (auto _ : bench) fixture.merge({discovery::PeerUpdated{same}});
  if (state::lock_engine_state()->revision != revision) bench.SkipWithError("an unchanged merge published");
}
BENCHMARK(BM_MergeDeviceListUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
