/*
 * Turns protocol file entries into a batch of planned files under a root, in two passes. The first
 * pass checks each entry on its own and looks at the disk, using neither the database nor the
 * claimed names, so it can run over separate slices of the list. The second goes through the
 * entries in order, settles names that are already taken, and carries the claimed names from one
 * file to the next. The coroutines further down run these passes, and the making and flushing of
 * folders, on the runtime's blocking pool, and fold a pool error into the ReceiveError their
 * callers handle.
 */
#include "tarnuvo/receive/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/paths.hpp"

namespace tarnuvo::receive {
namespace fs = std::filesystem;

namespace {

// For "a/b.txt" this gives "b.txt". The whole path comes back when nothing usable is left after
// the last slash: "a/" leaves an empty name, and a name that is not valid UTF-8 is not handed out
// alone.
std::string last_component(const std::string& relative) {
  const auto slash = relative.rfind('/');
  std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || !utf8::is_valid(name)) return relative;
  return name;
}

// Whether the folder a relative path names a file in is missing under
// `root`, looked up once per folder: nothing can stand in a missing folder,
// neither the file nor its part files, so a folder sent to a new place costs
// one look per folder rather than three per file. A folder made meanwhile
// is no different from one made just after the per-file looks.
class MissingFolders {
 public:
  explicit MissingFolders(const fs::path& root) : root_(root) {}

  bool holds_nothing_of(const std::string& relative) {
    const auto slash = relative.rfind('/');
    // "a/b/c.txt" is looked up under "a/b". A name without a slash gets the empty key, which
    // stands for the root itself.
    std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    if (auto known = missing_.find(folder); known != missing_.end()) return known->second;
    // Following links, as the file's own look does: a file below a path
    // that does not resolve to a folder cannot be looked up either.
    struct stat st {};
    const fs::path path = folder.empty() ? root_ : root_ / fs::path(folder);
    // Just these two errors count as proof that the folder is missing. With another failure, such
    // as a denied permission, the folder is not reported missing and its files get their own
    // looks.
    const bool missing = ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    // The key is moved away here, so the path has to be built from it beforehand.
    missing_.emplace(std::move(folder), missing);
    return missing;
  }

 private:
  fs::path root_;
  // Answers are kept as first found and never refreshed, so an instance should serve a single pass
  // over the entries and not be kept for later ones.
  std::unordered_map<std::string, bool> missing_;
};

// A link whose target is gone gives false, because stat follows it and fails.
bool present_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Checks both part names a destination can have. A helper may give no path, which is passed over.
// The look does not follow links, so a link standing under a part name counts as present even when
// its target is gone.
bool part_files_present(const fs::path& destination) {
  for (const auto& part : {files::hidden_part_path(destination), files::legacy_part_path(destination)}) {
    struct stat st {};
    if (part && ::lstat(part->c_str(), &st) == 0) return true;
  }
  return false;
}

// Flattens the two layers a blocking job returns: an error of the pool becomes a ReceiveError,
// while the job's own value or error passes through as it is.
template <class T>
Result<T, ReceiveError> blocking_result(Result<Result<T, ReceiveError>, async::RuntimeError> r) {
  if (!r) return fail(ReceiveError::blocking(r.error()));
  return std::move(*r);
}

}  // namespace

