#pragma once
// Per-transfer control states, kept in the engine context's
// `transfer_controls` and set by the engine commands and start-up recovery.
#include <cstdint>
#include <string_view>

namespace tarnuvo::state {

inline constexpr std::uint64_t kTaskPermits = 8;

// One byte; a transfer without an entry is Running.
enum class TransferControlState : std::uint8_t { running = 0, paused = 1, dormant = 2, cancelled = 3 };

// "Running", "Paused", "Dormant", "Cancelled" as written in diagnostics lines.
std::string_view transfer_control_state_name(TransferControlState state);

}  // namespace tarnuvo::state
