/*
 * Deletes transfer records, finds what to reveal for a transfer, and works out which paths on disk
 * belong to one. A deletion keeps a fixed order: pick finished tasks under the engine lock, let go
 * of it, delete the records with their files, cut the database log, then take the tasks out of the
 * engine state and publish a snapshot. Revealing goes from the task id through the session's id
 * table to the stored record, whose relative path is validated before use. The path helpers at the
 * end only compute or inspect paths and delete nothing.
 */
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::commands {
namespace fs = std::filesystem;

namespace {

// Any other status counts as still running, which keeps the task out of both deletion commands
// below.
bool is_finished(state::TransferTaskStatus status) {
  return status == state::TransferTaskStatus::failed || status == state::TransferTaskStatus::completed ||
         status == state::TransferTaskStatus::cancelled;
}

// Whether `path` lies strictly below `root`, component by component.
bool strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // Whole components are compared, so with root /a/b the path /a/bc/x fails at "bc" against "b",
    // where a plain string prefix test would accept it. A trailing slash on the root would add an
    // empty last component that matches nothing below it, so pass canonical paths.
    if (p == path.end() || *p != *r) return false;
  }
  // A path equal to the root has no component left here and is refused.
  return p != path.end();
}

// The top-level item holding `file` whose relative path has `components`
// parts: `components - 1` parents up.
fs::path item_root(fs::path file, std::size_t components) {
  for (std::size_t i = 1; i < components; ++i) file = file.parent_path();
  return file;
}

