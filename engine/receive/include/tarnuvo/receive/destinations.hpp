#pragma once
// Where the entries of an accepted transfer land below its destination root:
// leftover part files of earlier receives, the conflict decision for one
// file, "keep both" names and the manifest's folders. Every operation is
// synchronous and runs inside a job on the blocking pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/receive/error.hpp"
#include "tarnuvo/storage/database.hpp"

namespace tarnuvo::receive {

using files::ConflictPolicy;
using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr int kMaxUniqueNameCandidates = 10000;

// Lower-cased relative paths that a renamed entry may not take: every entry
// of the manifest and every name given out so far in one manifest reception.
using ClaimedNames = std::set<std::string, std::less<>>;

// The destination decision for one file entry.
struct DestinationOutcome {
  std::string relative_path;
  bool replace_existing = false;
  bool skip = false;
  bool needs_decision = false;
  bool existing_unreadable = false;
  bool operator==(const DestinationOutcome&) const = default;
};

// The database and the root as stored with the transfer, for the lookup of a
// file this engine received before.
struct LookupContext {
  storage::SharedConnection* database = nullptr;
  std::string root_text;
};

// The root as text in the form storage keeps destination roots (invalid
// UTF-8 replaced).
std::string destination_root_text(const std::filesystem::path& root);

// True when the text holds a character that reorders what follows it on
// screen (the embedding, override and isolate controls), so a name could
// show another name than it is.
bool has_bidi_control(std::string_view text);

// Leftover part files of `relative`: in use by an unfinished receive (true,
// nothing removed); otherwise every part file that a receive row of this
// engine names as its part file is removed (failures only logged) and the
// answer is false. A part file no row names is left alone.
Result<bool, ReceiveError> release_stale_part_files(const std::filesystem::path& root,
                                                    std::string_view root_text,
                                                    std::string_view relative,
                                                    storage::SharedConnection& database);

Result<DestinationOutcome, ReceiveError> plan_destination_conflict(
    const std::filesystem::path& root, std::string_view relative, std::uint64_t expected_size,
    const std::optional<Digest32>& expected_hash, ConflictPolicy policy,
    const std::optional<LookupContext>& lookup, ClaimedNames& claimed);

// "name (n).ext" for the first n in 1..10000 that no claim, no entry and no
// part file holds (entries are looked at without following links, so a
// dangling link holds its name). The name given out joins `claimed`.
Result<std::string, ReceiveError> unique_destination_name(const std::filesystem::path& root,
                                                          std::string_view relative,
                                                          ClaimedNames& claimed);

// Creates the root, then each folder shallowest first (stable by depth),
// refusing links, non-folders and anything that resolves outside the root.
// Answers the folders it made one in (relative to the root, "" for the root,
// each once): the new folders are durable only once those are flushed
// (`flush_destination_folder`), which comes before any file is answered.
Result<std::vector<std::string>, ReceiveError> create_destination_directories(
    const std::filesystem::path& root, std::vector<std::string> folders,
    files::FileSystem& file_system = files::file_system());
// Flushes `folder` below the root ("" for the root); a failure is logged
// and answered as create_directory.
Result<void, ReceiveError> flush_destination_folder(const std::filesystem::path& root, const std::string& folder,
                                                    files::FileSystem& file_system = files::file_system());

}  // namespace tarnuvo::receive
