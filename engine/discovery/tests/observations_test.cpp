// Discovery events reaching the engine: own announcements, refused routes
// and their probes, removal probes, lease expiry and failing thread starts.
// Probe answers are scripted (a routable test address cannot be a local
// listener); the probe itself runs against real loopback sockets below.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "../../runtime/tests/services_env.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/observations.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery::observe_test {

using testing::addr;
using namespace std::chrono_literals;

// The first byte tells peers apart and the others share one filler: observed_id(1) is 01 followed
// by 33s. The value 0xff as first byte is kept for the engine's own id.
DiscoveryId observed_id(std::uint8_t first, std::uint8_t second = 0x33) {
  DiscoveryId id{};
  id.fill(second);
  id[0] = first;
  return id;
}

std::vector<SocketAddress> addrs(std::initializer_list<const char*> texts) {
  std::vector<SocketAddress> out;
  for (const char* text : texts) out.push_back(addr(text));
  return out;
}

// Without a given name the instance derives from the id, so repeated announcements of a peer renew
// one instance and a Removal can rebuild the name. The ttl of 30 s is the basis of the lease times
// in the tests below.
DiscoveryObservation observation_of(DiscoveryId id, std::vector<SocketAddress> addresses, std::string instance = "") {
  DiscoveryObservation o;
  o.instance = instance.empty() ? encode_id_hex(id) + "._tarnuvo._tcp.local." : instance;
  o.display_name = "Peer";
  o.capabilities = {"platform-linux"};
  o.addresses = std::move(addresses);
  o.ttl = 30s;
  o.id = id;
  return o;
}

// A probe whose answers the test scripts; it can be held until released.
struct ScriptedProbe {
  // Guards the fields below once probe threads run. Tests write hold and reachable without it, but
  // only before the event that starts a probe; release() takes it because probes may be waiting
  // then.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<SocketAddress, SocketAddressLess> reachable;
  bool hold = false;
  int calls = 0;
  int waiting = 0;

  bool operator()(std::span<const SocketAddress> addresses) {
    std::unique_lock lock(mutex);
    // Counted before the wait, so a held probe already shows up in call_count() and a test can
    // tell that no second one has started.
    ++calls;
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    --waiting;
    // One reachable address is enough, and an empty list is unreachable.
    return std::any_of(addresses.begin(), addresses.end(), [&](const auto& a) { return reachable.contains(a); });
  }
  // Useful only while hold is set: otherwise a probe passes straight through and waiting may be
  // back at 0 before the caller looks.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class DiscoveryEvents : public ::testing::Test {
 protected:
  void SetUp() override { build(false); }

  // Tests call this again to switch lease enforcement. It replaces the context, the probe and the
  // services, while the clock keeps its time. Probe threads of the previous round should have
  // ended first, because the installed probe looks up probe_ when it is called.
  void build(bool enforce_leases) {
    state::EngineContextSetup setup;
    setup.local_discovery_id = observed_id(0xff);
    setup.peer_table = std::make_shared<SharedPeerTable>(observed_id(0xff));
    setup.native_discovery = enforce_leases;
    setup.env = env_;
    context_ = std::make_shared<state::EngineContext>(std::move(setup));
    {
      // The engine state is shared by the whole process, so devices and log lines from an earlier
      // test would otherwise distort listed() and the line counts.
      auto state = state::lock_engine_state();
      state->devices.clear();
      state->fallback_device_texts.clear();
      state->diagnostic_lines.clear();
    }
    *env_->services = runtime::EngineServices();
    // Hooks go in after the services have been replaced just above, which discards earlier ones.
    // For the same reason a test that overrides start_thread must do so after build().
    env_->services->request_manual_probe_now = [this](const std::shared_ptr<state::EngineContext>&) { ++manual_probes_; };
    probe_ = std::make_shared<ScriptedProbe>();
    probe_environment_in(*env_->services).clock = clock_;
    probe_environment_in(*env_->services).probe = [this](std::span<const SocketAddress> a) { return (*probe_)(a); };
  }

