#include "tarnuvo/files/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::files {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute in the sense of either platform: a leading "/", a UNC or device
// prefix ("\\server\share", "\\?\C:\"), or a drive with a root ("C:\", "C:/").
bool is_absolute_text(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]))
    return true;
  return false;
}

bool is_forbidden_scalar(char32_t c) {
  if (c < 0x20) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      return false;
  }
}

bool is_reserved_stem(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9')
    return true;
  return false;
}

std::optional<UnsafePathReason> check_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..")
    return UnsafePathReason::Traversal;
  if (component.size() > kMaxComponentBytes) return UnsafePathReason::InvalidComponent;
  char last = component.back();
  if (last == ' ' || last == '.') return UnsafePathReason::InvalidComponent;
  std::size_t pos = 0;
  while (pos < component.size()) {
    auto scalar = utf8::decode_next(component, pos);
    if (!scalar || is_forbidden_scalar(*scalar)) return UnsafePathReason::InvalidComponent;
  }
  if (is_reserved_stem(component)) return UnsafePathReason::ReservedName;
  return std::nullopt;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// For openat2: RESOLVE_NO_SYMLINKS refuses a link at the end too, with ELOOP
// (O_NOFOLLOW with O_DIRECTORY would report a final link as ENOTDIR).
constexpr int kResolvedDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// What a failed openat2 of a destination's folders means: a link, a file in
// the way or a way out of the root refuses the path; a missing folder, or a
// kernel or file system that cannot resolve that way, leaves it to the
// step-by-step walk (empty); anything else is an I/O fault. Reads errno.
std::optional<FileError> refused_resolution(int error) {
  switch (error) {
    case ELOOP: return FileError::unsafe(UnsafePathReason::Symlink);
    case ENOTDIR: return FileError::unsafe(UnsafePathReason::InvalidComponent);
    case EXDEV: return FileError::unsafe(UnsafePathReason::OutsideRoot);
    case ENOENT:
    case EAGAIN:
    case ENOSYS:
    case EINVAL:
    case E2BIG:
    case EPERM:
      return std::nullopt;
    default:
      return FileError::io_error("inspect_destination_directory", error);
  }
}

// True when `inner` equals `outer` or lies below it, compared component by component.
bool starts_with_components(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the root
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Where the kernel says an open folder is; nothing when it cannot say.
std::optional<std::filesystem::path> descriptor_path(int fd) {
  std::array<char, 4096> buffer{};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

Result<void, FileError> inspect_entry(int parent, const std::string& name, bool replace_allowed,
                                      bool part_path) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(FileError::last_io("inspect_destination"));
  }
  if (S_ISLNK(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::Symlink));
  if (part_path || S_ISDIR(st.st_mode) || !replace_allowed)
    return fail(FileError::of(FileErrorKind::destination_exists));
  return {};
}

Result<void, FileError> inspect_by_path(const std::filesystem::path& target, bool replace_allowed,
                                        bool part_path) {
  auto name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
  std::error_code ec;
  auto parent_path = std::filesystem::absolute(target, ec).parent_path();
  if (ec) return fail(FileError::io_error("inspect_destination", ec.value()));
  auto parent = open_directory_no_follow(parent_path);
  if (!parent) {
    if (parent.error().os_error == ENOENT) return {};  // no parent, no entry
    if (parent.error().os_error == ELOOP) return fail(FileError::unsafe(UnsafePathReason::Symlink));
    return fail(FileError::io_error("inspect_destination", parent.error().os_error));
  }
  return inspect_entry(parent->get(), name, replace_allowed, part_path);
}

std::optional<std::filesystem::path> part_path_with(const std::filesystem::path& destination,
                                                    bool hidden) {
  auto name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  std::string part = hidden ? "." + name + ".part" : name + ".part";
  return destination.parent_path() / part;
}

}  // namespace

