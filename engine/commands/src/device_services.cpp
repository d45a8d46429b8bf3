/*
 * Fills service slots of the engine with functions of this namespace, so that the holder of the
 * slots can call them without naming them. Installing only stores the functions; none of them runs
 * here.
 */
#include "tarnuvo/commands/device_services.hpp"

#include "tarnuvo/commands/device_name.hpp"
#include "tarnuvo/commands/paired_records.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/connections/listener.hpp"

namespace tarnuvo::commands {

void install_device_services(runtime::EngineServices& services) {
  services.load_device_name = [](const std::filesystem::path& support, std::string_view proposed,
                                  FileSystem& fs) -> Result<std::string, StageError> {
    auto name = load_device_name(support, proposed, fs);
    // The slot reports a `StageError`, so the command error is converted and carries "device_name"
    // as its stage.
    if (!name) return fail(to_stage_error("device_name", name.error()));
    return std::move(*name);
  };
  services.show_paired_device = &show_paired_device;
  connections::connection_services_in(services).remember_reverse_manual_device =
      [](state::EngineContext& context, const connections::HandshakeOutcome& peer,
         const transport::SocketAddress& remote) {
        remember_reverse_manual_device(context, false, connections::from_endpoint(remote), peer.peer.device_id,
                                       peer.peer_listen_port, peer.peer_display_name, peer.peer_platform_label);
      };
}

}  // namespace tarnuvo::commands
