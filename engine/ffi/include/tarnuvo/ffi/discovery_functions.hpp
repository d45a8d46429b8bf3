#pragma once
// The engine interface functions whose work discovery does, on the
// installed engine context.
#include "tarnuvo/ffi/function_table.hpp"

namespace tarnuvo::ffi {

// Fills `ingest_native_discovery`, `native_network_changed`,
// `refresh_dashboard`, `remove_native_discovery` and
// `set_native_discovery_status`.
void install_discovery_functions(EngineFunctions& functions);

}  // namespace tarnuvo::ffi
