#include "tarnuvo/runtime/engine_services.hpp"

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

const EngineServices& services_of(const state::EngineContext& context) {
  if (context.env && context.env->services) return *context.env->services;
  // Made once and only ever read: a context without services of its own
  // runs every default.
  static const EngineServices* const defaults = new EngineServices();
  return *defaults;
}

async::Timers session_timers_of(const state::EngineContext& context) {
  if (auto timers = state::timers_of(context)) return timers;
  return services_of(context).session_timers;
}

}  // namespace tarnuvo::runtime
