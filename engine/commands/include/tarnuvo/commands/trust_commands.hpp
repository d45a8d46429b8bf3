#pragma once
// Commands over what is decided about other devices: lifting a block, and
// switching the automatic-receive rule of a verified device.
#include <memory>
#include <string>
#include <string_view>

#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::commands {

// The first 12 bytes of an id text as log lines show it; empty when the
// text is shorter or the cut would split a character.
std::string short_id_text(std::string_view text);

// Lifts the block of the device `device_id` (64 lowercase hex digits): in the
// database first, then in the trust store, which gates connections; the
// blocked list is then read again whatever happened, so a half-done unblock
// shows the device still blocked where it still is. Any failure answers
// `unblockUnavailable`. `context` null: the engine has not started.
state::DashboardCommandResult unblock_device(std::shared_ptr<state::EngineContext> context,
                                             std::string_view device_id);

// Switches the automatic-receive rule of a device on (only for a device the
// trust store pins as verified and the device list shows verified) or off.
state::DashboardCommandResult set_auto_receive_rule(std::shared_ptr<state::EngineContext> context,
                                                    const state::SetAutoReceiveRuleCommand& command);

}  // namespace tarnuvo::commands
