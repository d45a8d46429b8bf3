/*
 * Validates a send request, records it as a transfer task and starts the worker that carries it
 * out. start_send first refuses routes to this device and unusable leases, then checks the peer
 * and the selection and adds the task in one state change. Only after that does it claim the
 * leases, because the claim needs the task id made there. The control entry and the retained
 * command are stored before the worker starts. The two conversion functions translate between a
 * live command and its retained form.
 */
#include <algorithm>
#include <limits>
#include <span>

#include "tarnuvo/commands/route_probe.hpp"
#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/connections/local_addresses.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/runtime/module_services.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/failure_report.hpp"

namespace tarnuvo::commands {

// The size limit is in bytes. A NUL is refused because C string functions would cut the id short
// there.
bool well_formed_task_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxTaskIdBytes && id.find('\0') == std::string_view::npos;
}

bool has_png_extension(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  constexpr std::string_view png = ".png";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    // Folds ASCII letters only, so the result does not depend on the locale: "A.PNG" and "a.Png"
    // both pass.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != png[i]) return false;
  }
  return true;
}

namespace {

bool text_rule(const state::StartSendCommand& command) {
  // front() needs a non-empty list. selection_refusal checks the item count before this rule can
  // run.
  const auto& item = command.items.front();
  return command.items.size() == 1 && !item.is_directory && item.size >= 1 && item.size <= kMaxTextBytes;
}

bool image_rule(const state::StartSendCommand& command) {
  const auto& item = command.items.front();
  return command.items.size() == 1 && !item.is_directory && item.size >= 1 && item.size <= kMaxImageBytes &&
         has_png_extension(item.name);
}

// Returns the name of the first failed check, or nullopt if the item is acceptable. The views
// point at string literals, so they stay valid after the call.
std::optional<std::string_view> item_refusal(const files::SelectedFileMetadata& item) {
  if (item.path.empty() || item.path.size() > kMaxItemPathBytes || item.path.find('\0') != std::string::npos) {
    return "item_path";
  }
  if (item.name.empty()) return "item_name_empty";
  // A lease token may carry a relative path with folders as its name. A plain item's name must be
  // a single component, so slashes and backslashes are refused along with NUL.
  if (files::is_lease_token(item.path)) {
    if (item.name.size() > kMaxItemPathBytes || !files::validate_relative_path(item.name)) return "lease_item_name";
  } else if (item.name.size() > kMaxPlainNameBytes || item.name.find_first_of(std::string_view("\0/\\", 3)) !=
                                                           std::string::npos) {
    return "plain_item_name";
  }
  if (item.is_directory && item.size != 0) return "directory_size";
  return std::nullopt;
}

// Kinds 0 and 1 take plain files without directories, and 2 needs at least one directory but may
// mix in files. Kind 3 is a single text item, and 4 a clipboard item that must meet the text rule
// or the PNG rule, depending on its text flag.
std::optional<std::string_view> content_kind_refusal(const state::StartSendCommand& command) {
  const auto& first = command.items.front();
  const bool any_directory = std::any_of(command.items.begin(), command.items.end(),
                                         [](const auto& item) { return item.is_directory; });
  switch (command.content_kind) {
    case 0:
    case 1:
      if (first.is_text || first.is_clipboard || any_directory) return "content_kind";
      return std::nullopt;
    case 2:
      if (first.is_text || first.is_clipboard || !any_directory) return "content_kind";
      return std::nullopt;
    case 3:
      if (!first.is_text || first.is_clipboard) return "content_kind";
      if (!text_rule(command)) return "text_rule";
      return std::nullopt;
    case 4:
      if (!first.is_clipboard) return "content_kind";
      if (first.is_text ? !text_rule(command) : !image_rule(command)) return "clipboard_rule";
      return std::nullopt;
    default: return "content_kind";
  }
}

}  // namespace

