#include "tarnuvo/runtime/engine_services.hpp"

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

void reset_engine_services() { engine_services() = EngineServices(); }

}  // namespace tarnuvo::runtime
