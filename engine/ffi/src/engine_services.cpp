/*
 * Builds the environment the program's engine runs in: services, file system, clock and open-file
 * budget. It is made once, on the first request, and then shared read-only.
 */
#include "tarnuvo/ffi/engine_services.hpp"

#include <mutex>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/file_system.hpp"

#include "tarnuvo/commands/detail_services.hpp"
#include "tarnuvo/commands/device_services.hpp"
#include "tarnuvo/commands/manual_probe.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/receive/session.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/services.hpp"
#include "tarnuvo/state/engine_env.hpp"

namespace tarnuvo::ffi {

void install_engine_services(runtime::EngineServices& services) {
  // Both the receive and the relay installers get this same reference, so they add to the one set
  // of connection services held in services.
  connections::ConnectionServices& listener_services = connections::connection_services_in(services);
  connections::install_connection_services(services);
  receive::install_receive_services(listener_services);
  send::install_send_services(services);
  discovery::install_discovery_services(services);
  relay::install_relay_services(services, listener_services);
  commands::install_detail_services(services);
  commands::install_device_services(services);
  commands::install_manual_probe_services(services);
}

// Concurrent first callers wait in call_once until env is set, so none of them returns an empty
// pointer.
std::shared_ptr<const state::EngineEnv> program_engine_env() {
  static std::once_flag made;
  static std::shared_ptr<const state::EngineEnv> env;
  std::call_once(made, [] {
    auto services = std::make_shared<runtime::EngineServices>();
    install_engine_services(*services);
    auto fresh = std::make_shared<state::EngineEnv>();
    // The process's file system outlives every engine; the program's
    // engine runs on real time.
    fresh->file_system = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &file_system());
    fresh->clock = Clock::system();
    fresh->services = std::move(services);
    // Taken after the host raised its limit on open files.
    fresh->open_files = OpenFileBudget::for_process();
    env = std::move(fresh);
  });
  return env;
}

}  // namespace tarnuvo::ffi
