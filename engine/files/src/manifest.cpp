/*
 * Turns the selected files and folders into the flat list of entries for a send.
 * build_send_manifest handles each item by the kind of its locator; for a plain folder it calls
 * manifest_walk_next until that returns an empty item, and passes each result to
 * add_manifest_entry. The walker keeps a stack of frames, each with an open descriptor, so entries
 * are inspected and opened relative to their parent folder. Links are skipped and tallied, and a
 * package with a link inside is treated according to the walker's mode. Entry count, depth and
 * folder width are bounded, and passing a bound fails the build.
 */
#include "tarnuvo/files/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {
namespace {

constexpr std::string_view kPackageExtensions[] = {"xcarchive", "app",    "framework",
                                                   "xcframework", "bundle", "appex",
                                                   "plugin",   "xpc",    "dsym"};

bool is_special(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

std::string join_relative(std::string_view prefix, std::string_view name) {
  // The root frame has an empty prefix, so its entries get no leading slash.
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '/';
  out += name;
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void saturating_add(std::uint64_t& counter, std::uint64_t amount = 1) {
  // The room left is compared before adding, so the sum cannot wrap; a full counter stays at its
  // maximum.
  counter = counter > std::numeric_limits<std::uint64_t>::max() - amount
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + amount;
}

void saturating_add32(std::uint32_t& counter, std::uint64_t amount) {
  std::uint64_t sum = static_cast<std::uint64_t>(counter) + amount;
  // The first test catches a wrap of the 64-bit addition. A counter of 4294967290 plus 10 exceeds
  // the 32-bit range and is stored as 4294967295.
  if (sum < amount || sum > std::numeric_limits<std::uint32_t>::max())
    counter = std::numeric_limits<std::uint32_t>::max();
  else
    counter = static_cast<std::uint32_t>(sum);
}

// Looks through a package, opened below `parent` as `name`, for a link. True
// when one is found. Every folder is opened from its parent's descriptor.
Result<bool, DirectoryError> package_holds_link(FileSystem& fs, int parent, const std::string& name,
                                                std::size_t depth) {
  // Each pending folder keeps its parent's descriptor and is opened when its
  // turn comes; siblings share the parent, so few folders are open at once.
  struct Pending {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
    std::size_t depth;
  };
  // Duplicated so the pending entries can own it; the caller's descriptor stays open when the last
  // of them goes.
  auto outer = std::make_shared<UniqueFd>(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!*outer) return fail(DirectoryError::last_io("read_manifest_directory"));
  std::vector<Pending> stack{{outer, name, depth}};
  // Counts the entries of the whole package, on top of the per-folder bound in list_walk_folder.
  std::uint64_t count = 0;
  while (!stack.empty()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    const std::size_t folder_depth = pending.depth;
    auto opened = open_walk_folder(pending.parent->get(), pending.name, fs);
    if (!opened) return fail(opened.error());
    auto folder = std::make_shared<UniqueFd>(std::move(*opened));
    // The folder path can be empty because only the entry names are read here.
    auto listing = list_walk_folder(folder->get(), "");
    if (!listing) return fail(listing.error());
    for (const auto& entry : *listing) {
      if (++count > kMaxManifestEntries)
        return fail(DirectoryError::of(DirectoryErrorKind::too_many_entries, kMaxManifestEntries));
      struct stat st {};
      if (::fstatat(folder->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(DirectoryError::last_io("inspect_package_entry"));
      // One link settles the answer, so the rest of the package goes unread.
      if (S_ISLNK(st.st_mode)) return true;
      if (S_ISDIR(st.st_mode)) {
        // The depth passed in is that of the package itself, so a folder directly inside it is one
        // deeper, as manifest_walk_next would count it.
        if (folder_depth + 1 > kMaxWalkDepth)
          return fail(DirectoryError::of(DirectoryErrorKind::too_deep, kMaxWalkDepth));
        stack.push_back(Pending{folder, entry.name, folder_depth + 1});
      }
    }
  }
  return false;
}

void record_example(std::vector<std::string>& examples, std::uint64_t& count, const std::string& path) {
  // The count goes on after the example list is full; merge_examples derives the omitted number
  // from the difference.
  saturating_add(count);
  if (examples.size() < kMaxLinkExamples) examples.push_back(path);
}

void merge_examples(std::optional<SymlinkSummary>& summary, const ManifestWalker& walker,
                    const std::string& name) {
  if (walker.linked_package_count == 0 && walker.loose_link_count == 0) return;
  // Created for the first folder that has links, so a selection without any keeps an empty
  // summary.
  if (!summary) summary.emplace();
  // First come the links the walker counted but kept no example of: 12 counted with 5 kept adds 7.
  // The merge below then adds those that no longer fit, because each list's limit applies across
  // all selected folders together.
  saturating_add32(summary->omitted_count,
                   walker.linked_package_count - walker.linked_package_examples.size());
  saturating_add32(summary->omitted_count, walker.loose_link_count - walker.loose_link_examples.size());
  auto merge = [&](std::vector<std::string>& into, const std::vector<std::string>& examples) {
    for (const auto& example : examples) {
      if (into.size() < kMaxLinkExamples)
        into.push_back(name + "/" + example);
      else
        saturating_add32(summary->omitted_count, 1);
    }
  };
  merge(summary->linked_packages, walker.linked_package_examples);
  merge(summary->loose_links, walker.loose_link_examples);
}

// Uses a separate locale object, so lowercasing does not depend on the process locale. A null
// result is kept too, and lowercase_utf8 then folds only A to Z.
locale_t utf8_locale() {
  static locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

}  // namespace

std::string lowercase_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = utf8::decode_next(text, pos);
    // An undecodable byte is copied as it is and stepped over, so malformed input still ends the
    // loop. On success the loop relies on decode_next to advance pos.
    if (!scalar) {
      out.push_back(text[pos++]);
      continue;
    }
    char32_t lower = *scalar;
    if (locale != static_cast<locale_t>(0))
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*scalar), locale));
    else if (*scalar >= U'A' && *scalar <= U'Z')
      lower = *scalar - U'A' + U'a';
    utf8::append(out, lower);
  }
  return out;
}

