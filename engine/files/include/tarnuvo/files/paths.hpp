#pragma once
// Relative paths of a transfer and the destination folders they name.
//
// Every folder below a destination root is reached from the root's descriptor
// one component at a time with O_NOFOLLOW|O_DIRECTORY, so a link swapped in
// after a check is refused rather than followed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {

inline constexpr std::size_t kMaxRelativePathBytes = 4096;
inline constexpr std::size_t kMaxComponentBytes = 240;

// Checks a "/"-separated UTF-8 relative path; returns it as a native relative
// path. Touches no file.
Result<std::filesystem::path, FileError> validate_relative_path(std::string_view path);

// Creates the receive root with its missing parents ("create_destination_root").
Result<void, FileError> create_destination_root(const std::filesystem::path& root);
// Resolves an existing root to its canonical absolute form
// ("canonicalize_destination_root").
Result<std::filesystem::path, FileError> canonicalize_destination_root(
    const std::filesystem::path& root);

// Opens an absolute, link-free folder path from "/" one component at a time
// without following any link (operation "open_directory_no_follow"). ELOOP or
// ENOTDIR from a component means a link or a non-folder stands where a folder
// was.
Result<UniqueFd, IoError> open_directory_no_follow(const std::filesystem::path& absolute);

// A destination whose parent folders exist below the root: the full path, the
// parent folder's descriptor and the final name inside it.
struct PreparedDestination {
  std::filesystem::path path;
  UniqueFd parent;
  std::string name;
};

// A destination root: the path its folders are named under (link-free) and
// a descriptor on it.
struct OpenedRoot {
  std::filesystem::path path;
  UniqueFd fd;
};

// Opens the receive root: an absolute link-free root in one call (openat2
// with RESOLVE_NO_SYMLINKS); else, or when that fails, the root is created
// when `create` asks for it, resolved to its canonical form and opened one
// component at a time. Errors as `create_destination_root`,
// `canonicalize_destination_root` and the walk of `open_directory_no_follow`.
Result<OpenedRoot, FileError> open_destination_root(const std::filesystem::path& root, bool create,
                                                    FileSystem& fs = file_system());

// Creates and checks every parent folder of `relative` (already validated)
// below the root through `fs`; the destination itself is not inspected. An
// existing parent is opened in one call (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS); a missing one, or a kernel without openat2, takes the
// walk one component at a time with O_NOFOLLOW, creating what is missing and
// flushing the folder it made each one in.
// A link on the way is unsafe_path Symlink, a non-folder InvalidComponent.
Result<PreparedDestination, FileError> prepare_destination_directory(
    const OpenedRoot& root, const std::filesystem::path& relative, FileSystem& fs = file_system());
// Makes the folder `relative` (already validated) below the root when it is
// missing: its parent opened in one openat2 as above and the folder made in
// it (an existing folder is kept, a link or a file there refused); a missing
// parent, or a kernel without openat2, takes the walk, which makes the
// parents too. Each folder it made one in is added to `made_in` (relative to
// the root, "" for the root) and not flushed: the new entries are durable
// once the caller flushed those (`flush_destination_folder`).
Result<void, FileError> make_destination_folder(const OpenedRoot& root, const std::filesystem::path& relative,
                                                std::vector<std::string>& made_in, FileSystem& fs = file_system());
// Flushes the folder `relative` below the root (empty: the root), reached as
// the parents of a destination are ("sync_destination_directory").
Result<void, FileError> flush_destination_folder(const OpenedRoot& root, const std::filesystem::path& relative,
                                                 FileSystem& fs = file_system());
// The same below the canonical `root`.
Result<PreparedDestination, FileError> prepare_destination_directory(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    FileSystem& fs = file_system());

// Nothing there, or a file while replacing is allowed: success. A link
// (dangling or not): unsafe_path Symlink. A folder, or a file without
// replacing: destination_exists. Other failures: io "inspect_destination".
Result<void, FileError> inspect_destination(const std::filesystem::path& destination,
                                            bool replace_allowed);
Result<void, FileError> inspect_destination_at(int parent, const std::string& name,
                                               bool replace_allowed);

// The part-file path must be free: a link is unsafe_path Symlink, anything
// else that exists is destination_exists.
Result<void, FileError> inspect_part_path(const std::filesystem::path& part);
Result<void, FileError> inspect_part_path_at(int parent, const std::string& name);

// "." + name + ".part" beside the destination; nothing when the destination
// has no final component or it is not UTF-8.
std::optional<std::filesystem::path> hidden_part_path(const std::filesystem::path& destination);
// name + ".part" (the older form).
std::optional<std::filesystem::path> legacy_part_path(const std::filesystem::path& destination);

}  // namespace tarnuvo::files
