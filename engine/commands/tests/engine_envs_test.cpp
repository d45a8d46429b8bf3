// Two engines in one process, each over an environment of its own: the
// relay client's responder, the reachability probes, the probe of saved
// manual devices, the discovery thread's providers and the send workers'
// settings of one never reach the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services_env.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/commands/manual_probe.hpp"
#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/discovery_thread.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/relay/relay_client.hpp"

namespace tarnuvo::commands {
namespace {

using namespace std::chrono_literals;
using identity::SocketAddress;

// What reached one engine's services, by the engine's name.
struct Journal {
  // The engines write from their runtime's worker threads as well as from the test's own thread,
  // so the list is touched only under this lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Hands over the lines and leaves the list empty, so each expectation sees just the calls made
  // since the one before.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// An asio awaitable runs nothing until it is awaited or spawned, so a line in the journal proves
// that the returned coroutine was run, not merely created. The parameters are taken by value
// because they must live in the coroutine's frame.
asio::awaitable<void> note_offer(std::shared_ptr<Journal> journal, std::string line) {
  journal->add(std::move(line));
  co_return;
}

// One engine with its own runtime, environment and context. The services are filled in before the
// context is built over the environment, and each of them writes the engine's name in front of its
// line, so a call that reached the wrong engine shows up in the shared journal under the wrong
// name.
struct Engine {
  Engine(std::string label, std::shared_ptr<Journal> journal_) : name(std::move(label)), journal(std::move(journal_)) {
    auto started = async::Runtime::start({.worker_threads = 1, .thread_name = "envs-" + name});
    if (!started) throw std::runtime_error("runtime");
    runtime = std::move(*started);
    runtime::EngineServices& services = *env->services;
    // The lambdas copy the journal pointer and the name instead of capturing this, so they hold
    // what they need by themselves.
    relay::relay_client_services_in(services).tunnel_responder =
        [journal = journal, name = name](protocol::Bytes, protocol::Bytes, std::string tunnel_id, SocketAddress,
                                         std::shared_ptr<state::EngineContext>, std::uint32_t) {
          return note_offer(journal, name + " responder " + tunnel_id);
        };
    discovery::ProbeEnvironment& probes = discovery::probe_environment_in(services);
    // Answers true without touching the network, so the outcome depends on no peer.
    probes.probe = [journal = journal, name = name](std::span<const SocketAddress>) {
      journal->add(name + " probe");
      return true;
    };
    // Runs the body on the calling thread. When the request returns, its line is written and its
    // work is done, and the test needs no waiting.
    probes.start_thread = [journal = journal, name = name](std::string thread, std::function<void()> body) {
      journal->add(name + " thread " + thread);
      body();
      return true;
    };
    // The provider fails on purpose: being asked is all the test looks for, and no socket is
    // opened.
    discovery::discovery_thread_environment_in(services).provider.create =
        [journal = journal, name = name]() -> Result<std::unique_ptr<discovery::MdnsFacility>, discovery::MdnsFailure> {
      journal->add(name + " provider");
      return fail(discovery::MdnsFailure{discovery::MdnsFailureKind::socket, "bind_ipv4", 98, ""});
    };
    // The length of the name gives each engine its own value: "a" gets 1 s and "bb" gets 2 s. The
    // discovery id below is filled the same way, with bytes of 1 or 2, so two engines need names
    // of different length.
    send_worker_settings_in(services).options.receiver_retry_pause = std::chrono::seconds(name.size());
    state::EngineContextSetup setup;
    setup.env = env;
    setup.local_discovery_id.fill(static_cast<std::uint8_t>(name.size()));
    setup.peer_table = std::make_shared<discovery::SharedPeerTable>(setup.local_discovery_id);
    context = std::make_shared<state::EngineContext>(std::move(setup));
    context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime->handle()));
  }
  // The body runs before the members are destroyed, so the runtime is shut down while the context,
  // the environment and the journal still exist.
  ~Engine() { runtime->shutdown(); }

