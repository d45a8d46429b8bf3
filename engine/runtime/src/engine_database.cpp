/*
 * Opens the engine's SQLite database at start-up and deletes stored transfers with the files they
 * leave behind. Opening also reconciles the stored transfers; a damaged database is renamed to a
 * free backup name with its companions, and a fresh one is opened in its place. Deletion first
 * gathers candidate paths from the retained selection and the database, then removes the row, and
 * only then touches files, so a failed database step leaves them in place. Context registries and
 * the database are each locked on their own, never nested, and paths are copied out before a lock
 * is released.
 */
#include "tarnuvo/runtime/engine_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::runtime {
namespace {

// Uses lstat, so a dangling link counts as an entry and its name as taken. Any lstat failure, not
// just a missing file, reads as no entry.
bool entry_exists(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// A file whose first bytes are not the database header cannot be a
// database. Such a file is set aside before the database library sees it:
// opening it would reset or remove its "-wal" and "-shm" companions.
bool lacks_database_header(const std::filesystem::path& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A missing file, a link (O_NOFOLLOW) or an unreadable file gives no verdict here and goes on to
  // the normal open, which reports its own error.
  if (!fd) return false;
  char head[16];
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so the loop continues
  // until 16 bytes are in or the file ends.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only a full 16 bytes that differ condemn the file. An empty or 10-byte file yields false and
  // is left to the database library, which accepts an empty file as a new database.
  return got == sizeof head && std::memcmp(head, kHeader, sizeof head) != 0;
}

// Appends to the whole name instead of replacing an extension: "engine.db" with "-wal" becomes
// "engine.db-wal".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

const std::array<std::string_view, 4> kTextFolders = {"outgoing-text", "received-text", "outgoing-clipboard",
                                                      "received-clipboard"};

// The canonical forms of the text and clipboard folders that exist as
// folders and are not links.
std::vector<std::filesystem::path> canonical_text_folders(const std::filesystem::path& support) {
  std::vector<std::filesystem::path> out;
  for (std::string_view name : kTextFolders) {
    const std::filesystem::path folder = support / name;
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (!ec) out.push_back(std::move(canonical));
  }
  return out;
}

// Deletes a candidate only when its canonical parent equals one of the folders exactly. With
// "received-text" in the list, "received-text/a.txt" goes, while "received-text/sub/a.txt" stays.
// Directories and links are left alone, and every refusal is silent, since candidates come from
// stored data and may point anywhere.
void remove_text_file(const std::filesystem::path& candidate, const std::vector<std::filesystem::path>& folders,
                      FileSystem& fs) {
  struct stat info{};
  if (::lstat(candidate.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return;
  std::error_code ec;
  const auto parent = std::filesystem::canonical(candidate.parent_path(), ec);
  if (ec) return;
  bool inside = false;
  for (const auto& folder : folders) inside = inside || parent == folder;
  if (!inside) return;
  // Remove by the checked folder's descriptor (opened without following any
  // link) and the entry's name, so a link swapped in meanwhile for the folder
  // or for one of its parents is not followed.
  auto folder = files::open_directory_no_follow(parent);
  if (!folder) return;
  const std::string name = candidate.filename().string();
  // The entry is examined again relative to the opened folder, because the first lstat went
  // through the path and may have seen a different file.
  struct stat again{};
  if (::fstatat(folder->get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(again.st_mode) ||
      S_ISLNK(again.st_mode)) {
    return;
  }
  // An entry that vanished in the meantime counts as removed; any other failure is logged and does
  // not stop the deletion of the transfer.
  if (fs.unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    state::log_engine_event_text("HISTORY text_file_remove_failed");
  }
}

// The path is taken from the stored bytes without checking where it points; remove_text_file does
// that before anything is deleted.
std::optional<std::filesystem::path> locator_path(const storage::TransferFileRecord& file) {
  if (!file.source_locator) return std::nullopt;
  std::string text(file.source_locator->begin(), file.source_locator->end());
  if (!utf8::is_valid(text)) return std::nullopt;
  return std::filesystem::path(text);
}

// The stored temporary path is added even when the relative path is invalid; the names derived
// from the destination need a valid one. With `with_destination` the finished file itself is
// listed too, which is right only for text and clipboard files. Part-file callers pass false so
// that a received file is never a candidate.
void append_part_names(const std::filesystem::path& root, const storage::TransferFileRecord& file,
                       std::vector<std::filesystem::path>& out, bool with_destination) {
  if (file.temp_path) out.emplace_back(*file.temp_path);
  auto relative = files::validate_relative_path(file.relative_path);
  if (!relative) return;
  const auto destination = root / *relative;
  if (auto hidden = files::hidden_part_path(destination)) out.push_back(*hidden);
  if (auto legacy = files::legacy_part_path(destination)) out.push_back(*legacy);
  if (with_destination) out.push_back(destination);
}

}  // namespace

// Counter 0 adds no number: "engine.db" with stamp 1700 gives "engine.db.backup-1700", and counter
// 2 gives "engine.db.backup-1700-2".
std::filesystem::path database_backup_path(const std::filesystem::path& path, std::int64_t stamp, int counter) {
  std::string suffix = ".backup-" + std::to_string(stamp);
  if (counter > 0) suffix += "-" + std::to_string(counter);
  return with_suffix(path, suffix);
}

// Reconciliation belongs to opening: a storage error found while reading the stored transfers is
// returned like one from the open itself, so the caller can set the file aside for either. On
// failure the local connection is destroyed before the caller renames anything.
Result<OpenedEngineDatabase, EngineError> open_database_with_recovery(const std::filesystem::path& path) {
  auto connection = storage::open_database(path);
  if (!connection) return fail(EngineError::from_storage(std::move(connection.error())));
  auto recovered = reconcile_stored_transfers(*connection);
  if (!recovered) return fail(EngineError::from_storage(std::move(recovered.error())));
  return OpenedEngineDatabase{std::move(*connection), std::move(*recovered), std::nullopt};
}

Result<OpenedEngineDatabase, EngineError> open_engine_database(const std::filesystem::path& path) {
  // Holds the reason for setting the file aside, either from the header check or from the failed
  // open. It becomes the error if the file has vanished, and the reason in the recovery line
  // otherwise.
  storage::StorageError damage;
  if (lacks_database_header(path)) {
    damage = storage::storage_error(storage::StorageErrorKind::corrupt_database);
  } else {
    auto opened = open_database_with_recovery(path);
    if (opened) return opened;
    const auto* storage_failure = opened.error().get<storage::StorageError>();
    // Only a file that is itself unusable may be set aside.
    if (storage_failure == nullptr || !storage_failure->is_damage() || !entry_exists(path)) return opened;
    damage = *storage_failure;
  }
  if (!entry_exists(path)) return fail(EngineError::from_storage(std::move(damage)));

  const std::int64_t stamp = wall_clock_millis();
  std::optional<std::filesystem::path> backup;
  // The stamp is fixed and only the counter moves, so backups made in the same millisecond get
  // different names. rename would replace an existing target, hence the search for a free one.
  for (int counter = 0; counter <= kMaxBackupCounter && !backup; ++counter) {
    auto candidate = database_backup_path(path, stamp, counter);
    if (!entry_exists(candidate)) backup = std::move(candidate);
  }
  if (!backup) {
    // No system call failed here; EEXIST is supplied by hand to say that every candidate name was
    // taken.
    return fail(EngineError::io(EngineErrorKind::recovery_failed,
                                IoError::from_errno("name_database_backup", EEXIST)));
  }
  if (::rename(path.c_str(), backup->c_str()) != 0) {
    return fail(EngineError::io(EngineErrorKind::recovery_failed, last_io_error("move_damaged_database")));
  }
  // The companions follow the main file under the backup's own name, such as
  // "engine.db.backup-1700-wal", so that SQLite still finds them beside the backup. Left at the
  // old name, they would lie next to the fresh database.
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
    const auto companion = with_suffix(path, suffix);
    if (!entry_exists(companion)) continue;
    if (::rename(companion.c_str(), with_suffix(*backup, suffix).c_str()) != 0) {
      return fail(EngineError::io(EngineErrorKind::recovery_failed, last_io_error("move_damaged_database")));
    }
  }
  // One attempt only: if the fresh database fails too, that error is returned and the old file
  // stays under its backup name.
  auto fresh = open_database_with_recovery(path);
  if (!fresh) return fresh;
  fresh->recovery_line = "STORAGE recovered reason=" + std::string(damage.code()) +
                         " action=preserved_old_database_and_created_fresh";
  return fresh;
}

namespace {

// The session id the task is registered under, if any.
std::optional<state::SessionId> registered_session_id(state::EngineContext& context, const std::string& task) {
  // The registry is keyed by session id, so finding a task means scanning the values. The id is
  // copied out, and the lock is gone before the caller uses it.
  return context.session_task_ids.with([&](const auto& ids) {
    std::optional<state::SessionId> found;
    for (const auto& [key, value] : ids) {
      if (value == task) {
        found = key;
        break;
      }
    }
    return found;
  });
}

// Text and clipboard files of the task's retained selection.
void collect_retained_text_files(state::EngineContext& context, const std::string& task,
                                 std::vector<std::filesystem::path>& text_files) {
  context.retained_sources.with([&](const auto& retained) {
    const auto it = retained.find(task);
    if (it == retained.end() || !it->second) return;
    for (const RetainedSelectionEntry& entry : it->second->selection) {
      // Other entries name the user's own files and must never become candidates for deletion.
      if (entry.is_text || entry.is_clipboard) text_files.emplace_back(entry.path);
    }
  });
}

// The files a stored transfer leaves behind: its text and clipboard files,
// and the part files of a cancelled or failed receive (with their root).
struct StoredLeftovers {
  std::vector<std::filesystem::path> text_files;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> part_files;
};

// Text and clipboard transfers give up their files in any state: the source of a send, or the part
// names and destination of a receive. Without a destination root only the temporary path is known.
// Other transfers contribute part files only, and only for a cancelled or failed receive, so a
// completed receive or an ordinary send adds nothing.
void collect_stored_leftovers(const storage::TransferRecord& transfer,
                              const std::vector<storage::TransferFileRecord>& files, StoredLeftovers& out) {
  if (transfer.is_text || transfer.is_clipboard) {
    for (const auto& file : files) {
      if (transfer.direction == storage::TransferDirection::send) {
        if (auto path = locator_path(file)) out.text_files.push_back(*path);
      } else if (transfer.destination_root) {
        append_part_names(std::filesystem::path(*transfer.destination_root), file, out.text_files, true);
      } else if (file.temp_path) {
        out.text_files.emplace_back(*file.temp_path);
      }
    }
  } else if (transfer.direction == storage::TransferDirection::receive &&
             (transfer.state == storage::TransferState::cancelled || transfer.state == storage::TransferState::failed) &&
             transfer.destination_root) {
    const std::filesystem::path root{*transfer.destination_root};
    for (const auto& file : files) {
      // Each name is paired with its root because remove_part_file needs both.
      std::vector<std::filesystem::path> names;
      append_part_names(root, file, names, false);
      for (auto& name : names) out.part_files.emplace_back(root, std::move(name));
    }
  }
}

// A missing record still lets the registry entries be cleared, whereas a failed read stops the
// deletion.
enum class StoredRecord { read_failed, missing, found };

bool is_finished_state(storage::TransferState state) {
  return state == storage::TransferState::completed || state == storage::TransferState::cancelled ||
         state == storage::TransferState::failed;
}

// Reads the stored transfer and what it leaves behind, under the database
// lock only.
StoredRecord read_stored_record(state::EngineContext& context, storage::TransferId transfer_id, StoredLeftovers& out) {
  return context.database->with([&](storage::Connection& connection) {
    auto record = storage::get_transfer(connection, transfer_id);
    if (!record) return StoredRecord::read_failed;
    if (!*record) return StoredRecord::missing;
    auto files = storage::list_transfer_files(connection, transfer_id);
    if (!files) return StoredRecord::read_failed;
    collect_stored_leftovers(**record, *files, out);
    return StoredRecord::found;
  });
}

// The task's registry entries. Taken after the database lock is released:
// no two context locks are ever held together.
void forget_registered_session(state::EngineContext& context, const state::SessionId& session_id) {
  context.session_task_ids.with([&](auto& ids) { ids.erase(session_id); });
  context.pending_recovered_sends.with([&](auto& pending) { pending.erase(session_id); });
}

// Removes the stored record once its staged packages are released. False
// when the record could not be read or removed.
// Releases the stored transfer's staged packages and deletes its row.
bool delete_stored_row(state::EngineContext& context, const storage::TransferId& transfer_id) {
  // Runs before the database lock is taken and before the row goes. The hook is optional; an
  // engine without it goes straight to the row.
  if (const auto& remove = services_of(context).remove_transfer_packages) remove(context, transfer_id);
  return context.database->with([&](storage::Connection& connection) {
    // Counts as success only when the call succeeded and reports a removed row.
    auto removed = storage::delete_finished_transfer(connection, transfer_id);
    return removed && *removed;
  });
}

// The registry entries are dropped last, so after a false return the task is still registered and
// the deletion can be asked for again.
bool remove_stored_record(state::EngineContext& context, const state::SessionId& session_id, StoredLeftovers& out) {
  if (!context.database) return false;
  const storage::TransferId transfer_id = session_id;
  const StoredRecord stored = read_stored_record(context, transfer_id, out);
  if (stored == StoredRecord::read_failed) return false;
  if (stored == StoredRecord::found && !delete_stored_row(context, transfer_id)) return false;
  forget_registered_session(context, session_id);
  return true;
}

// The lease hook gets the task id first; afterwards the two control registries are cleared, each
// under its own lock.
void release_task_controls(state::EngineContext& context, std::string_view task_id) {
  if (auto& release = services_of(context).release_transfer_leases) release(context, task_id);
  const std::string task(task_id);
  context.transfer_controls.with([&](auto& controls) { controls.erase(task); });
  context.task_control_entries.with([&](auto& entries) { entries.erase(task); });
}

// Text and clipboard files only directly inside their folders; part files
// only inside their receive root.
void remove_leftover_files(const std::filesystem::path& support, const StoredLeftovers& leftovers, FileSystem& fs) {
  // The folders are resolved once for all candidates, and not at all when there are no text files.
  if (!leftovers.text_files.empty()) {
    const auto folders = canonical_text_folders(support);
    for (const auto& candidate : leftovers.text_files) remove_text_file(candidate, folders, fs);
  }
  for (const auto& [root, path] : leftovers.part_files) {
    // A part file that cannot be removed is logged and the rest are still tried, as the record is
    // already gone by now.
    auto removed = files::remove_part_file(root, path, fs);
    if (!removed) state::log_engine_event(files::part_file_remove_failed_line(removed.error()));
  }
}

}  // namespace

// A task without a registered session skips the database and is still cleaned up, with a true
// result. When the stored record cannot be read or removed, the call returns false with controls,
// leases and leftover files untouched.
bool delete_transfer_record_and_files(state::EngineContext& context, std::string_view task_id) {
  const std::string task(task_id);
  StoredLeftovers leftovers;
  // Must come before release_task_controls, whose lease hook may take the retained command away
  // and with it the paths.
  collect_retained_text_files(context, task, leftovers.text_files);
  if (auto session_id = registered_session_id(context, task)) {
    if (!remove_stored_record(context, *session_id, leftovers)) return false;
  }
  release_task_controls(context, task_id);
  remove_leftover_files(context.support_directory, leftovers, state::file_system_of(context));
  return true;
}

// For stored transfers no task is registered for; a registered one is refused and belongs to
// delete_transfer_record_and_files. Without a task id there are no controls or leases to release
// here.
bool delete_unlisted_transfer_and_files(state::EngineContext& context, const storage::TransferId& transfer_id) {
  if (!context.database) return false;
  const bool registered =
      context.session_task_ids.with([&](const auto& ids) { return ids.contains(transfer_id); });
  if (registered) return false;
  // Read as it is now: a transfer taken up again since it was listed keeps
  // its staged packages.
  StoredLeftovers leftovers;
  // False covers an unreadable or missing record as well as an unfinished state, and in each case
  // nothing has been changed yet.
  const bool finished = context.database->with([&](storage::Connection& connection) {
    auto record = storage::get_transfer(connection, transfer_id);
    if (!record || !*record || !is_finished_state((*record)->state)) return false;
    auto files = storage::list_transfer_files(connection, transfer_id);
    if (!files) return false;
    collect_stored_leftovers(**record, *files, leftovers);
    return true;
  });
  if (!finished || !delete_stored_row(context, transfer_id)) return false;
  remove_leftover_files(context.support_directory, leftovers, state::file_system_of(context));
  return true;
}

}  // namespace tarnuvo::runtime
