#pragma once
// The one place that knows every subsystem of the engine: it puts each
// subsystem's code into the runtime's replaceable services before start-up,
// and makes the environment the program's engine runs over.
#include <memory>

#include "tarnuvo/state/engine_env.hpp"

namespace tarnuvo::ffi {

// Fills the engine services with the connections, receiving, sending,
// discovery, relay and transfer-details code. The bridge calls it once,
// before the engine's first start-up; a later call installs the same again.
void install_engine_services();

// The program's engine environment, made once: the services with every
// subsystem installed (the process-wide ones that code without a context
// still reads), the common file system, the system clock, and the session
// timers the services name.
std::shared_ptr<const state::EngineEnv> program_engine_env();

}  // namespace tarnuvo::ffi
