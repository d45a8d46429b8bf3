#pragma once
// Small facts the receiving side asks for: the receive settings files, the
// album adapter's reply words, media kinds, the fingerprint of a committed
// file, the free space of the receive folder and receive diagnostics events.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::files {

// The text the engine logs (throttled by the same text) for a receive
// diagnostics event: "RECEIVE " and the event, or "RECEIVE invalid_event".
std::string receive_diagnostic_line(std::string_view event);

struct ReceiveResultLabel {
  std::string label;
  bool remove_received_copy = false;
  bool operator==(const ReceiveResultLabel&) const = default;
};
ReceiveResultLabel receive_result_label(std::string_view reply);

enum class ConflictPolicy : std::uint8_t { ask = 0, rename = 1, overwrite = 2, skip = 3 };

std::filesystem::path read_receive_directory_setting(const std::filesystem::path& file,
                                                     const std::filesystem::path& default_folder);
ConflictPolicy read_conflict_policy_setting(const std::filesystem::path& file);
bool read_album_setting(const std::filesystem::path& file);

// The UI's album publisher: takes a received file's path, whether the album
// setting is on and a second flag the engine sends as false; answers a reply
// word.
using AlbumAdapter = std::function<std::future<std::string>(std::string path, bool album, bool reserved)>;
// Installs the adapter, replacing an earlier one.
void watch_receive_files(AlbumAdapter adapter);
// The installed adapter, if any (a shared reference; call it without any lock).
std::shared_ptr<AlbumAdapter> current_album_adapter();
// False without an adapter; otherwise the "receive-album" setting of the support folder.
bool album_adapter_available(const std::filesystem::path& support_folder);

bool is_media_file(const std::filesystem::path& path);

struct FileFingerprint {
  std::array<std::uint8_t, 8> final_file_key{};  // creation time, 100 ns since 1601, big-endian
  std::uint64_t size = 0;
  std::uint64_t final_mtime_ns = 0;
  bool operator==(const FileFingerprint&) const = default;
};

// From the file's own metadata (links not followed). None for a folder, a link,
// a time before 1970 or too large, or a file system without creation times.
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

struct VolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t allocation_granularity = 0;
};

// The space of the volume holding `path` (operation "statvfs" on failure).
Result<VolumeSpace, IoError> destination_free_space(const std::filesystem::path& path);

}  // namespace tarnuvo::files