bool is_package_name(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot at index 0 is refused, so .app is an ordinary name while Demo.app and demo.APP are
  // packages. Only the part after the last dot counts.
  if (dot == std::string_view::npos || dot == 0) return false;
  auto extension = name.substr(dot + 1);
  return std::any_of(std::begin(kPackageExtensions), std::end(kPackageExtensions),
                     [&](std::string_view known) { return equals_ascii_ignore_case(extension, known); });
}

// With AT_FDCWD, as read_manifest_directory passes it, the name may be a whole path, and
// O_NOFOLLOW then covers just its last component.
Result<UniqueFd, DirectoryError> open_walk_folder(int parent, const std::string& name, FileSystem& fs) {
  // A link or a non-folder at the name (ELOOP, ENOTDIR) is refused, never followed.
  UniqueFd folder(fs.openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder) return fail(DirectoryError::last_io("read_manifest_directory"));
  return folder;
}

// Borrows folder_fd, which stays open for the caller's later fstatat and openat calls. The folder
// argument only builds each entry's path; all access goes through the descriptor.
Result<std::vector<DirectoryEntry>, DirectoryError> list_walk_folder(
    int folder_fd, const std::filesystem::path& folder) {
  // The listing reads its own descriptor on the same open folder.
  UniqueFd fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(DirectoryError::last_io("read_manifest_directory"));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail(DirectoryError::last_io("read_manifest_directory"));
  // The listing owns the descriptor from here on.
  fd.release();
  std::vector<DirectoryEntry> entries;
  auto finish = [&](auto result) {
    ::closedir(dir);
    return result;
  };
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // The error is built before finish calls closedir, which may change errno.
      if (errno != 0)
        return finish(Result<std::vector<DirectoryEntry>, DirectoryError>(
            fail(DirectoryError::last_io("read_manifest_entry"))));
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Tested before adding, so exactly kMaxDirectoryEntries names pass and the next one fails the
    // listing.
    if (entries.size() >= kMaxDirectoryEntries)
      return finish(Result<std::vector<DirectoryEntry>, DirectoryError>(
          fail(DirectoryError::of(DirectoryErrorKind::directory_too_wide, kMaxDirectoryEntries))));
    // A single name that is not UTF-8 fails the whole listing; it is not silently left out.
    if (!utf8::is_valid(name))
      return finish(Result<std::vector<DirectoryEntry>, DirectoryError>(
          fail(DirectoryError::of(DirectoryErrorKind::non_utf8_path))));
    entries.push_back(DirectoryEntry{std::string(name), folder / std::string(name)});
  }
  ::closedir(dir);
  // readdir promises no order; sorting by name makes the order of the walk, and so of the
  // manifest, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<DirectoryEntry>, DirectoryError> read_manifest_directory(
    const std::filesystem::path& folder, FileSystem& fs) {
  auto opened = open_walk_folder(AT_FDCWD, folder.string(), fs);
  if (!opened) return fail(opened.error());
  return list_walk_folder(opened->get(), folder);
}

