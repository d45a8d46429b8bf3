#pragma once
// Each tool's remembered style (size and palette index), kept between
// captures in the support folder's "screenshot-annotation-styles": a JSON
// object with one member per tool name, each {"size": n, "colorIndex": k}.
//
// The file is read once, when the store is made; the program keeps one
// store for all its overlays. A value that is missing or not a signed
// 32-bit integer leaves that tool's default; a stored size is clamped to
// the tool's limits and an index outside 0..5 gives 0. A change is written
// at once, and only when a value changed: that tool's member is replaced
// (both values), every other member is written back as it was read, through
// the atomic write. A file that exists but cannot be read as an object
// (a link, a pipe, too large, broken JSON) is left alone: its styles are
// the defaults and changes stay in memory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/screenshot_error.hpp"
#include "tarnuvo/ui/core/ordered_json.hpp"

namespace tarnuvo::screenshot {

struct AnnotationStyle {
  std::int32_t size = 3;
  std::int32_t colorIndex = 0;
  bool operator==(const AnnotationStyle&) const = default;
};

inline constexpr const char* kAnnotationStylesFileName = "screenshot-annotation-styles";
// The styles file is far smaller; anything larger is not ours.
inline constexpr std::size_t kAnnotationStylesFileLimit = 64 * 1024;

// <support folder>/screenshot-annotation-styles
std::filesystem::path AnnotationStylesPath();

// The defaults: sizes 3, 3, 4, 4, 18, 18 and palette index 0.
AnnotationStyle DefaultAnnotationStyle(AnnotationTool tool);

// The styles a file's text gives, with the document as read; a text that
// is not one JSON object fails with styles_malformed.
struct DecodedAnnotationStyles {
  std::array<AnnotationStyle, kAnnotationToolCount> styles{};
  ui::json::Value document;
};
Result<DecodedAnnotationStyles, ScreenshotError> DecodeAnnotationStyles(std::string_view text);

class AnnotationStyleStore {
 public:
  // Reads the file now. The file system is the one rewrites go through.
  explicit AnnotationStyleStore(std::filesystem::path file, FileSystem& fs = file_system());

  // A tool value outside the six reads the rectangle's style.
  AnnotationStyle GetStyle(AnnotationTool tool) const;
  // Clamps the size to the tool's limits; stores and writes it when it
  // differs from the stored one.
  void SetStyleSize(int size, AnnotationTool tool);
  // Ignores an index outside 0..5; stores and writes it when it differs.
  void SetStyleColorIndex(int colorIndex, AnnotationTool tool);

  // Why the file was not taken (absent file: none).
  const std::optional<ScreenshotError>& LoadFault() const { return loadFault_; }
  // The last rewrite's failure, cleared by a rewrite that succeeds.
  const std::optional<ScreenshotError>& WriteFault() const { return writeFault_; }

 private:
  void Load();
  void Save(AnnotationTool tool);

  std::filesystem::path file_;
  FileSystem* fs_;
  std::array<AnnotationStyle, kAnnotationToolCount> styles_{};
  ui::json::Value document_;  // the members as read (an object)
  bool writable_ = true;
  std::optional<ScreenshotError> loadFault_;
  std::optional<ScreenshotError> writeFault_;
};

}  // namespace tarnuvo::screenshot
