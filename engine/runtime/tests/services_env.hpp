#pragma once
// An engine environment of a test's own: fresh services with every default,
// which the test fills and hands, with the environment, to start-up or to
// the contexts it makes.
#include <memory>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_env.hpp"

namespace tarnuvo::runtime::testing {

// Over the common file system. A null `clock` leaves the clock to the
// context's own fallback.
inline std::shared_ptr<state::EngineEnv> services_env(std::shared_ptr<const Clock> clock = nullptr) {
  auto env = std::make_shared<state::EngineEnv>();
  env->file_system = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &file_system());
  env->clock = std::move(clock);
  env->services = std::make_shared<EngineServices>();
  return env;
}

}  // namespace tarnuvo::runtime::testing
