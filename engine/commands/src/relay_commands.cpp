/*
 * Passes the dashboard's relay commands on to the relay module. All five entry points share one
 * guard: with a null context they return the relay_unavailable result and never reach the relay
 * code. Otherwise the relay function's own result is returned as it is.
 */
#include "tarnuvo/commands/relay_commands.hpp"

#include "tarnuvo/relay/relay_commands.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/state/command_result.hpp"

namespace tarnuvo::commands {

namespace {

// Before start-up: relayUnavailable, nothing published.
state::DashboardCommandResult relay_not_started() {
  return state::unchanged_command_result(state::DashboardErrorCode::relay_unavailable, false);
}

}  // namespace

state::DashboardCommandResult configure_relay_server(std::shared_ptr<state::EngineContext> context, bool enabled,
                                                     std::optional<std::uint16_t> fixed_port) {
  if (!context) return relay_not_started();
  // The relay code borrows the context by reference here, and the shared pointer held by this call
  // keeps it alive until the return.
  return relay::configure_relay(*context, enabled, fixed_port);
}

state::DashboardCommandResult regenerate_relay_join_code(std::shared_ptr<state::EngineContext> context) {
  if (!context) return relay_not_started();
  return relay::regenerate_join_code(*context);
}

state::DashboardCommandResult revoke_relay_client(std::shared_ptr<state::EngineContext> context,
                                                  std::string_view client_id) {
  if (!context) return relay_not_started();
  // Shared ownership is handed over instead of a reference, so the context must not be used here
  // after the move. Joining and removing a relay do the same.
  return relay::revoke_authorized_client(std::move(context), client_id);
}

state::DashboardCommandResult join_relay_server(std::shared_ptr<state::EngineContext> context,
                                                std::string_view relay_text) {
  if (!context) return relay_not_started();
  return relay::join_relay(std::move(context), relay_text);
}

state::DashboardCommandResult remove_relay_server(std::shared_ptr<state::EngineContext> context,
                                                  std::string_view relay_id) {
  if (!context) return relay_not_started();
  return relay::remove_saved_relay(std::move(context), relay_id);
}

}  // namespace tarnuvo::commands