  void TearDown() override {
    // Release comes before the wait: a probe still held would never finish, and the wait would run
    // into its 20 s limit. The threads must end here because their probe function uses this
    // fixture.
    probe_->release();
    EXPECT_TRUE(wait_for_probe_threads(20s));
  }

  Result<void, DiscoveryError> event(DiscoveryEvent e) { return apply_discovery_observation(context_, std::move(e)); }
  // Success means only that the event was accepted. An announcement held back by a refused route
  // passes as well, so tests check listed() or refused() for the effect.
  void announce(DiscoveryId id, std::vector<SocketAddress> a, std::string instance = "") {
    auto applied = event(Observation{observation_of(id, std::move(a), std::move(instance))});
    ASSERT_TRUE(applied) << applied.error().code();
  }
  bool listed(DiscoveryId id) {
    const std::string key = encode_id_hex(id);
    auto state = state::lock_engine_state();
    return std::any_of(state->devices.begin(), state->devices.end(), [&](const auto& d) { return d.id == key; });
  }
  // Returns matching lines from the word DISCOVERY onwards, so whatever precedes it does not
  // matter in comparisons. The search word must therefore pick out only lines that contain
  // DISCOVERY, since substr throws when find comes back empty-handed.
  std::vector<std::string> lines_with(std::string_view word) {
    std::vector<std::string> found;
    auto state = state::lock_engine_state();
    for (const auto& line : state->diagnostic_lines) {
      if (line.find(word) != std::string::npos) found.push_back(line.substr(line.find("DISCOVERY")));
    }
    return found;
  }
  // Copies the entry out, so a test can inspect it after access to the map has ended, even if a
  // probe thread changes the map later.
  std::optional<state::RefusedRoute> refused(DiscoveryId id) {
    return context_->refused_routes.with([&](auto& map) -> std::optional<state::RefusedRoute> {
      auto found = map.find(encode_id_hex(id));
      if (found == map.end()) return std::nullopt;
      return found->second;
    });
  }
  bool withdraw(DiscoveryId id, const std::vector<SocketAddress>& a, std::string_view reason = "refresh") {
    return withdraw_refused_route(*context_, encode_id_hex(id), a, reason);
  }
  // Reads the peer table, whereas listed() reads the device list kept in the engine state; lease
  // ends and merged addresses are checked through this one.
  std::optional<PeerView> view(DiscoveryId id) {
    std::lock_guard lock(context_->peer_table->mutex);
    for (auto& v : peer_table_entries(context_->peer_table->table)) {
      if (v.id == id) return v;
    }
    return std::nullopt;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedProbe> probe_ = std::make_shared<ScriptedProbe>();
  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env();
  std::shared_ptr<state::EngineContext> context_;
  int manual_probes_ = 0;
};

// The announcement carries the id that build() gave the engine itself, so it must be dropped
// before it reaches the device list or the log.
TEST_F(DiscoveryEvents, OwnAnnouncementChangesNothingAndLogsNothing) {
  announce(observed_id(0xff), addrs({"10.0.0.9:4000"}));
  EXPECT_FALSE(listed(observed_id(0xff)));
  EXPECT_TRUE(lines_with("DISCOVERY").empty());
}

TEST_F(DiscoveryEvents, RefusedAddressesHoldAnnouncementsBackUntilANewAddressAppears) {
  const DiscoveryId id = observed_id(1);
  const auto a = addr("10.0.0.5:4000"), b = addr("10.0.0.6:4000"), c = addr("10.0.0.7:4000");
  announce(id, {a, b});
  ASSERT_TRUE(withdraw(id, {a, b}, "send"));
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(lines_with("refused_route_withdrawn"),
            std::vector<std::string>{"DISCOVERY refused_route_withdrawn reason=send peer_id=" + encode_id_hex(id) +
                                     " candidates=10.0.0.5:4000,10.0.0.6:4000"});
  // Baseline for the cases below: neither a held-back announcement nor its failed probe may add a
  // line.
  const std::size_t lines = lines_with("DISCOVERY").size();

  struct Case {
    std::vector<SocketAddress> announced;
    bool applied;
  };
  // What counts is whether an address outside the refused set {a, b} appears: the reversed pair,
  // the empty list and the subset bring none, while c in the last case lifts the refusal. Order is
  // ignored here, unlike in a withdrawal.
  const Case cases[] = {{{b, a}, false}, {{}, false}, {{a}, false}, {{a, b, c}, true}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.announced.size());
    (void)event(Observation{observation_of(id, item.announced)});
    // The first held-back case starts a probe on another thread, and its outcome could still alter
    // the refusal, so it has to finish before the checks.
    EXPECT_TRUE(wait_for_probe_threads(10s));
    EXPECT_EQ(listed(id), item.applied);
    EXPECT_EQ(refused(id).has_value(), !item.applied);
    if (!item.applied) {
      EXPECT_EQ(lines_with("DISCOVERY").size(), lines);
    }
  }
  // One line comes from the announcement before the withdrawal, the other from the final case.
  EXPECT_EQ(lines_with("DISCOVERY resolved").size(), 2u);
  // Only the first held-back announcement started a probe: later ones fell
  // inside the 10 s spacing.
  EXPECT_EQ(probe_->call_count(), 1);
}

