// The discovery thread on real multicast DNS in two network namespaces
// joined by veth (root only): two engines list each other, a rename and the
// relay switch reach the other side, a graceful stop is a goodbye that the
// other engine confirms with its removal probe, and avahi, an independent
// browser, sees our advertisement come and go.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "live_support.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/discovery_thread.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "../../runtime/tests/services_env.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::discovery::thread_live_test {

using namespace std::chrono_literals;
using testing::Child;
using testing::NetnsPair;

const std::string kLiveData = TARNUVO_TEST_DATA_DIR;

DiscoveryId engine_id(std::uint8_t first) {
  DiscoveryId id{};
  id.fill(0x61);
  id[0] = first;
  return id;
}

// `env` null: the default services.
std::shared_ptr<state::EngineContext> engine_named(const std::string& name, std::uint8_t first, std::uint16_t port,
                                                   std::shared_ptr<const state::EngineEnv> env = nullptr) {
  state::EngineContextSetup setup;
  setup.env = std::move(env);
  setup.initial_display_name = name;
  setup.initial_listener_port = port;
  setup.local_discovery_id = engine_id(first);
  setup.peer_table = std::make_shared<SharedPeerTable>(engine_id(first));
  auto context = std::make_shared<state::EngineContext>(std::move(setup));
  context->display_name.set(name);
  return context;
}

// The graceful shutdown's half of the stop protocol.
std::optional<bool> stop_engine(state::EngineContext& context) {
  auto sender = context.discovery_shutdown.with(
      [](std::shared_ptr<state::DiscoveryShutdownSender>& held) { return std::move(held); });
  if (!sender) return std::nullopt;
  auto reply = async::make_oneshot<bool>();
  if (!sender->sender.try_send(std::move(reply.sender))) return std::nullopt;
  auto answer = reply.receiver.receive_blocking(2s);
  if (!answer) return std::nullopt;
  return *answer;
}

// Waits until `context`'s table holds a view of `id` that `match` accepts
// (or, with `gone`, none at all).
template <class Match>
bool wait_for_view(state::EngineContext& context, const DiscoveryId& id, std::chrono::nanoseconds limit, Match match) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(context.peer_table->mutex);
      for (const PeerView& view : peer_table_entries(context.peer_table->table)) {
        if (view.id == id && match(view)) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool wait_until_gone(state::EngineContext& context, const DiscoveryId& id, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(context.peer_table->mutex);
      const auto views = peer_table_entries(context.peer_table->table);
      if (std::none_of(views.begin(), views.end(), [&](const PeerView& v) { return v.id == id; })) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

class DiscoveryThreadLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(why);
    if (!pair_) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (auto* context : {a_.get(), b_.get()}) {
      if (context) (void)stop_engine(*context);
    }
    EXPECT_TRUE(wait_for_discovery_threads(10s));
    EXPECT_TRUE(wait_for_probe_threads(30s));
  }
  void start_in(const std::string& ns, const std::shared_ptr<state::EngineContext>& context) {
    auto started = pair_->in(ns, [&] { return start_discovery_thread(context, context->local_discovery_id); });
    ASSERT_TRUE(started) << started.error().code();
  }

  std::unique_ptr<NetnsPair> pair_;
  std::shared_ptr<state::EngineEnv> env_ = runtime::testing::services_env();
  std::shared_ptr<state::EngineContext> a_;
  std::shared_ptr<state::EngineContext> b_;
};

