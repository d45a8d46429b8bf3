/*
 * Settles where the files of an incoming transfer may land below a destination root, and prepares
 * the folders for them. A planned path is compared with what stands on the disk and in the stored
 * transfers, and the answer is to keep the path, take a numbered one, replace, skip or ask.
 * Planning itself creates nothing, so the set of claimed names is what keeps two files of one plan
 * apart and must be passed from call to call. Folder creation and folder flushing are separate
 * steps, each working from a freshly opened root.
 */
#include "tarnuvo/receive/destinations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/files/part_file.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/source.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::receive {
namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, so a dangling link counts as existing. A failed lookup of any kind,
// not just a missing entry, reads as absent.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Looks at a link's target, so a dangling link reads as absent here while exists_no_follow reports
// it.
bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Checks both the hidden and the legacy part name of the destination. A name that cannot be formed
// is passed over.
std::vector<fs::path> present_part_files(const fs::path& destination) {
  std::vector<fs::path> out;
  for (auto candidate : {files::hidden_part_path(destination), files::legacy_part_path(destination)}) {
    if (candidate && exists_no_follow(*candidate)) out.push_back(std::move(*candidate));
  }
  return out;
}

// Valid UTF-8 comes back unchanged; otherwise each byte that starts no valid sequence becomes
// U+FFFD. The bytes 61 FF 62 give "a", U+FFFD, "b". Different raw paths can therefore share one
// text, which makes it fit for storing and comparing but not for opening a file.
std::string lossy_text(const fs::path& path) {
  const std::string& raw = path.native();
  if (utf8::is_valid(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // Copy the longest valid prefix one byte at a time; replace a bad byte.
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte only proposes a length; is_valid decides. A stray continuation byte keeps
    // length 1 and fails there, and a sequence cut off by the end of the text is replaced byte by
    // byte.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= raw.size() && utf8::is_valid(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

std::string destination_root_text(const fs::path& root) { return lossy_text(root); }

bool has_bidi_control(std::string_view text) {
  // U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != 0xE2) continue;
    const auto b = static_cast<unsigned char>(text[i + 1]);
    const auto c = static_cast<unsigned char>(text[i + 2]);
    if (b == 0x80 && c >= 0xAA && c <= 0xAE) return true;
    if (b == 0x81 && c >= 0xA6 && c <= 0xA9) return true;
  }
  return false;
}

// True means that part files stand at this destination and the database has the path in use, so
// nothing was touched. False means the path is not held by a stored transfer, but part files may
// still be there: unrecorded ones are kept and a failed removal is only logged.
Result<bool, ReceiveError> release_stale_part_files(const fs::path& root, std::string_view root_text,
                                                    std::string_view relative,
                                                    storage::SharedConnection& database) {
  const fs::path destination = root / fs::path(std::string(relative));
  auto present = present_part_files(destination);
  // Without a part file on disk the database is not asked at all.
  if (present.empty()) return false;
  auto in_use = database.with([&](storage::Connection& c) {
    return storage::destination_path_in_use(c, root_text, relative);
  });
  if (!in_use) return fail(ReceiveError::storage(in_use.error()));
  if (*in_use) return true;
  for (const auto& part : present) {
    // Only a part file this engine wrote is ours to remove; one that no
    // receive row names may belong to another program still writing it.
    auto recorded = database.with([&](storage::Connection& c) {
      return storage::receive_part_file_recorded(c, root_text, lossy_text(part));
    });
    // A storage error ends the loop at once; a part file handled before it stays removed.
    if (!recorded) return fail(ReceiveError::storage(recorded.error()));
    if (!*recorded) continue;
    auto removed = files::remove_part_file(root, part);
    if (!removed) state::log_engine_event(files::part_file_remove_failed_line(removed.error()));
  }
  return false;
}

// Numbers the name before its last extension: "docs/a.tar.gz" becomes "docs/a.tar (1).gz", then
// "docs/a.tar (2).gz". The first candidate free in the claimed set, on the disk and among part
// files is claimed and returned.
Result<std::string, ReceiveError> unique_destination_name(const fs::path& root, std::string_view relative,
                                                          ClaimedNames& claimed) {
  const std::string rel(relative);
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || !utf8::is_valid(name)) return fail(ReceiveError::of(ReceiveErrorKind::unsafe_name));
  std::string base = name;
  std::optional<std::string> extension;
  // A dot in first place starts a hidden name, not an extension: ".profile" becomes ".profile
  // (1)".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  for (int n = 1; n <= kMaxUniqueNameCandidates; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (extension) candidate += "." + *extension;
    const std::string path = parent.empty() ? candidate : parent + "/" + candidate;
    // Claims are compared in lower case, so "A (1).txt" and "a (1).txt" cannot both be given out,
    // while the returned path keeps its own case.
    const std::string lowered = files::lowercase_utf8(path);
    if (claimed.contains(lowered)) continue;
    const fs::path destination = root / fs::path(path);
    // Without following links: a dangling link still holds its name.
    if (exists_no_follow(destination)) continue;
    // A part file beside the candidate means another receive may be heading for that name.
    if (!present_part_files(destination).empty()) continue;
    claimed.insert(lowered);
    return path;
  }
  return fail(ReceiveError::of(ReceiveErrorKind::rename_exhausted));
}