Result<ManifestWalker, DirectoryError> inspect_manifest_root_op(const std::filesystem::path& folder,
                                                                std::uint8_t mode, FileSystem& fs) {
  // The selected folder itself must not be a link; what was opened is judged.
  UniqueFd root(fs.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!root) {
    // With these open flags a link or a non-folder shows up as one of these two codes; other
    // failures are passed on as I/O errors.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(DirectoryError::of(DirectoryErrorKind::root_not_directory));
    return fail(DirectoryError::last_io("inspect_manifest_root"));
  }
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(DirectoryError::last_io("inspect_manifest_root"));
  if (!S_ISDIR(st.st_mode)) return fail(DirectoryError::of(DirectoryErrorKind::root_not_directory));
  auto listing = list_walk_folder(root.get(), folder);
  if (!listing) return fail(listing.error());
  ManifestWalker walker;
  walker.fs = &fs;
  walker.mode = mode;
  // The root frame has depth 0 and takes over the descriptor, which stays open until the frame is
  // popped.
  walker.frames.push_back(ManifestWalker::Frame{"", std::move(*listing), 0, 0, false, std::move(root)});
  return walker;
}

// Yields one item per call, a folder ahead of its contents. Skipped entries do not end the call:
// the loop goes on until there is an item, an error or no frame left, which gives an empty
// optional.
Result<std::optional<WalkItem>, DirectoryError> manifest_walk_next(ManifestWalker& walker) {
  // An error is final. Dropping the frames closes the folders they hold, and later calls return an
  // empty item that looks like a normal end, so the caller must act on the first error.
  auto stop = [&](DirectoryError error) -> Result<std::optional<WalkItem>, DirectoryError> {
    walker.frames.clear();
    walker.done = true;
    return fail(std::move(error));
  };
  while (!walker.done && !walker.frames.empty()) {
    auto& frame = walker.frames.back();
    // A finished listing is popped, which closes that folder and resumes its parent at the stored
    // next index.
    if (frame.next >= frame.listing.size()) {
      walker.frames.pop_back();
      continue;
    }
    DirectoryEntry entry = std::move(frame.listing[frame.next++]);
    std::string relative = join_relative(frame.relative, entry.name);
    // Depth, package flag and descriptor are copied out of the frame, because the push_back at the
    // end may move the frames and leave the reference dangling.
    const std::size_t depth = frame.depth + 1;
    const bool in_package = frame.in_package;
    const int parent = frame.folder.get();
    if (auto valid = validate_relative_path(relative); !valid)
      return stop(DirectoryError::wrap(valid.error()));
    struct stat st {};
    if (::fstatat(parent, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return stop(DirectoryError::last_io("inspect_manifest_entry"));
    if (S_ISLNK(st.st_mode)) {
      // A skipped link is tallied but does not count toward item_count.
      record_example(walker.loose_link_examples, walker.loose_link_count, relative);
      continue;
    }
    // FIFOs, sockets and devices are reported, never opened.
    if (is_special(st.st_mode)) {
      DirectoryError special = DirectoryError::of(DirectoryErrorKind::special_source);
      special.entry = std::move(relative);
      return stop(std::move(special));
    }

    bool is_folder = S_ISDIR(st.st_mode);
    bool enters_package = false;
    if (is_folder) {
      if (depth > kMaxWalkDepth) return stop(DirectoryError::of(DirectoryErrorKind::too_deep, kMaxWalkDepth));
      // Inside a package the test is not repeated, since package_holds_link has already looked
      // through its nested folders.
      if (!in_package && is_package_name(entry.name)) {
        auto holds_link = package_holds_link(*walker.fs, parent, entry.name, depth);
        if (!holds_link) return stop(holds_link.error());
        if (*holds_link) {
          record_example(walker.linked_package_examples, walker.linked_package_count, relative);
          // In mode 3 the package becomes a single item and its contents are not walked. In other
          // modes it is left out and shows up only in the linked package tally.
          if (walker.mode != 3) continue;
          saturating_add(walker.item_count);
          if (walker.item_count > kMaxManifestEntries)
            return stop(DirectoryError::of(DirectoryErrorKind::too_many_entries, kMaxManifestEntries));
          return std::optional<WalkItem>(WalkItem{relative, entry.path, 0, WalkItemKind::package});
        }
        enters_package = true;
      }
    }
    saturating_add(walker.item_count);
    if (walker.item_count > kMaxManifestEntries)
      return stop(DirectoryError::of(DirectoryErrorKind::too_many_entries, kMaxManifestEntries));
    if (!is_folder) {
      return std::optional<WalkItem>(
          WalkItem{relative, entry.path, static_cast<std::uint64_t>(st.st_size), WalkItemKind::file});
    }
    // Opened from the parent's descriptor: a folder swapped for a link since
    // it was inspected is refused here.
    auto opened = open_walk_folder(parent, entry.name, *walker.fs);
    if (!opened) return stop(opened.error());
    auto listing = list_walk_folder(opened->get(), entry.path);
    if (!listing) return stop(listing.error());
    // The next call starts inside this folder. Once a package is entered, the flag passes down to
    // all folders below it.
    walker.frames.push_back(ManifestWalker::Frame{relative, std::move(*listing), 0, depth,
                                                  in_package || enters_package, std::move(*opened)});
    return std::optional<WalkItem>(WalkItem{relative, entry.path, 0, WalkItemKind::directory});
  }
  return std::optional<WalkItem>{};
}

// Wrapped file, directory and lease errors answer with the inner error's code. If the payload does
// not match the kind, the break leads to file.io.
std::string ManifestError::code() const {
  switch (kind) {
    case ManifestErrorKind::too_many_entries: return "manifest.too_many_entries";
    case ManifestErrorKind::case_collision: return "manifest.case_collision";
    case ManifestErrorKind::special_source: return "manifest.special_source";
    case ManifestErrorKind::source_changed: return "file.source_changed";
    case ManifestErrorKind::source_metadata: return "file.source_metadata";
    case ManifestErrorKind::source_seek: return "file.source_seek";
    case ManifestErrorKind::cancelled: return "transfer.cancelled";
    case ManifestErrorKind::file:
      if (const auto* file = get<FileError>()) return std::string(file->code());
      break;
    case ManifestErrorKind::directory:
      if (const auto* directory = get<DirectoryError>()) return directory_error_code(*directory);
      break;
    case ManifestErrorKind::lease:
      if (const auto* lease = get<LeaseError>()) return std::string(lease->code());
      break;
  }
  return "file.io";
}

Result<void, ManifestError> add_manifest_entry(ManifestEntries& manifest, ManifestSourceEntry entry) {
  if (manifest.entries.size() >= kMaxManifestEntries) return fail(ManifestError::of(ManifestErrorKind::too_many_entries));
  if (auto valid = validate_relative_path(entry.relative_path); !valid)
    return fail(ManifestError::file(std::move(valid.error())));
  if (!manifest.seen.insert(blake3(lowercase_utf8(entry.relative_path))).second)
    return fail(ManifestError::of(ManifestErrorKind::case_collision));
  manifest.entries.push_back(std::move(entry));
  return {};
}

Result<SendManifest, ManifestError> build_send_manifest(std::span<const SelectedFileMetadata> sources,
                                                        std::uint8_t link_policy,
                                                        const CancelProbe& cancel, FileSystem& fs) {
  ManifestEntries manifest;
  std::optional<SymlinkSummary> summary;
  auto folder_entry = [](const std::string& path) {
    return ManifestSourceEntry{path, std::nullopt, std::nullopt, 0, true};
  };
  auto file_entry = [](const std::string& path, std::string source, std::uint64_t size) {
    return ManifestSourceEntry{path, std::move(source), std::nullopt, size, false};
  };
  const ManifestError changed = ManifestError::of(ManifestErrorKind::source_changed);

  for (const auto& item : sources) {
    if (auto valid = validate_relative_path(item.name); !valid) return fail(ManifestError::file(std::move(valid.error())));
    std::string_view locator = item.path;
    // A leased directory adds only its own folder entry and is not listed here. Files below it are
    // separate items with kDirectoryFilePrefix, handled further down.
    if (locator.starts_with(kDirectoryLeasePrefix)) {
      if (!item.is_directory || item.size != 0) return fail(changed);
      if (auto added = add_manifest_entry(manifest, folder_entry(item.name)); !added) return fail(added.error());
      continue;
    }
    if (locator.starts_with(kFileLeasePrefix)) {
      if (item.is_directory) return fail(changed);
      // The open file must still be a regular file of the selected size, so one that grew or
      // shrank since the selection is refused as changed.
      auto file = resolve_file_lease(locator);
      if (!file) return fail(ManifestError::lease(std::move(file.error())));
      struct stat st {};
      if (::fstat(file->get(), &st) != 0) {
        return fail(ManifestError::io(ManifestErrorKind::source_metadata, IoError::from_errno("fstat_source", errno)));
      }
      if (!S_ISREG(st.st_mode)) return fail(changed);
      off_t end = ::lseek(file->get(), 0, SEEK_END);
      if (end < 0) {
        return fail(ManifestError::io(ManifestErrorKind::source_seek, IoError::from_errno("seek_source", errno)));
      }
      if (static_cast<std::uint64_t>(end) != item.size) return fail(changed);
      if (auto added = add_manifest_entry(manifest, file_entry(item.name, item.path, item.size)); !added)
        return fail(added.error());
      continue;
    }
    // Nothing is opened for these items: name and size come from the selection as given.
    // open_directory_lease_source is the function that handles such locators.
    if (locator.starts_with(kDirectoryFilePrefix)) {
      if (item.is_directory) return fail(changed);
      if (auto added = add_manifest_entry(manifest, file_entry(item.name, item.path, item.size)); !added)
        return fail(added.error());
      continue;
    }

    struct stat st {};
    // lstat looks at the name itself, so a file swapped for a link after the selection is seen as
    // a link and refused as changed.
    if (::lstat(item.path.c_str(), &st) != 0) {
      return fail(ManifestError::io(ManifestErrorKind::source_metadata, IoError::from_errno("lstat_source", errno)));
    }
    if (S_ISLNK(st.st_mode)) return fail(changed);
    if (!item.is_directory) {
      // The size test comes first, so a FIFO or device whose size differs from the selection is
      // reported as changed, not as special.
      if (S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != item.size) return fail(changed);
      if (is_special(st.st_mode)) return fail(ManifestError::of(ManifestErrorKind::special_source));
      if (auto added = add_manifest_entry(manifest, file_entry(item.name, item.path, item.size)); !added)
        return fail(added.error());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(changed);
    if (auto added = add_manifest_entry(manifest, folder_entry(item.name)); !added) return fail(added.error());
    // Shifts the policy to the walker's numbering: link_policy 2 becomes mode 3, the one that
    // keeps linked packages as items.
    auto walker = inspect_manifest_root_op(item.path, static_cast<std::uint8_t>(link_policy + 1), fs);
    if (!walker) return fail(ManifestError::directory(std::move(walker.error())));
    while (true) {
      // Asked before each step's I/O, so a cancelled send does not first
      // list or check another folder.
      if (cancel && cancel()) return fail(ManifestError::of(ManifestErrorKind::cancelled));
      auto next = manifest_walk_next(*walker);
      if (!next) {
        // A refused entry is named as the manifest would name it.
        if (!next.error().entry.empty()) next.error().entry = item.name + "/" + next.error().entry;
        return fail(ManifestError::directory(std::move(next.error())));
      }
      if (!*next) break;
      const WalkItem& walked = **next;
      std::string path = item.name + "/" + walked.relative_path;
      ManifestSourceEntry entry;
      switch (walked.kind) {
        case WalkItemKind::file:
          entry = file_entry(path, walked.path.string(), walked.size);
          break;
        case WalkItemKind::directory:
          entry = folder_entry(path);
          break;
        case WalkItemKind::package:
          // Demo.app inside the selected folder Work becomes Work/Demo.app.tar.gz. The package
          // folder's path goes in the third field, the source stays empty and the size is entered
          // as 0.
          entry = ManifestSourceEntry{path + ".tar.gz", std::nullopt, walked.path, 0, false};
          break;
      }
      if (auto added = add_manifest_entry(manifest, std::move(entry)); !added) return fail(added.error());
    }
    // Runs once the walk is complete, because the omitted numbers are derived from the final
    // counts.
    merge_examples(summary, *walker, item.name);
  }
  return SendManifest{std::move(manifest.entries), std::move(summary)};
}

}  // namespace tarnuvo::files
