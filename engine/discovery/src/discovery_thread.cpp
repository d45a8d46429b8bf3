/*
 * Runs the mDNS provider on a thread of its own until a stop request or the engine's stop token
 * ends it. start_discovery_thread starts the first provider in the caller, puts the sending end of
 * a stop channel into the context and hands the rest to the loop in run_desktop_discovery. Each
 * pass of the loop looks for a stop first, then restarts the provider if needed, then handles
 * refreshes, verification and events, which go to apply_discovery_observation. A process-wide
 * count of live threads, guarded by one mutex, lets wait_for_discovery_threads tell when they have
 * ended.
 */
#include "tarnuvo/discovery/discovery_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/thread_name.hpp"
#include "tarnuvo/discovery/observations.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/runtime/module_services.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::discovery {

namespace {

using StopRequest = runtime::DiscoveryShutdownRequest;

struct DiscoveryThreadCount {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t live = 0;
};

// Allocated once and not deleted, so a thread that ends during process exit still finds the mutex
// and the condition variable alive.
DiscoveryThreadCount& discovery_thread_count() {
  static auto* count = new DiscoveryThreadCount();
  return *count;
}

// Notifies on each end and leaves the test for zero to the waiters. start_thread_with also calls
// it to take back the count of a thread that did not start.
void discovery_thread_ended() {
  DiscoveryThreadCount& count = discovery_thread_count();
  std::lock_guard<std::mutex> guard(count.mutex);
  --count.live;
  count.ended.notify_all();
}

std::mutex& discovery_environment_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Returns a copy, so the slow start of a provider happens without the lock.
DiscoveryThreadEnvironment environment_copy(const state::EngineContext& context) {
  std::lock_guard<std::mutex> guard(discovery_environment_mutex());
  return discovery_thread_environment_of(context);
}

// Falls back to the system timers, so the loop can use the clock without a null check.
async::Timers timers_or_system(async::Timers timers) {
  return timers ? std::move(timers) : async::TimerSource::system();
}

// Everything the thread owns.
struct DiscoveryThreadStart {
  MdnsProvider provider;
  async::Receiver<StopRequest> stop;
  std::shared_ptr<state::EngineContext> context;
  DiscoveryId id{};
  async::Timers timers;
  ProviderOptions options;
  // The counters as the advertised provider saw them.
  std::uint64_t seen_revision = 0;
  std::uint64_t seen_generation = 0;
};

// A stop request waiting at most `limit` on `timers`; a closed stop channel
// waits out the limit. Runs on a private I/O context driven by this thread.
asio::awaitable<void> wait_for_stop_request(async::Receiver<StopRequest>* stop, async::Timers timers,
                                            std::chrono::nanoseconds limit, std::optional<StopRequest>* out) {
  // Taken before the wait, so that the closed case below sleeps only for what is left: with a
  // limit of 8 s and a channel that closes after 3 s, 5 s more. Without that rest a closed channel
  // would turn the restart backoff into a busy loop.
  const Clock::SteadyTime deadline = async::deadline_after(timers, limit);
  auto receiving = stop->receive();
  auto bounded = async::timeout(timers, limit, std::move(receiving));
  auto answer = co_await std::move(bounded);
  // answer is empty when the time ran out; its inner value is empty when the channel is closed.
  if (answer && *answer) {
    out->emplace(std::move(**answer));
    co_return;
  }
  if (answer) {  // closed: nobody can ask any more, so the wait runs its course
    auto rest = async::elapsed_at(std::move(timers), deadline);
    co_await std::move(rest);
  }
}

// Also ends at once when the engine stops (`engine_stop`).
std::optional<StopRequest> stop_request_within(async::Receiver<StopRequest>& stop, const async::Timers& timers,
                                               std::chrono::nanoseconds limit, std::stop_token engine_stop) {
  // The order of these declarations matters. Destruction runs backwards: the stop callback goes
  // before io, which it uses, and a coroutine still suspended is destroyed with io before out, to
  // which it holds a pointer.
  std::optional<StopRequest> out;
  asio::io_context io;
  asio::co_spawn(io, wait_for_stop_request(&stop, timers, limit, &out), asio::detached);
  // If the engine has stopped already, the callback runs inside this constructor, and run then
  // returns at once with out empty.
  std::stop_callback wake(engine_stop, [&io] { io.stop(); });
  io.run();
  return out;
}

std::optional<StopRequest> queued_stop_request(async::Receiver<StopRequest>& stop) {
  auto queued = stop.try_receive();
  if (!queued) return std::nullopt;
  return std::move(*queued);
}

void answer_stop(StopRequest request, bool complete) {
  (void)request.send(complete);  // a caller that stopped waiting is no concern
}

// Builds the advertisement anew for each start, so a restart announces the present name, port and
// capabilities.
Result<MdnsProvider, DiscoveryError> start_provider(state::EngineContext& context, const DiscoveryId& id,
                                                    ProviderOptions options) {
  return start_mdns_provider(local_advertisement(context, id), std::move(options));
}

void run_desktop_discovery(DiscoveryThreadStart start) {
  const std::shared_ptr<state::EngineContext>& context = start.context;
  const Clock& clock = start.timers->clock();
  MdnsProvider provider = std::move(start.provider);
  std::uint64_t seen_revision = start.seen_revision;
  std::uint64_t seen_generation = start.seen_generation;
  Clock::SteadyTime next_verification = clock.steady_now() + kVerificationInterval;
  // The reason for a restart that is due. It outlasts failed attempts and is cleared by a receive
  // call that succeeds; until then a changed advertisement does not replace it.
  std::optional<std::string_view> pending;
  std::chrono::seconds backoff = kFirstRestartBackoff;

  const std::stop_token engine_stop = context->threads->stop_token();

  for (;;) {
    if (engine_stop.stop_requested()) {
      // The engine stops without a graceful shutdown that reached this
      // thread: the device still leaves its peers' lists.
      const bool complete = shutdown_mdns_provider(provider).has_value();
      state::log_engine_event(complete ? "DISCOVERY desktop_shutdown_complete" : "DISCOVERY desktop_shutdown_failed");
      return;
    }
    // The answer goes out after the provider has been shut down and tells whether that worked, so
    // the caller can wait for the real end.
    if (auto request = queued_stop_request(start.stop)) {
      const bool complete = shutdown_mdns_provider(provider).has_value();
      state::log_engine_event(complete ? "DISCOVERY desktop_shutdown_complete" : "DISCOVERY desktop_shutdown_failed");
      answer_stop(std::move(*request), complete);
      return;
    }

    // Read once per pass, before a restart builds its advertisement. A change made during the
    // restart therefore differs from the value stored at the end of the pass and causes another
    // restart in the next one.
    const std::uint64_t revision = context->advertisement_revision.load();
    if (revision != seen_revision && !pending) pending = "advertisement";

    if (pending) {
      (void)shutdown_mdns_provider(provider);
      auto restarted = start_provider(*context, start.id, start.options);
      if (!restarted) {
        state::log_engine_event("DISCOVERY desktop_provider_restart_failed reason=" + std::string(*pending) +
                                " code=" + std::string(restarted.error().code()));
        // The pause before the next attempt is spent listening for a stop, so a long backoff does
        // not delay a shutdown.
        if (auto request = stop_request_within(start.stop, start.timers, backoff, engine_stop)) {
          // The old provider is shut down already and no new one runs.
          state::log_engine_event("DISCOVERY desktop_shutdown_complete");
          answer_stop(std::move(*request), true);
          return;
        }
        // Successive failures wait one, two, then four times kFirstRestartBackoff, up to
        // kLongestRestartBackoff. The continue leaves pending set, so the next pass tries again.
        backoff = std::min(backoff * 2, std::chrono::seconds(kLongestRestartBackoff));
        continue;
      }
      provider = std::move(*restarted);
      // Refresh requests raised up to this read count as met by the new provider, so the check
      // below does not browse again for them.
      seen_generation = context->refresh_generation.load();
      next_verification = clock.steady_now() + kVerificationInterval;
      // Clear is applied before the new provider's first event is received, so it cannot wipe
      // anything that provider reports.
      state::log_engine_event("DISCOVERY desktop_provider_restarted reason=" + std::string(*pending));
      (void)apply_discovery_observation(context, Clear{});
      backoff = kFirstRestartBackoff;
    }

    // Several refresh requests since the last pass cost one browse, because only the latest
    // generation is compared.
    if (const std::uint64_t generation = context->refresh_generation.load(); generation != seen_generation) {
      (void)refresh_mdns_browse(provider);
      seen_generation = generation;
    }

    if (clock.steady_now() >= next_verification) {
      (void)verify_mdns_service(provider, kVerificationLimit);
      next_verification = clock.steady_now() + kVerificationInterval;
    }

    // A failure does not end the thread but marks the provider for a restart in the next pass.
    // Success without an event is a quiet wait and clears pending as well.
    auto event = receive_mdns_events(provider, kEventWait);
    if (!event) {
      state::log_engine_event("DISCOVERY desktop_provider_failed code=" + std::string(event.error().code()));
      pending = "provider_failed";
    } else {
      if (*event) (void)apply_discovery_observation(context, std::move(**event));
      pending.reset();
    }
    seen_revision = revision;
  }
}

// The count rises before the start, so a waiter cannot see zero while a new thread has yet to run.
// A configured starter takes the place of the thread group and gets the thread name as an
// argument.
bool start_thread_with(const ThreadStarter& starter, ThreadGroup& threads, std::function<void()> body) {
  DiscoveryThreadCount& count = discovery_thread_count();
  {
    std::lock_guard<std::mutex> guard(count.mutex);
    ++count.live;
  }
  // The count falls after body has returned. For the discovery loop this means that the provider
  // and the thread's reference to the context are released by then.
  std::function<void()> counted = [body = std::move(body)] {
    body();
    discovery_thread_ended();
  };
  bool started = false;
  if (starter) {
    started = starter(std::string(kDiscoveryThread), std::move(counted));
  } else {
    started = threads.start([counted = std::move(counted)] {
      async::set_current_thread_name(kDiscoveryThread);
      counted();
    });
  }
  if (!started) discovery_thread_ended();
  return started;
}

}  // namespace

