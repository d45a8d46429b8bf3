#include "tarnuvo/ffi/engine_services.hpp"

namespace tarnuvo::ffi {

EngineServices& engine_services() {
  static EngineServices* services = new EngineServices();
  return *services;
}

void reset_engine_services() { engine_services() = EngineServices(); }

}  // namespace tarnuvo::ffi
