/*
 * Holds the process-wide table of replaceable engine functions and picks, for a given context,
 * between that table and the one its environment carries. A context's own services come first; the
 * process-wide ones answer for a context without them.
 */
#include "tarnuvo/runtime/engine_services.hpp"

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/state/engine_env.hpp"

namespace tarnuvo::runtime {

Result<std::shared_ptr<const transport::TlsCredential>, identity::IdentityError> default_generate_tls_certificate() {
  auto made = transport::generate_tls_certificate();
  if (!made) return fail(std::move(made.error()));
  return std::make_shared<const transport::TlsCredential>(std::move(*made));
}

Result<transport::TlsConfigPtr, identity::IdentityError> default_build_server_tls_config(
    const transport::TlsCredential& credential) {
  return transport::build_server_tls_config(credential);
}

EngineServices& engine_services() {
  static EngineServices* services = new EngineServices();
  return *services;
}

// Assigns into the existing object, so references from engine_services() and the pointer in
// process_wide_engine_env() stay valid.
void reset_engine_services() { engine_services() = EngineServices(); }

EngineServices& services_of(const state::EngineContext& context) {
  if (context.env && context.env->services) return *context.env->services;
  return engine_services();
}

// The context's own timers win; the session_timers slot is the fallback.
async::Timers session_timers_of(const state::EngineContext& context) {
  if (auto timers = state::timers_of(context)) return timers;
  return services_of(context).session_timers;
}

std::shared_ptr<const state::EngineEnv> process_wide_engine_env() {
  // The slots outlive every engine: the environment refers to them without
  // owning them.
  auto env = std::make_shared<state::EngineEnv>();
  // An empty owner with a raw address gives a non-null pointer that deletes nothing.
  env->file_system = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &file_system());
  env->clock = Clock::system();
  env->services = std::shared_ptr<EngineServices>(std::shared_ptr<EngineServices>(), &engine_services());
  return env;
}

}  // namespace tarnuvo::runtime
