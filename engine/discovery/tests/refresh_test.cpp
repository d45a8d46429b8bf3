// The refresh command and its verification on real loopback listeners, and
// the platform's discovery input: observations, removals, the permission
// status and network changes, also through the bridge's function table.
//
// Discovered routes must carry routable addresses, so peers announce
// 10.77.0.x:port and the probe connects to 127.0.0.1:port instead.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "../../runtime/tests/services_env.hpp"
#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/ffi/discovery_functions.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/observations.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/discovery/platform_input.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/discovery/refresh.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery::refresh_test {

using testing::addr;
using namespace std::chrono_literals;

// Ids differ in the first byte alone. The fixture uses 0xee as the local id, so a test must not
// announce that number, as the table ignores its own id.
DiscoveryId peer_number(std::uint8_t n) {
  DiscoveryId id{};
  id.fill(0x44);
  id[0] = n;
  return id;
}

// A loopback listener that accepts TCP and never speaks TLS.
struct LoopbackListener {
  UniqueFd fd;
  std::uint16_t port = 0;

  // With listening set, the result keeps an open socket. Without it, just the port number is left
  // and a connect to it is refused.
  static LoopbackListener open(bool listening) {
    LoopbackListener l;
    l.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed port asks the system for a free one, so tests do not collide over a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The chosen port is known only after the bind, so it is read back from the socket.
    socklen_t length = sizeof a;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    l.port = ntohs(a.sin_port);
    if (listening) {
      // Nothing ever calls accept. The system completes connections on its own as long as they fit
      // the backlog, and 64 leaves room for the probes of a whole test.
      EXPECT_EQ(::listen(l.fd.get(), 64), 0);
    } else {
      l.fd.reset();  // the port is free and refuses
    }
    return l;
  }
};

// Every probe connects for real, to loopback, and the probes of one group
// meet (bounded) so that the test sees how many run at once.
struct LoopbackProbe {
  // Guards the counters below, which are changed from several probe threads at a time.
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  int most = 0;
  // How many probes were running when each one began, itself included. The number of entries is
  // therefore also the number of probes started so far.
  std::vector<int> seen_on_entry;
  std::size_t meet = 16;

  bool operator()(std::span<const SocketAddress> addresses) {
    {
      std::unique_lock lock(mutex);
      ++in_flight;
      most = std::max(most, in_flight);
      seen_on_entry.push_back(in_flight);
      changed.notify_all();
      // The condition looks at the total of probes started, so the first sixteen wait for one
      // another and later ones pass straight through. If fewer ever start, the wait ends after
      // three seconds and the test fails on its numbers instead of hanging.
      changed.wait_for(lock, 3s, [&] { return seen_on_entry.size() >= meet; });
    }
    std::vector<SocketAddress> local;
    for (const SocketAddress& a : addresses) {
      // Keeps the announced port and swaps the host, because the port alone tells the open
      // listener from the refusing one.
      local.push_back(*SocketAddress::parse("127.0.0.1:" + std::to_string(a.port)));
    }
    // The mutex is free while connecting. Holding it would put the probes in a row and hide how
    // many run together.
    const bool reachable = commands::probe_addresses_reachable(local);
    std::lock_guard lock(mutex);
    --in_flight;
    return reachable;
  }
};

class RefreshAndPlatformInput : public ::testing::Test {
 protected:
  void SetUp() override {
    state::EngineContextSetup setup;
    setup.local_discovery_id = peer_number(0xee);
    // The table gets the same id as the context, so both agree on which device is the local one.
    setup.peer_table = std::make_shared<SharedPeerTable>(peer_number(0xee));
    setup.env = env_;
    context_ = std::make_shared<state::EngineContext>(std::move(setup));
    {
      // The engine state is shared by the process and outlives a test, so what an earlier test
      // left is cleared here. The revision is not reset, which is why tests compare it with a
      // value read beforehand.
      auto state = state::lock_engine_state();
      state->devices.clear();
      state->diagnostic_lines.clear();
      state->discovery_status = state::DiscoveryStatus::ready;
    }
    // The hooks count calls instead of doing the work. They capture the fixture, so it has to
    // outlive whatever may call them.
    env_->services->request_manual_probe_now = [this](const std::shared_ptr<state::EngineContext>&) { ++manual_probes_; };
    env_->services->wake_relay_clients = [this](state::EngineContext&) { ++relay_wakes_; };
    // Nothing here may reach a real network; the loopback tests map their
    // addresses themselves.
    probe_environment_in(*env_->services).probe = [](std::span<const SocketAddress>) { return false; };
  }
  void TearDown() override {
    // Verification runs on threads of its own that may still use the context and the hooks. They
    // must end before the fixture is destroyed.
    EXPECT_TRUE(wait_for_probe_threads(30s));
  }

