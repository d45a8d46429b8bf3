/*
 * Probes whether peers with a lapsed lease or an announced removal are still reachable. Such a
 * check marks the peer in discovery_removals, runs on a counted thread, probes without the table
 * lock, then takes it to renew or remove the peer, and unmarks it at the end. The mark keeps two
 * of these probes from running for one peer. It can be set while the table is locked, so code
 * inside discovery_removals must not ask for the table lock.
 */
#include "tarnuvo/discovery/probes.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "tarnuvo/async/thread_name.hpp"
#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/runtime/module_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::discovery {

namespace {

struct ProbeThreadCount {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t live = 0;
};

ProbeThreadCount& probe_thread_count() {
  // Never destroyed, so a thread that ends while the process shuts down still finds it.
  static auto* count = new ProbeThreadCount();
  return *count;
}

void probe_thread_ended() {
  ProbeThreadCount& count = probe_thread_count();
  std::lock_guard<std::mutex> guard(count.mutex);
  --count.live;
  count.ended.notify_all();
}

std::mutex& probe_environment_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::string probing_key(const DiscoveryId& id) { return encode_id_hex(id); }

// The current view of the peer `id`, when it is in the table.
std::optional<PeerView> current_view(const PeerTable& table, const DiscoveryId& id) {
  for (PeerView& view : peer_table_entries(table)) {
    if (view.id == id) return std::move(view);
  }
  return std::nullopt;
}

Instant stretched_lease(Instant now, std::size_t address_count) {
  // Three addresses give 4 s: one second for each and one to spare, with the count capped at
  // kMaxAddresses.
  return now + std::chrono::seconds(std::min(address_count, kMaxAddresses) + 1);
}

void lease_probe(const std::shared_ptr<state::EngineContext>& context, const PeerView& view, Instant deadline) {
  const bool reachable = probe_addresses(*context, view.addresses);
  std::unique_lock<std::mutex> lock(context->peer_table->mutex);
  PeerTable& table = context->peer_table->table;
  const std::string id_text = encode_id_hex(view.id);
  if (reachable) {
    // Touch fails if the peer left the table during the probe; then nothing is logged and it does
    // not come back.
    if (peer_table_touch(table, view.id, probe_clock(*context).steady_now() + kProbeRenewal)) {
      const std::string line = "DISCOVERY lease_renewed_by_probe peer_id=" + id_text;
      state::log_engine_event_throttled(line, line);
    }
    lock.unlock();
  } else {
    auto current = current_view(table, view.id);
    // A lease beyond the deadline means newer news arrived during the probe. Stretched to 4 s and
    // announced again up to 30 s, the peer stays despite the failed probe.
    if (current && current->lease_end <= deadline) {
      merge_device_list(*context, std::move(lock), peer_table_remove_peer(table, view.id), false,
                        "DISCOVERY lease_probe_failed peer_id=" + id_text);
    } else {
      lock.unlock();
    }
  }
  unmark_probing(*context, view.id);
}

}  // namespace

ProbeEnvironment& probe_environment_in(runtime::EngineServices& services) {
  return runtime::module_record_in(services.probes);
}

const ProbeEnvironment& probe_environment_of(const state::EngineContext& context) {
  return runtime::module_record_of(context, &runtime::EngineServices::probes);
}

const Clock& probe_clock(const state::EngineContext& context) {
  const auto& clock = probe_environment_of(context).clock;
  if (clock) return *clock;
  static const std::shared_ptr<const Clock> system = Clock::system();
  return *system;
}

bool start_probe_thread(const state::EngineContext& context, std::string_view name, std::function<void()> body) {
  ProbeThreadCount& count = probe_thread_count();
  {
    std::lock_guard<std::mutex> guard(count.mutex);
    // Counted before the start, so a waiter cannot see zero while a thread is on its way up.
    ++count.live;
  }
  // The body (and whatever it holds, such as the engine context) is gone
  // before the thread counts as ended, so a waiter that sees no live probe
  // threads also sees their captures released.
  std::function<void()> counted = [body = std::move(body)]() mutable {
    {
      std::function<void()> run = std::move(body);
      run();
    }
    probe_thread_ended();
  };
  ThreadStarter starter;
  {
    std::lock_guard<std::mutex> guard(probe_environment_mutex());
    // Copied out so that the starter runs without the mutex.
    starter = probe_environment_of(context).start_thread;
  }
  const bool started = starter ? starter(std::string(name), std::move(counted))
                                : context.threads->start([name = std::string(name), counted = std::move(counted)] {
                                    async::set_current_thread_name(name);
                                    counted();
                                  });
  // Takes back the count, as the body will not run. A starter must not return false after running
  // it, or the count drops twice.
  if (!started) probe_thread_ended();
  return started;
}

std::size_t live_probe_threads() {
  ProbeThreadCount& count = probe_thread_count();
  std::lock_guard<std::mutex> guard(count.mutex);
  return count.live;
}

