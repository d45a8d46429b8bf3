/*
 * Enters the send functions into the engine's service table, through which SendRun finds the
 * resume.
 */
#include "tarnuvo/send/services.hpp"

#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/resume_transfer.hpp"
#include "tarnuvo/send/staging.hpp"

namespace tarnuvo::send {

void install_send_services(runtime::EngineServices& services) {
  services.clean_package_staging = &clean_package_staging;
  services.release_staged_package = &release_staged_package;
  services.remove_transfer_packages = &remove_transfer_packages;
  // The entry takes the request alone, so the resume runs with its default options.
  services.resume_outgoing_transfer = [](runtime::StartupResume request) {
    return resume_on_engine_runtime(std::move(request));
  };
}

}  // namespace tarnuvo::send
