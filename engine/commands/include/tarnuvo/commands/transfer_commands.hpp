#pragma once
// The commands behind the transfer list: starting a send, answering an
// incoming offer or a name conflict, pausing, resuming, cancelling and
// retrying a transfer, removing finished ones from the history, the file of
// a text or clipboard transfer, the item to reveal, and clearing the private
// text and clipboard folders.
//
// Each command takes the engine context it works on (null: the engine is not
// initialised); the bridge passes the installed one. Commands answer a
// `DashboardCommandResult` or, for the path and cache commands, a value or a
// `CommandError` whose code is the text the interface shows.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnuvo/commands/error.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/send/task.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/retained_send.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::commands {

// ------------------------------------------------------------ shared limits

inline constexpr std::size_t kMaxTaskIdBytes = 128;
inline constexpr std::size_t kMaxSelectionItems = 100000;
inline constexpr std::size_t kMaxItemPathBytes = 10240;
inline constexpr std::size_t kMaxPlainNameBytes = 255;
inline constexpr std::uint64_t kMaxTextBytes = 1048576;
inline constexpr std::uint64_t kMaxImageBytes = 33554432;
inline constexpr std::size_t kMaxRetainedSends = 64;
inline constexpr std::string_view kOutgoingTaskPrefix = "outgoing-";

// 1 to 128 bytes without a zero byte.
bool well_formed_task_id(std::string_view id);

// Whether the last four bytes are ".png" in any ASCII case.
bool has_png_extension(std::string_view name);

// The first selection check that fails, or nothing when the command's
// selection is acceptable (peer id form, item count, item texts and sizes,
// content kind against the items, the total size).
std::optional<std::string_view> selection_refusal(const state::StartSendCommand& command);

// How the send workers the commands start are run; tests shorten the waits.
struct SendWorkerSettings {
  send::SendTaskOptions options;
};
// The settings kept in `services` (its `send_worker` member), made with the
// defaults when it holds none yet; set them before start-up.
SendWorkerSettings& send_worker_settings_in(runtime::EngineServices& services);
// The settings of the context's engine services, else one fixed record of
// defaults that nobody can change.
const SendWorkerSettings& send_worker_settings_of(const state::EngineContext& context);

// Starts the send task for `transfer_id` and returns at once.
void start_send_worker(std::shared_ptr<state::EngineContext> context, std::string transfer_id,
                       state::StartSendCommand command);

// ------------------------------------------------------------------- send

state::DashboardCommandResult start_send(std::shared_ptr<state::EngineContext> context,
                                         state::StartSendCommand command);

// -------------------------------------------------------------- decisions

state::DashboardCommandResult decide_incoming(std::shared_ptr<state::EngineContext> context,
                                              state::DecideIncomingCommand command);
state::DashboardCommandResult decide_conflict(std::shared_ptr<state::EngineContext> context,
                                              state::DecideConflictCommand command);

// ---------------------------------------------------------- control, retry

state::DashboardCommandResult control_transfer(std::shared_ptr<state::EngineContext> context,
                                               std::string transfer_id, state::DashboardTransferAction action);
// `link_policy`: none leaves the retained policy alone; false leaves links
// out (1), true also archives linked packages (2).
state::DashboardCommandResult retry_transfer(std::shared_ptr<state::EngineContext> context, std::string transfer_id,
                                             std::optional<bool> link_policy = std::nullopt);

// A point inside `control_transfer` where tests let a transfer move on: after
// the stored state changed and before the task's status is written.
struct ControlTestHooks {
  std::function<void(std::string_view transfer_id)> before_status_write;
};
ControlTestHooks& control_test_hooks();

// Moves a failed send to retrying with its figures cleared; the lock is held.
state::DashboardCommandResult mark_transfer_retrying(state::EngineState& state, std::string_view transfer_id);

// Milliseconds since 1970; the largest signed value before 1970 or beyond it.
std::int64_t unix_millis_now();

// ---------------------------------------------------------------- records

// The stored transfer id of a task, the first in ascending id order.
std::optional<storage::TransferId> find_transfer_by_task_id(state::EngineContext& context, std::string_view task_id);

// Keeps a send command for retries, at most 64 (the smallest task id goes
// first); an evicted failed send gives back its leases and staged package.
void retain_send(state::EngineContext& context, std::string task_id, state::RetainedSendCommand command);

// The retained form of a start command.
state::RetainedSendCommand retained_from_command(const state::StartSendCommand& command);
// The start command a retained one stands for.
state::StartSendCommand command_from_retained(const state::RetainedSendCommand& retained);

state::DashboardCommandResult clear_transfer_records(std::shared_ptr<state::EngineContext> context,
                                                     state::TransferDirection direction);
state::DashboardCommandResult delete_transfer_record(std::shared_ptr<state::EngineContext> context,
                                                     std::string transfer_id);
// Removes the tasks, their rate records and their details; publishes.
state::DashboardCommandResult remove_transfer_tasks(const std::vector<std::string>& task_ids);

Result<std::string, CommandError> transfer_reveal_path(std::shared_ptr<state::EngineContext> context,
                                                               std::string transfer_id);

// The leftovers of a cancelled or failed receive that is not text or
// clipboard: (destination root, leftover path) per candidate.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> ended_receive_leftovers(
    const storage::TransferRecord& transfer, const std::vector<storage::TransferFileRecord>& files);

// The canonical path of root/name when it is a real folder (not a link).
std::optional<std::filesystem::path> existing_real_directory(const std::filesystem::path& root,
                                                             std::string_view name);

// The canonical parent joined with the last component (a link is named, not
// followed); nothing without a last component or a parent.
std::optional<std::filesystem::path> canonical_entry_path(const std::filesystem::path& path);

// The files on disk of one stored file of a receive: its temporary path,
// the hidden and the older part path, and the final path.
std::vector<std::filesystem::path> received_file_paths(const storage::TransferRecord& transfer,
                                                       const storage::TransferFileRecord& file);

// ------------------------------------------------------------- text path

// UTF-8 validation across pieces of one stream.
class Utf8StreamCheck {
 public:
  // False once a piece holds an invalid sequence.
  bool feed(std::span<const std::uint8_t> piece);
  // True when no piece was refused and no character is left incomplete.
  bool finish() const { return ok_ && pending_count_ == 0; }

 private:
  std::array<std::uint8_t, 4> pending_{};
  std::size_t pending_count_ = 0;
  bool ok_ = true;
};

Result<std::string, CommandError> text_transfer_path(std::shared_ptr<state::EngineContext> context,
                                                             std::string transfer_id);

// ---------------------------------------------------------- private cache

inline constexpr std::array<std::string_view, 4> kPrivateFolders = {"outgoing-text", "received-text",
                                                                    "outgoing-clipboard", "received-clipboard"};

// A point where tests start a receive: after the records were read.
struct CacheTestHooks {
  std::function<void()> after_records_read;
};
CacheTestHooks& cache_test_hooks();

// Removes the received text and clipboard files nothing still needs; the
// bytes freed. Entries changed since the clear began stay.
Result<std::uint64_t, CommandError> clear_private_cache(std::shared_ptr<state::EngineContext> context);

}  // namespace tarnuvo::commands