Result<DestinationOutcome, ReceiveError> plan_destination_conflict(
    const fs::path& root, std::string_view relative, std::uint64_t expected_size,
    const std::optional<Digest32>& expected_hash, ConflictPolicy policy,
    const std::optional<LookupContext>& lookup, ClaimedNames& claimed) {
  DestinationOutcome outcome{std::string(relative)};
  const fs::path destination = root / fs::path(std::string(relative));
  // A dangling link counts as free here, and the planned path is returned unchanged.
  if (!exists_following(destination)) return outcome;

  bool identical = false;
  bool unreadable = false;
  if (expected_hash && lookup && lookup->database) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0)
      return fail(ReceiveError::of(ReceiveErrorKind::destination_metadata));
    // A link is not a regular file under lstat, and another size cannot have the same content;
    // both go straight to the policy without any hashing.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected_size) {
      bool decided = false;
      // A stored hash whose size, time and file key still match spares reading the whole file.
      // Without a match, or when the lookup fails, the content is hashed below.
      if (auto print = files::file_fingerprint(destination)) {
        storage::FinalFileFingerprint stored;
        stored.size = print->size;
        stored.final_mtime_ns = static_cast<std::int64_t>(print->final_mtime_ns);
        stored.final_file_key = storage::Bytes(print->final_file_key.begin(), print->final_file_key.end());
        auto found = lookup->database->with([&](storage::Connection& c) {
          return storage::find_completed_file_hash(c, lookup->root_text, relative, stored);
        });
        if (found && *found) {
          identical = **found == *expected_hash;
          decided = true;
        }
      }
      if (!decided) {
        auto hashed = [&]() -> Result<Digest32, files::FileError> {
          auto source = files::open_source_no_follow(destination);
          if (!source) return fail(source.error());
          if (auto r = files::read_source_to_end(*source); !r) return fail(r.error());
          return files::check_source_final_metadata(std::move(*source));
        }();
        if (hashed) {
          // An existing file that may not be read is left to the policy as not identical; any
          // other read failure ends the planning.
          identical = *hashed == *expected_hash;
        } else if (files::file_error_code(hashed.error()) == "file.permission_denied") {
          unreadable = true;
        } else {
          return fail(ReceiveError::file(hashed.error()));
        }
      }
    }
  }
  // Identical content is skipped whatever the policy says, even under overwrite or rename.
  if (identical) {
    outcome.skip = true;
    return outcome;
  }
  switch (policy) {
    case ConflictPolicy::ask:
      outcome.needs_decision = true;
      outcome.existing_unreadable = unreadable;
      break;
    case ConflictPolicy::rename: {
      auto name = unique_destination_name(root, relative, claimed);
      if (!name) return fail(name.error());
      outcome.relative_path = std::move(*name);
      break;
    }
    case ConflictPolicy::overwrite:
      outcome.replace_existing = true;
      break;
    case ConflictPolicy::skip:
      outcome.skip = true;
      break;
  }
  return outcome;
}

// Creates the root and the folders below it, stopping at the first failure; folders made before
// that stay. Returns the collected made_in entries, sorted and without duplicates.
Result<std::vector<std::string>, ReceiveError> create_destination_directories(const fs::path& root,
                                                                              std::vector<std::string> folders,
                                                                              files::FileSystem& file_system) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ReceiveError::of(ReceiveErrorKind::create_destination));
  auto opened = files::open_destination_root(root, false, file_system);
  if (!opened) return fail(ReceiveError::of(ReceiveErrorKind::canonicalize_destination));
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  // Sorting by the number of slashes puts parents first: "a" (0), "a/b" (1), "a/b/c" (2).
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  // Each folder from the root's descriptor, its parent (made before it) in
  // one lookup that follows no link and stays below the root.
  std::vector<std::string> made_in;
  for (const auto& folder : folders) {
    auto made = files::make_destination_folder(*opened, fs::path(folder), made_in, file_system);
    if (made) continue;
    const auto& error = made.error();
    if (error.kind == files::FileErrorKind::unsafe_path) {
      if (error.reason == files::UnsafePathReason::OutsideRoot) return fail(ReceiveError::file(error));
      // A file or a link stands where a folder belongs.
      return fail(ReceiveError::of(ReceiveErrorKind::destination_conflict));
    }
    if (error.kind == files::FileErrorKind::io && error.io.operation == "create_destination_directory")
      return fail(ReceiveError::of(ReceiveErrorKind::create_directory));
    return fail(ReceiveError::of(ReceiveErrorKind::destination_metadata));
  }
  // std::unique drops adjacent duplicates only, so the sort has to come first.
  std::sort(made_in.begin(), made_in.end());
  made_in.erase(std::unique(made_in.begin(), made_in.end()), made_in.end());
  return made_in;
}

// A failed flush answers with the general create_directory error; the precise file code appears in
// the log line alone.
Result<void, ReceiveError> flush_destination_folder(const fs::path& root, const std::string& folder,
                                                    files::FileSystem& file_system) {
  auto opened = files::open_destination_root(root, false, file_system);
  if (!opened) return fail(ReceiveError::of(ReceiveErrorKind::canonicalize_destination));
  auto flushed = files::flush_destination_folder(*opened, fs::path(folder), file_system);
  if (!flushed) {
    state::log_engine_event_throttled_owned("RECV create_directory_flush",
                                            "RECV create_directory_flush_failed code=" +
                                                files::file_error_code(flushed.error()));
    return fail(ReceiveError::of(ReceiveErrorKind::create_directory));
  }
  return {};
}

}  // namespace tarnuvo::receive