  // Goes in through the platform's text interface, so the id and addresses are parsed and
  // validated like real input.
  void announce(DiscoveryId id, std::vector<std::string> addresses) {
    state::NativeDiscoveryObservation o;
    o.id = encode_id_hex(id);
    // The instance name is derived from the id. Two peers never share a name, which would move the
    // instance from one to the other.
    o.instance = o.id + "._tarnuvo._tcp.local.";
    o.name = "Peer";
    o.capabilities = {"platform-linux"};
    o.addresses = std::move(addresses);
    o.ttl_seconds = 30;
    auto ingested = ingest_native_discovery(context_, std::move(o));
    // In a helper, ASSERT ends just the helper. The calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(ingested) << ingested.error().code();
  }
  bool in_table(DiscoveryId id) {
    std::lock_guard lock(context_->peer_table->mutex);
    auto views = peer_table_entries(context_->peer_table->table);
    return std::any_of(views.begin(), views.end(), [&](const PeerView& v) { return v.id == id; });
  }
  std::vector<std::string> lines_with(std::string_view word) {
    std::vector<std::string> found;
    auto state = state::lock_engine_state();
    for (const auto& line : state->diagnostic_lines) {
      // What precedes "DISCOVERY" is cut off, so tests can compare the rest exactly. The word must
      // come from a discovery line: substr throws when the marker is not found.
      if (line.find(word) != std::string::npos) found.push_back(line.substr(line.find("DISCOVERY")));
    }
    return found;
  }
  // The lock lasts for this one expression, so the value is a snapshot that another thread may
  // overtake.
  std::uint64_t revision() { return state::lock_engine_state()->revision; }

  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env();
  std::shared_ptr<state::EngineContext> context_;
  std::atomic<int> manual_probes_{0};
  std::atomic<int> relay_wakes_{0};
};

TEST_F(RefreshAndPlatformInput, VerificationProbesSixteenAtOnceThenTheRestAndWithdrawsTheSilentRoute) {
  auto probe = std::make_shared<LoopbackProbe>();
  // The lambda holds its own share of the probe object, so a probe thread cannot outlive it.
  probe_environment_in(*env_->services).probe = [probe](std::span<const SocketAddress> a) { return (*probe)(a); };
  // One listener accepts TCP for sixteen peers (none would pass TLS); the
  // seventeenth peer's port refuses.
  LoopbackListener open = LoopbackListener::open(true);
  LoopbackListener closed = LoopbackListener::open(false);
  for (std::uint8_t n = 1; n <= 17; ++n) {
    // Peer 9 gets the refusing port and the other sixteen share the open one.
    const std::uint16_t port = n == 9 ? closed.port : open.port;
    announce(peer_number(n), {"10.77.0." + std::to_string(n) + ":" + std::to_string(port)});
  }

  // The result is the number of peers withdrawn, not the number checked.
  EXPECT_EQ(refresh_verify(context_), 1u);
  EXPECT_EQ(probe->most, 16);
  // The seventeenth target started alone, after the first group had ended;
  // the refusing one was swept twice.
  ASSERT_EQ(probe->seen_on_entry.size(), 18u);
  EXPECT_EQ(probe->seen_on_entry[16], 1);
  // Peer 9 is probed a second time on its own before it is withdrawn, so 17 peers take 18 probes.
  EXPECT_EQ(probe->seen_on_entry[17], 1);
  // The log counts peers, so the second probe of peer 9 does not raise "checked" to 18.
  EXPECT_EQ(lines_with("refresh_verified"), (std::vector<std::string>{"DISCOVERY refresh_verified checked=17 removed=1"}));
  const std::string silent = encode_id_hex(peer_number(9));
  EXPECT_EQ(lines_with("refused_route_withdrawn").size(), 1u);
  EXPECT_NE(lines_with("refused_route_withdrawn").front().find("reason=refresh peer_id=" + silent), std::string::npos);
  // Withdrawal does two things: the id is remembered as refused, and the peer leaves the table, as
  // the next check shows.
  EXPECT_TRUE(context_->refused_routes.with([&](auto& refused) { return refused.contains(silent); }));
  EXPECT_FALSE(in_table(peer_number(9)));
  // The neighbours 8 and 10 and both ends are still there, so the removal did not hit the wrong
  // entry.
  for (std::uint8_t n : {1, 8, 10, 17}) EXPECT_TRUE(in_table(peer_number(n))) << int(n);
}

