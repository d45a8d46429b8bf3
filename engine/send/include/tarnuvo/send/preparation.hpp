#pragma once
// The send preparation job: the selection walked into the manifest, links
// judged by the link policy, package folders staged as archives, then every
// file opened once more, checked against the walk and hashed whole, and the
// records numbered. Runs as one job on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/sources.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::send {

struct PrepareSendInput {
  std::string transfer_id;
  std::vector<files::SelectedFileMetadata> sources;  // in selection order
  std::optional<std::filesystem::path> staging_folder;
  std::shared_ptr<state::EngineContext> context;
  // 0 refuses a selection that holds links; 1 leaves links out; 2 leaves
  // loose links out and sends packages that hold links as archives.
  std::uint8_t link_policy = 0;
  // Where the hashed sources stay open for the payload; none: closed at once.
  std::shared_ptr<KeptSources> kept;
};

struct PrepareSendOutcome {
  Result<std::vector<ManifestRecord>, SendError> records;
  // Handed back in every case, as it stands when the job ends.
  std::optional<std::filesystem::path> staging_folder;
};

// True once the transfer's control state is cancelled (paused, dormant,
// running or unknown transfers are not).
files::CancelProbe transfer_cancel_probe(std::shared_ptr<state::EngineContext> context, std::string transfer_id);

// The records of walked entries (packages already staged): each file opened
// without following links, refused as "file.source_changed" when it is now a
// folder or link or no longer has its walked size, hashed whole through the
// open descriptor and checked unchanged at the end. Files are opened and read
// through `fs`. Up to `kHashThreads` files are read at once, one more
// thread for every `kEntriesPerHashThread` entries; a file of more than
// 4 MiB is hashed in pieces on up to `kHashThreads` threads of its own (the
// digest is the one a single pass gives). Each hashed source is
// handed to `kept` when given, else closed.
inline constexpr std::size_t kHashThreads = 8;
inline constexpr std::size_t kEntriesPerHashThread = 256;
Result<std::vector<ManifestRecord>, SendError> hash_manifest_entries(
    std::vector<files::ManifestSourceEntry> entries, const files::CancelProbe& cancel,
    files::FileSystem& fs = files::file_system(), KeptSources* kept = nullptr);

PrepareSendOutcome prepare_send_sources_job(PrepareSendInput input);

}  // namespace tarnuvo::send
