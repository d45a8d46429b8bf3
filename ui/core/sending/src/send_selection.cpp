/*
 * Merges offered items into a send selection by whole groups, where a group is the set of items
 * that share a top-level name. The same grouping serves the display, the duplicate check and the
 * limit. Merging works on copies, so a refused merge leaves the current selection as it was.
 */
#include "tarnuvo/ui/sending/send_selection.hpp"

#include <QString>

#include <algorithm>
#include <unordered_set>

namespace tarnuvo::ui {
namespace {

// Goes through QString for Unicode case rules, so that Ä.txt and ä.txt count as the same name,
// which ASCII lowering would miss.
std::string lowerName(std::string_view name) {
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
}

}  // namespace

// Photos/2020/a.jpg gives Photos. The result points into name and is valid only as long as its
// characters are.
std::string_view topLevelName(std::string_view name) {
  const auto slash = name.find('/');
  return slash == std::string_view::npos ? name : name.substr(0, slash);
}

std::int64_t SendSelectionGroup::size() const {
  std::int64_t total = 0;
  for (const auto& item : items) total += item.size;
  return total;
}

bool SendSelectionGroup::sizeKnown() const {
  bool anyFile = false;
  for (const auto& item : items) {
    if (item.isDirectory) continue;
    anyFile = true;
    // An empty text has a known size of 0; for other files 0 stands for unknown.
    if (item.size <= 0 && !item.isText) return false;
  }
  return anyFile;
}

bool SendSelectionGroup::isDirectory() const {
  return items.size() > 1 || (items.size() == 1 && items.front().isDirectory);
}

std::vector<SendSelectionGroup> groupSendSelection(const std::vector<SelectedFileMetadata>& items) {
  std::vector<SendSelectionGroup> groups;
  for (const auto& item : items) {
    const std::string_view top = topLevelName(item.name);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.name == top; });
    if (group == groups.end()) {
      groups.push_back(SendSelectionGroup{std::string(top), {}});
      // Looked up again because push_back may have moved the vector's storage.
      group = std::prev(groups.end());
    }
    group->items.push_back(item);
  }
  return groups;
}

Result<SendSelectionMerge, SendError> mergeSendSelection(const std::vector<SelectedFileMetadata>& current,
                                                         const std::vector<SelectedFileMetadata>& offered) {
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> names;
  for (const auto& item : current) {
    paths.insert(item.path);
    names.insert(lowerName(topLevelName(item.name)));
  }
  SendSelectionMerge merge{current, {}, 0};
  for (auto& group : groupSendSelection(offered)) {
    // The insert both tests and records the name, so of Photos and photos in one offer the second
    // is skipped.
    const bool nameTaken = !names.insert(lowerName(group.name)).second;
    const bool pathTaken =
        std::any_of(group.items.begin(), group.items.end(), [&](const auto& item) { return paths.contains(item.path); });
    auto& target = nameTaken || pathTaken ? merge.skipped : merge.items;
    if (nameTaken || pathTaken) ++merge.skippedGroups;
    target.insert(target.end(), group.items.begin(), group.items.end());
  }
  // Counted after skipping, so duplicates do not use up the limit: 1000 groups pass, 1001 fail.
  if (groupSendSelection(merge.items).size() > kMaxSendSelectionGroups) {
    return fail(SendError::plain(SendErrorKind::selection_limit));
  }
  return merge;
}

int SendContentType::fromSelection(const std::vector<SelectedFileMetadata>& items, bool fromMediaChooser) {
  if (items.empty()) return files;
  // Tested before isText, because a draft made from the clipboard has both flags.
  if (items.front().isClipboard) return clipboard;
  if (items.front().isText) return text;
  if (std::any_of(items.begin(), items.end(), [](const auto& item) { return item.isDirectory; })) return folder;
  return fromMediaChooser ? media : files;
}

}  // namespace tarnuvo::ui
