#pragma once
// The five relay commands of the engine interface. Before the engine has
// started each answers relayUnavailable with the snapshot of the empty
// engine state, unpublished; afterwards the relay answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::commands {

state::DashboardCommandResult configure_relay_server(std::shared_ptr<state::EngineContext> context, bool enabled,
                                                     std::optional<std::uint16_t> fixed_port);
state::DashboardCommandResult regenerate_relay_join_code(std::shared_ptr<state::EngineContext> context);
state::DashboardCommandResult revoke_relay_client(std::shared_ptr<state::EngineContext> context,
                                                  std::string_view client_id);
// Blocks the calling thread for the join attempt, at most 8 s.
state::DashboardCommandResult join_relay_server(std::shared_ptr<state::EngineContext> context,
                                                std::string_view relay_text);
state::DashboardCommandResult remove_relay_server(std::shared_ptr<state::EngineContext> context,
                                                  std::string_view relay_id);

}  // namespace tarnuvo::commands