Result<std::filesystem::path, FileError> validate_relative_path(std::string_view path) {
  if (path.empty()) return fail(FileError::unsafe(UnsafePathReason::Empty));
  if (path.size() > kMaxRelativePathBytes) return fail(FileError::unsafe(UnsafePathReason::TooLong));
  if (is_absolute_text(path)) return fail(FileError::unsafe(UnsafePathReason::Absolute));
  if (path.find('\\') != std::string_view::npos)
    return fail(FileError::unsafe(UnsafePathReason::Backslash));
  if (path.find('\0') != std::string_view::npos) return fail(FileError::unsafe(UnsafePathReason::Nul));
  // Text that is not UTF-8 is refused before any character of it is judged.
  if (!utf8::is_valid(path)) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));

  std::filesystem::path result;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto reason = check_component(component)) return fail(FileError::unsafe(*reason));
    result /= std::string(component);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

Result<void, FileError> create_destination_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(FileError::io_error("create_destination_root", ec.value()));
  return {};
}

Result<std::filesystem::path, FileError> canonicalize_destination_root(
    const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return fail(FileError::io_error("canonicalize_destination_root", ec.value()));
  return canonical;
}

constexpr const char* kOpenDirectory = "open_directory_no_follow";

Result<UniqueFd, IoError> open_directory_no_follow(const std::filesystem::path& absolute) {
  if (!absolute.is_absolute()) return fail(IoError::from_errno(kOpenDirectory, EINVAL));
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(IoError::from_errno(kOpenDirectory, errno));
  for (auto it = std::next(absolute.begin()); it != absolute.end(); ++it) {
    const auto& component = *it;
    if (component.empty() || component == ".") continue;
    if (component == "..") return fail(IoError::from_errno(kOpenDirectory, EINVAL));
    int next = ::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // O_PATH|O_NOFOLLOW opens a link itself instead of failing; O_DIRECTORY
      // then reports ENOTDIR. Tell the two apart for the caller.
      int error = errno;
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(current.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        error = ELOOP;
      return fail(IoError::from_errno(kOpenDirectory, error));
    }
    current.reset(next);
  }
  UniqueFd readable(::openat(current.get(), ".", kDirFlags));
  if (!readable) return fail(IoError::from_errno(kOpenDirectory, errno));
  return readable;
}

