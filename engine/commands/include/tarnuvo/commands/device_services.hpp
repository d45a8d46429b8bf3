#pragma once
// The device commands' part of the engine's seams: the stored device name
// at start-up, the device list of a saved pairing, and the reverse manual
// device of a peer that connected directly.
#include "tarnuvo/runtime/engine_services.hpp"

namespace tarnuvo::commands {

// Fills `load_device_name` and `show_paired_device` of `services` and the
// connection services' `remember_reverse_manual_device`.
void install_device_services(runtime::EngineServices& services);

}  // namespace tarnuvo::commands
