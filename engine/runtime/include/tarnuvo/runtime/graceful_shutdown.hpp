#pragma once
// The host's graceful shutdown: asks the desktop discovery thread to withdraw
// the device's advertisement and waits at most 2 s for its answer, on the
// session timers of the engine context (`session_timers_of`). Nothing else
// is stopped.
#include <chrono>

namespace tarnuvo::runtime {

inline constexpr std::chrono::seconds kGracefulShutdownLimit{2};

// True when nothing had to be done or discovery confirmed its shutdown in
// time; false otherwise.
bool request_graceful_shutdown();

}  // namespace tarnuvo::runtime
