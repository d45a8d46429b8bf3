#pragma once
// The walk of a send's selection into a bounded, ordered manifest.
//
// Selected folders are walked depth-first with every listing sorted by the
// UTF-8 bytes of the names, so one tree always gives one manifest. Links are
// never followed: they are left out and reported. Package folders (by their
// extension) without links travel as folders; with a link they are left out,
// or sent as one archive when the link policy asks for it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/interface_codec/interface_records.hpp"

namespace tarnuvo::files {

inline constexpr std::size_t kMaxDirectoryEntries = 10000;
inline constexpr std::uint64_t kMaxManifestEntries = 100000;
inline constexpr std::size_t kMaxWalkDepth = 64;
inline constexpr std::size_t kMaxLinkExamples = 10;

// Asked once per walk item (and per archive entry); true stops with "transfer.cancelled".
using CancelProbe = std::function<bool()>;

// One selected item as the interface sends it.
using SelectedFileMetadata = interface_codec::SelectedFileMetadata;

struct ManifestSourceEntry {
  std::string relative_path;                            // "/"-separated
  std::optional<std::string> source;                    // path or lease token; none for folders, packages
  std::optional<std::filesystem::path> package_source;  // the package folder to archive
  std::uint64_t size = 0;
  bool is_directory = false;

  bool operator==(const ManifestSourceEntry&) const = default;
};

struct SymlinkSummary {
  std::vector<std::string> linked_packages;  // at most 10
  std::vector<std::string> loose_links;      // at most 10
  std::uint32_t omitted_count = 0;           // saturating
  bool operator==(const SymlinkSummary&) const = default;
};

struct SendManifest {
  std::vector<ManifestSourceEntry> entries;
  std::optional<SymlinkSummary> summary;
};

struct DirectoryEntry {
  std::string name;
  std::filesystem::path path;
};

// A folder's entries (at most 10000, UTF-8 names) sorted by name bytes. The
// folder's last component must not be a link.
Result<std::vector<DirectoryEntry>, DirectoryError> read_manifest_directory(
    const std::filesystem::path& folder, FileSystem& fs = file_system());

// Opens `name` inside the open folder `parent` as a folder without following
// a link (io "read_manifest_directory" when it is a link or no folder now).
// Walks go from folder to folder this way, so a folder swapped for a link
// between two steps is refused rather than followed.
Result<UniqueFd, DirectoryError> open_walk_folder(int parent, const std::string& name,
                                                  FileSystem& fs = file_system());

// The entries of an open folder, as `read_manifest_directory` gives them;
// `folder` is the path the entries' paths are built on.
Result<std::vector<DirectoryEntry>, DirectoryError> list_walk_folder(int folder_fd,
                                                                     const std::filesystem::path& folder);

// True for the package extensions (app, bundle, framework, ...), ASCII case ignored.
bool is_package_name(std::string_view name);

enum class WalkItemKind { directory, file, package };

struct WalkItem {
  std::string relative_path;  // within the selected folder
  std::filesystem::path path;
  std::uint64_t size = 0;     // files only
  WalkItemKind kind = WalkItemKind::file;
};

class ManifestWalker {
 public:
  struct Frame {
    std::string relative;
    std::vector<DirectoryEntry> listing;
    std::size_t next = 0;
    std::size_t depth = 0;
    bool in_package = false;
    UniqueFd folder;  // the open folder; its entries are inspected and opened from it
  };

  FileSystem* fs = &file_system();  // what the walk opens its folders through
  std::vector<Frame> frames;
  std::vector<std::string> linked_package_examples;
  std::uint64_t linked_package_count = 0;
  std::vector<std::string> loose_link_examples;
  std::uint64_t loose_link_count = 0;
  std::uint64_t item_count = 0;
  bool done = false;
  std::uint8_t mode = 1;  // link policy + 1
};

// Checks the selected folder (a folder, not a link) and lists it; the walk
// opens its folders through `fs`.
Result<ManifestWalker, DirectoryError> inspect_manifest_root_op(const std::filesystem::path& folder,
                                                                std::uint8_t mode,
                                                                FileSystem& fs = file_system());

// The next item, nothing at the end, or the failure that ended the walk.
Result<std::optional<WalkItem>, DirectoryError> manifest_walk_next(ManifestWalker& walker);

// Why a selection gave no manifest.
enum class ManifestErrorKind : std::uint8_t {
  too_many_entries,  // "manifest.too_many_entries"
  case_collision,    // "manifest.case_collision"
  special_source,    // "manifest.special_source"
  source_changed,    // "file.source_changed": the item is not what was selected
  source_metadata,   // "file.source_metadata": its status could not be read (IoError)
  source_seek,       // "file.source_seek": a leased file's end could not be found (IoError)
  cancelled,         // "transfer.cancelled"
  file,              // FileError: a name the path rule refuses, under its code
  directory,         // DirectoryError: the walk's failure, under `directory_error_code`
  lease,             // LeaseError: a file lease that cannot be resolved, under its code
};

struct ManifestError {
  ManifestErrorKind kind = ManifestErrorKind::source_changed;
  std::variant<std::monostate, IoError, FileError, DirectoryError, LeaseError> data;

  static ManifestError of(ManifestErrorKind kind) { return {kind, std::monostate{}}; }
  // source_metadata or source_seek with the failed call.
  static ManifestError io(ManifestErrorKind kind, IoError cause) { return {kind, std::move(cause)}; }
  static ManifestError file(FileError error) { return {ManifestErrorKind::file, std::move(error)}; }
  static ManifestError directory(DirectoryError error) { return {ManifestErrorKind::directory, std::move(error)}; }
  static ManifestError lease(LeaseError error) { return {ManifestErrorKind::lease, std::move(error)}; }

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }
  // The stable code text (see the kinds).
  std::string code() const;
  bool operator==(const ManifestError&) const = default;
};

// Manifest entries under construction with the digests of their lower-cased paths.
struct ManifestEntries {
  std::vector<ManifestSourceEntry> entries;
  std::set<Digest> seen;
};

// Appends one entry after the entry limit, the path rule and the check that no
// earlier path differs from it only in letter case.
Result<void, ManifestError> add_manifest_entry(ManifestEntries& manifest, ManifestSourceEntry entry);

// Unicode lower-casing (simple case mapping) of UTF-8 text.
std::string lowercase_utf8(std::string_view text);

// Turns the selection into the manifest; the first failure ends it.
Result<SendManifest, ManifestError> build_send_manifest(std::span<const SelectedFileMetadata> sources,
                                                        std::uint8_t link_policy,
                                                        const CancelProbe& cancel,
                                                        FileSystem& fs = file_system());

}  // namespace tarnuvo::files
