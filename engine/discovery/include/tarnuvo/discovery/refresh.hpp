#pragma once
// The refresh a user asks for after a network change: a fresh snapshot at
// once, a browse refresh for the discovery thread, and one background
// verification that probes every discovered route (16 at a time, each with
// one retry) and withdraws the ones that answer nowhere.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/discovery/records.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::discovery {

inline constexpr std::size_t kRefreshProbeGroup = 16;
inline constexpr std::string_view kRefreshVerifyThread = "tarnuvo-refresh-verify";
inline constexpr std::string_view kRefreshProbeThread = "tarnuvo-refresh-probe";

// A discovered route to verify: its key and its addresses.
struct RefreshTarget {
  std::string key;
  std::vector<SocketAddress> addresses;
};

using AddressProbe = std::function<bool(std::span<const SocketAddress>)>;

// Probes each target of `group` on a thread of its own ("tarnuvo-refresh-
// probe"), waits for all of them and appends one flag per target, in target
// order. A thread that could not start or that failed counts as reachable,
// so nothing is withdrawn without a real failed probe.
void run_refresh_probes(const state::EngineContext& context, std::span<const RefreshTarget> group,
                        const AddressProbe& probe, std::vector<bool>& flags);

// Probes every discovered route in key order, in groups of 16, withdraws the
// unreachable ones (reason "refresh"), records "DISCOVERY refresh_verified
// checked={} removed={}" and answers the number withdrawn.
std::size_t refresh_verify(std::shared_ptr<state::EngineContext> context);

// Whether a verification thread exists now.
bool refresh_verify_running();

// The engine side of `refresh_dashboard`: raises the network generation,
// publishes and answers a fresh snapshot (discovery status from the platform
// access), starts one verification unless one runs, asks for a manual probe
// pass and wakes the relay clients. A null context gives the snapshot only.
state::DashboardCommandResult refresh_dashboard(std::shared_ptr<state::EngineContext> context);

}  // namespace tarnuvo::discovery
