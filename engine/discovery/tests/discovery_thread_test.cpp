// The discovery thread over a scripted responder: restarts after a rename, a
// relay switch and a broken browse, the back-off of failing restarts on
// manual timers, a stop request answered at once during a back-off, a
// refresh that re-browses without registering again, and a thread that
// cannot be started.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../../runtime/tests/services_env.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/discovery_thread.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery::thread_test {

using testing::addr;
using namespace std::chrono_literals;

// What every responder the thread made was asked; shared across restarts.
struct Journal {
  // Guards every field below. The responder's calls come in on the discovery thread while the test
  // body reads them on its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<ServiceRegistration> registered;
  async::Sender<BrowseEvent> events;  // of the newest browse
  // Read by the fixture's create hook under the mutex. While it is true, a create is still
  // recorded but returns a socket failure instead of a responder.
  bool fail_create = false;

  // Takes the mutex itself, so a caller that already holds it must append to calls directly, as
  // register_service does.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Sleeps until a change makes the predicate true and returns its last value, so false means the
  // limit ran out. The predicate runs with the mutex held: it must read the fields directly,
  // because count() or note() would lock the same mutex again.
  template <class Predicate>
  bool wait(Predicate predicate, std::chrono::nanoseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return predicate(*this); });
  }
  std::size_t count(std::string_view call) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

class JournalFacility final : public MdnsFacility {
 public:
  explicit JournalFacility(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // Adds the call and the registration under one lock, so whoever sees "register" in calls also
  // finds its entry in registered. The full name is the two parts joined by a dot: "A" and
  // "_tarnuvo._tcp.local." give "A._tarnuvo._tcp.local.".
  Result<std::string, MdnsFailure> register_service(ServiceRegistration service) override {
    std::lock_guard lock(journal_->mutex);
    journal_->calls.push_back("register");
    journal_->registered.push_back(service);
    journal_->changed.notify_all();
    return service.instance_name + "." + service.service_type;
  }
  // Each browse gets a channel of its own with room for 64 events. Moving the new sender into the
  // journal drops the journal's sender of the browse before it, so a test can only feed the newest
  // one.
  Result<async::Receiver<BrowseEvent>, MdnsFailure> browse(std::string) override {
    auto channel = async::make_channel<BrowseEvent>(64);
    std::lock_guard lock(journal_->mutex);
    journal_->calls.push_back("browse");
    journal_->events = std::move(channel.sender);
    journal_->changed.notify_all();
    return std::move(channel.receiver);
  }
  Result<void, MdnsFailure> stop_browse(std::string) override { return noted("stop_browse"); }
  Result<void, MdnsFailure> unregister(std::string) override { return noted("unregister"); }
  Result<void, MdnsFailure> verify(std::string, std::chrono::nanoseconds) override { return noted("verify"); }
  Result<void, MdnsFailure> shutdown() override { return noted("shutdown"); }

 private:
  Result<void, MdnsFailure> noted(std::string call) {
    journal_->note(std::move(call));
    return {};
  }
  // Shared rather than owned: a restart destroys this responder and makes another, and the calls
  // of both must end up in one sequence.
  std::shared_ptr<Journal> journal_;
};

// Given to the context, to its peer table and to the thread alike. It differs from kPeerHex, so
// the scripted peer is not taken for this device itself.
DiscoveryId thread_local_id() {
  DiscoveryId id{};
  id.fill(0x5a);
  return id;
}

const std::string kPeerHex = "aabbccddeeff00112233445566778899";

// The parts agree with each other: the instance name carries the first 8 digits of kPeerHex, the
// host name the first 12, and port 40123 stands both in the SRV port and in the TXT strings.
// Change them together.
ServiceResolved peer_resolved() {
  ServiceResolved r;
  r.full_name = "Kitchen-aabbccdd-12345678._tarnuvo._tcp.local.";
  r.host_name = "tarnuvo-aabbccddeeff.local.";
  r.port = 40123;
  r.addresses = {addr("192.168.1.7:0")};
  r.txt = {"v=1", "id=" + kPeerHex, "name=Kitchen", "caps=platform-linux", "port=40123"};
  return r;
}

class DiscoveryThread : public ::testing::Test {
 protected:
  // The engine state outlives a single test, so devices and diagnostic lines left by an earlier
  // one are cleared first; otherwise the exact line counts below would include them.
  void SetUp() override {
    {
      auto state = state::lock_engine_state();
      state->devices.clear();
      state->diagnostic_lines.clear();
    }
    journal_ = std::make_shared<Journal>();
    // Captures the journal by value, so the hook keeps it alive for as long as the environment
    // holds the hook.
    discovery_thread_environment_in(*env_->services).provider.create = [journal = journal_]()
        -> Result<std::unique_ptr<MdnsFacility>, MdnsFailure> {
      {
        std::lock_guard lock(journal->mutex);
        // Recorded before fail_create is looked at, so a refused attempt counts as a create too.
        // The back-off test relies on that to see each retry.
        journal->calls.push_back("create");
        journal->changed.notify_all();
        if (journal->fail_create) return fail(MdnsFailure{MdnsFailureKind::socket, "bind_ipv4", 98, ""});
      }
      return std::unique_ptr<MdnsFacility>(new JournalFacility(journal));
    };
    make_context();
    context_->display_name.set("Desk");
  }

