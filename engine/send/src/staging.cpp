/*
 * Packs package folders into archives below a staging folder in the support directory, and deletes
 * those archives when no send needs them. Staging rewrites manifest entries in place, so that
 * afterwards they name the archive as a plain file. Each deletion first passes one path check that
 * accepts only direct children of the staging folder with a 32-digit hex name, so a stored or
 * retained path can't lead to the removal of anything else. Folders go when a send ends, when a
 * transfer's stored rows are looked through, or in the clean-up that spares folders still named by
 * active source locators.
 */
#include "tarnuvo/send/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/archive.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::send {
namespace {

// Matches the names made from 16 random bytes, which give 32 hex digits. Upper case is accepted
// too, although the length must be exact.
bool is_hex_name(std::string_view name) {
  if (name.size() != 32 || !utf8::is_valid(name)) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Removes `name` inside the open folder `parent` with everything below it,
// going from folder descriptor to folder descriptor and never following a
// link (a link is removed as itself). Returns 0 or the first errno.
int remove_tree_at(files::FileSystem& fs, int parent, const std::string& name, int depth = 0) {
  struct stat info {};
  // A name that is already gone counts as removed, so repeating a removal or racing with another
  // one is no error.
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) {
    if (fs.unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  // The top folder has depth 0, so a folder at depth 129 is refused with ELOOP. Every level keeps
  // a descriptor open during the recursion, so this also bounds the descriptors held.
  if (depth > 128) return ELOOP;
  files::UniqueFd folder(fs.openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder) return errno;
  std::vector<std::string> names;
  {
    // The listing needs its own descriptor, because closedir closes the one it was given while
    // `folder` must stay open for the children's removal.
    const int listing_fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return errno;
    DIR* listing = ::fdopendir(listing_fd);
    // On failure fdopendir has not taken the descriptor over, so it is closed here. errno is saved
    // first because close may change it.
    if (listing == nullptr) {
      const int error = errno;
      ::close(listing_fd);
      return error;
    }
    // Names are gathered before anything is deleted, so the folder does not change under the
    // running listing.
    while (dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(listing);
  }
  // A failing child does not stop its siblings: as much as possible is removed and the first error
  // is reported. The folder itself is then left, since it still has content.
  int first_error = 0;
  for (const auto& child : names) {
    const int error = remove_tree_at(fs, folder.get(), child, depth + 1);
    if (error != 0 && first_error == 0) first_error = error;
  }
  if (first_error != 0) return first_error;
  if (fs.unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// A link to a folder counts as a folder here, unlike in the removal above, so a staging path may
// run through links.
bool is_folder_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents, each through the seam.
int create_folders(files::FileSystem& fs, const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    // EEXIST is passed over whatever kind of thing exists there. If the last part is a plain file,
    // mkdirat gives EEXIST and the final check turns it into ENOTDIR. Mode 0700 applies only to
    // folders made here.
    if (fs.mkdirat(AT_FDCWD, built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return is_folder_following_links(path) ? 0 : ENOTDIR;
}

// A new staged-package folder of 16 random bytes in hex.
Result<std::filesystem::path, SendError> make_package_folder(files::FileSystem& fs,
                                                             const std::filesystem::path& support) {
  const auto staging = support / kPackageStagingFolder;
  if (const int error = create_folders(fs, staging); error != 0)
    return fail(SendError::code_only(files::directory_io_error_code(error)));
  // The 16 bytes become 32 hex digits, the form is_hex_name demands; a name of another length
  // would never be accepted for removal.
  const auto bytes = secure_random_array<16>();
  const auto folder = staging / to_hex(bytes);
  // Only this one folder: an existing folder of the same name is a failure.
  if (fs.mkdirat(AT_FDCWD, folder.c_str(), 0700) != 0)
    return fail(SendError::code_only(files::directory_io_error_code(errno)));
  return folder;
}

}  // namespace

// The first 32 hex digits are 128 bits of the hash. The name depends on the relative path alone,
// so a later attempt finds the archive of the same entry again, and separators in the path can't
// reach the file name.
std::string package_archive_name(std::string_view relative_path) {
  return to_hex(blake3(relative_path)).substr(0, 32) + ".tar.gz";
}

// `folder` goes in and out: an existing folder from an earlier attempt is used again, otherwise a
// new one is made and handed back. After a failure it still holds the removed folder's path, which
// the next call notices and replaces.
Result<void, SendError> stage_package_archives(const std::filesystem::path& support,
                                               std::vector<files::ManifestSourceEntry>& entries,
                                               std::optional<std::filesystem::path>& folder,
                                               const files::CancelProbe& cancel, files::FileSystem& fs) {
  if (!folder || !is_folder_following_links(*folder)) {
    auto made = make_package_folder(fs, support);
    if (!made) return fail(std::move(made.error()));
    folder = std::move(*made);
  }
  // Staging runs in a lambda so that each of its early returns passes through the one clean-up
  // below.
  auto stage = [&]() -> Result<void, SendError> {
    for (auto& entry : entries) {
      if (!entry.package_source) continue;
      const std::filesystem::path package = std::move(*entry.package_source);
      // Moving the value out leaves the optional engaged, so it is reset explicitly. The entry
      // then no longer counts as a package and a second pass skips it.
      entry.package_source.reset();
      const auto archive = *folder / package_archive_name(entry.relative_path);
      std::uint64_t size = 0;
      struct stat st {};
      // A regular file of this name is taken as the finished archive of an earlier attempt, and
      // its size comes from the file instead of from packing again.
      if (::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
      } else {
        auto written = files::create_package_archive(package, archive, files::kStagedPackageByteLimit, cancel, fs);
        if (!written) {
          const auto& error = written.error();
          // An I/O failure is reduced to the code for its errno; other kinds keep the details of
          // the directory error.
          if (error.kind == files::DirectoryErrorKind::io)
            return fail(SendError::code_only(files::directory_io_error_code(error.io)));
          return fail(SendError::from_directory(error));
        }
        size = *written;
      }
      // From here on the entry reads like an ordinary file of the archive's size. Its relative
      // path stays that of the package.
      entry.source = archive.string();
      entry.size = size;
    }
    return {};
  };
  auto staged = stage();
  // The whole folder goes, including archives finished before the failing entry or taken over from
  // an earlier attempt.
  if (!staged) remove_staged_package(support, *folder, fs);
  return staged;
}

// Both paths are resolved through their links before they are compared, so a link or a ".." can't
// disguise the real place. A missing folder can't be resolved and gives nullopt, the same answer
// as for a foreign one.
std::optional<std::filesystem::path> outgoing_package_path(const std::filesystem::path& support,
                                                           const std::filesystem::path& folder) {
  std::error_code ec;
  const auto staging = std::filesystem::canonical(support / kPackageStagingFolder, ec);
  if (ec) return std::nullopt;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  // The parent must be the staging folder itself: neither that folder nor anything two levels down
  // passes.
  if (canonical.parent_path() != staging) return std::nullopt;
  if (!is_hex_name(canonical.filename().string())) return std::nullopt;
  return canonical;
}

// A path that fails the check is ignored silently, which makes a second removal of the same folder
// harmless. Callers get no result; a failed removal is only logged.
void remove_staged_package(const std::filesystem::path& support, const std::filesystem::path& folder,
                           files::FileSystem& fs) {
  const auto checked = outgoing_package_path(support, folder);
  if (!checked) return;
  // By the checked staging folder's descriptor and the package folder's
  // name: a folder swapped for a link after the check is not followed.
  auto staging = files::open_directory_no_follow(checked->parent_path());
  const int error =
      staging ? remove_tree_at(fs, staging->get(), checked->filename().string()) : staging.error().os_error;
  if (error != 0) state::log_engine_event_text("SEND package_staging_remove_failed");
}

void release_staged_package(state::EngineContext& context, std::string_view transfer_id,
                            const state::RetainedSendCommand& record) {
  if (!record.staged_package) return;
  // The map runs from session to transfer, so the id is searched among the values. While a session
  // is still registered for this transfer, its archives stay.
  const bool registered = context.session_task_ids.with([&](const auto& ids) {
    for (const auto& [session, id] : ids) {
      if (id == transfer_id) return true;
    }
    return false;
  });
  if (registered) return;
  remove_staged_package(context.support_directory, *record.staged_package, state::file_system_of(context));
}

// Takes the record out of the map first and does the file work after the access to the map has
// ended. The record is dropped even if a registered session keeps the folder.
void release_staged_package_entry(state::EngineContext& context, std::string_view transfer_id) {
  std::shared_ptr<state::RetainedSendCommand> record =
      context.retained_sources.with([&](auto& retained) -> std::shared_ptr<state::RetainedSendCommand> {
        const auto it = retained.find(std::string(transfer_id));
        if (it == retained.end()) return nullptr;
        auto taken = std::move(it->second);
        retained.erase(it);
        return taken;
      });
  if (record) release_staged_package(context, transfer_id, *record);
}

namespace {
// The staged-package folder a stored source locator lies in, if any.
std::optional<std::filesystem::path> locator_package_folder(const std::filesystem::path& support,
                                                            const std::vector<std::uint8_t>& locator) {
  // A locator is stored as bytes and is used as a path only if it is valid UTF-8. Just its parent
  // folder has to exist, not the archive it names.
  const std::string text(locator.begin(), locator.end());
  if (!utf8::is_valid(text)) return std::nullopt;
  const std::filesystem::path path(text);
  if (!path.has_parent_path()) return std::nullopt;
  return outgoing_package_path(support, path.parent_path());
}
}  // namespace

// Finds the folders through the stored rows instead of the retained command. Without a database,
// or if the listing fails, there are no rows and nothing is removed.
void remove_transfer_packages(state::EngineContext& context, const storage::TransferId& transfer_id) {
  std::vector<storage::TransferFileRecord> rows;
  if (context.database) {
    context.database->with([&](storage::Connection& connection) {
      auto listed = storage::list_transfer_files(connection, transfer_id);
      if (listed) rows = std::move(*listed);
    });
  }
  // The folders the stored source locators lie in, each resolved once: a
  // send of many files names few folders, and most sends stage nothing.
  std::set<std::filesystem::path> parents;
  for (const auto& row : rows) {
    if (!row.source_locator) continue;
    const std::string text(row.source_locator->begin(), row.source_locator->end());
    if (!utf8::is_valid(text)) continue;
    const std::filesystem::path path(text);
    if (path.has_parent_path()) parents.insert(path.parent_path());
  }
  if (parents.empty()) return;
  std::error_code ec;
  // No staging folder, no staged package.
  if (!std::filesystem::is_directory(context.support_directory / kPackageStagingFolder, ec)) return;
  std::set<std::filesystem::path> folders;
  for (const auto& parent : parents) {
    // Parents outside the staging folder, such as those of ordinary source files, give nullopt and
    // drop out here. Different spellings of one folder resolve to a single set entry.
    if (auto folder = outgoing_package_path(context.support_directory, parent)) folders.insert(*folder);
  }
  for (const auto& folder : folders)
    remove_staged_package(context.support_directory, folder, state::file_system_of(context));
}

void clean_package_staging(const std::filesystem::path& support, storage::Connection& database,
                           files::FileSystem& fs) {
  const auto staging = support / kPackageStagingFolder;
  std::error_code ec;
  std::filesystem::directory_iterator listing(staging, ec);
  if (ec) return;
  auto locators = storage::find_active_source_locators(database, kPackageStagingFolder);
  // Without the list of locators in use, every folder would look abandoned, so a failed query
  // leaves all of them in place.
  if (!locators) {
    state::log_engine_event_text("STARTUP package_staging_query_failed");
    return;
  }
  std::set<std::filesystem::path> keep;
  for (const auto& locator : *locators) {
    const std::vector<std::uint8_t> bytes(locator.begin(), locator.end());
    if (auto folder = locator_package_folder(support, bytes)) keep.insert(*folder);
  }
  std::uint64_t removed = 0;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Entries without a 32-digit hex name, or leading elsewhere through a link, are left alone.
    // The resolved form is also what `keep` holds, so the two compare equal.
    const auto canonical = outgoing_package_path(support, it->path());
    if (!canonical) continue;
    if (!keep.contains(*canonical)) {
      remove_staged_package(support, *canonical, fs);
      ++removed;
      continue;
    }
    // Kept: only the leftovers of an interrupted archive write go.
    std::error_code inner;
    // A listing error ends the search of this folder only; the outer loop goes on with the next
    // one.
    for (std::filesystem::directory_iterator files_in(*canonical, inner), end; !inner && files_in != end;
         files_in.increment(inner)) {
      const auto& path = files_in->path();
      struct stat st {};
      // lstat looks at the entry itself, so a link with the extension .partial is not a regular
      // file and stays.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (path.extension() != ".partial") continue;
      (void)fs.unlinkat(AT_FDCWD, path.c_str(), 0);
    }
  }
  if (removed > 0) state::log_engine_event("STARTUP package_staging_removed count=" + std::to_string(removed));
}

}  // namespace tarnuvo::send
