#pragma once
// The 42 functions of the engine interface: ids in the alphabetical order of
// the names, the arguments each decodes, the answer it gives, and the engine
// code behind each id. A member of `EngineFunctions` left empty answers the
// failure report "engine.function_unavailable"; the subsystems install their
// code before the engine starts.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/runtime/engine_startup.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::ffi {

// How a job turns the engine code's outcome into its answer.
enum class AnswerFamily : std::uint8_t {
  command_result,         // success frame with a DashboardCommandResult
  text_error,             // success frame with the value, or error frame with a text
  value,                  // success frame with the value
  nothing,                // the single byte 0
  stream,                 // items on the stream's port, then the byte 0
  callback_registration,  // stores the callbacks, then the byte 0
};

struct FunctionInfo {
  std::int32_t id = 0;
  std::string_view name;
  std::string_view arguments;  // kinds in wire order
  std::string_view success;    // the success value
  AnswerFamily family = AnswerFamily::nothing;
  std::string_view stream_item;  // empty unless the function streams
};

std::span<const FunctionInfo> function_table();
// Null for an id outside 1 to 42.
const FunctionInfo* find_function(std::int32_t id);

// The table and every record's fields as one canonical text, and its BLAKE3
// in hex: a change of the interface changes the fingerprint.
std::string interface_description();
std::string interface_fingerprint();

template <class T>
using TextResult = Result<T, std::string>;
using CommandResult = state::DashboardCommandResult;

struct EngineFunctions {
  std::function<CommandResult(state::AddFallbackConnectionCommand)> add_fallback_connection;
  std::function<TextResult<std::uint64_t>()> clear_private_cache;
  std::function<CommandResult(state::TransferDirection)> clear_transfer_records;
  std::function<CommandResult(bool enabled, std::optional<std::uint16_t> fixed_port)> configure_relay_server;
  std::function<CommandResult(std::string transfer_id, state::DashboardTransferAction)> control_transfer;
  std::function<state::DashboardRelaySnapshot()> dashboard_relay_snapshot_default;
  std::function<state::DashboardSnapshot()> dashboard_snapshot;
  std::function<CommandResult(state::DecideConflictCommand)> decide_conflict;
  std::function<CommandResult(state::DecideIncomingCommand)> decide_incoming;
  std::function<CommandResult(std::string transfer_id)> delete_transfer_record;
  std::function<std::string()> engine_version;
  std::function<void(std::string command, StreamSinkPtr)> execute_engine_command;
  std::function<TextResult<state::FallbackConnectionDetails>()> fallback_connection_details;
  std::function<TextResult<void>(state::NativeDiscoveryObservation)> ingest_native_discovery;
  std::function<TextResult<runtime::DashboardEngineInitialization>(runtime::DashboardEngineConfig)>
      initialize_dashboard_engine;
  std::function<void()> initialize_engine;
  std::function<CommandResult(std::string relay_text)> join_relay_server;
  std::function<TextResult<void>()> native_network_changed;
  std::function<void(std::string event)> record_receive_diagnostic;
  std::function<CommandResult()> refresh_dashboard;
  std::function<CommandResult()> regenerate_relay_join_code;
  std::function<TextResult<std::string>(std::string lease_id)> register_native_directory;
  std::function<TextResult<void>(std::int32_t)> register_native_file;
  std::function<TextResult<std::string>()> relay_qr_payload;
  std::function<bool(std::string token)> release_native_directory;
  std::function<TextResult<void>(std::string token)> release_native_file;
  std::function<TextResult<void>(std::string instance)> remove_native_discovery;
  std::function<CommandResult(std::string relay_id)> remove_relay_server;
  std::function<CommandResult(std::string transfer_id)> retry_transfer;
  std::function<CommandResult(std::string transfer_id, bool link_policy)> retry_transfer_with_link_policy;
  std::function<CommandResult(std::string client_id)> revoke_relay_client;
  std::function<CommandResult(state::SetAutoReceiveRuleCommand)> set_auto_receive_rule;
  std::function<TextResult<void>(state::DiscoveryStatus)> set_native_discovery_status;
  std::function<CommandResult(state::StartSendCommand)> start_send;
  std::function<TextResult<std::string>(std::string transfer_id)> text_transfer_path;
  std::function<TextResult<std::string>(std::string transfer_id)> transfer_reveal_path;
  std::function<CommandResult(std::string device_id)> unblock_device;
  std::function<CommandResult(std::string name)> update_local_device_display_name;
  std::function<void(StreamSinkPtr)> watch_dashboard;
  std::function<void(UiCallbackPtr opener, UiCallbackPtr releaser)> watch_directory_files;
  std::function<void(UiCallbackPtr receiver)> watch_receive_files;
  std::function<void(std::string transfer_id, StreamSinkPtr)> watch_transfer_details;

  // The relay server's link payload once the engine runs (what
  // `relay_qr_payload` answers after start-up).
  std::function<TextResult<std::string>()> relay_link_payload;
};

// The process-wide functions; replace members before the engine starts.
EngineFunctions& engine_functions();
// Fills the members whose engine code exists; runs once when the bridge is
// first used, and again after `reset` in tests.
void install_landed_functions(EngineFunctions& functions);

// The command stream: two events echoing `command`, then the stream ends.
void execute_engine_command(std::string command, StreamSinkPtr sink);

// One decoded call, ready for a worker.
using Job = std::move_only_function<void()>;

// Decodes the arguments of `id` from `in` and checks that they end exactly at
// `data_length`; the job runs the engine code and posts one answer to `port`.
Result<Job, BridgeError> decode_call(std::int32_t id, std::int64_t port, state::WireReader& in,
                                     std::size_t data_length);

}  // namespace tarnuvo::ffi
