#pragma once
// The rules of the send selection: merging offered items into it without
// duplicates and within the limit, grouping by top-level name for display,
// and the content-type code the engine's send command carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/ui/gateways/selected_file.hpp"
#include "tarnuvo/ui/sending/send_error.hpp"

namespace tarnuvo::ui {

inline constexpr std::size_t kMaxSendSelectionGroups = 1000;

// The part of a display name before its first "/" (all of it when none).
std::string_view topLevelName(std::string_view name);

struct SendSelectionGroup {
  std::string name;  // as its first item spells it
  std::vector<SelectedFileMetadata> items;

  std::int64_t size() const;
  // At least one item that is not a folder, and each such item has a size
  // above 0 or is a text.
  bool sizeKnown() const;
  // More than one item, or one folder.
  bool isDirectory() const;
  bool operator==(const SendSelectionGroup&) const = default;
};

struct SendSelectionMerge {
  std::vector<SelectedFileMetadata> items;
  std::vector<SelectedFileMetadata> skipped;
  std::size_t skippedGroups = 0;
};

// Groups by exact top-level name, in the order of each group's first item.
std::vector<SendSelectionGroup> groupSendSelection(const std::vector<SelectedFileMetadata>& items);

// Appends each offered group unless its top-level name (in any case) is
// already selected or offered earlier, or one of its paths is already
// selected. Fails with selection_limit past 1000 groups.
Result<SendSelectionMerge, SendError> mergeSendSelection(const std::vector<SelectedFileMetadata>& current,
                                                         const std::vector<SelectedFileMetadata>& offered);

namespace SendContentType {
inline constexpr int media = 0;
inline constexpr int files = 1;
inline constexpr int folder = 2;
inline constexpr int text = 3;
inline constexpr int clipboard = 4;

int fromSelection(const std::vector<SelectedFileMetadata>& items, bool fromMediaChooser);
}  // namespace SendContentType

}  // namespace tarnuvo::ui
