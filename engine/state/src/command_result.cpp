/*
 * Answers for engine commands that arrive before the engine is initialized. A fixed table gives
 * the error code by command name, and the result built from it goes through `run_state_command`
 * with a change marked as not made.
 */
#include "tarnuvo/state/command_result.hpp"

#include <array>
#include <utility>

namespace tarnuvo::state {
namespace {

using enum DashboardErrorCode;

// The array size is written out: a new command needs a higher count as well as its row, or the
// initializer does not compile.
constexpr std::array<std::pair<std::string_view, DashboardErrorCode>, 17> kNotInitialized{{
    {"add_fallback_connection", invalid_connection},
    {"clear_transfer_records", transfer_not_controllable},
    {"configure_relay_server", relay_unavailable},
    {"control_transfer", transfer_not_controllable},
    {"decide_conflict", conflict_unavailable},
    {"decide_incoming", offer_unavailable},
    {"delete_transfer_record", transfer_not_controllable},
    {"join_relay_server", relay_unavailable},
    {"regenerate_relay_join_code", relay_unavailable},
    {"remove_relay_server", relay_unavailable},
    {"retry_transfer", transfer_not_retryable},
    {"retry_transfer_with_link_policy", transfer_not_retryable},
    {"revoke_relay_client", relay_unavailable},
    {"set_auto_receive_rule", auto_receive_unavailable},
    {"start_send", peer_unavailable},
    {"unblock_device", unblock_unavailable},
    {"update_local_device_display_name", device_name_unavailable},
}};

}  // namespace

DashboardCommandResult unchanged_command_result(DashboardErrorCode code, bool publish) {
  return run_state_command([&](EngineState&) { return CommandChange{false, code, publish}; });
}

std::optional<DashboardErrorCode> not_initialized_code(std::string_view command) {
  for (const auto& [name, code] : kNotInitialized) {
    if (name == command) return code;
  }
  return std::nullopt;
}

// A command missing from the table yields nothing, so the caller can tell it from a refused one.
// Of the listed commands, unblock_device alone asks for a publication although nothing changed.
std::optional<DashboardCommandResult> not_initialized_result(std::string_view command) {
  const auto code = not_initialized_code(command);
  if (!code) return std::nullopt;
  return unchanged_command_result(*code, command == "unblock_device");
}

}  // namespace tarnuvo::state
