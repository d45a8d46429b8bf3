/*
 * Fills the bridge's function table with the discovery calls a platform makes, each a captureless
 * lambda that fetches the installed engine context and passes it on with its arguments.
 */
#include "tarnuvo/discovery/bridge_functions.hpp"

#include "tarnuvo/discovery/platform_input.hpp"
#include "tarnuvo/discovery/refresh.hpp"

namespace tarnuvo::discovery {

namespace {

// Only the error's code crosses the bridge, copied into a string of its own; anything else the
// error carries is dropped here.
ffi::TextResult<void> as_text(const Result<void, DiscoveryError>& result) {
  if (!result) return fail(std::string(result.error().code()));
  return {};
}

}  // namespace

void install_discovery_functions(ffi::EngineFunctions& functions) {
  // The context is looked up on every call, not at installation, so the table holds no reference
  // to an engine.
  functions.ingest_native_discovery = [](state::NativeDiscoveryObservation observation) {
    return as_text(ingest_native_discovery(state::installed_engine_context(), std::move(observation)));
  };
  functions.native_network_changed = [] { return as_text(native_network_changed(state::installed_engine_context())); };
  // Needs no as_text: the refresh answers a command result, not an error, and a null context still
  // yields a snapshot.
  functions.refresh_dashboard = [] { return refresh_dashboard(state::installed_engine_context()); };
  functions.remove_native_discovery = [](std::string instance) {
    return as_text(remove_native_discovery(state::installed_engine_context(), std::move(instance)));
  };
  functions.set_native_discovery_status = [](state::DiscoveryStatus status) {
    return as_text(set_native_discovery_status(state::installed_engine_context(), status));
  };
}

}  // namespace tarnuvo::discovery
