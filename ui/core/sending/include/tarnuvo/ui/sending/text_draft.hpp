#pragma once
// Typed and copied text staged as a file, so that it travels like any file:
// "outgoing-text" in the support folder, one UTF-8 file per text named
// Text-YYYYMMDD-hhmmss-fffuuu-xxxxxxxx.txt (local time, a 32-bit secure
// random suffix), readable by its owner only. A draft is created
// exclusively, never over an existing name or through a link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/ui/gateways/selected_file.hpp"
#include "tarnuvo/ui/sending/send_error.hpp"

namespace tarnuvo::ui {

inline constexpr const char* kTextDraftFolder = "outgoing-text";
inline constexpr std::size_t kMaxTextDraftBytes = 1048576;
inline constexpr std::size_t kMaxTextTitleLength = 20;
inline constexpr std::size_t kTextTitleReadLimit = 16384;
inline constexpr int kTextDraftNameAttempts = 8;

using DraftTime = std::chrono::sys_time<std::chrono::microseconds>;

// The draft name for a time and a suffix of 0 to 4294967295 (out_of_range
// otherwise).
Result<std::string, SendError> createTextTransferFileName(DraftTime time, std::int64_t randomSuffix);
// A new name for the given time, or for now by the UI clock (whose time has
// whole milliseconds, so the microsecond digits are 000).
std::string newTextTransferFileName(std::optional<DraftTime> time = std::nullopt);

using DraftNameGenerator = std::function<std::string()>;

// Stages `text` (1 to 1048576 UTF-8 bytes) as a new draft in
// <support>/outgoing-text and answers its send item, titled by
// textSourceTitle. Up to 8 names are tried; each is created exclusively
// (mode 0600, no link followed), and a taken name moves on to the next.
// Fails with text.empty, text.too_large, text.name_unavailable or the file
// system's error; a failed write leaves no file behind.
Result<SelectedFileMetadata, SendError> stageTextTransferDraft(
    const std::filesystem::path& supportDir, std::string_view text, bool isClipboard = false,
    const DraftNameGenerator& generateFileName = [] { return newTextTransferFileName(); });

// The start of the first non-blank line of the text file at `path`, runs of
// white space as one space, controls and bidirectional marks left out, at
// most 20 code points; none for a path that is not absolute or not a
// regular file, for unreadable or malformed text, or for a blank text.
std::optional<std::string> textSourceTitle(const std::filesystem::path& path);
// The same over bytes already read (at most the first 16384 are used).
std::optional<std::string> textTitleOf(std::string_view bytes);

}  // namespace tarnuvo::ui