// Slot i of the result always belongs to entry i, and the second pass relies on that pairing. A
// refused entry records its error in its slot and the loop goes on, so one bad entry does not hide
// the results of the others. A slot ends up holding an error, a directory, or a planned file with
// its fresh flag.
std::vector<PreparedEntry> prepare_receive_entries(const fs::path& root,
                                                   std::span<const protocol::FileEntry> entries) {
  std::vector<PreparedEntry> out(entries.size());
  MissingFolders missing(root);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const protocol::FileEntry& entry = entries[i];
    PreparedEntry& prepared = out[i];
    // This just records the error and does not leave the loop body, so each use has to reach a
    // `continue` before the file is filled in.
    auto refuse = [&](ReceiveError error) { prepared.error = std::move(error); };
    // The copy of the id further down reads 16 bytes without looking at the length, so this check
    // must come before it.
    if (entry.file_id.size() != 16) {
      refuse(ReceiveError::of(ReceiveErrorKind::invalid_file_id));
      continue;
    }
    if (entry.type == protocol::FileEntryType::directory) {
      // A directory carries no content: a size other than 0, or a hash of whatever length, refuses
      // it.
      if (entry.size != 0 || entry.content_hash) {
        refuse(ReceiveError::of(ReceiveErrorKind::invalid_directory));
      } else {
        prepared.directory = entry.relative_path;
      }
      continue;
    }
    if (entry.type != protocol::FileEntryType::file) {
      refuse(ReceiveError::of(ReceiveErrorKind::invalid_entry_type));
      continue;
    }
    // The hash is optional, but one that is present must be 32 bytes long, since the copy below
    // reads exactly that many.
    if (entry.content_hash && entry.content_hash->size() != 32) {
      refuse(ReceiveError::of(ReceiveErrorKind::invalid_digest));
      continue;
    }
    // A name is joined to the root below: refuse what is not a plain relative
    // path, and names whose letters could be shown reordered.
    if (auto valid = files::validate_relative_path(entry.relative_path); !valid) {
      refuse(ReceiveError::file(valid.error()));
      continue;
    }
    if (has_bidi_control(entry.relative_path)) {
      refuse(ReceiveError::of(ReceiveErrorKind::unsafe_name));
      continue;
    }

    PlannedFile& planned = prepared.file;
    std::copy_n(entry.file_id.begin(), 16, planned.file_id.begin());
    planned.destination_root = root;
    planned.size = entry.size;
    planned.modified_time_ms = entry.modified_time_ms;
    if (entry.content_hash) {
      Digest32 hash{};
      std::copy_n(entry.content_hash->begin(), 32, hash.begin());
      planned.expected_hash = hash;
    }
    // The second pass may give the file another relative path to avoid a taken name; file_name
    // keeps the last component of the name as it was sent.
    planned.file_name = last_component(entry.relative_path);
    planned.relative_path = entry.relative_path;
    // Nothing stands where the file goes: neither the file (a link to
    // nothing counts as nothing, as the later look does) nor its part files.
    // Planning makes nothing on the disk, so what is missing now is missing
    // when the entries before it are planned too.
    if (missing.holds_nothing_of(entry.relative_path)) {
      prepared.fresh = true;
    } else {
      const fs::path destination = root / fs::path(entry.relative_path);
      // Both looks must find nothing. A file that is absent but has left a part file behind is not
      // fresh, and so goes through the release of stale part files in the second pass.
      prepared.fresh = !present_following_links(destination) && !part_files_present(destination);
    }
  }
  return out;
}

// Works through the entries in order, because a name claimed for one file matters to the choice
// for the next. The first error ends the pass and the partly built batch is dropped. `claimed`
// comes in by value, is handed to each name choice, and leaves inside the batch, so the caller
// continues with the returned set.
Result<PlannedBatch, ReceiveError> plan_prepared_entries(const fs::path& root,
                                                         std::span<const protocol::FileEntry> entries,
                                                         std::vector<PreparedEntry> prepared,
                                                         storage::SharedConnection& database, ClaimedNames claimed,
                                                         PlanSwitches switches) {
  const std::string root_text = destination_root_text(root);
  PlannedBatch out;
  // `prepared` has to line up with `entries` by index; if the lengths differ, the pass stops at
  // the shorter one.
  for (std::size_t i = 0; i < entries.size() && i < prepared.size(); ++i) {
    const protocol::FileEntry& entry = entries[i];
    PreparedEntry& one = prepared[i];
    // The error is looked at first, since a refused slot has neither a directory nor a filled-in
    // file to use.
    if (one.error) return fail(std::move(*one.error));
    if (one.directory) {
      out.directories.push_back(std::move(*one.directory));
      continue;
    }
    PlannedFile planned = std::move(one.file);
    // A fresh file keeps the name it was sent with and needs no database call and no conflict
    // policy.
    if (one.fresh) {
      out.files.push_back(std::move(planned));
      continue;
    }
    // Three outcomes: an error ends the batch, true means the name is still in use and the file
    // moves to a unique one, and false leaves the conflict policy to decide. In the second case
    // the replace, skip and decision fields keep their defaults.
    auto in_use = release_stale_part_files(root, root_text, entry.relative_path, database);
    if (!in_use) return fail(in_use.error());
    if (*in_use) {
      auto name = unique_destination_name(root, entry.relative_path, claimed);
      if (!name) return fail(name.error());
      planned.relative_path = std::move(*name);
    } else {
      const bool media = switches.album_mode && files::is_media_file(fs::path(entry.relative_path));
      // In album mode the policy chosen by the caller does not apply to media files. With a
      // replace policy, for example, a photo whose name is taken is still planned under rename,
      // and no duplicate lookup is made for it, while a document in the same batch follows the
      // caller's policy.
      const ConflictPolicy policy = media ? ConflictPolicy::rename : switches.policy;
      std::optional<LookupContext> lookup;
      if (!media && !switches.no_duplicate_lookup) lookup = LookupContext{&database, root_text};
      auto outcome = plan_destination_conflict(root, entry.relative_path, entry.size, planned.expected_hash,
                                               policy, lookup, claimed);
      if (!outcome) return fail(outcome.error());
      planned.relative_path = std::move(outcome->relative_path);
      planned.replace_existing = outcome->replace_existing;
      planned.skip = outcome->skip;
      planned.needs_decision = outcome->needs_decision;
      planned.existing_unreadable = outcome->existing_unreadable;
    }
    out.files.push_back(std::move(planned));
  }
  out.claimed = std::move(claimed);
  return out;
}