TEST_F(DiscoveryEvents, RouteProbesRunOneAtATimeAndAtMostEveryTenSeconds) {
  const DiscoveryId id = observed_id(2);
  const auto a = addr("10.0.0.5:4000");
  announce(id, {a});
  ASSERT_TRUE(withdraw(id, {a}));
  probe_->hold = true;
  announce(id, {a});
  ASSERT_TRUE(probe_->wait_for_waiting(1));
  // Going past the 10 s spacing leaves the running probe as the only reason for the next
  // announcement to start none.
  clock_->advance(11s);
  announce(id, {a});  // the first probe still runs
  EXPECT_EQ(probe_->call_count(), 1);
  probe_->release();
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_FALSE(refused(id)->probing);

  // The next one is due 10 s after the first started, which lies 11 s back.
  announce(id, {a});
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(probe_->call_count(), 2);
  // The second probe started at 11 s. At 20 s only 9 s have passed and none starts; at 21 s the
  // full 10 s have passed, so the limit is inclusive and the third one runs.
  clock_->advance(9s);
  announce(id, {a});
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(probe_->call_count(), 2);
  clock_->advance(1s);
  announce(id, {a});
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(probe_->call_count(), 3);
  EXPECT_FALSE(listed(id));
}

TEST_F(DiscoveryEvents, AReachedRouteIsRestoredAndTheAnnouncementApplied) {
  const DiscoveryId id = observed_id(3);
  const auto a = addr("10.0.0.5:4000");
  announce(id, {a});
  ASSERT_TRUE(withdraw(id, {a}));
  // The address becomes reachable only after the withdrawal. The next announcement is first held
  // back, then its probe succeeds and the probe thread applies it, with no further announcement
  // needed.
  probe_->reachable.insert(a);
  announce(id, {a});
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_FALSE(refused(id));
  EXPECT_TRUE(listed(id));
  EXPECT_EQ(lines_with("refused_route_restored"),
            std::vector<std::string>{"DISCOVERY refused_route_restored peer_id=" + encode_id_hex(id)});
}

