#pragma once
// One item of a send selection, as the pickers, drops, opened paths, the
// clipboard loader and the screenshot capture make it.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnuvo::ui {

struct SelectedFileMetadata {
  std::string path;
  std::string name;  // display name
  std::int64_t size = 0;
  bool isDirectory = false;
  bool isText = false;
  bool isClipboard = false;
  std::optional<std::string> sourceTitle;  // UI only; never sent to the engine

  bool operator==(const SelectedFileMetadata&) const = default;
};

}  // namespace tarnuvo::ui
