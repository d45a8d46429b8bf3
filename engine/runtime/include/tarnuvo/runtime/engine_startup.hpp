#pragma once
// Engine start-up: checks the configuration, starts the diagnostics log,
// loads the identity, display name and trust store, opens and reconciles the
// database, prepares the receive folder, binds the listener, starts the
// session thread, installs the engine context and fills the engine state.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/interface_codec/interface_records.hpp"
#include "tarnuvo/state/engine_env.hpp"
#include "tarnuvo/runtime/error.hpp"

namespace tarnuvo::runtime {

inline constexpr std::size_t kMaxConfigPathBytes = 10240;
inline constexpr std::string_view kEngineLockFileName = "engine.lock";
inline constexpr std::string_view kIdentityFile = "device.identity";
inline constexpr std::string_view kTrustFile = "peer.trust";

using DashboardEngineConfig = interface_codec::DashboardEngineConfig;
using DashboardEngineInitialization = interface_codec::DashboardEngineInitialization;

// Starts the engine once per process; a later call returns the running
// engine's values without looking at its configuration. Calls run one at a
// time; a call that waited for another takes the later-call path when that
// one succeeded. A support folder held by another live engine fails with
// "dashboard.support_directory_in_use". A failed step logs one line
// "STARTUP <step>_failed code=<code>", with the failed operation, its kind
// and errno where a system call failed underneath.
// The engine runs over `env` (its services, clock, timers and file system),
// which the context carries; a null environment or one without services is
// "dashboard.invalid_configuration".
Result<DashboardEngineInitialization, EngineError> initialize_dashboard_engine(
    DashboardEngineConfig config, std::shared_ptr<const state::EngineEnv> env);

// For hosts that install no subsystem: start-up over an environment of its
// own, made fresh for the call, with every service at its default, the
// common file system and the engine clock.
Result<DashboardEngineInitialization, EngineError> initialize_dashboard_engine(DashboardEngineConfig config);

// How long the engine's stop waits for its threads to end.
inline constexpr std::chrono::seconds kEngineStopLimit{2};

// Stops the running engine: the graceful shutdown first (discovery withdraws
// the advertisement, at most 2 s), then the context leaves its slot, every
// thread of the engine is asked to stop (the session thread shuts the engine
// runtime down with every task on it) and joined within `limit` on the
// context's clock, the support folder is let go and the diagnostics writer
// ends after the last line. A later start-up starts a new engine. True when
// no engine thread is left; safe to call without an engine and more than
// once. After a stop that gave up on a thread the folder stays taken
// (start-up answers "dashboard.support_directory_in_use") until a later stop
// or start-up finds that thread ended.
bool stop_dashboard_engine(std::chrono::nanoseconds limit = kEngineStopLimit);

}  // namespace tarnuvo::runtime
