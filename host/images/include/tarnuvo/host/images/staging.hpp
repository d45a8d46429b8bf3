#pragma once
// Staged images: PNG files written into the folder the UI names, under
// "Clipboard-YYYYMMDD-HHMMSS-uuuuuu-xxxxxxxx.png" (local time, microseconds,
// 32 random bits), through an atomic write (a private O_EXCL|O_NOFOLLOW
// temporary beside the target, flushed, renamed over it, the folder flushed).
// Nothing half-written ever stands under the final name.
//
// The folder must be absolute; missing folders are made (0700) with their
// parents. A folder that is a file or a symbolic link is refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/host/images/image_error.hpp"
#include "tarnuvo/host/images/image_limits.hpp"
#include "tarnuvo/ui/channel/value.hpp"

namespace tarnuvo::host {

// What staging works through: the file system, the clock of the name's time
// and the source of its random part. The defaults are the real ones.
struct StagingEnv {
  FileSystem* fs = &file_system();
  std::shared_ptr<const Clock> clock = Clock::system();
  std::function<std::uint32_t()> random_part;  // empty: the kernel's random bytes
};

struct StagedImagePaths {
  std::string display_name;       // the file name alone
  std::filesystem::path final_path;
};

struct StagedImage {
  StagedImagePaths paths;
  std::uint64_t size = 0;
};

// The staged image result: {"status": "ok", "path", "displayName", "size"}.
ui::Value staged_image_result(const StagedImage& image);
// The answer for a staging outcome: the staged image result or the error's
// status map.
ui::Value staging_answer(const Result<StagedImage, ImageError>& outcome);

// Makes the folder when needed and chooses the name; write_failed when the
// folder cannot be used.
Result<StagedImagePaths, ImageError> staged_image_name(const std::filesystem::path& folder, const StagingEnv& env);

// Stages PNG bytes unchanged (no decoding).
Result<StagedImage, ImageError> write_staged_image(const std::filesystem::path& folder,
                                                   std::span<const std::uint8_t> png, const StagingEnv& env);

// Checks a DIB, decodes it and stages it as a PNG of at most 32 MiB.
Result<StagedImage, ImageError> encode_clipboard_image(const std::filesystem::path& folder,
                                                       std::span<const std::uint8_t> dib, const StagingEnv& env);

// Qt's image readers refuse allocations over a process-wide limit whose
// default is below the largest allowed image; this raises it once so that
// 64,000,000 pixels of 32 bits decode. Every decoder here calls it.
void allow_largest_image_allocation();

}  // namespace tarnuvo::host
