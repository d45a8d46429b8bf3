#pragma once
// The network watch's handler for an engine: it does what the interface does
// after a network change, forgetting the discovered peers
// (`native_network_changed`) and then refreshing (`refresh_dashboard`), which
// re-browses and verifies the routes.
#include <memory>

#include "tarnuvo/discovery/network_watch.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::discovery {

// The handler for the engine of `context` (held weakly: the watch never keeps
// an engine alive).
NetworkWatch::Handler network_change_forwarder(std::weak_ptr<state::EngineContext> context);

}  // namespace tarnuvo::discovery
