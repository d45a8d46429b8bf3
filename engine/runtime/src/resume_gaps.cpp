#include "tarnuvo/runtime/resume_gaps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::runtime {
namespace {

bool is_hex_name(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Removes `name` inside the open folder `parent` with everything below it,
// going from folder descriptor to folder descriptor and never following a
// link (a link is removed as itself). Returns 0 or the first errno.
int remove_tree_at(int parent, const std::string& name, int depth = 0) {
  files::FileSystem& fs = files::file_system();
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) {
    if (fs.unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  if (depth > 128) return ELOOP;
  files::UniqueFd folder(fs.openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder) return errno;
  std::vector<std::string> names;
  {
    const int listing_fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return errno;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      const int error = errno;
      ::close(listing_fd);
      return error;
    }
    while (dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(listing);
  }
  int first_error = 0;
  for (const auto& child : names) {
    const int error = remove_tree_at(folder.get(), child, depth + 1);
    if (error != 0 && first_error == 0) first_error = error;
  }
  if (first_error != 0) return first_error;
  if (fs.unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

Result<std::vector<SourceGaps>, std::string> missing_ranges_from_resume_map(const std::vector<ResumeSource>& sources,
                                                                            const ReceiverResumeMap& receiver) {
  std::vector<SourceGaps> out;
  out.reserve(sources.size());
  for (const ResumeSource& source : sources) {
    const auto it = receiver.find(source.file_id);
    if (it == receiver.end() || it->second.size != source.size) return fail(std::string("resume.file_mismatch"));
    SourceGaps gaps{source, {}};
    std::uint64_t cursor = 0;
    for (const ByteSpan& range : it->second.verified_ranges) {
      if (range.start > cursor) gaps.missing.push_back({cursor, range.start});
      cursor = range.end;
    }
    if (cursor < source.size) gaps.missing.push_back({cursor, source.size});
    out.push_back(std::move(gaps));
  }
  return out;
}

std::optional<std::filesystem::path> outgoing_package_path(const std::filesystem::path& support,
                                                           const std::filesystem::path& folder) {
  std::error_code ec;
  const auto staging = std::filesystem::canonical(support / kPackageStagingFolder, ec);
  if (ec) return std::nullopt;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  if (canonical.parent_path() != staging) return std::nullopt;
  if (!is_hex_name(canonical.filename().string())) return std::nullopt;
  return canonical;
}

void remove_staged_package(const std::filesystem::path& support, const std::filesystem::path& folder) {
  const auto checked = outgoing_package_path(support, folder);
  if (!checked) return;
  // By the checked staging folder's descriptor and the package folder's
  // name: a folder swapped for a link after the check is not followed.
  auto staging = files::open_directory_no_follow(checked->parent_path());
  const int error = staging ? remove_tree_at(staging->get(), checked->filename().string()) : staging.error();
  if (error != 0) state::log_engine_event_text("SEND package_staging_remove_failed");
}

void release_transfer_staged_packages(state::EngineContext& context, const storage::TransferId& transfer_id) {
  std::vector<storage::TransferFileRecord> files;
  if (context.database) {
    context.database->with([&](storage::Connection& connection) {
      auto listed = storage::list_transfer_files(connection, transfer_id);
      if (listed) files = std::move(*listed);
    });
  }
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) {
    if (!file.source_locator) continue;
    std::string text(file.source_locator->begin(), file.source_locator->end());
    if (!utf8::is_valid(text)) continue;
    const std::filesystem::path path(text);
    if (!path.has_parent_path()) continue;
    if (auto folder = outgoing_package_path(context.support_directory, path.parent_path())) folders.insert(*folder);
  }
  for (const auto& folder : folders) remove_staged_package(context.support_directory, folder);
}

}  // namespace tarnuvo::runtime
