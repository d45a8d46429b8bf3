#pragma once
// The work of the clipboard channel's jobs, on its worker thread: turning a
// clipboard snapshot into files or a staged image, and reading a file to be
// put on the clipboard. The clipboard itself is touched only on the UI
// thread (system_clipboard.hpp).
#include <cstddef>
#include <filesystem>
#include <string>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/clipboard/clipboard_error.hpp"
#include "tarnuvo/host/clipboard/clipboard_reader.hpp"
#include "tarnuvo/host/clipboard/system_clipboard.hpp"
#include "tarnuvo/host/images/clipboard_image.hpp"
#include "tarnuvo/host/images/staging.hpp"
#include "tarnuvo/ui/channel/value.hpp"

namespace tarnuvo::host {

inline constexpr std::size_t kMaxClipboardTextBytes = 1024 * 1024;
// A text/uri-list of 1000 paths of 4096 bytes, every byte percent-encoded,
// stays well within this.
inline constexpr std::size_t kMaxUriListBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kFileReadPiece = 64 * 1024;

// The answer of readClipboardImage for what the clipboard holds: files
// first, then a PNG (staged unchanged), then a BMP (checked, decoded, staged
// as PNG). Each format is taken only when the one before gave no answer, and
// refused by its limit before its data is taken (uri-list 16 MiB, PNG
// 32 MiB, BMP 256 MiB + 4 KiB + its file header). An owner that does not
// answer gives clipboard_busy.
ui::Value read_clipboard_for_send(ClipboardReader& reader, const std::filesystem::path& staging_folder,
                                  const StagingEnv& env);
ui::Value read_clipboard_for_send(const ClipboardSnapshot& snapshot, const std::filesystem::path& staging_folder,
                                  const StagingEnv& env);

// A whole regular file of 1 to `limit` bytes: never through a link, never
// blocking on a FIFO or device, read in 64 KiB pieces, too_large when it is
// over the limit or grows past it while read; failed otherwise.
Result<ClipboardBytes, ClipboardError> read_file_limited(const std::filesystem::path& path, std::size_t limit,
                                                         FileSystem& fs);

// A text file for the clipboard: at most 1 MiB of strict UTF-8 (a
// byte-order mark is kept as the character it is).
Result<ClipboardBytes, ClipboardError> prepare_text_write(const std::filesystem::path& path, FileSystem& fs);

// An image file for the clipboard: at most 32 MiB, any format Qt decodes,
// within the image limits; its PNG (the file itself when it is one) and its
// BMP over white.
Result<ClipboardImage, ClipboardError> prepare_image_write(const std::filesystem::path& path, FileSystem& fs);

}  // namespace tarnuvo::host