TEST_F(RefreshAndPlatformInput, RefreshesInQuickSuccessionStartOneVerificationYetAnswerAndWakeEveryTime) {
  // Nothing discovered: the verification still reports.
  const auto first = refresh_dashboard(context_);
  EXPECT_FALSE(first.error.has_value());
  // The refresh answers before its verification has finished, so the log is read after the thread
  // has ended.
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(lines_with("refresh_verified"), (std::vector<std::string>{"DISCOVERY refresh_verified checked=0 removed=0"}));

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  int probes = 0;
  // The probe blocks until it is released, which keeps the verification running while another
  // refresh comes in. It refers to locals of this test, so the threads must end before the test
  // returns.
  probe_environment_in(*env_->services).probe = [&](std::span<const SocketAddress>) {
    std::unique_lock lock(mutex);
    ++probes;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    return true;
  };
  LoopbackListener open = LoopbackListener::open(true);
  announce(peer_number(1), {"10.77.0.1:" + std::to_string(open.port)});

  // Read after the announcement, because that may change the engine state as well.
  const std::uint64_t generation = context_->refresh_generation.load();
  const std::uint64_t before = revision();
  const auto second = refresh_dashboard(context_);
  {
    std::unique_lock lock(mutex);
    // Waits until the verification is inside its probe. Without this the next refresh might arrive
    // before there was anything running.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return probes == 1; }));
  }
  EXPECT_TRUE(refresh_verify_running());
  const auto third = refresh_dashboard(context_);
  EXPECT_EQ(second.snapshot.revision, before + 1);
  // Each refresh raises the revision by exactly one, whether or not it starts a verification.
  EXPECT_EQ(third.snapshot.revision, before + 2);
  EXPECT_FALSE(third.error.has_value());
  // The generation also counts the refresh that found a verification already running.
  EXPECT_EQ(context_->refresh_generation.load(), generation + 2);
  // The refresh at the top of the test counts too, which makes three.
  EXPECT_EQ(manual_probes_.load(), 3);
  EXPECT_EQ(relay_wakes_.load(), 3);
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the waiting probe cannot miss it between its check and its
    // sleep.
    hold = false;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(probes, 1);
  // One line comes from the first, empty verification and one from the second refresh. The third
  // refresh added none.
  EXPECT_EQ(lines_with("refresh_verified").size(), 2u);
  EXPECT_FALSE(refresh_verify_running());
}

TEST_F(RefreshAndPlatformInput, ProbeThreadsThatCannotStartCountAsReachable) {
  std::atomic<int> probes{0};
  probe_environment_in(*env_->services).probe = [&](std::span<const SocketAddress>) {
    ++probes;
    return false;
  };
  // Returns false without running the function it was given, as if no thread could be had.
  probe_environment_in(*env_->services).start_thread = [](std::string, std::function<void()>) { return false; };
  const std::vector<RefreshTarget> group{{"a", {addr("10.0.0.1:1")}}, {"b", {addr("10.0.0.2:1")}}};
  // Starts with one entry to show that results are appended in target order and earlier ones are
  // left alone.
  std::vector<bool> flags{false};
  run_refresh_probes(*context_, group, [&](std::span<const SocketAddress> a) { return probe_addresses(*context_, a); },
                     flags);
  // A target that was not probed counts as reachable, so a shortage of threads does not look like
  // a refusal.
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true}));
  // The probes are not run on the calling thread as a fallback either.
  EXPECT_EQ(probes.load(), 0);

  // Nor does a refresh whose verification thread cannot start stay marked.
  (void)refresh_dashboard(context_);
  // A mark left behind would make later refreshes believe that a verification is still running and
  // start none.
  EXPECT_FALSE(refresh_verify_running());
}