// False for a batch made up of directories and fresh files, and for an empty one: the second pass
// would then merely move values across, without touching the database. A single error or a single
// file that is not fresh makes it true.
bool needs_planning(std::span<const PreparedEntry> prepared) {
  return std::any_of(prepared.begin(), prepared.end(),
                     [](const PreparedEntry& one) { return one.error || (!one.directory && !one.fresh); });
}

// Runs both passes one after the other on the calling thread, with their disk looks and database
// calls, so it belongs on a thread that may block.
Result<PlannedBatch, ReceiveError> plan_receive_entries(const fs::path& root,
                                                        const std::vector<protocol::FileEntry>& entries,
                                                        storage::SharedConnection& database,
                                                        ClaimedNames claimed, PlanSwitches switches) {
  return plan_prepared_entries(root, entries, prepare_receive_entries(root, entries), database, std::move(claimed),
                               switches);
}

asio::awaitable<Result<PlannedBatch, ReceiveError>> plan_receive_entries_job(
    async::RuntimeHandle runtime, fs::path root, std::vector<protocol::FileEntry> entries,
    std::shared_ptr<storage::SharedConnection> database, ClaimedNames claimed, PlanSwitches switches) {
  // The job owns everything it uses, including a share of the database, so nothing in it depends
  // on the caller's frame. It is mutable because the claimed names are moved on when it runs.
  auto job = [root = std::move(root), entries = std::move(entries), database = std::move(database),
              claimed = std::move(claimed), switches]() mutable {
    return plan_receive_entries(root, entries, *database, std::move(claimed), switches);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "plan_receive_entries_job");
  auto r = co_await std::move(r_pending);
  co_return blocking_result(std::move(r));
}

// Prepares the entries from `begin` up to but not including `end`. Slot 0 of the result belongs to
// entries[begin], so the caller has to add the offset back. The list is shared and const, which
// lets several slices be prepared from it without copying it.
asio::awaitable<std::vector<PreparedEntry>> prepare_receive_entries_job(
    async::RuntimeHandle runtime, fs::path root, std::shared_ptr<const std::vector<protocol::FileEntry>> entries,
    std::size_t begin, std::size_t end) {
  // `end` is clamped first and `begin` against the clamped value, so the subtraction below cannot
  // wrap. With 10 entries, 8 to 20 becomes 8 to 10, and 12 to 20 becomes the empty slice 10 to 10.
  end = std::min(end, entries->size());
  begin = std::min(begin, end);
  auto job = [root = std::move(root), entries, begin, end] {
    return prepare_receive_entries(root, std::span<const protocol::FileEntry>(*entries).subspan(begin, end - begin));
  };
  auto r_pending = runtime.run_blocking(std::move(job), "prepare_receive_entries_job");
  auto r = co_await std::move(r_pending);
  if (r) co_return std::move(*r);
  // The pool refused the job: every entry fails alike.
  std::vector<PreparedEntry> refused(end - begin);
  // The result keeps the length of the slice, so indexes still line up, and the second pass
  // reports the failure when it reaches the first of these slots.
  for (auto& one : refused) one.error = ReceiveError::blocking(r.error());
  co_return refused;
}

