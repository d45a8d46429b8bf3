/*
 * Writes private files by creating missing folders, replacing the file atomically and translating
 * failed steps into the caller's operation words. Folder creation runs first because the temporary
 * file needs a place to go.
 */
#include "file_io.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "tarnuvo/common/atomic_write.hpp"

namespace tarnuvo::identity::detail {

Result<void, IdentityError> create_private_directories(const std::filesystem::path& dir,
                                                       const std::string& operation) {
  // A bare file name has an empty parent path, and there is nothing to create for it.
  if (dir.empty()) return {};
  // Collect the missing folders from the innermost outwards.
  std::vector<std::filesystem::path> missing;
  // With only /a present, /a/b/c collects /a/b/c and then /a/b; the reverse loop below creates
  // /a/b first.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(IdentityError::storage_errno(operation, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(IdentityError::storage_errno(operation, errno));
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // errno is saved because the stat below may overwrite it. If another process made the folder
      // in the meantime, EEXIST counts as success, provided it really is a folder.
      int error = errno;
      struct stat st {};
      if (error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(IdentityError::storage_errno(operation, error));
    }
  }
  return {};
}

Result<void, IdentityError> write_private_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> contents,
                                               const char* create_directory_operation,
                                               const WriteOperations& operations,
                                               const char* flush_operation,
                                               const FolderFlushNotice& notice, FileSystem& fs) {
  if (auto created = create_private_directories(path.parent_path(), create_directory_operation);
      !created) {
    return created;
  }
  auto written = tarnuvo::atomic_write_file(path, contents, 0600, fs);
  if (written) {
    // The file is already in place at this point, so the caller still gets success and learns of
    // the flush failure through the notice, if one was set.
    if (written->folder_flush_failure && notice) {
      notice(IdentityError::storage_errno(flush_operation, written->folder_flush_failure->os_error));
    }
    return {};
  }
  const auto& step = written.error().operation;
  // Steps not named below are reported as the commit. The names must match those of
  // atomic_write_file.
  const char* operation = operations.commit;
  if (step == "create_temporary" || step == "chmod_temporary") {
    operation = operations.create_temp;
  } else if (step == "write_temporary" || step == "sync_temporary" || step == "close_temporary") {
    operation = operations.write;
  }
  return fail(IdentityError::storage_errno(operation, written.error().os_error));
}

}  // namespace tarnuvo::identity::detail