std::optional<std::string_view> selection_refusal(const state::StartSendCommand& command) {
  if (!well_formed_task_id(command.peer_id)) return "peer_id";
  // This has to come before the kind check, which reads the first item without testing for an
  // empty list.
  if (command.items.empty() || command.items.size() > kMaxSelectionItems) return "item_count";
  const bool any_text = std::any_of(command.items.begin(), command.items.end(),
                                    [](const auto& item) { return item.is_text || item.is_clipboard; });
  // Text and clipboard items travel alone. This also lets the kind check look at the flags of the
  // first item only.
  if (any_text && command.items.size() != 1) return "text_items";
  for (const auto& item : command.items) {
    if (auto refusal = item_refusal(item)) return refusal;
  }
  if (auto refusal = content_kind_refusal(command)) return refusal;
  std::uint64_t total = 0;
  for (const auto& item : command.items) {
    if (item.is_directory) continue;
    // Compares against the room left, so the sum cannot wrap. start_send adds up the same sizes
    // later and relies on this check.
    if (item.size > std::numeric_limits<std::uint64_t>::max() - total) return "total_size";
    total += item.size;
  }
  return std::nullopt;
}

SendWorkerSettings& send_worker_settings_in(runtime::EngineServices& services) {
  return runtime::module_record_in(services.send_worker);
}

const SendWorkerSettings& send_worker_settings_of(const state::EngineContext& context) {
  return runtime::module_record_of(context, &runtime::EngineServices::send_worker);
}

void start_send_worker(std::shared_ptr<state::EngineContext> context, std::string transfer_id,
                       state::StartSendCommand command) {
  // The options are copied out before the context is moved into the spawn call on the next line.
  send::SendTaskOptions options = send_worker_settings_of(*context).options;
  send::spawn_send_task(std::move(context), std::move(transfer_id), std::move(command), std::move(options));
}

state::RetainedSendCommand retained_from_command(const state::StartSendCommand& command) {
  state::RetainedSendCommand retained;
  retained.selection.reserve(command.items.size());
  for (const auto& item : command.items) {
    retained.selection.push_back(state::RetainedSelectionEntry{item.path, item.name, item.size, item.is_directory,
                                                               item.is_text, item.is_clipboard});
  }
  retained.peer_id = command.peer_id;
  retained.content_kind = command.content_kind;
  // Clipboard is tested first because a clipboard item can also have its text flag set. With
  // neither flag the content type keeps its default.
  if (!command.items.empty() && command.items.front().is_clipboard) {
    retained.content_type = state::SendContentType::clipboard;
  } else if (!command.items.empty() && command.items.front().is_text) {
    retained.content_type = state::SendContentType::text;
  }
  return retained;
}

// The reverse of retained_from_command. content_type is not carried back, since the item flags it
// was derived from are restored.
state::StartSendCommand command_from_retained(const state::RetainedSendCommand& retained) {
  state::StartSendCommand command;
  command.peer_id = retained.peer_id;
  command.content_kind = retained.content_kind;
  command.items.reserve(retained.selection.size());
  for (const auto& entry : retained.selection) {
    command.items.push_back(files::SelectedFileMetadata{entry.path, entry.name, entry.size, entry.is_directory,
                                                        entry.is_text, entry.is_clipboard});
  }
  return command;
}

namespace {

state::DashboardCommandResult refuse_published(state::DashboardErrorCode code) {
  return state::run_state_command([&](state::EngineState&) {
    // No revision is raised, but the state is still published together with the error.
    return state::CommandChange{false, code, true};
  });
}

// Whether the route table's entry of `peer_id` is this device.
bool targets_this_device(const state::EngineContext& context, const std::string& peer_id) {
  // The entry is copied out, so listing the network interfaces happens after the route table is
  // released.
  auto entry = context.paired_devices.with([&](const auto& routes) -> std::optional<state::RouteEntry> {
    const auto it = routes.find(peer_id);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  });
  if (!entry) return false;
  std::vector<identity::SocketAddress> locals;
  // If the listing fails, locals stays empty and the check still covers the identity and the
  // loopback address.
  if (auto listed = connections::list_interface_addresses(local_listener_port(context))) {
    for (const auto& address : *listed) locals.push_back(address.address);
  }
  return is_local_device_target(context, *entry, locals);
}

// The task's peer id text: the identity when known, else the entry id unless
// it only names a fallback connection.
std::string task_peer_id(const state::DashboardDevice& device) {
  // An empty result means the peer's identity is unknown. A "fallback-" id is not passed off as
  // one.
  if (!device.identity.empty()) return device.identity;
  if (device.id.starts_with("fallback-")) return {};
  return device.id;
}

}  // namespace

