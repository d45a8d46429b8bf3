#pragma once
// Reachability probes of discovered peers and the threads they run on: the
// probe with one retry of the refresh verification, the removal probe that
// decides whether a peer reported gone is really gone, and the lease expiry
// with its lease probes when the engine enforces leases itself.
//
// Probe threads belong to the engine's thread group (its stop ends their
// waits and joins them) and are counted; tests wait for the count to reach
// zero. The clock, the thread starter and the connection pass are the
// engine's own (its services' `probes`), replaceable for tests.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/discovery/peer_table.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::discovery {

inline constexpr std::chrono::milliseconds kProbeSweepPause{300};
inline constexpr std::chrono::seconds kProbeRenewal{30};
inline constexpr std::chrono::seconds kRemovalProbeRepeat{30};
inline constexpr std::chrono::seconds kRouteProbeSpacing{10};

inline constexpr std::string_view kRouteProbeThread = "tarnuvo-route-probe";
inline constexpr std::string_view kRemovalProbeThread = "tarnuvo-removal-probe";
inline constexpr std::string_view kLeaseProbeThread = "tarnuvo-lease-probe";

// Starts `body` on a new thread named `name`; false when the thread could not
// be created.
using ThreadStarter = std::function<bool(std::string name, std::function<void()> body)>;

struct ProbeEnvironment {
  std::shared_ptr<const Clock> clock;  // null: the system clock
  ThreadStarter start_thread;          // empty: a thread of the context's group
  // One connection pass; empty: `commands::probe_addresses_reachable`.
  std::function<bool(std::span<const SocketAddress>)> probe;
};

// The environment kept in `services` (its `probes` member), made with the
// defaults when it holds none yet; tests replace its members.
ProbeEnvironment& probe_environment_in(runtime::EngineServices& services);
// The environment of the context's engine services, else one fixed record of
// defaults that nobody can change.
const ProbeEnvironment& probe_environment_of(const state::EngineContext& context);
// The probes' clock of the context's engine.
const Clock& probe_clock(const state::EngineContext& context);

// One connection pass over `addresses` (1 s connect limit each), as the
// context's engine makes it; unreachable once the engine stops.
bool probe_addresses(const state::EngineContext& context, std::span<const SocketAddress> addresses);

// Runs `body` on a counted, named thread of the context's engine.
// False (and `body` not run) when the thread could not be started.
bool start_probe_thread(const state::EngineContext& context, std::string_view name, std::function<void()> body);
// Probe threads started and not yet ended.
std::size_t live_probe_threads();
// Waits until no probe thread runs; false when `limit` passed first.
bool wait_for_probe_threads(std::chrono::nanoseconds limit);

// One pass over `addresses` (1 s connect limit each), and when it reached
// nothing a second pass after 300 ms. An empty list is unreachable after the
// pause; so is one whose pause the engine's stop cut short. Sends nothing.
bool probe_addresses_with_retry(const state::EngineContext& context, std::span<const SocketAddress> addresses);

// The body of a removal probe thread for the peer whose only instance was
// reported gone, with its view at that time. Ends when the peer was removed,
// kept (leases enforced) or changed, or the engine stopped; without enforced
// leases a reachable peer is probed again every 30 s. Frees the peer's probe
// mark at the end.
void removal_probe(std::shared_ptr<state::EngineContext> context, PeerView view);

// The lease expiry pass; does nothing unless the engine enforces leases.
void expire_discovery_leases(std::shared_ptr<state::EngineContext> context);

// Whether a removal or lease probe of `id` is marked running; marks it when
// not and answers true, else false.
bool mark_probing(state::EngineContext& context, const DiscoveryId& id);
void unmark_probing(state::EngineContext& context, const DiscoveryId& id);

}  // namespace tarnuvo::discovery