namespace {

// Opens the root with a single call that refuses any link on its way; a root
// that is not absolute and lexically clean, or a kernel without openat2, is
// left to `fallback`.
template <class Fallback>
Result<OpenedRoot, FileError> open_root(const std::filesystem::path& root, FileSystem& fs, Fallback&& fallback) {
  bool clean = root.is_absolute();
  for (const auto& component : root) {
    if (component == "." || component == "..") clean = false;
  }
  if (clean) {
    UniqueFd fd(fs.openat2(AT_FDCWD, root.c_str(), kResolvedDirFlags, 0, RESOLVE_NO_SYMLINKS));
    if (fd) return OpenedRoot{root, std::move(fd)};
  }
  return fallback();
}

Result<UniqueFd, FileError> open_checked_root(const std::filesystem::path& canonical) {
  auto opened = open_directory_no_follow(canonical);
  if (!opened) {
    if (opened.error().os_error == ELOOP) return fail(FileError::unsafe(UnsafePathReason::Symlink));
    return fail(FileError::io_error("inspect_destination_directory", opened.error().os_error));
  }
  return std::move(*opened);
}

// The walk one component at a time from the root: it creates what is
// missing, opens each folder without following a link and checks where the
// kernel says it is. Used when a folder is missing or the kernel has no
// openat2.
// A folder it makes is added to `made_in` as the folder it was made in,
// relative to the root ("" for the root), whose flush makes the new entry
// durable; without `made_in` that folder is flushed right away.
Result<PreparedDestination, FileError> walk_components(const OpenedRoot& root,
                                                       const std::vector<std::string>& components, FileSystem& fs,
                                                       std::vector<std::string>* made_in) {
  UniqueFd current(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(FileError::last_io("inspect_destination_directory"));
  std::filesystem::path current_path = root.path;

  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::Symlink));
      if (!S_ISDIR(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
    } else if (errno == ENOENT) {
      if (fs.mkdirat(current.get(), name.c_str(), 0777) == 0) {
        std::string parent;
        for (std::size_t j = 0; j < i; ++j) parent += (j > 0 ? "/" : "") + components[j];
        if (made_in) {
          made_in->push_back(std::move(parent));
        } else if (fs.fsync(current.get()) != 0 && errno != EINVAL) {
          return fail(FileError::last_io("sync_destination_directory"));
        }
      } else if (errno != EEXIST) {
        return fail(FileError::last_io("create_destination_directory"));
      }
    } else {
      return fail(FileError::last_io("inspect_destination_directory"));
    }
    // The folder is opened without following a link: one swapped in since the
    // inspection is refused here.
    UniqueFd next(fs.openat(current.get(), name.c_str(), kDirFlags, 0));
    if (!next) {
      // O_DIRECTORY|O_NOFOLLOW on a link reports ENOTDIR; tell it apart from
      // a file swapped in.
      int error = errno;
      if (error == ENOTDIR && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        error = ELOOP;
      errno = error;
      if (errno == ELOOP) return fail(FileError::unsafe(UnsafePathReason::Symlink));
      if (errno == ENOTDIR) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
      return fail(FileError::last_io("canonicalize_destination_directory"));
    }
    current = std::move(next);
    current_path /= name;
    if (auto actual = descriptor_path(current.get())) {
      if (!starts_with_components(*actual, root.path))
        return fail(FileError::unsafe(UnsafePathReason::OutsideRoot));
      current_path = *actual;
    }
  }
  PreparedDestination prepared;
  prepared.path = current_path / components.back();
  prepared.parent = std::move(current);
  prepared.name = components.back();
  return prepared;
}

}  // namespace

Result<OpenedRoot, FileError> open_destination_root(const std::filesystem::path& root, bool create, FileSystem& fs) {
  auto slow = [&]() -> Result<OpenedRoot, FileError> {
    if (create) {
      if (auto created = create_destination_root(root); !created) return fail(created.error());
    }
    auto canonical = canonicalize_destination_root(root);
    if (!canonical) return fail(canonical.error());
    auto fd = open_checked_root(*canonical);
    if (!fd) return fail(fd.error());
    return OpenedRoot{std::move(*canonical), std::move(*fd)};
  };
  return open_root(root, fs, slow);
}

