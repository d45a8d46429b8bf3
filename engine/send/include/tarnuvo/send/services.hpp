#pragma once
// The sending side's part of the engine services (tarnuvo/runtime/engine_services.hpp).

namespace tarnuvo::runtime {
struct EngineServices;
}  // namespace tarnuvo::runtime

namespace tarnuvo::send {

// Plugs the staging operations into start-up, lease release and history
// removal: the start-up sweep of staged packages, the release of a send's
// staged-package folder and the removal of a stored transfer's folders. The
// bridge calls it before start-up with the other subsystems' installs
// (`ffi::install_engine_services`).
void install_send_services(runtime::EngineServices& services);

}  // namespace tarnuvo::send
