#pragma once
// Giving back what a send kept for a retry: its staged outgoing package and
// the native selection leases its items name. File leases go at once; folder
// leases are removed and announced to the platform one after the other,
// off the caller's thread.
#include <string_view>

#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/runtime/engine_services.hpp"

namespace tarnuvo::runtime {

// True when any item path of the command is a lease token (by its prefix alone).
bool retained_command_has_leases(const state::RetainedSendCommand& command);

// Takes the transfer's retained send command out of `retained_sources` and
// gives back what it kept: the staged package, the file leases the transfer
// owns, then its folder leases. The folder leases are released as a job of
// the engine runtime, or on a one-off thread when the runtime is not running.
// Without a retained command nothing happens, even when the transfer owns
// leases. Never fails, never waits for the platform.
void release_transfer_leases(state::EngineContext& context, std::string_view transfer_id);

}  // namespace tarnuvo::runtime
