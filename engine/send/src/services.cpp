#include "tarnuvo/send/services.hpp"

#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/staging.hpp"

namespace tarnuvo::send {

void install_send_services() {
  runtime::EngineServices& services = runtime::engine_services();
  services.clean_package_staging = &clean_package_staging;
  services.release_staged_package = &release_staged_package;
  services.remove_transfer_packages = &remove_transfer_packages;
}

}  // namespace tarnuvo::send
