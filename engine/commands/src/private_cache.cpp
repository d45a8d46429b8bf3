/*
 * Deletes received text and clipboard files from the private folders and returns the number of
 * bytes freed. It collects protected paths from retained sends and unfinished transfers, and
 * candidates from ended transfers and a folder listing, then checks the candidates one by one
 * before unlinking. The start time is read before all of this, because files changed from then on
 * must be kept. A failed record read stops the clear before anything is deleted, while a single
 * file that fails a check is just skipped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::commands {
namespace fs = std::filesystem;

namespace {

// Field order matters: the defaulted comparison goes by seconds first and by nanos only on a tie,
// so {5, 900} is earlier than {6, 0}.
struct CacheStamp {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  auto operator<=>(const CacheStamp&) const = default;
};

// The clock file times are stamped with, so that an entry written right
// after this reading never carries an earlier stamp.
CacheStamp coarse_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {now.tv_sec, now.tv_nsec};
}

// A program can set the modification time back, but doing so moves the change time forward. Taking
// the later of the two keeps a fresh file with an old modification time from looking old.
CacheStamp latest_change(const struct stat& info) {
  const CacheStamp modified{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  const CacheStamp changed{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  return std::max(modified, changed);
}

bool is_hidden_part_name(const std::string& name) {
  // A leading dot plus ".part" is six characters, so at least one more must stand between them:
  // ".a.part" passes, "..part" does not.
  return name.size() > 6 && name.front() == '.' && name.ends_with(".part");
}

// Ordered by path components, as the protected set is compared.
struct ComponentLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};

// The test subtracts instead of adding, so it cannot wrap itself. A sum past the maximum stays at
// the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

CacheTestHooks& cache_test_hooks() {
  // One shared instance for the whole process. after_records_read runs between reading the records
  // and listing the folders.
  static CacheTestHooks hooks;
  return hooks;
}

Result<std::uint64_t, CommandError> clear_private_cache(std::shared_ptr<state::EngineContext> context) {
  const auto unavailable = [](std::string step) {
    return fail(CommandError::refused(CommandErrorKind::cache_unavailable, std::move(step)));
  };
  if (!context || !context->database) return unavailable("context");
  // Must stay ahead of the record read and the listing, since the final loop compares file stamps
  // with this moment.
  const CacheStamp began = coarse_now();

  std::vector<fs::path> protected_paths;
  context->retained_sources.with([&](const auto& retained) {
    for (const auto& [task, command] : retained) {
      if (!command) continue;
      // A retained send still names these files as its sources, so they are kept even if an ended
      // transfer lists them too.
      for (const auto& entry : command->selection) protected_paths.emplace_back(entry.path);
    }
  });

  // Candidates from the records of ended transfers, then the folder listing.
  std::vector<fs::path> candidates;
  const bool read = context->database->with([&](storage::Connection& connection) {
    auto transfers = storage::list_text_transfers(connection);
    if (!transfers) return false;
    for (const auto& transfer : *transfers) {
      auto files = storage::list_transfer_files(connection, transfer.transfer_id);
      // Giving up on the whole clear is deliberate here: with some rows unread, the protected list
      // would be incomplete.
      if (!files) return false;
      const bool ended = transfer.state == storage::TransferState::completed ||
                         transfer.state == storage::TransferState::cancelled ||
                         transfer.state == storage::TransferState::failed;
      for (const auto& file : *files) {
        for (auto& path : received_file_paths(transfer, file)) {
          (ended ? candidates : protected_paths).push_back(std::move(path));
        }
      }
    }
    return true;
  });
  if (!read) return unavailable("records");
  if (const auto& hook = cache_test_hooks().after_records_read) hook();

  std::vector<fs::path> allowed;
  for (std::string_view name : kPrivateFolders) {
    if (auto folder = existing_real_directory(context->support_directory, name)) allowed.push_back(*folder);
  }
  std::uint64_t freed = 0;
  std::uint64_t removed = 0;
  const auto finish = [&] {
    state::log_engine_event("CACHE clear freed_bytes=" + std::to_string(freed) +
                            " removed_files=" + std::to_string(removed));
    return freed;
  };
  if (allowed.empty()) return finish();

  // Candidates below this index come from the records, those from it onward from the listing. The
  // hidden part file check relies on that split.
  const std::size_t recorded = candidates.size();
  std::set<fs::path, ComponentLess> protected_set;
  for (const auto& path : protected_paths) {
    // Protected paths and candidates are both compared in canonical form, so two spellings of one
    // file match.
    if (auto canonical = canonical_entry_path(path)) protected_set.insert(*canonical);
  }
  for (std::string_view name : {std::string_view("received-text"), std::string_view("received-clipboard")}) {
    const fs::path folder = context->support_directory / fs::path(std::string(name));
    struct stat info{};
    // lstat does not follow links, so a link standing in for the folder is not listed.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      candidates.push_back(it->path());
    }
  }

  std::set<fs::path, ComponentLess> seen;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const fs::path& candidate = candidates[index];
    auto canonical = canonical_entry_path(candidate);
    // A file found both in the records and in the listing is handled once, so its size is not
    // counted twice.
    if (!canonical || !seen.insert(*canonical).second || protected_set.contains(*canonical)) continue;
    const fs::path parent = canonical->parent_path();
    // The direct parent must be one of the allowed folders, which leaves files in their subfolders
    // alone.
    const auto folder = std::find(allowed.begin(), allowed.end(), parent);
    if (folder == allowed.end()) continue;
    const std::string name = canonical->filename().string();
    // A receive that started after the records were read writes its hidden
    // part file first: one that no ended transfer names is left alone.
    if (index >= recorded && is_hidden_part_name(name)) continue;
    // By the checked folder's descriptor, so a link swapped in for the folder
    // or a parent is not followed.
    auto opened = files::open_directory_no_follow(*folder);
    if (!opened) continue;
    struct stat info{};
    if (::fstatat(opened->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // Written since the clear began: a receive of its own, kept.
    if (latest_change(info) >= began) continue;
    // Only a successful unlink reaches the counters below.
    if (state::file_system_of(*context).unlinkat(opened->get(), name.c_str(), 0) != 0) continue;
    freed = saturating_add(freed, static_cast<std::uint64_t>(info.st_size));
    removed = saturating_add(removed, 1);
  }
  return finish();
}

}  // namespace tarnuvo::commands
