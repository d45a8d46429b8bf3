#pragma once
// The one place that knows every subsystem of the engine: it puts each
// subsystem's code into the runtime's replaceable services before start-up.

namespace tarnuvo::ffi {

// Fills the engine services with the connections, receiving, sending,
// discovery, relay and transfer-details code. The bridge calls it once,
// before the engine's first start-up; a later call installs the same again.
void install_engine_services();

}  // namespace tarnuvo::ffi
