#pragma once
// The one place that knows every subsystem of the engine: it puts each
// subsystem's code into the runtime's replaceable services before start-up,
// and makes and owns the environment the program's engine runs over.
#include <memory>

#include "tarnuvo/state/engine_env.hpp"

namespace tarnuvo::ffi {

// Fills `services` with the connections, receiving, sending, discovery,
// relay and transfer-details code, the connection services it keeps among
// them. A later call on the same record installs the same again.
void install_engine_services(runtime::EngineServices& services);

// The program's engine environment, made once: services of its own with
// every subsystem installed, the common file system and the system clock.
// The bridge starts the engine over it.
std::shared_ptr<const state::EngineEnv> program_engine_env();

}  // namespace tarnuvo::ffi
