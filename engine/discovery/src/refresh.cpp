/*
 * Handles a manual refresh of the device list. refresh_dashboard publishes a new snapshot at once
 * and starts a background pass, refresh_verify, which probes the discovered routes group by group
 * and withdraws those whose probe reported them unreachable. A process-wide flag keeps a second
 * pass from starting while one runs. In doubt a route stays: a probe that throws or cannot start
 * counts as reachable.
 */
#include "tarnuvo/discovery/refresh.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "tarnuvo/discovery/observations.hpp"
#include "tarnuvo/discovery/platform_input.hpp"
#include "tarnuvo/discovery/probes.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::discovery {

namespace {

// One flag for the whole process, so passes for different contexts also exclude each other.
std::atomic<bool>& verification_flag() {
  static std::atomic<bool> running{false};
  return running;
}

// The answers of one probe group; a slot stays empty until its thread ends.
struct GroupAnswers {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::optional<bool>> answers;
  std::size_t open = 0;
};

// Copies keys and addresses out while the routes are locked, so the slow probes later run without
// that lock. Routes with another kind of identity are left out.
std::vector<RefreshTarget> discovered_targets(state::EngineContext& context) {
  return context.paired_devices.with([](const std::map<std::string, state::RouteEntry>& routes) {
    std::vector<RefreshTarget> targets;
    for (const auto& [key, route] : routes) {
      if (route.identity.discovered() != nullptr) targets.push_back(RefreshTarget{key, route.addresses});
    }
    return targets;
  });
}

}  // namespace

// Runs one thread per target and waits for them all, then appends one flag per target in group
// order. It appends rather than overwrites, so flags from successive groups line up with the full
// target list.
void run_refresh_probes(const state::EngineContext& context, std::span<const RefreshTarget> group,
                        const AddressProbe& probe, std::vector<bool>& flags) {
  auto answers = std::make_shared<GroupAnswers>();
  answers->answers.resize(group.size());
  for (std::size_t index = 0; index < group.size(); ++index) {
    {
      std::lock_guard<std::mutex> guard(answers->mutex);
      // Counted before the thread starts; a quick probe could otherwise decrement open while it is
      // still zero and wrap it around.
      ++answers->open;
    }
    // The thread owns copies of the probe and addresses and a share of the answers, so it does not
    // depend on the caller's span.
    auto body = [answers, index, probe, addresses = group[index].addresses] {
      bool reachable = true;
      try {
        reachable = probe(addresses);
      } catch (...) {
        reachable = true;  // a failed probe proves nothing
      }
      std::lock_guard<std::mutex> guard(answers->mutex);
      answers->answers[index] = reachable;
      --answers->open;
      answers->done.notify_all();
    };
    if (!start_probe_thread(context, kRefreshProbeThread, std::move(body))) {
      // The body will never run, so its slot and count are settled here. No notification is
      // needed, since the only waiter is this same thread, further down.
      std::lock_guard<std::mutex> guard(answers->mutex);
      answers->answers[index] = true;
      --answers->open;
    }
  }
  // Each probe is bounded (1 s per address and sweep), so this wait is too.
  std::unique_lock<std::mutex> lock(answers->mutex);
  answers->done.wait(lock, [&] { return answers->open == 0; });
  for (const auto& answer : answers->answers) flags.push_back(answer.value_or(true));
}

std::size_t refresh_verify(std::shared_ptr<state::EngineContext> context) {
  const std::vector<RefreshTarget> targets = discovered_targets(*context);
  std::vector<bool> flags;
  flags.reserve(targets.size());
  const AddressProbe probe = [context](std::span<const SocketAddress> addresses) {
    return probe_addresses_with_retry(*context, addresses);
  };
  // With a group size of 4, ten targets would run as 4, 4 and 2; the groups run one after another,
  // which bounds the number of simultaneous probes.
  for (std::size_t start = 0; start < targets.size(); start += kRefreshProbeGroup) {
    const std::size_t size = std::min(kRefreshProbeGroup, targets.size() - start);
    run_refresh_probes(*context, std::span<const RefreshTarget>(targets).subspan(start, size), probe, flags);
  }
  std::size_t removed = 0;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    if (flags[index]) continue;
    if (withdraw_refused_route(*context, targets[index].key, targets[index].addresses, "refresh")) ++removed;
  }
  state::log_engine_event("DISCOVERY refresh_verified checked=" + std::to_string(targets.size()) +
                          " removed=" + std::to_string(removed));
  return removed;
}

bool refresh_verify_running() { return verification_flag().load(); }

state::DashboardCommandResult refresh_dashboard(std::shared_ptr<state::EngineContext> context) {
  if (context) context->refresh_generation.fetch_add(1);

  state::DashboardCommandResult result;
  {
    auto state = state::lock_engine_state();
    // Raised before the snapshot is taken, so that the snapshot includes the change. Publishing
    // waits until the state lock is released.
    state::raise_revision(*state);
    state->discovery_status = context ? platform_discovery_status(context->discovery_access.load())
                                      : state::DiscoveryStatus::ready;
    result.snapshot = state::snapshot_from_state(*state);
  }
  state::publish_snapshot(result.snapshot);

  if (context) {
    // exchange returns the previous value, so only the caller that turns false into true starts a
    // pass. If the thread does not start, the flag must be reset here, or every later refresh
    // would skip verification.
    if (!verification_flag().exchange(true)) {
      const bool started = start_probe_thread(*context, kRefreshVerifyThread, [context] {
        (void)refresh_verify(context);
        verification_flag().store(false);
      });
      if (!started) verification_flag().store(false);
    }
    const runtime::EngineServices& services = runtime::services_of(*context);
    if (services.request_manual_probe_now) services.request_manual_probe_now(context);
    if (services.wake_relay_clients) services.wake_relay_clients(*context);
  }
  return result;
}

}  // namespace tarnuvo::discovery