Result<PreparedDestination, FileError> prepare_destination_directory(const OpenedRoot& root,
                                                                     const std::filesystem::path& relative,
                                                                     FileSystem& fs) {
  std::vector<std::string> components;
  for (const auto& part : relative) {
    if (!part.empty()) components.push_back(part.string());
  }
  if (components.empty()) return fail(FileError::unsafe(UnsafePathReason::Empty));
  if (!root.fd) return fail(FileError::io_error("inspect_destination_directory", EBADF));
  if (components.size() == 1) {
    PreparedDestination prepared;
    prepared.path = root.path / components.back();
    prepared.parent = UniqueFd(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!prepared.parent) return fail(FileError::last_io("inspect_destination_directory"));
    prepared.name = components.back();
    return prepared;
  }
  // The parent folder in one call that refuses any link and anything that
  // leads out of the root; a missing folder, a rename racing the lookup or a
  // kernel without openat2 takes the walk one component at a time.
  std::string folder;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) folder += '/';
    folder += components[i];
  }
  UniqueFd parent(fs.openat2(root.fd.get(), folder.c_str(), kResolvedDirFlags, 0,
                             RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
  if (parent) {
    PreparedDestination prepared;
    prepared.path = root.path / folder / components.back();
    prepared.parent = std::move(parent);
    prepared.name = components.back();
    return prepared;
  }
  if (auto refused = refused_resolution(errno)) return fail(std::move(*refused));
  return walk_components(root, components, fs, nullptr);
}

Result<PreparedDestination, FileError> prepare_destination_directory(
    const std::filesystem::path& root, const std::filesystem::path& relative, FileSystem& fs) {
  auto opened = open_root(root, fs, [&]() -> Result<OpenedRoot, FileError> {
    auto fd = open_checked_root(root);
    if (!fd) return fail(fd.error());
    return OpenedRoot{root, std::move(*fd)};
  });
  if (!opened) return fail(opened.error());
  return prepare_destination_directory(*opened, relative, fs);
}

Result<void, FileError> make_destination_folder(const OpenedRoot& root, const std::filesystem::path& relative,
                                                std::vector<std::string>& made_in, FileSystem& fs) {
  std::vector<std::string> components;
  for (const auto& part : relative) {
    if (!part.empty()) components.push_back(part.string());
  }
  if (components.empty()) return fail(FileError::unsafe(UnsafePathReason::Empty));
  if (!root.fd) return fail(FileError::io_error("inspect_destination_directory", EBADF));
  std::string parent_path;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) parent_path += '/';
    parent_path += components[i];
  }
  // The parent in one call that refuses any link and anything that leads out
  // of the root (the root itself for a folder right below it); a missing
  // parent or a kernel without openat2 takes the walk, which makes the
  // folder itself too.
  UniqueFd opened;
  int parent = root.fd.get();
  if (!parent_path.empty()) {
    opened = UniqueFd(fs.openat2(root.fd.get(), parent_path.c_str(), kResolvedDirFlags, 0,
                                 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    if (!opened) {
      if (auto refused = refused_resolution(errno)) return fail(std::move(*refused));
      // The folder is then the parent of a name inside it; the name is not
      // looked at.
      components.emplace_back("-");
      auto walked = walk_components(root, components, fs, &made_in);
      if (!walked) return fail(walked.error());
      return {};
    }
    parent = opened.get();
  }
  const std::string& name = components.back();
  if (fs.mkdirat(parent, name.c_str(), 0777) == 0) {
    made_in.push_back(std::move(parent_path));
    return {};
  }
  if (errno != EEXIST) return fail(FileError::last_io("create_destination_directory"));
  // Something stands there already: only a folder, never a link to one.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(FileError::last_io("inspect_destination_directory"));
  if (S_ISLNK(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::Symlink));
  if (!S_ISDIR(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
  return {};
}

Result<void, FileError> flush_destination_folder(const OpenedRoot& root, const std::filesystem::path& relative,
                                                 FileSystem& fs) {
  UniqueFd folder;
  int fd = root.fd.get();
  if (!relative.empty()) {
    // Reached as the parents of a destination are: the folder is the parent
    // of a name inside it, which is not looked at.
    auto prepared = prepare_destination_directory(root, relative / "-", fs);
    if (!prepared) return fail(prepared.error());
    folder = std::move(prepared->parent);
    fd = folder.get();
  }
  if (fs.fsync(fd) != 0 && errno != EINVAL) return fail(FileError::last_io("sync_destination_directory"));
  return {};
}

Result<void, FileError> inspect_destination(const std::filesystem::path& destination,
                                            bool replace_allowed) {
  return inspect_by_path(destination, replace_allowed, false);
}

Result<void, FileError> inspect_destination_at(int parent, const std::string& name,
                                               bool replace_allowed) {
  return inspect_entry(parent, name, replace_allowed, false);
}

Result<void, FileError> inspect_part_path(const std::filesystem::path& part) {
  return inspect_by_path(part, false, true);
}

Result<void, FileError> inspect_part_path_at(int parent, const std::string& name) {
  return inspect_entry(parent, name, false, true);
}

std::optional<std::filesystem::path> hidden_part_path(const std::filesystem::path& destination) {
  return part_path_with(destination, true);
}

std::optional<std::filesystem::path> legacy_part_path(const std::filesystem::path& destination) {
  return part_path_with(destination, false);
}

}  // namespace tarnuvo::files