// Changes made through this reference reach threads started later; a running one works from the
// copy taken at its start.
DiscoveryThreadEnvironment& discovery_thread_environment_in(runtime::EngineServices& services) {
  return runtime::module_record_in(services.discovery_thread);
}

const DiscoveryThreadEnvironment& discovery_thread_environment_of(const state::EngineContext& context) {
  return runtime::module_record_of(context, &runtime::EngineServices::discovery_thread);
}

Advertisement local_advertisement(state::EngineContext& context, const DiscoveryId& id) {
  Advertisement advertisement;
  advertisement.display_name = context.display_name.get();
  advertisement.capabilities = {"tls", "blake3", "files-v1", std::string(kPlatformCapability)};
  if (const auto& enabled = runtime::services_of(context).relay_server_enabled; enabled && enabled(context)) {
    advertisement.capabilities.emplace_back("relay-v1");
  }
  // A stored port of 0 counts as not known yet: with listener_port 0 and initial_listener_port
  // 5000, 5000 is announced.
  const std::uint16_t current = context.listener_port.load();
  advertisement.port = current != 0 ? current : context.initial_listener_port;
  advertisement.id = id;
  return advertisement;
}

// Starts a provider without a thread; the caller owns it and has to drive it.
Result<MdnsProvider, DiscoveryError> build_advertisement(state::EngineContext& context, const DiscoveryId& id) {
  return start_provider(context, id, environment_copy(context).provider);
}

