#pragma once
// Staging of outgoing package archives: a package folder travels as one
// ".tar.gz" archive written into a folder of its send under
// "<support>/outgoing-packages/<32 hex digits>/", named by the digest of the
// entry's relative path. The folder lives while a send or a stored unfinished
// transfer may still read it; start-up sweeps the rest.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/retained.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::storage {
class Connection;
}

namespace tarnuvo::send {

inline constexpr std::string_view kPackageStagingFolder = "outgoing-packages";

// "<first 32 hex digits of BLAKE3(relative path)>.tar.gz".
std::string package_archive_name(std::string_view relative_path);

// Archives every entry that still names a package folder (its source becomes
// the archive, its size the archive's) in the send's staged-package folder:
// `folder` when it still is a folder, else a new one, which `folder` then
// holds. An archive already there is reused. The first failure removes the
// staged-package folder and is returned. Folders and archives are made
// through `fs`.
Result<void, SendError> stage_package_archives(const std::filesystem::path& support,
                                               std::vector<files::ManifestSourceEntry>& entries,
                                               std::optional<std::filesystem::path>& folder,
                                               const files::CancelProbe& cancel,
                                               files::FileSystem& fs = files::file_system());

// The canonical path of `folder` when it is a staged-package folder: its
// canonical parent is the canonical staging folder of the support folder and
// its name is 32 hexadecimal digits.
std::optional<std::filesystem::path> outgoing_package_path(const std::filesystem::path& support,
                                                           const std::filesystem::path& folder);

// Removes a staged-package folder with all it holds, never through a link;
// anything else is left alone. Logs "SEND package_staging_remove_failed".
void remove_staged_package(const std::filesystem::path& support, const std::filesystem::path& folder,
                           files::FileSystem& fs = files::file_system());

// Removes the record's staged-package folder unless the transfer is still
// registered (a stored session may still read it). Never fails.
void release_staged_package(state::EngineContext& context, std::string_view transfer_id,
                            const state::RetainedSendCommand& record);

// Takes the send's record out of the staging registry and releases its
// staged-package folder. Never fails.
void release_staged_package_entry(state::EngineContext& context, std::string_view transfer_id);

// Removes the staged-package folders the stored transfer's files lie in
// (the transfer became completed or cancelled). Never fails.
void remove_transfer_packages(state::EngineContext& context, const storage::TransferId& transfer_id);

// Start-up sweep: removes every staged-package folder no unfinished stored
// send refers to and the ".partial" leftovers in those that are kept; logs
// "STARTUP package_staging_removed count=" when it removed any.
void clean_package_staging(const std::filesystem::path& support, storage::Connection& database,
                           files::FileSystem& fs = files::file_system());

}  // namespace tarnuvo::send
