#pragma once
// Small file helpers shared by the identity and trust files. Internal.
#include <filesystem>
#include <string>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/errors.hpp"

namespace tarnuvo::identity::detail {

// Creates the folder and every missing ancestor with mode 0700 (narrowed by
// the umask); an existing folder is fine. Failure: storage, `operation`.
Result<void, IdentityError> create_private_directories(const std::filesystem::path& dir,
                                                       const std::string& operation);

struct WriteOperations {
  const char* create_temp;
  const char* write;
  const char* commit;
};

// Atomic replacement of `path` with `contents` (mode 0600) through `fs`, mapping the steps
// of the shared atomic write onto the given operation words. A folder flush
// that fails after the rename is no failure: `notice` hears of it as kind
// storage with `flush_operation`.
Result<void, IdentityError> write_private_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> contents,
                                               const char* create_directory_operation,
                                               const WriteOperations& operations,
                                               const char* flush_operation,
                                               const FolderFlushNotice& notice, FileSystem& fs);

}  // namespace tarnuvo::identity::detail