state::DashboardCommandResult start_send(std::shared_ptr<state::EngineContext> context,
                                         state::StartSendCommand command) {
  if (context && targets_this_device(*context, command.peer_id)) {
    state::log_engine_event("SEND rejected_self_route target_id=" + state::diagnostic_value(command.peer_id));
    return refuse_published(state::DashboardErrorCode::self_connection);
  }
  std::vector<std::string> paths;
  paths.reserve(command.items.size());
  for (const auto& item : command.items) paths.push_back(item.path);
  // An early check that claims nothing, so a bad selection is refused before a task exists.
  if (!files::check_selection_leases(paths)) return refuse_published(state::DashboardErrorCode::invalid_selection);

  std::string task_id;
  auto result = state::run_state_command([&](state::EngineState& engine) -> state::CommandChange {
    const auto device = std::find_if(engine.devices.begin(), engine.devices.end(), [&](const auto& entry) {
      // A listed but unreachable device counts as missing and gives peer_unavailable.
      return entry.id == command.peer_id && entry.reachable;
    });
    if (device == engine.devices.end()) return {false, state::DashboardErrorCode::peer_unavailable, true};
    if (selection_refusal(command)) return {false, state::DashboardErrorCode::invalid_selection, true};
    const std::string peer_name = device->name;
    const std::string peer_id = task_peer_id(*device);
    // The id comes from the revision this change raises.
    raise_revision(engine);
    // If the revision becomes 42, the id is the prefix followed by 42. It is written to the outer
    // variable because the steps after the state change need it.
    task_id = std::string(kOutgoingTaskPrefix) + std::to_string(engine.revision);
    state::TransferTask task;
    task.transfer_id = task_id;
    task.peer_name = peer_name;
    task.peer_device_id = peer_id;
    task.local_path = command.items.front().name;
    // Directories count here but add nothing to total_bytes: two files of 10 and 20 bytes plus a
    // folder give 3 entries and 30 bytes.
    task.file_count = command.items.size();
    task.is_text = command.items.front().is_text;
    task.is_clipboard = command.items.front().is_clipboard;
    task.send_type = command.content_kind;
    task.direction = state::TransferDirection::send;
    task.status = state::TransferTaskStatus::preparing;
    for (const auto& item : command.items) {
      if (!item.is_directory) task.total_bytes += item.size;
    }
    // New tasks go to the front, so the list runs from newest to oldest.
    engine.transfer_tasks.insert(engine.transfer_tasks.begin(), std::move(task));
    // Raised above already; publish the copy.
    return {false, std::nullopt, true};
  });
  if (result.error || !context) return result;

  const auto& first = command.items.front();
  state::log_engine_event("SEND command_accepted transfer_id=" + task_id +
                          " target_id=" + state::diagnostic_value(command.peer_id) +
                          " entries=" + std::to_string(command.items.size()) +
                          " text=" + (first.is_text ? "true" : "false") +
                          " clipboard=" + (first.is_clipboard ? "true" : "false"));
  // The claim can fail although the earlier check passed. The task is already in the list by then,
  // so it is marked as failed instead of being removed.
  if (!files::claim_selection_leases(task_id, paths)) {
    state::record_transfer_failure(task_id, "file.source_permission", "source_claim",
                                   "The selected process-local file is no longer available.");
    auto engine = state::lock_engine_state();
    // result was built before the failure was recorded, so a new snapshot is taken under the state
    // lock.
    state::DashboardCommandResult fresh{state::snapshot_from_state(*engine), state::DashboardErrorCode::invalid_selection};
    return fresh;
  }
  // Both the control entry and the retained copy must exist before the worker starts. The copy
  // also has to be made before the command is moved.
  context->transfer_controls.with(
      [&](auto& controls) { controls[task_id] = state::TransferControlState::running; });
  retain_send(*context, task_id, retained_from_command(command));
  start_send_worker(context, task_id, std::move(command));
  state::log_engine_event("SEND command_returned transfer_id=" + task_id);
  return result;
}

}  // namespace tarnuvo::commands
