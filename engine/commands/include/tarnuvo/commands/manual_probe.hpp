#pragma once
// Saved manual devices (added by hand, or remembered after they connected
// directly): discovery cannot see them, so they are probed every 30 s and
// at once after a network change or a refresh. Those that answer are shown
// with routes for sending and reconnected when they just came back; those
// that do not are hidden. One pass runs at a time, on a thread of its own.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::commands {

inline constexpr std::chrono::seconds kManualProbeInterval{30};
inline constexpr std::size_t kManualProbeGroup = 16;
inline constexpr std::string_view kManualProbeThread = "tarnuvo-manual-probe";
inline constexpr std::string_view kManualProbeNowThread = "tarnuvo-manual-probe-now";

// The stored manual devices, most recently connected first; a storage
// failure logs "PAIR load_failed code=..." and answers nothing.
std::optional<std::vector<state::SavedManualDevice>> read_manual_devices(state::EngineContext& context);
// The same, empty after a failure (engine start-up's restore).
std::vector<state::SavedManualDevice> load_manual_device_list(state::EngineContext& context);

// One pass; returns at once while another pass of the same engine runs.
void manual_probe_pass(const std::shared_ptr<state::EngineContext>& context);
// Whether a pass of the context's engine is running.
bool manual_probe_running(const state::EngineContext& context);

// A pass on a probe thread of the context's engine, unless one is running.
void request_manual_probe_now(const std::shared_ptr<state::EngineContext>& context);
// Passes every 30 s after the previous one ended, on the probes' clock (else
// the engine's), while the context lives and until the engine stops.
void start_manual_probe_timer(std::shared_ptr<state::EngineContext> context);

// Fills the engine services' `load_manual_device_list`,
// `start_manual_probe_timer` and `request_manual_probe_now`.
void install_manual_probe_services(runtime::EngineServices& services);

}  // namespace tarnuvo::commands
