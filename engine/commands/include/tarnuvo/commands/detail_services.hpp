#pragma once
// The transfer-details tracker behind the runtime's seam, so that the send
// task, the receive session and start-up recovery, which sit below the engine
// commands, can keep one.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/identity/socket_address.hpp"
#include "tarnuvo/runtime/engine_services.hpp"

namespace tarnuvo::commands {

// The header of an authenticated peer: its platform label, the first four
// hexadecimal digits of its device id in upper case, its IP address.
DetailHeader transfer_detail_header(std::string_view platform_label, const Bytes32& device_id,
                                    const identity::SocketAddress& remote);

// A tracker made from manifest files (with what the receiving side already
// holds of each) and published at once.
std::unique_ptr<runtime::TransferDetailsSession> make_transfer_details_session(
    std::string transfer_id, std::vector<runtime::DetailSourceFile> files, bool unmeasured, DetailTime now,
    TransferDetailsRegistry& registry = transfer_details_registry());

// Fills `make_transfer_details` with the process registry and the clock of
// the context it is given.
void install_detail_services(runtime::EngineServices& services);

}  // namespace tarnuvo::commands