  std::string name;
  std::shared_ptr<Journal> journal;
  std::shared_ptr<state::EngineEnv> env = runtime::testing::services_env();
  std::unique_ptr<async::Runtime> runtime;
  std::shared_ptr<state::EngineContext> context;
};

TEST(EngineEnvironments, TwoEnginesInOneProcessUseTheirOwnServices) {
  auto journal = std::make_shared<Journal>();
  Engine a("a", journal);
  Engine bb("bb", journal);

  SCOPED_TRACE("relay client: each engine's tunnel offers reach its own responder");
  protocol::RelayTunnelOffer offer;
  offer.tunnel_id = "t1";
  const SocketAddress relay = *SocketAddress::parse("127.0.0.1:9");
  relay::spawn_tunnel_responder(bb.context, relay, offer);
  // Polls for at most 500 rounds of 10 ms, about 5 s, and returns as soon as n lines have come.
  // The lines are gathered across rounds because taken() empties the journal; after a timeout the
  // shorter list makes the comparison fail and shows what did arrive.
  auto wait_for = [&](std::size_t n) {
    std::vector<std::string> seen;
    for (int i = 0; i < 500 && seen.size() < n; ++i) {
      for (auto& call : journal->taken()) seen.push_back(std::move(call));
      if (seen.size() < n) std::this_thread::sleep_for(10ms);
    }
    return seen;
  };
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"bb responder t1"});
  offer.tunnel_id = "t2";
  relay::spawn_tunnel_responder(a.context, relay, offer);
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"a responder t2"});

  SCOPED_TRACE("probes: the connection pass and the probe threads of the engine asked");
  const std::vector<SocketAddress> addresses{*SocketAddress::parse("127.0.0.1:9")};
  EXPECT_TRUE(discovery::probe_addresses(*a.context, addresses));
  EXPECT_TRUE(discovery::start_probe_thread(*bb.context, "tarnuvo-x", [] {}));
  EXPECT_EQ(journal->taken(), (std::vector<std::string>{"a probe", "bb thread tarnuvo-x"}));

  SCOPED_TRACE("manual probe: a request runs on the engine's own probe thread");
  request_manual_probe_now(a.context);
  EXPECT_EQ(journal->taken(), std::vector<std::string>{"a thread " + std::string(kManualProbeNowThread)});
  // The pass ran to its end inside the request, so the engine's flag is down again.
  EXPECT_FALSE(manual_probe_running(*a.context));
  // A pass of one engine does not hold back the other's.
  a.context->manual_probe_running.store(true);
  // With the flag of a raised by hand, the request on a starts no thread while the one on bb does:
  // one line, from bb.
  request_manual_probe_now(bb.context);
  request_manual_probe_now(a.context);
  EXPECT_EQ(journal->taken(), std::vector<std::string>{"bb thread " + std::string(kManualProbeNowThread)});
  a.context->manual_probe_running.store(false);

  SCOPED_TRACE("discovery thread: the advertisement starts the engine's own provider");
  discovery::DiscoveryId id{};
  id.fill(3);
  EXPECT_FALSE(discovery::build_advertisement(*bb.context, id));
  EXPECT_EQ(journal->taken(), std::vector<std::string>{"bb provider"});

  SCOPED_TRACE("send workers: each engine's settings");
  EXPECT_EQ(send_worker_settings_of(*a.context).options.receiver_retry_pause, 1s);
  EXPECT_EQ(send_worker_settings_of(*bb.context).options.receiver_retry_pause, 2s);

  SCOPED_TRACE("an engine without services reads the defaults, which nobody changed");
  state::EngineContextSetup bare;
  const state::EngineContext plain(std::move(bare));
  EXPECT_FALSE(discovery::probe_environment_of(plain).probe);
  EXPECT_FALSE(discovery::discovery_thread_environment_of(plain).provider.create);
  // Unlike the two hooks above, which are empty by default, the relay client has a responder of
  // its own.
  EXPECT_TRUE(relay::relay_client_services_of(plain).tunnel_responder);
  EXPECT_EQ(send_worker_settings_of(plain).options.receiver_retry_pause, send::SendTaskOptions{}.receiver_retry_pause);
}

}  // namespace
}  // namespace tarnuvo::commands
