/*
 * Builds a handler that holds the engine context only weakly, so it does nothing once the engine
 * is gone and does not prolong its life between calls.
 */
#include "tarnuvo/discovery/network_change_forwarder.hpp"

#include "tarnuvo/discovery/platform_input.hpp"
#include "tarnuvo/discovery/refresh.hpp"

namespace tarnuvo::discovery {

NetworkWatch::Handler network_change_forwarder(std::weak_ptr<state::EngineContext> context) {
  return [context = std::move(context)] {
    std::shared_ptr<state::EngineContext> engine = context.lock();
    if (!engine) return;
    (void)native_network_changed(engine);
    (void)refresh_dashboard(engine);
  };
}

}  // namespace tarnuvo::discovery