TEST_F(RefreshAndPlatformInput, PlatformObservationsAreCheckedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string id;
    std::vector<std::string> addresses;
    std::uint32_t ttl;
    std::string code;  // empty: accepted
    std::vector<std::string> stored;
  };
  const std::string good = encode_id_hex(peer_number(0x21));
  std::string upper = good;
  // The second digit goes from 1 to A. The length stays right, so the letter case is the only
  // fault.
  upper[1] = 'A';
  // Unusable addresses are skipped one by one, and the observation is refused only when none is
  // left. Hence port 0 next to a good address is accepted, while a list of loopback addresses is
  // not.
  const std::vector<Case> cases{
      {"upper-case id", upper, {"10.0.0.6:5000"}, 30, "discovery.invalid_field", {}},
      {"loopback only", good, {"127.0.0.1:4000", "[::1]:4000"}, 30, "discovery.invalid_address", {}},
      {"nothing parses", good, {"host:4000", "10.0.0.6", ""}, 30, "discovery.invalid_address", {}},
      {"ttl 0", good, {"10.0.0.6:5000"}, 0, "discovery.invalid_field", {}},
      {"ttl 301", good, {"10.0.0.6:5000"}, 301, "discovery.invalid_field", {}},
      {"port 0 skipped", good, {"10.0.0.5:0", "10.0.0.6:5000"}, 30, "", {"10.0.0.6:5000"}},
      {"duplicates once", good, {"10.0.0.6:5000", "10.0.0.7:5000", "10.0.0.6:5000"}, 30, "",
       {"10.0.0.6:5000", "10.0.0.7:5000"}},
  };
  // The network change at the start of each round empties the table, so what is stored afterwards
  // comes from this case alone.
  for (const Case& c : cases) {
    (void)native_network_changed(context_);
    state::NativeDiscoveryObservation o{"Peer._tarnuvo._tcp.local.", c.id, "Peer", c.addresses, {"platform-linux"}, c.ttl};
    auto result = ingest_native_discovery(context_, o);
    EXPECT_EQ(result ? std::string() : std::string(result.error().code()), c.code) << c.what;
    std::vector<std::string> stored;
    {
      std::lock_guard lock(context_->peer_table->mutex);
      for (const PeerView& v : peer_table_entries(context_->peer_table->table)) {
        for (const auto& a : v.addresses) stored.push_back(a.to_string());
      }
    }
    // Which addresses are stored matters here, not their order, which has a test of its own.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.stored) << c.what;
  }

  // A removal names the instance as given and passes it on.
  EXPECT_TRUE(remove_native_discovery(context_, "Peer._tarnuvo._tcp.local."));
  // The last case above was accepted, so the instance is still held and its removal is logged.
  EXPECT_EQ(lines_with("DISCOVERY removed instance=").size(), 1u);
}

TEST_F(RefreshAndPlatformInput, StatusChangesShowOnceAndDenialIsLoggedOnce) {
  const std::uint64_t start = revision();
  ASSERT_TRUE(set_native_discovery_status(context_, state::DiscoveryStatus::denied));
  ASSERT_TRUE(set_native_discovery_status(context_, state::DiscoveryStatus::denied));
  // The second report of the same status changes nothing, so clients are not sent a new revision
  // for it.
  EXPECT_EQ(revision(), start + 1);
  EXPECT_EQ(lines_with("platform_access_denied").size(), 1u);
  // The access is also stored as a number, from which a refresh derives the status again.
  EXPECT_EQ(context_->discovery_access.load(), 1);
  // A refresh shows the status the platform gave.
  EXPECT_EQ(refresh_dashboard(context_).snapshot.discovery_status, state::DiscoveryStatus::denied);
  // The refresh started a verification. It has to finish first, so that it cannot disturb the
  // revision read next.
  ASSERT_TRUE(wait_for_probe_threads(10s));

  const std::uint64_t before_ready = revision();
  ASSERT_TRUE(set_native_discovery_status(context_, state::DiscoveryStatus::ready));
  EXPECT_EQ(revision(), before_ready + 1);
  EXPECT_EQ(lines_with("platform_access_denied").size(), 1u);
  ASSERT_TRUE(set_native_discovery_status(context_, state::DiscoveryStatus::wireless_data_denied));
  EXPECT_EQ(context_->discovery_access.load(), 2);
  // A different kind of denial gets its own line. Only a repeat of the same one stays silent.
  EXPECT_EQ(lines_with("platform_access_denied").size(), 2u);
}

