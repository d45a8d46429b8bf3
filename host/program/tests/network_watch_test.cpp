// The window's network watch over a real link in a network namespace of the
// test's own (root, else it skips): the netlink watch, the address snapshot
// and the "networkChanged" event only on a real difference.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_test_env.hpp"
#include "tarnuvo/discovery/network_watch.hpp"
#include "tarnuvo/host/desktop/adapter_snapshot.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"

namespace tarnuvo::host {
namespace {

using tarnuvo::testing::VethNamespaces;
using testing::UiSide;
using Clock = std::chrono::steady_clock;

TEST(HostNetworkWatch, OneEventPerBurstAndOnlyWhenTheAddressesChange) {
  VethNamespaces veth;
  if (!veth.ready()) GTEST_SKIP() << veth.error();
  ui::BinaryMessenger messenger;
  HostChannels channels(messenger);
  UiSide uiSide(messenger);
  HostWindowHooks hooks;
  hooks.startNetworkWatch = [&](std::function<void()> onChange) -> std::shared_ptr<void> {
    auto inside = veth.enter(VethNamespaces::End::a);
    auto watch = discovery::NetworkWatch::start(std::move(onChange));
    if (!watch) return nullptr;
    return std::shared_ptr<discovery::NetworkWatch>(std::move(*watch));
  };
  hooks.snapshotAdapters = [&] {
    auto inside = veth.enter(VethNamespaces::End::a);
    return snapshotAdapters();
  };
  HostWindow host(channels, {}, std::move(hooks), {"0.1.0", ""});
  ASSERT_TRUE(testing::succeeded(uiSide.call(
      "configure", ui::ValueMap{{"receiveDirectory", ui::Value("/tmp")}, {"listenerPort", ui::Value(4000)}})));
  ASSERT_TRUE(host.networkWatchStarted());
  auto run = [&](const std::string& command) {
    const auto result = veth.run_in(VethNamespaces::End::a, command);
    ASSERT_EQ(result.exit_code, 0) << command << ": " << result.output;
  };
  // Events that arrive within `ms`, with the time of the first.
  auto eventsWithin = [&](int ms) {
    const std::size_t before = uiSide.events.size();
    std::optional<Clock::time_point> first;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (!first && uiSide.events.size() > before) first = Clock::now();
    }
    return std::make_pair(uiSide.events.size() - before, first);
  };

  // Ten new addresses within about 200 ms: one event, at least 500 ms after
  // the last.
  const auto start = Clock::now();
  run("for i in 1 2 3 4 5 6 7 8 9 10; do ip addr add 10.77.9.$i/32 dev veth-a; sleep 0.02; done");
  const auto last = Clock::now();
  EXPECT_LT(last - start, std::chrono::milliseconds(1000));
  auto [burst, firstAt] = eventsWithin(2500);
  EXPECT_EQ(burst, 1u);
  ASSERT_TRUE(firstAt);
  EXPECT_GE(*firstAt - last, std::chrono::milliseconds(500));
  EXPECT_EQ(uiSide.types(), std::vector<std::string>{"networkChanged"});

  // A new lifetime, and a second address in an existing /64: nothing.
  run("ip addr change 10.77.9.1/32 dev veth-a valid_lft 3000 preferred_lft 2000");
  run("ip addr add fd77::99/64 dev veth-a nodad");
  EXPECT_EQ(eventsWithin(1500).first, 0u);

  // The link going down takes its addresses away.
  run("ip link set veth-a down");
  EXPECT_EQ(eventsWithin(2000).first, 1u);
}

}  // namespace
}  // namespace tarnuvo::host
