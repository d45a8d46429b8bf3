// Multicast DNS discovery between two network namespaces joined by veth:
// time to first sight (the first resolved event with addresses) of our
// responder in namespace A for our browser, `avahi-browse -rpt` and a
// python3-zeroconf browser in namespace B, in one run; and the packets per
// minute an idle responder (advertising and browsing) sends. Needs root,
// iproute2, avahi-daemon, avahi-utils and python3-zeroconf; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/discovery/mdns_provider.hpp"
#include "tarnuvo/discovery/mdns_responder.hpp"

namespace {

using namespace tarnuvo;
using namespace tarnuvo::discovery;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The first benchmark to run builds two network namespaces joined by a veth pair and starts one
// publisher in the first; later benchmarks share it, and all of them skip with the stored reason
// if the setup failed. Measurements happen in the second namespace, either by moving the calling
// thread there or by starting a tool with `ip netns exec`. Each benchmark reports its own time, so
// process start-up and teardown can be left out. At exit the publisher stops before the namespaces
// are deleted.
const std::string kData =
    (std::filesystem::path(TARNUVO_SOURCE_DIR) / "engine/discovery/tests/data").string();
// The process id keeps two runs at the same time apart: process 4321 uses tnvbench4321a and
// tnvbench4321b.
const std::string kA = "tnvbench" + std::to_string(::getpid()) + "a";
const std::string kB = "tnvbench" + std::to_string(::getpid()) + "b";

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `fn` with this thread in namespace `ns`.
template <class F>
auto in_netns(const std::string& ns, F fn) {
  // setns moves only the calling thread, hence thread-self. The current namespace is opened before
  // the switch, as this descriptor is the way back.
  UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  UniqueFd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  ::setns(target.get(), CLONE_NEWNET);
  // Sockets keep the namespace they were opened in, and threads started here inherit it, so what
  // `fn` leaves running stays in `ns` after this thread returns home.
  auto result = fn();
  ::setns(home.get(), CLONE_NEWNET);
  return result;
}

// The two namespaces and the advertising provider in A, shared by every
// benchmark of the run.
struct World {
  // Holds a value only if every setup step worked; otherwise `why` holds the message the
  // benchmarks skip with.
  std::optional<MdnsProvider> publisher;
  std::string why;

  World() {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return;
    }
    bool ok = sh("ip netns add " + kA) && sh("ip netns add " + kB);
    for (const auto& ns : {kA, kB}) {
      // New interfaces take their settings from `default`, so this comes before the veth pair is
      // made. Without duplicate address detection the IPv6 link-local addresses are usable at once
      // and add no delay to the first sight.
      ok = ok && sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.default.accept_dad=0");
    }
    // Each end is created directly in its own namespace, so the short names va and vb can't clash
    // with interfaces of the host.
    ok = ok && sh("ip link add va netns " + kA + " type veth peer name vb netns " + kB) &&
         sh("ip -n " + kA + " addr add 10.231.9.1/24 dev va") && sh("ip -n " + kB + " addr add 10.231.9.2/24 dev vb") &&
         sh("ip -n " + kA + " link set va up") && sh("ip -n " + kB + " link set vb up");
    if (!ok) {
      why = "could not build the network namespaces";
      return;
    }
    // Only the start runs in A; the thread is back in its own namespace before the result is
    // checked.
    auto started = in_netns(kA, [] {
      ProviderOptions options;
      options.create = []() -> Result<std::unique_ptr<MdnsFacility>, MdnsFailure> {
        // Ties the responder to the veth end, so it doesn't pick interfaces by itself.
        auto r = MdnsResponder::create({.interfaces = {"va"}});
        if (!r) return fail(r.error());
        return std::unique_ptr<MdnsFacility>(std::move(*r));
      };
      DiscoveryId id{};
      id.fill(0x42);
      return start_mdns_provider(Advertisement{"Bench Desk", id, 40123, {"relay-v1"}}, options);
    });
    if (!started) {
      why = "the publisher did not start";
      return;
    }
    publisher.emplace(std::move(*started));
  }
  ~World() {
    // The publisher goes first, while its namespace still has a name. The deletions also run after
    // a failed setup, where sh() simply returns false and nobody looks at it.
    publisher.reset();
    sh("ip netns del " + kA);
    sh("ip netns del " + kB);
  }
};

World& world() {
  // Built on first use, inside a benchmark but before its loop, and destroyed at normal exit.
  static World w;
  return w;
}

// Seconds from `start_marker` (or from the spawn when empty) to the first
// line that `sighted` accepts; nothing when it never comes.
template <class Sighted>
std::optional<double> first_sight(const std::string& command, const std::string& start_marker, Sighted sighted) {
  // The deleter is pclose, which waits for the command to end. A return after an early sight can
  // thus take longer than the time it reports; the `timeout 20` in the callers' commands limits
  // that wait.
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  if (!out) return std::nullopt;
  auto start = Steady::now();
  bool started = start_marker.empty();
  char line[4096];
  while (std::fgets(line, sizeof line, out.get())) {
    std::string text(line);
    if (!started) {
      // The marker line restarts the clock and isn't itself offered to `sighted`. Lines before it
      // are dropped, so the tool's start-up doesn't count.
      if (text.starts_with(start_marker)) {
        started = true;
        start = Steady::now();
      }
      continue;
    }
    if (sighted(text)) return std::chrono::duration<double>(Steady::now() - start).count();
  }
  // The output ended without a match, which also covers a command that could not run at all.
  return std::nullopt;
}

