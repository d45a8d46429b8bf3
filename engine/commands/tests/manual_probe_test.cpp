#include "tarnuvo/commands/manual_probe.hpp"

#include <future>

#include "device_test_support.hpp"
#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/storage/devices.hpp"

namespace tarnuvo::commands {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using identity::SocketAddress;
using state::RouteEntry;
using state::RouteIdentity;

class ManualProbe : public DeviceCommandTest {
 protected:
  void SetUp() override {
    DeviceCommandTest::SetUp();
    // The peer runs in this process too; it is not to remember this engine
    // in the one engine state while the tests read it.
    connections::connection_services_in(services()).remember_reverse_manual_device = nullptr;
    discovery::probe_environment_in(services()).probe = [this](std::span<const SocketAddress> addresses) {
      ++probes;
      if (!answering.load()) return false;
      return commands::probe_addresses_reachable(addresses);
    };
  }

  // The listening engine stored as a manual device of the client.
  void save_server_row(const std::string& name = "Server") {
    storage::ManualDeviceRecord row{.device_id = server_id(),
                                    .addresses = {server_address().to_string()},
                                    .display_name = name,
                                    .platform = "Linux",
                                    .origin = storage::ManualDeviceOrigin::added,
                                    .last_connected_at = 1};
    ASSERT_TRUE(client->database->with([&](auto& db) { return storage::upsert_manual_device(db, row); }));
  }
  std::string qr_key() const { return state::device_route_key(server_id()); }
  std::uint64_t revision() { return state::dashboard_snapshot().revision; }

  std::atomic<bool> answering{true};
  std::atomic<int> probes{0};
};

TEST_F(ManualProbe, NothingSavedNothingDone) {
  const std::uint64_t before = revision();
  manual_probe_pass(context);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(count_lines("PAIR"), 0u);
  EXPECT_EQ(probes.load(), 0);
}

// Shown and reconnected when it answers, silent while nothing changes,
// hidden when it stops answering, shown and reconnected again when it is
// back.
TEST_F(ManualProbe, ADeviceThatStopsAnsweringIsHiddenAndComesBack) {
  save_server_row();
  manual_probe_pass(context);
  EXPECT_EQ(count_lines("PAIR probe checked=1 shown=1 hidden=0"), 1u);
  // Shown under its stored name, then renamed by the reconnect's save to
  // the name the device announced.
  auto shown = listed(qr_key());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, server->engine.display_name);
  EXPECT_EQ(route_of(qr_key()),
            (RouteEntry{.addresses = {server_address()}, .identity = RouteIdentity::device_id(server_id())}));
  // The pass waited for the reconnect, which saved the device again.
  EXPECT_EQ(count_lines("PAIR saved peer_id=" + state::device_id_prefix_hex(server_id())), 1u);
  EXPECT_EQ(sql("SELECT origin FROM manual_devices"), "added\n");

  const std::uint64_t stable = revision();
  const std::size_t lines = state::dashboard_snapshot().diagnostic_lines.size();
  manual_probe_pass(context);
  EXPECT_EQ(revision(), stable);
  EXPECT_EQ(state::dashboard_snapshot().diagnostic_lines.size(), lines);

  answering = false;
  state::lock_engine_state()->fallback_device_texts[qr_key()] = state::device_id_prefix_hex(server_id());
  manual_probe_pass(context);
  EXPECT_EQ(count_lines("PAIR probe checked=1 shown=0 hidden=1"), 1u);
  EXPECT_FALSE(listed(qr_key()));
  EXPECT_FALSE(state::lock_engine_state()->fallback_device_texts.contains(qr_key()));
  const std::uint64_t hidden_revision = revision();
  manual_probe_pass(context);  // still away: nothing to tell
  EXPECT_EQ(revision(), hidden_revision);

  answering = true;
  manual_probe_pass(context);
  EXPECT_EQ(count_lines("PAIR probe checked=1 shown=1 hidden=0"), 2u);
  EXPECT_TRUE(listed(qr_key()));
  EXPECT_EQ(count_lines("PAIR saved peer_id=" + state::device_id_prefix_hex(server_id())), 2u);
}

TEST_F(ManualProbe, DiscoveredAndRelayDerivedEntries) {
  save_server_row();
  // Discovery lists the device: not shown twice, not reconnected; its
  // discovered route learns the stored address.
  const std::string discovered = state::device_id_prefix_hex(server_id());
  state::DashboardDevice entry;
  entry.id = discovered;
  put_listed(entry);
  const SocketAddress seen = SocketAddress::v4({192, 0, 2, 80}, 9);
  put_route(discovered, RouteEntry{.addresses = {seen}, .identity = RouteIdentity::discovery_id(discovered)});
  manual_probe_pass(context);
  EXPECT_FALSE(listed(qr_key()));
  EXPECT_EQ(count_lines("PAIR saved"), 0u);
  EXPECT_EQ(route_of(discovered)->addresses, (std::vector{seen, server_address()}));

  // A relay-derived entry under the key gives way to the manual entry.
  clear_device_state();
  state::DashboardDevice relayed;
  relayed.id = qr_key();
  relayed.name = "Through relay";
  put_listed(relayed);
  state::lock_engine_state()->relay_device_keys.insert(qr_key());
  manual_probe_pass(context);
  const auto shown = listed(qr_key());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, server->engine.display_name);
  EXPECT_FALSE(state::lock_engine_state()->relay_device_keys.contains(qr_key()));
}

TEST_F(ManualProbe, AnUnreadableDatabaseGivesOneLine) {
  save_server_row();
  sql("UPDATE manual_devices SET display_name = CAST(x'ff' AS TEXT)");
  const std::uint64_t before = revision();
  manual_probe_pass(context);
  EXPECT_EQ(count_lines("PAIR load_failed code="), 1u);
  EXPECT_EQ(state::dashboard_snapshot().diagnostic_lines.size(), 1u);
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(listed_devices().empty());
  EXPECT_GT(revision(), before);  // the line alone
  EXPECT_TRUE(load_manual_device_list(*context).empty());
}

TEST_F(ManualProbe, OnePassAtATime) {
  save_server_row();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  discovery::probe_environment_in(services()).probe = [&](std::span<const SocketAddress>) {
    ++probes;
    entered.set_value();
    released.wait();
    return false;
  };
  std::thread first([&] { manual_probe_pass(context); });
  entered.get_future().wait();
  EXPECT_TRUE(manual_probe_running(*context));
  manual_probe_pass(context);  // returns at once
  request_manual_probe_now(context);
  release.set_value();
  first.join();
  EXPECT_FALSE(manual_probe_running(*context));
  EXPECT_EQ(probes.load(), 1);
}

// The timer's passes follow the probes' clock: the first at once, the next
// when that clock has moved 30 s on.
TEST_F(ManualProbe, TimedPassesRunOnTheProbesClock) {
  save_server_row();
  answering = false;  // short passes: nothing is shown or reconnected
  auto clock = std::make_shared<ManualClock>();
  discovery::probe_environment_in(services()).clock = clock;
  // Between passes the timer is the clock's one sleeper.
  const auto resting = [&] { return clock->waiters() == 1 && !manual_probe_running(*context); };
  start_manual_probe_timer(context);
  ASSERT_TRUE(eventually([&] { return probes.load() > 0 && resting(); }));
  const int first = probes.load();
  clock->advance(29s);
  EXPECT_EQ(probes.load(), first);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return probes.load() > first && resting(); }));
}

}  // namespace
}  // namespace tarnuvo::commands