// File names on POSIX are arbitrary bytes, so a path need not be valid UTF-8; such a path yields
// nothing rather than altered text.
std::optional<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// The locator is stored as bytes and must be UTF-8 text for an absolute path. A relative one is
// refused because fs::canonical would resolve it against the process's working directory.
std::optional<fs::path> absolute_locator(const storage::TransferFileRecord& file) {
  if (!file.source_locator) return std::nullopt;
  std::string text(file.source_locator->begin(), file.source_locator->end());
  if (!utf8::is_valid(text)) return std::nullopt;
  fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

// The table is keyed by storage id, so a lookup by task id has to scan the values; the first match
// wins. The id is copied out and stays usable after the table's lock is gone.
std::optional<storage::TransferId> find_transfer_by_task_id(state::EngineContext& context, std::string_view task_id) {
  return context.session_task_ids.with([&](const auto& ids) -> std::optional<storage::TransferId> {
    for (const auto& [transfer_id, task] : ids) {
      if (task == task_id) return transfer_id;
    }
    return std::nullopt;
  });
}

void retain_send(state::EngineContext& context, std::string task_id, state::RetainedSendCommand command) {
  std::optional<std::pair<std::string, std::shared_ptr<state::RetainedSendCommand>>> evicted;
  context.retained_sources.with([&](auto& retained) {
    // Replacing the command of an id already held does not grow the table, so only a new id at the
    // limit pushes another one out.
    if (retained.size() >= kMaxRetainedSends && !retained.contains(task_id)) {
      // Takes the first entry in the container's own order. Moving it out of the node lets the
      // cleanup below run after this table's lock is released, so that lock is not held while the
      // engine lock is taken.
      auto node = retained.extract(retained.begin());
      evicted.emplace(std::move(node.key()), std::move(node.mapped()));
    }
    retained.insert_or_assign(task_id, std::make_shared<state::RetainedSendCommand>(std::move(command)));
  });
  if (!evicted || !evicted->second) return;
  bool failed = false;
  {
    auto engine = state::lock_engine_state();
    const auto* task = engine->find_task(evicted->first);
    failed = task && task->status == state::TransferTaskStatus::failed;
  }
  // Leases and the staged package are given up only for an evicted send whose task is listed as
  // failed. For any other status, or an unlisted task, the retained command is merely dropped.
  if (!failed) return;
  files::release_leases_for(evicted->first);
  // The release hook is optional; when none is set, the leases released above are the whole
  // cleanup.
  if (const auto& release = runtime::services_of(context).release_staged_package) {
    release(context, evicted->first, *evicted->second);
  }
}

state::DashboardCommandResult remove_transfer_tasks(const std::vector<std::string>& task_ids) {
  auto engine = state::lock_engine_state();
  std::erase_if(engine->transfer_tasks, [&](const auto& task) {
    return std::find(task_ids.begin(), task_ids.end(), task.transfer_id) != task_ids.end();
  });
  for (const auto& id : task_ids) engine->transfer_rates.erase(id);
  // An empty id list leaves the revision alone, yet a snapshot is still built, published and
  // returned.
  if (!task_ids.empty()) state::raise_revision(*engine);
  // The snapshot is taken while the lock is held, so it shows exactly the state after this
  // removal. Unlocking comes before the details registry and the publishing, so neither runs under
  // the engine lock.
  state::DashboardCommandResult result{state::snapshot_from_state(*engine), std::nullopt};
  engine.unlock();
  for (const auto& id : task_ids) transfer_details_registry().remove_transfer_details(id);
  state::publish_snapshot(result.snapshot);
  return result;
}

// Removed rows are zeroed in their pages (secure deletion); cutting the log
// drops the older copies of those pages that it still holds.
void drop_removed_rows_from_log(state::EngineContext& context) {
  if (!context.database) return;
  // A failed cut is only logged: the rows are already deleted by now, so the callers carry on and
  // report the deletion as done.
  auto cut = context.database->with([](storage::Connection& connection) {
    return storage::truncate_write_ahead_log(connection);
  });
  if (!cut) state::log_engine_event("STORAGE wal_truncate_failed code=" + std::string(storage::storage_error_code(cut.error())));
}

namespace {

// The finished records of the direction that storage holds beyond the
// listed tasks (start-up lists only the newest): they go with their files
// too, or they would come back at the next start. True when any was removed.
bool clear_unlisted_records(state::EngineContext& context, state::TransferDirection direction) {
  if (!context.database) return false;
  const auto stored_direction = direction == state::TransferDirection::send ? storage::TransferDirection::send
                                                                            : storage::TransferDirection::receive;
  auto stored = context.database->with([&](storage::Connection& connection) {
    return storage::list_finished_transfer_ids(connection, stored_direction);
  });
  if (!stored) {
    state::log_engine_event("STORAGE history_list_failed code=" + std::string(storage::storage_error_code(stored.error())));
    return false;
  }
  bool removed = false;
  for (const auto& transfer_id : *stored) {
    // The call stands left of the || on purpose. The other way round, the first success would
    // short-circuit the expression and leave the remaining records undeleted.
    removed = runtime::delete_unlisted_transfer_and_files(context, transfer_id) || removed;
  }
  return removed;
}

}  // namespace

state::DashboardCommandResult clear_transfer_records(std::shared_ptr<state::EngineContext> context,
                                                     state::TransferDirection direction) {
  if (!context) return state::unchanged_command_result(state::DashboardErrorCode::transfer_not_controllable);
  std::vector<std::string> finished;
  {
    // Only ids are collected under the lock; the deletions, which touch storage and files, follow
    // once it is released.
    auto engine = state::lock_engine_state();
    for (const auto& task : engine->transfer_tasks) {
      if (task.direction == direction && is_finished(task.status)) finished.push_back(task.transfer_id);
    }
  }
  // Holds the ids whose record and files were deleted. An id whose deletion failed is left out, so
  // its task stays listed and can be cleared again.
  std::vector<std::string> kept;
  for (const auto& id : finished) {
    if (runtime::delete_transfer_record_and_files(*context, id)) kept.push_back(id);
  }
  const bool unlisted_removed = clear_unlisted_records(*context, direction);
  // One cut after all deletions covers the whole batch, and it is skipped when nothing was
  // removed.
  if (!kept.empty() || unlisted_removed) drop_removed_rows_from_log(*context);
  return remove_transfer_tasks(kept);
}

state::DashboardCommandResult delete_transfer_record(std::shared_ptr<state::EngineContext> context,
                                                     std::string transfer_id) {
  const auto refused = [] {
    return state::unchanged_command_result(state::DashboardErrorCode::transfer_not_controllable);
  };
  if (!well_formed_task_id(transfer_id)) return refused();
  bool listed = false;
  {
    auto engine = state::lock_engine_state();
    const auto* task = engine->find_task(transfer_id);
    // The first task with the id decides, as everywhere else.
    listed = task && is_finished(task->status);
  }
  // Refuses unknown ids and tasks that have not finished, before storage or files are touched.
  if (!listed || !context) return refused();
  // The task leaves the list only after its record and files are gone; on failure it stays visible
  // and the command can be repeated.
  if (!runtime::delete_transfer_record_and_files(*context, transfer_id)) return refused();
  drop_removed_rows_from_log(*context);
  return remove_transfer_tasks({transfer_id});
}

Result<std::string, CommandError> transfer_reveal_path(std::shared_ptr<state::EngineContext> context,
                                                               std::string transfer_id) {
  // Every refusal has the same error kind; the step text tells which check stopped the request.
  const auto refuse = [](std::string step) {
    return fail(CommandError::refused(CommandErrorKind::reveal_unavailable, std::move(step)));
  };
  if (!context || !context->database) return refuse("context");
  const auto stored_id = find_transfer_by_task_id(*context, transfer_id);
  if (!stored_id) return refuse("task_id");
  return context->database->with([&](storage::Connection& connection) -> Result<std::string, CommandError> {
    auto record = storage::get_transfer(connection, *stored_id);
    if (!record || !*record) return refuse("stored_transfer");
    const storage::TransferRecord& transfer = **record;
    if (transfer.is_text || transfer.is_clipboard) return refuse("text_transfer");
    auto files = storage::list_transfer_files(connection, *stored_id);
    if (!files || files->empty()) return refuse("files");
    const auto& first = files->front();
    // Both directions count the parts of this path to find the top-level item, so a path that does
    // not validate ends the request even for a send.
    auto relative = files::validate_relative_path(first.relative_path);
    if (!relative) return refuse("relative_path");
    const std::size_t components =
        static_cast<std::size_t>(std::distance(relative->begin(), relative->end()));
    std::error_code ec;
    if (transfer.direction == storage::TransferDirection::send) {
      auto source = absolute_locator(first);
      if (!source) return refuse("source_locator");
      // For source /home/u/photos/a/b.jpg and relative path photos/a/b.jpg there are 3 components,
      // so two parents up gives /home/u/photos. A single file has 1 component and is shown itself.
      // Canonicalizing also fails when the item no longer exists.
      auto shown = fs::canonical(item_root(*source, components), ec);
      if (ec) return refuse("canonical_source");
      auto text = path_text(shown);
      if (!text) return refuse("path_text");
      return *text;
    }
    // A receive is revealed only once completed, as its files may not be in place under their
    // final names before that.
    if (transfer.state != storage::TransferState::completed || !transfer.destination_root) {
      return refuse("receive_state");
    }
    const auto root = fs::canonical(fs::path(*transfer.destination_root), ec);
    if (ec) return refuse("canonical_root");
    auto shown = fs::canonical(item_root(root / *relative, components), ec);
    if (ec) return refuse("canonical_item");
    // Checked after symbolic links are resolved on both sides, so an item that is a link leading
    // out of the destination folder is refused, as is the folder itself.
    if (!strictly_below(shown, root)) return refuse("outside_root");
    auto text = path_text(shown);
    if (!text) return refuse("path_text");
    return *text;
  });
}

std::vector<fs::path> received_file_paths(const storage::TransferRecord& transfer,
                                          const storage::TransferFileRecord& file) {
  std::vector<fs::path> out;
  if (transfer.direction != storage::TransferDirection::receive || !transfer.destination_root) return out;
  // Listed ahead of the validation, so a recorded temporary path is returned even when the
  // relative path is unusable.
  if (file.temp_path) out.emplace_back(*file.temp_path);
  auto relative = files::validate_relative_path(file.relative_path);
  if (!relative) return out;
  const fs::path destination = fs::path(*transfer.destination_root) / *relative;
  if (auto hidden = files::hidden_part_path(destination)) out.push_back(*hidden);
  if (auto legacy = files::legacy_part_path(destination)) out.push_back(*legacy);
  // The final destination is included here, unlike in ended_receive_leftovers, so the result can
  // name a fully received file.
  out.push_back(destination);
  return out;
}

// Pairs each partial file of a cancelled or failed receive with the destination root it belongs
// to. The final destination is left out, so a finished file is not reported as a leftover. The
// paths are candidates; nothing checks that they exist.
std::vector<std::pair<fs::path, fs::path>> ended_receive_leftovers(
    const storage::TransferRecord& transfer, const std::vector<storage::TransferFileRecord>& files) {
  std::vector<std::pair<fs::path, fs::path>> out;
  if (transfer.direction != storage::TransferDirection::receive || transfer.is_text || transfer.is_clipboard ||
      !transfer.destination_root ||
      (transfer.state != storage::TransferState::cancelled && transfer.state != storage::TransferState::failed)) {
    return out;
  }
  const fs::path root(*transfer.destination_root);
  for (const auto& file : files) {
    if (file.temp_path) out.emplace_back(root, fs::path(*file.temp_path));
    auto relative = files::validate_relative_path(file.relative_path);
    if (!relative) continue;
    const fs::path destination = root / *relative;
    if (auto hidden = files::hidden_part_path(destination)) out.emplace_back(root, *hidden);
    if (auto legacy = files::legacy_part_path(destination)) out.emplace_back(root, *legacy);
  }
  return out;
}

std::optional<fs::path> existing_real_directory(const fs::path& root, std::string_view name) {
  const fs::path joined = root / fs::path(std::string(name));
  struct stat info{};
  // lstat does not follow a link in the last component, so a symbolic link to a directory is
  // refused here; stat would accept it. Links further up are resolved by fs::canonical afterwards.
  if (::lstat(joined.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Resolves the parent but keeps the last name as it is, so a symbolic link yields the path of the
// link and not of its target. The entry itself need not exist, but its parent must.
std::optional<fs::path> canonical_entry_path(const fs::path& path) {
  const fs::path name = path.filename();
  // A trailing slash gives an empty file name, and "." or ".." would name a directory other than
  // an entry of the parent, so all three are refused.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  return canonical / name;
}

}  // namespace tarnuvo::commands