bool wait_for_probe_threads(std::chrono::nanoseconds limit) {
  ProbeThreadCount& count = probe_thread_count();
  std::unique_lock<std::mutex> lock(count.mutex);
  // False means the limit passed with threads still live. A probe thread must not wait here, since
  // it counts itself.
  return count.ended.wait_for(lock, limit, [&] { return count.live == 0; });
}

bool probe_addresses(const state::EngineContext& context, std::span<const SocketAddress> addresses) {
  std::function<bool(std::span<const SocketAddress>)> probe;
  {
    std::lock_guard<std::mutex> guard(probe_environment_mutex());
    probe = probe_environment_of(context).probe;
  }
  if (probe) return probe(addresses);
  // One address at a time, so that the engine's stop ends a probe after the
  // connection attempt under way (at most 1 s).
  const std::stop_token stop = context.threads->stop_token();
  for (const SocketAddress& address : addresses) {
    // A stop reads as unreachable, so false does not prove that every address was tried. An empty
    // list gives false too.
    if (stop.stop_requested()) return false;
    if (commands::probe_addresses_reachable(std::span<const SocketAddress>(&address, 1))) return true;
  }
  return false;
}

bool probe_addresses_with_retry(const state::EngineContext& context, std::span<const SocketAddress> addresses) {
  if (!addresses.empty() && probe_addresses(context, addresses)) return true;
  const Clock& clock = probe_clock(context);
  // The pause comes even with no address to try, and a sleep that returns false ends the call
  // without a second sweep.
  if (!clock.sleep_until(clock.steady_now() + kProbeSweepPause, context.threads->stop_token())) return false;
  return !addresses.empty() && probe_addresses(context, addresses);
}

bool mark_probing(state::EngineContext& context, const DiscoveryId& id) {
  // True for the one caller that added the mark, which then has to see it removed again.
  return context.discovery_removals.with([&](auto& probing) { return probing.try_emplace(probing_key(id)).second; });
}

void unmark_probing(state::EngineContext& context, const DiscoveryId& id) {
  context.discovery_removals.with([&](auto& probing) { probing.erase(probing_key(id)); });
}

void removal_probe(std::shared_ptr<state::EngineContext> context, PeerView view) {
  const std::string id_text = encode_id_hex(view.id);
  for (;;) {
    const bool reachable = probe_addresses(*context, view.addresses);
    std::unique_lock<std::mutex> lock(context->peer_table->mutex);
    PeerTable& table = context->peer_table->table;
    // Anything newer (an announcement, a renewal, a change, a removal) stands.
    if (current_view(table, view.id) != view) break;
    if (!reachable) {
      merge_device_list(*context, std::move(lock), peer_table_remove_peer(table, view.id), false,
                        "DISCOVERY removal_probe_failed peer_id=" + id_text);
      break;
    }
    const std::string line = "DISCOVERY removal_kept_by_probe peer_id=" + id_text;
    state::log_engine_event_throttled(line, line);
    // With native discovery the renewed lease hands later checks to expire_discovery_leases.
    // Otherwise that function does nothing, so this loop keeps probing until the peer fails, its
    // view changes or the sleep is stopped.
    if (context->native_discovery) {
      peer_table_touch(table, view.id, probe_clock(*context).steady_now() + kProbeRenewal);
      break;
    }
    // Not held over the sleep, which would block every other use of the table.
    lock.unlock();
    const Clock& clock = probe_clock(*context);
    if (!clock.sleep_until(clock.steady_now() + kRemovalProbeRepeat, context->threads->stop_token())) break;
  }
  unmark_probing(*context, view.id);
}

void expire_discovery_leases(std::shared_ptr<state::EngineContext> context) {
  if (!context || !context->native_discovery || !context->peer_table) return;
  const Instant now = probe_clock(*context).steady_now();
  std::unique_lock<std::mutex> lock(context->peer_table->mutex);
  PeerTable& table = context->peer_table->table;
  for (const PeerView& view : peer_table_entries(table)) {
    if (view.lease_end > now) continue;
    if (!mark_probing(*context, view.id)) continue;  // its probe runs already
    const Instant deadline = stretched_lease(now, view.addresses.size());
    // Stretched before the thread starts, so that the expiry pass below, still using `now`, leaves
    // the peer's freshest instance alone.
    peer_table_touch(table, view.id, deadline);
    if (!start_probe_thread(*context, kLeaseProbeThread, [context, view, deadline] { lease_probe(context, view, deadline); })) {
      unmark_probing(*context, view.id);  // the stretched lease brings it back later
    }
  }
  // Drops what is still due, such as lapsed extra instances of a peer whose freshest one lives on.
  std::vector<PeerChange> changes = peer_table_expire(table, now);
  if (changes.empty()) return;
  // A lost extra instance counts as a change but not as a removal, so the two numbers can differ.
  const auto removed = std::count_if(changes.begin(), changes.end(),
                                     [](const PeerChange& change) { return std::holds_alternative<PeerRemoved>(change); });
  std::string line =
      "DISCOVERY lease_expired changes=" + std::to_string(changes.size()) + " removed=" + std::to_string(removed);
  merge_device_list(*context, std::move(lock), std::move(changes), false, std::move(line));
}

}  // namespace tarnuvo::discovery