// The first provider is started here and not in the thread, so its error reaches the caller
// directly.
Result<void, DiscoveryError> start_discovery_thread(std::shared_ptr<state::EngineContext> context, DiscoveryId id) {
  if (!context) return fail(DiscoveryError::of(DiscoveryErrorKind::not_initialized));
  DiscoveryThreadEnvironment environment = environment_copy(*context);
  // Read before the advertisement is built, so a change made meanwhile is
  // acted on by the thread.
  const std::uint64_t revision = context->advertisement_revision.load();
  const std::uint64_t generation = context->refresh_generation.load();
  auto provider = start_provider(*context, id, environment.provider);
  if (!provider) return fail(std::move(provider.error()));

  // One place is enough, since the loop returns after the first request it takes.
  auto channel = async::make_channel<StopRequest>(1);
  auto slot = std::make_shared<state::DiscoveryShutdownSender>(state::DiscoveryShutdownSender{channel.sender});
  // Set before the thread exists, so a shutdown asked for right after the start finds a sender,
  // and the request waits in the channel for the first pass.
  context->discovery_shutdown.set(slot);

  // std::function wants a copyable body; the thread takes the parts out once.
  auto parts = std::make_shared<DiscoveryThreadStart>(DiscoveryThreadStart{
      std::move(*provider), std::move(channel.receiver), context, id, timers_or_system(environment.timers),
      environment.provider, revision, generation});
  if (start_thread_with(environment.start_thread, *context->threads,
                        [parts] { run_desktop_discovery(std::move(*parts)); })) {
    return {};
  }

  // The provider goes with the parts: shut down on release.
  context->discovery_shutdown.with([&](std::shared_ptr<state::DiscoveryShutdownSender>& held) {
    // Takes back this start's own sender; one that another start has set meanwhile stays.
    if (held == slot) held.reset();
  });
  return fail(DiscoveryError::of(DiscoveryErrorKind::thread_start));
}

std::size_t live_discovery_threads() {
  DiscoveryThreadCount& count = discovery_thread_count();
  std::lock_guard<std::mutex> guard(count.mutex);
  return count.live;
}

// True at once when no thread is live, false when the limit passes first. It asks no thread to
// stop, so that has to happen beforehand.
bool wait_for_discovery_threads(std::chrono::nanoseconds limit) {
  DiscoveryThreadCount& count = discovery_thread_count();
  std::unique_lock<std::mutex> lock(count.mutex);
  return count.ended.wait_for(lock, limit, [&] { return count.live == 0; });
}

}  // namespace tarnuvo::discovery