TEST_F(RefreshAndPlatformInput, EachPlatformStatusShowsAsGivenAfterARefresh) {
  // The bridge's table: 0 loading, 1 ready, 2 denied, 3 wireless data
  // denied; a refresh re-derives the status from the stored access and must
  // show the same one (loading was shown as ready).
  for (const state::DiscoveryStatus status :
       {state::DiscoveryStatus::loading, state::DiscoveryStatus::ready, state::DiscoveryStatus::denied,
        state::DiscoveryStatus::wireless_data_denied, state::DiscoveryStatus::loading}) {
    // The checks are the same for each status, so the trace tells which one failed.
    SCOPED_TRACE(static_cast<int>(status));
    ASSERT_TRUE(set_native_discovery_status(context_, status));
    EXPECT_EQ(state::lock_engine_state()->discovery_status, status);
    // The mapping back from the stored number must lose nothing. Two statuses sharing one number
    // would pass the check above and fail here.
    EXPECT_EQ(platform_discovery_status(context_->discovery_access.load()), status);
    EXPECT_EQ(refresh_dashboard(context_).snapshot.discovery_status, status);
    ASSERT_TRUE(wait_for_probe_threads(10s));
  }
  // The engine state outlives this test, so it is left at ready and not at loading.
  ASSERT_TRUE(set_native_discovery_status(context_, state::DiscoveryStatus::ready));
}

TEST_F(RefreshAndPlatformInput, ANetworkChangeForgetsPeersAndWakesRelayClientsEvenWhenNothingIsKnown) {
  ASSERT_TRUE(native_network_changed(context_));
  // The table was empty, yet the relay clients are woken, since their connections depend on the
  // network and not on known peers.
  EXPECT_EQ(relay_wakes_.load(), 1);
  announce(peer_number(3), {"10.0.0.3:4000"});
  ASSERT_TRUE(native_network_changed(context_));
  EXPECT_FALSE(in_table(peer_number(3)));
  EXPECT_EQ(relay_wakes_.load(), 2);
}

TEST_F(RefreshAndPlatformInput, BridgeFunctionsAnswerNotInitializedBeforeTheEngineRuns) {
  // SetUp builds a context but does not install it, so the bridge finds no engine.
  ASSERT_EQ(state::installed_engine_context(), nullptr);
  ffi::EngineFunctions functions;
  ffi::install_discovery_functions(functions);
  // A valid observation, so the error below can come only from the missing engine.
  state::NativeDiscoveryObservation o{"x", encode_id_hex(peer_number(1)), "n", {"10.0.0.1:1"}, {}, 30};
  EXPECT_EQ(functions.ingest_native_discovery(o).error(), "dashboard.not_initialized");
  EXPECT_EQ(functions.remove_native_discovery("x").error(), "dashboard.not_initialized");
  EXPECT_EQ(functions.set_native_discovery_status(state::DiscoveryStatus::denied).error(), "dashboard.not_initialized");
  EXPECT_EQ(functions.native_network_changed().error(), "dashboard.not_initialized");
  // The refresh still answers a fresh snapshot, shown as ready.
  const std::uint64_t before = revision();
  const auto refreshed = functions.refresh_dashboard();
  EXPECT_FALSE(refreshed.error.has_value());
  // The engine state exists without a context, so the refresh can still raise the revision and
  // take a snapshot.
  EXPECT_EQ(refreshed.snapshot.revision, before + 1);
  EXPECT_EQ(refreshed.snapshot.discovery_status, state::DiscoveryStatus::ready);
  // The hooks belong to the fixture's context, which the bridge does not know, so no probe was
  // requested from it.
  EXPECT_EQ(manual_probes_.load(), 0);
}

}  // namespace tarnuvo::discovery::refresh_test