TEST_F(DiscoveryEvents, WithdrawalRefusesMismatchedRoutesAndEvictsTheOldestOfSixtyFive) {
  const auto a = addr("10.0.0.5:4000"), b = addr("10.0.0.6:4000");
  const DiscoveryId first = observed_id(4);
  announce(first, {a, b});
  // A withdrawal must name the current route exactly: the same addresses in another order, or only
  // some of them, leave the peer listed. A key that is no discovery id and a peer without a route
  // are turned down too.
  EXPECT_FALSE(withdraw(first, {b, a}));
  EXPECT_FALSE(withdraw(first, {a}));
  EXPECT_FALSE(withdraw_refused_route(*context_, "fallback-qr-1", std::vector<SocketAddress>{a, b}, "send"));
  EXPECT_FALSE(withdraw(observed_id(5), {a, b}));  // no route
  EXPECT_TRUE(listed(first));
  EXPECT_TRUE(lines_with("refused_route_withdrawn").empty());

  // Fills the table to its limit of 64 refusals, with peer n withdrawn at second n. The step of 1
  // s gives each entry its own age, so the oldest is well defined.
  for (std::uint8_t n = 0; n < 64; ++n) {
    const DiscoveryId id = observed_id(0x40, n);
    announce(id, {a});
    ASSERT_TRUE(withdraw(id, {a}));
    clock_->advance(1s);
  }
  // A second withdrawal of a refused peer replaces its entry, evicting none.
  announce(observed_id(0x40, 0), {a, b});
  // The new address b let the announcement through, so there is a route to withdraw again. At
  // second 64 this entry becomes the youngest, which leaves peer 1, from second 1, as the oldest.
  ASSERT_TRUE(withdraw(observed_id(0x40, 0), {a, b}));
  EXPECT_EQ(context_->refused_routes.with([](auto& m) { return m.size(); }), 64u);
  EXPECT_EQ(refused(observed_id(0x40, 0))->routes, (std::vector<SocketAddress>{a, b}));
  // The 65th peer evicts the earliest withdrawal, now peer 1.
  clock_->advance(1s);
  ASSERT_TRUE(withdraw(first, {a, b}));
  EXPECT_EQ(context_->refused_routes.with([](auto& m) { return m.size(); }), 64u);
  EXPECT_FALSE(refused(observed_id(0x40, 1)));
  EXPECT_TRUE(refused(first));
}

// After a Clear the same address a is accepted at once, although it had been refused just before;
// without the Clear that announcement would be held back for a probe.
TEST_F(DiscoveryEvents, ClearForgetsRefusalsLogsAndAsksForManualProbes) {
  const DiscoveryId id = observed_id(6);
  const auto a = addr("10.0.0.5:4000");
  ASSERT_TRUE(event(Clear{}));
  EXPECT_EQ(lines_with("network_changed").size(), 1u);
  EXPECT_EQ(manual_probes_, 1);
  announce(id, {a});
  ASSERT_TRUE(withdraw(id, {a}));
  ASSERT_TRUE(event(Clear{}));
  EXPECT_FALSE(refused(id));
  EXPECT_EQ(manual_probes_, 2);
  announce(id, {a});
  EXPECT_TRUE(listed(id));
}

// Both instances carry the same peer id, so removing one leaves the peer with a route. No probe is
// needed, and only the address of the remaining instance stays.
TEST_F(DiscoveryEvents, RemovalOfOneOfTwoInstancesIsAppliedAtOnce) {
  const DiscoveryId id = observed_id(7);
  announce(id, addrs({"10.0.0.5:4000"}), "one._tarnuvo._tcp.local.");
  announce(id, addrs({"10.0.0.6:4000"}), "two._tarnuvo._tcp.local.");
  ASSERT_TRUE(event(Removal{"one._tarnuvo._tcp.local."}));
  EXPECT_EQ(probe_->call_count(), 0);
  EXPECT_EQ(view(id)->addresses, addrs({"10.0.0.6:4000"}));
  EXPECT_EQ(lines_with("DISCOVERY removed").size(), 1u);
}