TEST_F(DiscoveryThreadLive, TwoEnginesListEachOtherFollowRenamesAndRelayAndConfirmAGoodbye) {
  std::atomic<bool> relay_on{false};
  env_->services->relay_server_enabled = [&](state::EngineContext& context) {
    return &context == a_.get() && relay_on.load();
  };
  a_ = engine_named("Study", 0x0a, 40510, env_);
  b_ = engine_named("Porch", 0x0b, 40511, env_);
  start_in(pair_->a(), a_);
  start_in(pair_->b(), b_);

  ASSERT_TRUE(wait_for_view(*b_, engine_id(0x0a), 10s, [](const PeerView& v) {
    return v.display_name == "Study" &&
           std::any_of(v.addresses.begin(), v.addresses.end(), [](const SocketAddress& a) {
             return a.to_string() == "10.231.7.1:40510";
           });
  })) << "the second engine never listed the first";
  ASSERT_TRUE(wait_for_view(*a_, engine_id(0x0b), 10s, [](const PeerView& v) { return v.display_name == "Porch"; }))
      << "the first engine never listed the second";

  // A rename shows on the other side within 2 s.
  a_->display_name.set("Library");
  a_->advertisement_revision.fetch_add(1);
  EXPECT_TRUE(wait_for_view(*b_, engine_id(0x0a), 2s, [](const PeerView& v) { return v.display_name == "Library"; }))
      << "the rename did not arrive within 2 s";

  relay_on = true;
  a_->advertisement_revision.fetch_add(1);
  EXPECT_TRUE(wait_for_view(*b_, engine_id(0x0a), 4s, [](const PeerView& v) {
    return has(v.capabilities, "relay-v1") && has(v.capabilities, "platform-linux");
  })) << "the relay capability did not arrive";

  // A graceful stop says goodbye; nothing listens on the first engine's
  // port, so the second engine's removal probe confirms it.
  EXPECT_EQ(stop_engine(*a_), std::optional<bool>(true));
  // The bound leaves room for a loaded machine, where the removal probe and
  // its retry can take several seconds.
  EXPECT_TRUE(wait_until_gone(*b_, engine_id(0x0a), 30s)) << "the goodbye did not remove the first engine";
}

TEST_F(DiscoveryThreadLive, AKilledEngineIsRemovedAfterVerificationAndItsRemovalProbe) {
  b_ = engine_named("Porch", 0x0b, 40511);
  start_in(pair_->b(), b_);
  // A small program of its own: the test program, with every test of the
  // module in it, takes seconds to start on a loaded machine.
  auto peer = Child::spawn(pair_->exec_in(pair_->a()) + TARNUVO_DISCOVERY_PEER_PROGRAM + " Cellar");
  ASSERT_EQ(peer->read_line(10s), "ready");
  ASSERT_TRUE(wait_for_view(*b_, engine_id(0x2c), 10s, [](const PeerView& v) { return v.display_name == "Cellar"; }))
      << "the engine in the other process was never listed";

  // No goodbye: the verification pass (every 5 s, 10 s for an answer) finds
  // it silent, and nothing listens on its port.
  peer->signal(SIGKILL);
  ASSERT_TRUE(wait_until_gone(*b_, engine_id(0x2c), 30s)) << "the killed engine stayed listed";
  const std::string line = "DISCOVERY removal_probe_failed peer_id=" + encode_id_hex(engine_id(0x2c));
  auto state = state::lock_engine_state();
  EXPECT_TRUE(std::any_of(state->diagnostic_lines.begin(), state->diagnostic_lines.end(),
                          [&](const std::string& l) { return l.ends_with(line); }));
}

TEST_F(DiscoveryThreadLive, AvahiSeesTheAdvertisementAndTheGoodbyeOfAGracefulStop) {
  for (const char* program : {"avahi-daemon", "avahi-browse", "dbus-daemon", "unshare"}) {
    if (!tarnuvo::testing::have_program(program)) GTEST_SKIP() << program << " is missing";
  }
  a_ = engine_named("Garden Shed", 0x1a, 40520);
  start_in(pair_->a(), a_);
  auto browser = Child::spawn(pair_->exec_in(pair_->b()) + "unshare -m --propagation private sh " + kLiveData +
                              "/with_avahi.sh vb avahi-browse -rp _tarnuvo._tcp");
  const std::string label = "GardenShed-1a616161-";
  bool resolved = false;
  while (!resolved) {
    auto line = browser->read_line(10s);
    if (!line) break;
    // =;vb;IPv4;<instance>;_tarnuvo._tcp;local;<host>;<address>;<port>;<txt>
    resolved = line->starts_with("=;vb;IPv4;" + label) && line->find(";10.231.7.1;40520;") != std::string::npos &&
               line->find("\"caps=tls,blake3,files-v1,platform-linux\"") != std::string::npos;
  }
  ASSERT_TRUE(resolved) << "avahi never resolved the advertisement";

  EXPECT_EQ(stop_engine(*a_), std::optional<bool>(true));
  bool removed = false;
  while (!removed) {
    auto line = browser->read_line(5s);
    if (!line) break;
    removed = line->starts_with("-;vb;") && line->find(";" + label) != std::string::npos;
  }
  EXPECT_TRUE(removed) << "avahi did not see the goodbye as a removal";
}

}  // namespace tarnuvo::discovery::thread_live_test