// Just the second pass, for entries prepared beforehand; `entries` and `prepared` must cover the
// same range in the same order.
asio::awaitable<Result<PlannedBatch, ReceiveError>> plan_prepared_entries_job(
    async::RuntimeHandle runtime, fs::path root, std::vector<protocol::FileEntry> entries,
    std::vector<PreparedEntry> prepared, std::shared_ptr<storage::SharedConnection> database, ClaimedNames claimed,
    PlanSwitches switches) {
  auto job = [root = std::move(root), entries = std::move(entries), prepared = std::move(prepared),
              database = std::move(database), claimed = std::move(claimed), switches]() mutable {
    return plan_prepared_entries(root, entries, std::move(prepared), *database, std::move(claimed), switches);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "plan_prepared_entries_job");
  auto r = co_await std::move(r_pending);
  co_return blocking_result(std::move(r));
}

asio::awaitable<Result<UniqueName, ReceiveError>> unique_name_job(async::RuntimeHandle runtime, fs::path root,
                                                                  std::string relative, ClaimedNames claimed) {
  auto job = [root = std::move(root), relative = std::move(relative), claimed = std::move(claimed)]() mutable {
    auto name = unique_destination_name(root, relative, claimed);
    // The claimed names travel back beside the name, so the caller regains them even when no name
    // could be found. When the pool itself fails, neither comes back.
    return Result<UniqueName, ReceiveError>(UniqueName{std::move(name), std::move(claimed)});
  };
  auto r_pending = runtime.run_blocking(std::move(job), "unique_name_job");
  auto r = co_await std::move(r_pending);
  co_return blocking_result(std::move(r));
}

// Makes all folders in one job, which answers with the folders to flush, and then flushes each of
// those in a task of its own. `file_system` is a plain pointer used by these jobs, so it must stay
// valid until this coroutine has finished.
asio::awaitable<Result<void, ReceiveError>> create_directories_job(async::RuntimeHandle runtime, fs::path root,
                                                                   std::vector<std::string> folders,
                                                                   files::FileSystem* file_system) {
  auto job = [root, folders = std::move(folders), file_system]() mutable {
    return create_destination_directories(root, std::move(folders), *file_system);
  };
  auto r_pending = runtime.run_blocking(std::move(job), "create_directories_job");
  auto r = co_await std::move(r_pending);
  auto made_in = blocking_result(std::move(r));
  if (!made_in) co_return fail(made_in.error());
  // Each flush on the blocking pool, side by side; all are joined before a
  // failure is answered.
  std::vector<async::Task<Result<Result<void, ReceiveError>, async::RuntimeError>>> flushes;
  flushes.reserve(made_in->size());
  for (const std::string& folder : *made_in) {
    auto flush = [runtime, root, folder, file_system]() -> asio::awaitable<Result<Result<void, ReceiveError>, async::RuntimeError>> {
      auto flushing = runtime.run_blocking([root, folder, file_system] {
        return flush_destination_folder(root, folder, *file_system);
      }, "flush_made_folder");
      co_return co_await std::move(flushing);
    };
    flushes.push_back(runtime.spawn(std::move(flush), "flush_made_folder"));
  }
  std::optional<ReceiveError> failure;
  for (auto& flush : flushes) {
    auto joined = co_await flush.join();
    // The test comes after the join, so the remaining flushes are still awaited once one has
    // failed. The failure kept is the first in list order, which need not be the first in time.
    if (failure) continue;
    if (!joined) {
      failure = ReceiveError::blocking(joined.error());
    } else {
      auto flushed = blocking_result(std::move(*joined));
      if (!flushed) failure = flushed.error();
    }
  }
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void, ReceiveError>{};
}

}  // namespace tarnuvo::receive