  // A fresh engine context named "Desk" on the fixture's environment.
  void make_context() {
    // The peer table is new with each context, while env_ is shared, so a second context keeps the
    // scripted provider and any timers a test has put in.
    state::EngineContextSetup setup;
    setup.initial_display_name = "Desk";
    setup.initial_listener_port = 40111;
    setup.local_discovery_id = thread_local_id();
    setup.peer_table = std::make_shared<SharedPeerTable>(thread_local_id());
    setup.env = env_;
    context_ = std::make_shared<state::EngineContext>(std::move(setup));
  }

  // A test that has already stopped the thread makes this stop() a no-op. The wait afterwards
  // keeps a thread from running on into the next test and writing to the engine state there.
  void TearDown() override {
    stop();
    EXPECT_TRUE(wait_for_discovery_threads(10s));
  }

  // The graceful shutdown's half: take the sender, ask, wait at most 2 s.
  std::optional<bool> stop() {
    // Moving the pointer out leaves null behind, so the sender is used once and a second stop()
    // returns nullopt without asking anyone.
    auto sender = context_->discovery_shutdown.with(
        [](std::shared_ptr<state::DiscoveryShutdownSender>& held) { return std::move(held); });
    if (!sender) return std::nullopt;
    auto reply = async::make_oneshot<bool>();
    // The request carries the sender for its own answer. Nullopt stands for no thread to ask, a
    // request not accepted, or no answer within 2 s, which is why callers compare with
    // optional(true) and not just with a value.
    if (!sender->sender.try_send(std::move(reply.sender))) return std::nullopt;
    auto answer = reply.receiver.receive_blocking(2s);
    if (!answer) return std::nullopt;
    return *answer;
  }

