// The window's network watch over a real link in a network namespace of the
// test's own (root, else it skips): the netlink watch, the address snapshot
// and the "networkChanged" event only on a real difference.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <chrono>
#include <thread>

#include "host_test_env.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/discovery/network_watch.hpp"
#include "tarnuvo/host/desktop/adapter_snapshot.hpp"
#include "tarnuvo/host/host_window.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"

namespace tarnuvo::host {
namespace {

using tarnuvo::testing::VethNamespaces;
using testing::UiSide;
using Clock = std::chrono::steady_clock;

// Adds a /32 address to an interface of the calling thread's namespace over
// route netlink; true once the kernel acknowledged it.
bool addIpv4(int index, std::array<std::uint8_t, 4> address) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
    rtattr localHeader;
    std::array<std::uint8_t, 4> local;
    rtattr addressHeader;
    std::array<std::uint8_t, 4> address;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_NEWADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  request.body.ifa_prefixlen = 32;
  request.body.ifa_index = static_cast<unsigned>(index);
  request.localHeader = {RTA_LENGTH(4), IFA_LOCAL};
  request.local = address;
  request.addressHeader = {RTA_LENGTH(4), IFA_ADDRESS};
  request.address = address;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return false;
  }
  alignas(nlmsghdr) std::array<std::uint8_t, 4096> answer{};
  const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
  nlmsgerr error{};
  std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof(error));
  return error.error == 0;
}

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

  // Let the link's own changes (duplicate detection ending) pass first: a
  // burst is cut at 3 s.
  ASSERT_TRUE(testing::UiSide::pump(
      [&] { return veth.run_in(VethNamespaces::End::a, "ip addr show tentative").output.empty(); }, 10'000));
  eventsWithin(1500);
  uiSide.events.clear();

  // Ten new addresses within about 200 ms: one event, at least 500 ms after
  // the last.
  // The addresses are added over netlink from here, so the time of the last
  // change is known: it is taken just before the last request, since the
  // watcher may hear of the change before the kernel's answer reaches us.
  // What makes them one burst is that no pause between two of them reaches
  // the 500 ms of quiet; a loaded machine may stretch the whole burst.
  const auto start = Clock::now();
  Clock::duration longestPause{};
  auto last = start;
  {
    auto inside = veth.enter(VethNamespaces::End::a);
    const int index = static_cast<int>(veth.interface_index(VethNamespaces::End::a));
    auto previous = Clock::now();
    for (std::uint8_t i = 1; i <= 10; ++i) {
      last = Clock::now();
      ASSERT_TRUE(addIpv4(index, {10, 77, 9, i})) << static_cast<int>(i);
      longestPause = std::max(longestPause, Clock::now() - previous);
      previous = Clock::now();
      if (i < 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_LT(longestPause, std::chrono::milliseconds(400));
  ASSERT_LT(last - start, std::chrono::milliseconds(2500));
  auto [burst, firstAt] = eventsWithin(2500);
  EXPECT_EQ(burst, 1u);
  ASSERT_TRUE(firstAt);
  EXPECT_GE(*firstAt - last, std::chrono::milliseconds(500))
      << "burst took " << std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count() << " ms";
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