TEST_F(DiscoveryEvents, RemovalOfTheLastInstanceWaitsForItsProbe) {
  const DiscoveryId id = observed_id(8);
  // The name contains a line break followed by text that looks like a log line of its own. The
  // checks below want the break gone and the phrase "DISCOVERY forged" absent from every stored
  // line, so dropping the break alone would not pass.
  const std::string instance = "Peer\nDISCOVERY forged._tarnuvo._tcp.local.";
  announce(id, addrs({"10.0.0.5:4000"}), instance);
  // Holding the probe freezes the moment between the removal and its verdict, in which the peer
  // must still be listed.
  probe_->hold = true;
  ASSERT_TRUE(event(Removal{instance}));
  ASSERT_TRUE(probe_->wait_for_waiting(1));
  EXPECT_TRUE(listed(id));
  // While the first removal is pending a repeat is logged but starts no second probe, hence two
  // lines and a call count of 1 at the end.
  ASSERT_TRUE(event(Removal{instance}));  // only its line again
  const auto removed = lines_with("DISCOVERY removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].find('\n'), std::string::npos);
  EXPECT_TRUE(lines_with("DISCOVERY forged").empty());
  probe_->release();
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(probe_->call_count(), 1);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(lines_with("removal_probe_failed"),
            std::vector<std::string>{"DISCOVERY removal_probe_failed peer_id=" + encode_id_hex(id)});
  // The pending mark must go once the probe has ended, whatever became of the peer.
  EXPECT_TRUE(context_->discovery_removals.with([](auto& m) { return m.empty(); }));
}

TEST_F(DiscoveryEvents, ReachableRemovalIsKeptRenewedOrLeftToANewerAnnouncement) {
  for (const bool enforce : {true, false}) {
    SCOPED_TRACE(enforce);
    build(enforce);
    // Its own id each time (also across repeats): the kept line is
    // throttled per peer for 60 s in the whole process.
    static std::uint8_t round = 0;
    const DiscoveryId id = observed_id(9, ++round);
    const auto a = addr("10.0.0.5:4000");
    probe_->reachable.insert(a);
    announce(id, {a, addr("10.0.0.6:4000")});
    ASSERT_TRUE(event(Removal{encode_id_hex(id) + "._tarnuvo._tcp.local."}));
    if (enforce) {
      ASSERT_TRUE(wait_for_probe_threads(10s));
      // With enforced leases a successful probe keeps the peer by a lease of the announced ttl, 30
      // s from the current manual time.
      EXPECT_EQ(view(id)->lease_end, clock_->steady_now() + 30s);
    } else {
      // Kept and asleep for 30 s; a fresh announcement then stands.
      ASSERT_TRUE(clock_->wait_for_waiters(1, 10s));
      clock_->advance(1s);
      announce(id, {a});
      const Instant renewed = view(id)->lease_end;
      clock_->advance(30s);
      ASSERT_TRUE(wait_for_probe_threads(10s));
      EXPECT_EQ(view(id)->lease_end, renewed);
      EXPECT_EQ(probe_->call_count(), 2);
    }
    EXPECT_TRUE(listed(id));
    EXPECT_EQ(lines_with("removal_kept_by_probe").size(), 1u);
    EXPECT_TRUE(lines_with("removal_probe_failed").empty());
    state::lock_engine_state()->diagnostic_lines.clear();
  }
}

TEST_F(DiscoveryEvents, FailedThreadStartsNeverLeaveAPeerMarkedOrProbing) {
  build(true);
  // Reports failure and never runs the function it is given, so each path that needs a probe
  // thread has to undo its own marks.
  probe_environment_in(*env_->services).start_thread = [](std::string, std::function<void()>) { return false; };
  const auto a = addr("10.0.0.5:4000");

  const DiscoveryId gone = observed_id(10);
  announce(gone, {a});
  // With no thread to probe on, the removal takes effect at once instead of leaving the peer
  // listed with a removal pending.
  ASSERT_TRUE(event(Removal{encode_id_hex(gone) + "._tarnuvo._tcp.local."}));
  EXPECT_FALSE(listed(gone));
  EXPECT_TRUE(context_->discovery_removals.with([](auto& m) { return m.empty(); }));

  const DiscoveryId refusing = observed_id(11);
  announce(refusing, {a});
  ASSERT_TRUE(withdraw(refusing, {a}));
  announce(refusing, {a});
  // The probing flag has to be cleared, since a flag left set would hold back later probes as if
  // one were running. The time of the attempt stays recorded.
  EXPECT_FALSE(refused(refusing)->probing);
  EXPECT_TRUE(refused(refusing)->last_probe);

  const DiscoveryId expired = observed_id(12);
  announce(expired, {a});
  // The advance equals the ttl, so the lease is due exactly now. Unlike a removal, an expiry whose
  // probe cannot start keeps the peer for the moment.
  clock_->advance(30s);
  expire_discovery_leases(context_);
  EXPECT_TRUE(listed(expired));  // its lease was stretched for the probe
  EXPECT_TRUE(context_->discovery_removals.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(probe_->call_count(), 0);
}

TEST_F(DiscoveryEvents, LeaseExpiryStretchesByAddressesAndProbesOnce) {
  build(true);
  const DiscoveryId id = observed_id(13);
  const auto three = addrs({"10.0.0.5:4000", "10.0.0.6:4000", "10.0.0.7:4000"});
  announce(id, three);
  probe_->hold = true;
  clock_->advance(30s);
  expire_discovery_leases(context_);
  ASSERT_TRUE(probe_->wait_for_waiting(1));
  // The stretched lease keeps the peer listed while its probe runs; for three addresses it ends 4
  // s from now.
  EXPECT_EQ(view(id)->lease_end, clock_->steady_now() + 4s);
  expire_discovery_leases(context_);  // probe still running
  probe_->release();
  ASSERT_TRUE(wait_for_probe_threads(10s));
  EXPECT_EQ(probe_->call_count(), 1);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(lines_with("lease_probe_failed").size(), 1u);

  // Without enforced leases the pass does nothing.
  build(false);
  announce(id, three);
  // Twice the ttl has passed, so only the missing enforcement can explain why the peer is still
  // listed.
  clock_->advance(60s);
  expire_discovery_leases(context_);
  EXPECT_TRUE(listed(id));
}

TEST_F(DiscoveryEvents, TableRefusalsReturnTheirCode) {
  DiscoveryObservation bad = observation_of(observed_id(14), addrs({"10.0.0.5:4000"}));
  // A ttl of 301 s is refused by the table. The caller gets the general code, and the log line
  // names the field at fault.
  bad.ttl = 301s;
  auto refused_ttl = event(Observation{bad});
  ASSERT_FALSE(refused_ttl);
  EXPECT_EQ(refused_ttl.error().code(), "discovery.invalid_field");
  EXPECT_EQ(lines_with("DISCOVERY rejected"), std::vector<std::string>{"DISCOVERY rejected field=observation.ttl"});
}

// The probe itself against real sockets on the loopback interface, through
// an engine without services of its own (the real connection pass).
TEST(ProbeWithRetry, ListeningClosedAndEmptyTargets) {
  const state::EngineContext engine{state::EngineContextSetup{}};
  files::UniqueFd listening(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one, and getsockname below reads it back.
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  // The kernel completes connections into the backlog by itself, so the test needs no accept call
  // or server thread.
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  socklen_t size = sizeof where;
  ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&where), &size);
  const std::string open = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
  std::string closed;
  {
    // Borrows a port and gives it up when the scope ends, so nothing listens there. The first
    // socket is still bound, which keeps the two ports different.
    files::UniqueFd spare(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(spare.get(), reinterpret_cast<sockaddr*>(&other), sizeof other);
    // getsockname treats the size as input and output, so it is set again before each use.
    size = sizeof other;
    ::getsockname(spare.get(), reinterpret_cast<sockaddr*>(&other), &size);
    closed = "127.0.0.1:" + std::to_string(ntohs(other.sin_port));
  }
  struct Case {
    std::vector<std::string> targets;
    bool reachable;
    bool paused;
  };
  const Case cases[] = {
      {{open}, true, false}, {{closed, open}, true, false}, {{closed}, false, true}, {{}, false, true}};
  for (const Case& item : cases) {
    std::vector<SocketAddress> targets;
    for (const auto& t : item.targets) targets.push_back(addr(t));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_addresses_with_retry(engine, targets), item.reachable);
    const auto took = std::chrono::steady_clock::now() - start;
    // Checked both ways: a sweep that reaches a target must return without the pause, even if a
    // closed one comes first, while an unsuccessful one, with an empty list too, must take at
    // least the pause before giving up.
    EXPECT_EQ(took >= kProbeSweepPause, item.paused);
  }
}

}  // namespace tarnuvo::discovery::observe_test
