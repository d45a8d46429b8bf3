#include "tarnuvo/ffi/engine_services.hpp"

#include "tarnuvo/commands/detail_services.hpp"
#include "tarnuvo/commands/device_services.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/discovery/device_list.hpp"
#include "tarnuvo/discovery/manual_probe.hpp"
#include "tarnuvo/receive/session.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/services.hpp"

namespace tarnuvo::ffi {

void install_engine_services() {
  connections::install_connection_services();
  receive::install_receive_services();
  send::install_send_services();
  discovery::install_discovery_services();
  relay::install_relay_services();
  commands::install_detail_services(runtime::engine_services());
  commands::install_device_services(runtime::engine_services());
  discovery::install_manual_probe_services(runtime::engine_services());
}

}  // namespace tarnuvo::ffi
