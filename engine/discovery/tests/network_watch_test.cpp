// The engine's own network-change input: which netlink messages count, and
// a live watch in a network namespace that reports a burst of address
// changes once.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "../../runtime/tests/services_env.hpp"
#include "live_support.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/network_change_forwarder.hpp"
#include "tarnuvo/discovery/network_watch.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/runtime/engine_services.hpp"

namespace tarnuvo::discovery::netwatch_test {

using namespace std::chrono_literals;

// One netlink message of `type`, with a route body when `route` is given.
std::vector<std::uint8_t> message(std::uint16_t type, std::optional<rtmsg> route = std::nullopt,
                                  std::optional<std::uint32_t> claimed_length = std::nullopt) {
  // Without a route the body is an 8-byte ifaddrmsg left at zero, even for link and neighbour
  // types, so those cases differ in nlmsg_type alone.
  const std::size_t body = route ? sizeof(rtmsg) : sizeof(ifaddrmsg);
  std::vector<std::uint8_t> bytes(NLMSG_SPACE(body), 0);
  nlmsghdr header{};
  // A claimed length changes the header only; the buffer keeps its real size. With 4096 the result
  // is still a 24-byte datagram, 16 of header and 8 of body, that announces far more than it
  // holds.
  header.nlmsg_len = claimed_length.value_or(static_cast<std::uint32_t>(NLMSG_LENGTH(body)));
  header.nlmsg_type = type;
  std::memcpy(bytes.data(), &header, sizeof header);
  if (route) std::memcpy(bytes.data() + NLMSG_HDRLEN, &*route, sizeof(rtmsg));
  return bytes;
}

// A destination prefix length of 0 matches every address, which is what makes a route a default
// route; 24 stands for an ordinary subnet.
rtmsg route_of(std::uint8_t table, std::uint8_t dst_len) {
  rtmsg r{};
  r.rtm_family = AF_INET;
  r.rtm_table = table;
  r.rtm_dst_len = dst_len;
  return r;
}

TEST(NetworkWatch, CountsLinkAddressAndDefaultRouteChangesOnly) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool change;
  };
  // NLMSG_SPACE pads each message to the netlink alignment, so the second can be appended directly
  // and its header starts at offset 24. The neighbour message does not count, so the check has to
  // walk past it to find the address.
  std::vector<std::uint8_t> two = message(RTM_NEWNEIGH);
  const auto addr = message(RTM_NEWADDR);
  two.insert(two.end(), addr.begin(), addr.end());
  const std::vector<Case> cases{
      {"new address", message(RTM_NEWADDR), true},
      {"deleted address", message(RTM_DELADDR), true},
      {"link", message(RTM_NEWLINK), true},
      {"link gone", message(RTM_DELLINK), true},
      {"default route", message(RTM_NEWROUTE, route_of(RT_TABLE_MAIN, 0)), true},
      {"default route gone", message(RTM_DELROUTE, route_of(RT_TABLE_MAIN, 0)), true},
      {"subnet route", message(RTM_NEWROUTE, route_of(RT_TABLE_MAIN, 24)), false},
      {"local table route", message(RTM_NEWROUTE, route_of(RT_TABLE_LOCAL, 0)), false},
      {"neighbour", message(RTM_NEWNEIGH), false},
      {"second message counts", two, true},
      {"length beyond the datagram", message(RTM_NEWADDR, std::nullopt, 4096), false},
      {"length below a header", message(RTM_NEWADDR, std::nullopt, 4), false},
      {"cut short", std::vector<std::uint8_t>(8, 0), false},
      {"empty", {}, false},
  };
  // Malformed input has to read as no change: 8 bytes cannot hold the 16-byte header, and a
  // claimed length of 4 is shorter than that header.
  for (const Case& c : cases) EXPECT_EQ(is_network_change(c.datagram), c.change) << c.what;
}

TEST(NetworkWatch, TheForwarderForgetsPeersThenRefreshesAndLetsAnEndedEngineGo) {
  int wakes = 0;
  auto env = runtime::testing::services_env();
  env->services->wake_relay_clients = [&](state::EngineContext&) { ++wakes; };
  state::EngineContextSetup setup;
  setup.env = env;
  DiscoveryId local{};
  local.fill(0x71);
  setup.local_discovery_id = local;
  setup.peer_table = std::make_shared<SharedPeerTable>(local);
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  const NetworkWatch::Handler forward = network_change_forwarder(context);

  forward();
  EXPECT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(context->refresh_generation.load(), 1u);
  EXPECT_EQ(wakes, 2);  // once for the network change, once for the refresh

  // This drops the test's own reference. The handler must not keep the engine alive: if it did,
  // the next call would wake the relay clients again and push the count past 2.
  context.reset();
  forward();
  EXPECT_EQ(wakes, 2);
}

class NetworkWatchLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = testing::NetnsPair::create(why);
    if (!pair_) GTEST_SKIP() << why;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The predicate also covers calls counted before the wait began, so a report that arrives early
  // is not missed. False means the limit passed first.
  bool wait_for_calls(int count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ >= count; });
  }
  // ASSERT_EQ in a helper returns from the helper only: a failed command is recorded, but the test
  // body carries on.
  void run(const std::string& command) { ASSERT_EQ(std::system((pair_->exec_in(pair_->a()) + command).c_str()), 0); }

  std::unique_ptr<testing::NetnsPair> pair_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

TEST_F(NetworkWatchLive, ABurstOfAddressChangesIsReportedOnceAndAStopEndsTheWatch) {
  // A netlink socket belongs to the network namespace it was opened in, so the watch has to be
  // started inside namespace a, where the commands below make their changes.
  auto watch = pair_->in(pair_->a(), [&] {
    return NetworkWatch::start([this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      changed_.notify_all();
    });
  });
  ASSERT_TRUE(watch) << watch.error().operation;

  // One ip process makes the three changes: as three processes, a loaded
  // machine can start each more than the settling time after the one before.
  run("ip -batch - <<'EOF'\naddr add 10.231.9.1/24 dev va\naddr add 10.231.9.2/24 dev va\n"
      "addr add fd00:231::1/64 dev va\nEOF");
  ASSERT_TRUE(wait_for_calls(1, 5s));
  // The burst has settled: nothing more comes of it.
  std::this_thread::sleep_for(kNetworkSettle + 700ms);
  EXPECT_EQ(calls(), 1);

  // A single later change must be reported too, which shows that the watch goes on after its first
  // report.
  run("ip addr del 10.231.9.2/24 dev va");
  ASSERT_TRUE(wait_for_calls(2, 5s));

  const auto stopping = std::chrono::steady_clock::now();
  // Stopping must not wait for another network change, since none follows here; the 1 s bound
  // would catch that.
  watch->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

}  // namespace tarnuvo::discovery::netwatch_test