void BM_FirstSight_OurBrowser(benchmark::State& state) {
  auto& w = world();
  if (!w.publisher) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    auto seconds = in_netns(kB, [] () -> std::optional<double> {
      // A new responder for each iteration, made before the clock starts, so only browsing and
      // resolving are timed.
      auto responder = MdnsResponder::create({.interfaces = {"vb"}});
      if (!responder) return std::nullopt;
      auto start = Steady::now();
      auto events = (*responder)->browse(std::string(kServiceType));
      if (!events) return std::nullopt;
      // The limit is checked between events, and each wait may last 10 s itself: an event at 9.9 s
      // followed by silence ends at about 19.9 s.
      while (Steady::now() - start < 10s) {
        auto next = events->receive_blocking(10s);
        if (!next) return std::nullopt;
        auto* resolved = std::get_if<ServiceResolved>(&*next);
        // Other events, and a resolved one without addresses, are passed over: the sight counts
        // only when the peer could be reached.
        if (resolved && !resolved->addresses.empty()) return std::chrono::duration<double>(Steady::now() - start).count();
      }
      return std::nullopt;
    });
    if (!seconds) return state.SkipWithError("our browser saw nothing");
    state.SetIterationTime(*seconds);
  }
}

void BM_FirstSight_AvahiBrowse(benchmark::State& state) {
  auto& w = world();
  if (!w.publisher) return state.SkipWithError(w.why.c_str());
  if (!sh("command -v avahi-browse")) return state.SkipWithError("avahi-utils missing");
  for (auto _ : state) {
    // The private mount namespace keeps mounts made by the script away from the rest of the
    // system. In the parsable output of avahi-browse, "=;" starts a resolved entry, while a merely
    // discovered one starts with "+;".
    auto seconds = first_sight("ip netns exec " + kB + " timeout 20 unshare -m --propagation private sh " + kData +
                                   "/with_avahi.sh vb avahi-browse -rpt _tarnuvo._tcp",
                               "ready", [](const std::string& line) { return line.starts_with("=;"); });
    if (!seconds) return state.SkipWithError("avahi-browse saw nothing");
    state.SetIterationTime(*seconds);
  }
}

void BM_FirstSight_ZeroconfBrowser(benchmark::State& state) {
  auto& w = world();
  if (!w.publisher) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    // There is no check for python3-zeroconf beforehand; if it is missing, no line matches and the
    // benchmark skips with the message below.
    auto seconds = first_sight("ip netns exec " + kB + " timeout 20 /usr/bin/python3 " + kData +
                                   "/zeroconf_peer.py browse 10",
                               "started", [](const std::string& line) { return line.starts_with("{"); });
    if (!seconds) return state.SkipWithError("zeroconf saw nothing");
    state.SetIterationTime(*seconds);
  }
}

// Counts the multicast DNS packets that reach namespace B from the idle
// publisher in A over one minute (after its start-up burst has passed).
void BM_IdleResponderPacketsPerMinute(benchmark::State& state) {
  auto& w = world();
  if (!w.publisher) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    auto packets = in_netns(kB, [] {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // Both reuse options are set before the bind, so the port can be shared with another
      // multicast DNS socket in this namespace.
      int one = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(5353);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
      ip_mreqn group{};
      group.imr_multiaddr.s_addr = htonl(0xE00000FB);
      group.imr_ifindex = static_cast<int>(::if_nametoindex("vb"));
      ::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
      long count = 0;
      const auto end = Steady::now() + 60s;
      while (Steady::now() < end) {
        pollfd p{fd.get(), POLLIN, 0};
        // The time left is computed anew on each turn. It can turn negative after the loop test,
        // and a negative timeout would make poll wait without end, hence the floor of 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
        char buffer[9000];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0 &&
            from.sin_addr.s_addr == htonl(0x0AE70901)) {
          ++count;
        }
      }
      return count;
    });
    state.counters["ipv4_packets_per_minute"] = static_cast<double>(packets);
    // The nominal window, not a measurement; since it is one minute, the raw count is already the
    // rate.
    state.SetIterationTime(60);
  }
}

}  // namespace

// The fixed iteration counts keep the library from repeating these slow runs until it has gathered
// enough time.
BENCHMARK(BM_FirstSight_OurBrowser)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSight_AvahiBrowse)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSight_ZeroconfBrowser)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
// Benchmarks run in the order they are registered, so this count follows the first-sight runs; its
// single iteration takes a full minute.
BENCHMARK(BM_IdleResponderPacketsPerMinute)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