  // Copies the matches while holding the state lock and cuts each down to start at "DISCOVERY", so
  // tests can compare whole lines whatever prefix precedes it. A matching line must contain that
  // word, since substr throws when find returns npos.
  std::vector<std::string> lines_with(std::string_view word) {
    std::vector<std::string> found;
    auto state = state::lock_engine_state();
    for (const auto& line : state->diagnostic_lines) {
      if (line.find(word) != std::string::npos) found.push_back(line.substr(line.find("DISCOVERY")));
    }
    return found;
  }
  // Takes and releases the state lock for each look, 10 ms apart, so the discovery thread can add
  // its line in between.
  bool wait_for_line(std::string_view text, std::chrono::nanoseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = lines_with(text);
      if (!lines.empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool peer_listed() {
    std::lock_guard lock(context_->peer_table->mutex);
    return !peer_table_entries(context_->peer_table->table).empty();
  }
  void start() {
    auto started = start_discovery_thread(context_, thread_local_id());
    ASSERT_TRUE(started) << started.error().code();
  }
  // Needs a browse to be running, since it feeds the sender that browse left in the journal. It
  // returns only once the peer is in the table, so a test can go on to check that the peer is
  // forgotten.
  void announce_peer() {
    async::Sender<BrowseEvent> events;
    {
      // Only the copy is made under the lock; sending happens outside it. The copy is gone when
      // the helper returns and does not hold the channel open after that.
      std::lock_guard lock(journal_->mutex);
      events = journal_->events;
    }
    ASSERT_TRUE(events.try_send(ServiceFound{peer_resolved().full_name}));
    ASSERT_TRUE(events.try_send(peer_resolved()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!peer_listed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(peer_listed());
  }

  std::shared_ptr<Journal> journal_;
  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env();
  std::shared_ptr<state::EngineContext> context_;
};

TEST_F(DiscoveryThread, AdvertisesTheDeviceAndFeedsObservationsUntilAStopSaysGoodbye) {
  start();
  {
    // Checked without waiting: start() is expected to return only after the first registration has
    // been made.
    std::lock_guard lock(journal_->mutex);
    ASSERT_EQ(journal_->registered.size(), 1u);
    const ServiceRegistration& first = journal_->registered.front();
    EXPECT_EQ(first.port, 40111);
    EXPECT_EQ(first.txt[3], "caps=tls,blake3,files-v1,platform-linux");
  }
  announce_peer();
  EXPECT_EQ(stop(), std::optional<bool>(true));
  EXPECT_TRUE(wait_for_discovery_threads(5s));
  EXPECT_EQ(lines_with("desktop_shutdown_complete").size(), 1u);
  // The goodbye leaves before the responder goes.
  std::lock_guard lock(journal_->mutex);
  // Must hold before the next check, because end() - 3 on a shorter list would point before its
  // beginning.
  ASSERT_GE(journal_->calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(journal_->calls.end() - 3, journal_->calls.end()),
            (std::vector<std::string>{"stop_browse", "unregister", "shutdown"}));
}

TEST_F(DiscoveryThread, RenameAndRelaySwitchRestartUnderTheNewAdvertisementAndForgetPeers) {
  bool relay_on = false;
  // The hook may be called on the discovery thread while the test body flips relay_on.
  std::mutex relay_mutex;
  env_->services->relay_server_enabled = [&](state::EngineContext&) {
    std::lock_guard lock(relay_mutex);
    return relay_on;
  };
  start();
  announce_peer();

  context_->display_name.set("Attic");
  // The name is set before the revision moves. The other way round, the thread could notice the
  // change and register once more under the old name.
  context_->advertisement_revision.fetch_add(1);
  ASSERT_TRUE(journal_->wait([](Journal& j) { return j.registered.size() == 2; }));
  ASSERT_TRUE(wait_for_line("desktop_provider_restarted reason=advertisement"));
  // The peers are forgotten just after that line.
  const auto forgotten_by = std::chrono::steady_clock::now() + 10s;
  while (peer_listed() && std::chrono::steady_clock::now() < forgotten_by) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(peer_listed());
  {
    std::lock_guard lock(journal_->mutex);
    EXPECT_EQ(journal_->registered[1].txt[2], "name=Attic");
    EXPECT_NE(journal_->registered[1].instance_name, journal_->registered[0].instance_name);
    // The old service said goodbye before the new one was registered.
    auto last_unregister = std::find(journal_->calls.rbegin(), journal_->calls.rend(), "unregister");
    auto last_register = std::find(journal_->calls.rbegin(), journal_->calls.rend(), "register");
    // Both distances count back from the end, so the smaller one is the later call. In
    // "unregister, shutdown, create, register, browse" the register is at 1 and the unregister at
    // 4.
    EXPECT_LT(last_register - journal_->calls.rbegin(), last_unregister - journal_->calls.rbegin());
  }

  {
    std::lock_guard lock(relay_mutex);
    relay_on = true;
  }
  // The switch is already on when the revision moves, so the third registration is the first to
  // carry relay-v1, added after the other capabilities.
  context_->advertisement_revision.fetch_add(1);
  ASSERT_TRUE(journal_->wait([](Journal& j) { return j.registered.size() == 3; }));
  std::lock_guard lock(journal_->mutex);
  EXPECT_EQ(journal_->registered[2].txt[3], "caps=tls,blake3,files-v1,platform-linux,relay-v1");
}

TEST_F(DiscoveryThread, ARefreshBrowsesAgainWithoutRegisteringAgain) {
  start();
  // The three calls are create, register and browse. Waiting for them puts the first browse in the
  // journal before the refresh is asked for, so the second one can only come from the refresh.
  ASSERT_TRUE(journal_->wait([](Journal& j) { return j.calls.size() >= 3; }));
  context_->refresh_generation.fetch_add(1);
  ASSERT_TRUE(journal_->wait([](Journal& j) {
    return std::count(j.calls.begin(), j.calls.end(), "browse") == 2;
  }, 2s));
  // The service stays registered throughout: the old browse is stopped once, and no goodbye is
  // sent for a mere refresh.
  EXPECT_EQ(journal_->count("register"), 1u);
  EXPECT_EQ(journal_->count("stop_browse"), 1u);
  EXPECT_EQ(journal_->count("unregister"), 0u);
  EXPECT_TRUE(lines_with("desktop_provider_restarted").empty());
}

TEST_F(DiscoveryThread, AClosedBrowseIsAProviderFailureAndRestarts) {
  start();
  {
    std::lock_guard lock(journal_->mutex);
    journal_->events = {};  // the browse's only sender goes: its channel closes
  }
  ASSERT_TRUE(wait_for_line("desktop_provider_restarted reason=provider_failed"));
  EXPECT_EQ(lines_with("desktop_provider_failed").front(), "DISCOVERY desktop_provider_failed code=discovery.provider");
  // Read without waiting, as the restarted line is expected only after the second registration.
  EXPECT_EQ(journal_->count("register"), 2u);
}

TEST_F(DiscoveryThread, FailedRestartsBackOffToThirtySecondsAndAStopIsAnsweredAtOnce) {
  // Time moves only through advance(), so the six waits stepped through below, 1 + 2 + 4 + 8 + 16
  // + 30 = 61 s, cost almost no real time.
  auto timers = std::make_shared<async::ManualTimers>();
  discovery_thread_environment_in(*env_->services).timers = timers;
  start();
  {
    std::lock_guard lock(journal_->mutex);
    // Set after start(), which needs a working create, and before the revision moves, so that the
    // first restart already fails.
    journal_->fail_create = true;
  }
  context_->advertisement_revision.fetch_add(1);

  // The wait doubles from 1 s; after 16 s it would be 32 s and is held at 30 s. The second 30 s
  // shows that it stays there.
  const std::vector<std::chrono::seconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
    const auto backoff = expected[attempt];
    // The failed attempt's wait is on the manual timers, exactly `backoff` long.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (timers->waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Asks for a timer due exactly at now + backoff, so a wait of another length fails even though
    // some timer is pending.
    ASSERT_EQ(timers->waiting_until(timers->clock().steady_now() + backoff), 1u) << "attempt " << attempt;
    EXPECT_EQ(lines_with("desktop_provider_restart_failed").size(), attempt + 1);
    // The last round leaves the clock alone, so the thread is still inside its second 30 s wait
    // when the stop below is sent.
    if (attempt + 1 < expected.size()) {
      timers->advance(backoff);
      ASSERT_TRUE(journal_->wait([&](Journal& j) {
        // One create from start(), one from the first failed restart, and one for each wait let go
        // so far. After round 0 that is 3, after round 1 it is 4.
        return static_cast<std::size_t>(std::count(j.calls.begin(), j.calls.end(), "create")) == attempt + 3;
      }));
    }
  }
  EXPECT_EQ(lines_with("desktop_provider_restart_failed").front(),
            "DISCOVERY desktop_provider_restart_failed reason=advertisement code=discovery.provider");

  // In the middle of a 30 s wait, without moving the clock.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), std::optional<bool>(true));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(lines_with("desktop_shutdown_complete").size(), 1u);
}

// The engine's stop, with no graceful shutdown before it: the thread says
// goodbye and ends, whether its provider runs or it waits out a back-off of
// 30 s that the clock never finishes.
TEST_F(DiscoveryThread, TheEngineStopEndsTheThreadRunningOrBackingOff) {
  auto timers = std::make_shared<async::ManualTimers>();
  discovery_thread_environment_in(*env_->services).timers = timers;
  // Both rounds share one journal and one list of diagnostic lines, so the counts add up:
  // desktop_shutdown_complete is there once after the first round and twice after the second.
  for (const bool backing_off : {false, true}) {
    if (backing_off) {
      // A context of its own: the first one's threads are stopped for good.
      make_context();
    }
    start();
    if (backing_off) {
      {
        std::lock_guard lock(journal_->mutex);
        journal_->fail_create = true;
      }
      context_->advertisement_revision.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (timers->waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(timers->waiting(), 1u);
    }
    // When backing off, this is read after the failed restart has already shut down the provider
    // that ran before, so that shutdown is not mistaken for one caused by the stop.
    const std::size_t shutdowns = journal_->count("shutdown");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(context_->threads->stop_and_join(10s)) << backing_off;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << backing_off;
    // No waiting is needed here, because stop_and_join returns true only once the threads have
    // ended.
    EXPECT_EQ(live_discovery_threads(), 0u);
    EXPECT_EQ(lines_with("desktop_shutdown_complete").size(), backing_off ? 2u : 1u);
    // A running provider is shut down; after a failed restart none ran.
    EXPECT_EQ(journal_->count("shutdown"), shutdowns + (backing_off ? 0u : 1u)) << backing_off;
  }
}

TEST_F(DiscoveryThread, AThreadThatCannotStartFailsWithItsCodeAndLeavesNothingRunning) {
  // Refuses to start the thread and never runs the function it is given.
  discovery_thread_environment_in(*env_->services).start_thread = [](std::string, std::function<void()>) { return false; };
  auto started = start_discovery_thread(context_, thread_local_id());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "discovery.thread_start");
  // With no sender left behind, the stop() in TearDown finds nobody to ask and returns at once.
  EXPECT_EQ(context_->discovery_shutdown.get(), nullptr);
  // The provider is created before the thread is tried, so the failed start has to shut it down
  // again.
  EXPECT_EQ(journal_->count("shutdown"), 1u);
  EXPECT_EQ(live_discovery_threads(), 0u);

  // Through the start-up seam the error carries the same code.
  install_discovery_services(*env_->services);
  // The refusing start_thread set above is still in force after the installation, so the seam
  // meets the same failure.
  auto seam = env_->services->start_discovery_thread(context_, thread_local_id());
  ASSERT_FALSE(seam);
  EXPECT_EQ(seam.error().code(), "discovery.thread_start");

  {
    std::lock_guard lock(journal_->mutex);
    journal_->fail_create = true;
  }
  // The thread still could not start, yet the code is the provider's: creation fails first and the
  // thread is never tried.
  auto refused = start_discovery_thread(context_, thread_local_id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "discovery.provider");
}

}  // namespace tarnuvo::discovery::thread_test
