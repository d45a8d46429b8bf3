/*
 * Assigns the discovery entries of an EngineFunctions table, each a lambda that looks up the
 * installed engine context when it is called, not when it is assigned, and hands it to the
 * discovery code.
 */
#include "tarnuvo/ffi/discovery_functions.hpp"

#include "tarnuvo/discovery/platform_input.hpp"
#include "tarnuvo/discovery/refresh.hpp"

namespace tarnuvo::ffi {

using discovery::DiscoveryError;

namespace {

// Of a DiscoveryError only its code goes on to the caller, copied into a string of its own;
// success becomes an empty result.
TextResult<void> discovery_text(const Result<void, DiscoveryError>& result) {
  if (!result) return fail(std::string(result.error().code()));
  return {};
}

}  // namespace

// Assigns without looking at what is there, so an entry already set in the given table is
// replaced.
void install_discovery_functions(EngineFunctions& functions) {
  functions.ingest_native_discovery = [](state::NativeDiscoveryObservation observation) {
    return discovery_text(discovery::ingest_native_discovery(state::installed_engine_context(), std::move(observation)));
  };
  functions.native_network_changed = [] { return discovery_text(discovery::native_network_changed(state::installed_engine_context())); };
  functions.refresh_dashboard = [] { return discovery::refresh_dashboard(state::installed_engine_context()); };
  functions.remove_native_discovery = [](std::string instance) {
    return discovery_text(discovery::remove_native_discovery(state::installed_engine_context(), std::move(instance)));
  };
  functions.set_native_discovery_status = [](state::DiscoveryStatus status) {
    return discovery_text(discovery::set_native_discovery_status(state::installed_engine_context(), status));
  };
}

}  // namespace tarnuvo::ffi
