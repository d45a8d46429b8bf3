#pragma once
// The engine side of the receive facts: diagnostics events the interface
// records, and whether received media may go to the album.
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/state/diagnostics.hpp"

namespace tarnuvo::state {

// Logs "RECEIVE " and the event, or "RECEIVE invalid_event" for an event that
// is empty, longer than 160 bytes or holds a byte outside letters, digits,
// space and "-.:=_", into the diagnostics lines of `state`. Throttled by that
// same text through `throttle`: each distinct line at most once in 60
// seconds; the throttle reads a clock of its own. The caller holds the
// state's lock when `state` is the engine's, and raises its revision when
// this answers true (a line was added).
bool record_receive_diagnostic(EngineState& state, LogThrottle& throttle, std::string_view event);

// The same into the engine's state through the process's throttle,
// published. Never fails; works before the engine is started.
void record_receive_diagnostic_impl(std::string_view event);

// True when the interface installed an album adapter and the "receive-album"
// setting of the support folder does not turn publishing off. Without an
// adapter no file is read; the setting is read on the runtime's blocking
// pool, and a read that does not complete answers false.
asio::awaitable<bool> album_adapter_available(async::RuntimeHandle runtime, std::filesystem::path support_folder);

}  // namespace tarnuvo::state
