// Merging offered items into the send selection, grouping by top-level
// name, and the content-type code.
#include <gtest/gtest.h>

#include "tarnuvo/ui/sending/send_selection.hpp"

namespace tarnuvo::ui {
namespace {

// Drives the merge, the grouping and the content-type choice with hand-made items whose paths are
// made-up strings. Three small builders make file, folder and text items, and table cases feed
// them to the functions under test. Grouping underlies the merge: items sharing the part of the
// name before the first "/" count as one group, and the selection limit applies to groups, not
// items.
SelectedFileMetadata file(std::string path, std::string name, std::int64_t size = 10) {
  return SelectedFileMetadata{std::move(path), std::move(name), size, false, false, false, std::nullopt};
}
SelectedFileMetadata folderItem(std::string path, std::string name) {
  return SelectedFileMetadata{std::move(path), std::move(name), 0, true, false, false, std::nullopt};
}
SelectedFileMetadata textItem(std::string path, std::int64_t size, bool clipboard = false) {
  return SelectedFileMetadata{path, path, size, false, true, clipboard, std::nullopt};
}

TEST(SendSelectionTest, MergeSkipsGroupsWhoseNameOrPathIsTaken) {
  const std::vector<SelectedFileMetadata> current{file("/p/Photos/a.jpg", "Photos/a.jpg"), file("/p/x.txt", "x.txt")};

  struct Case {
    const char* what;
    std::vector<SelectedFileMetadata> offered;
    std::size_t added;
    std::size_t skippedGroups;
  };
  // Names are compared without regard to case, also between offered groups, where the first one
  // wins: Docs is added, docs skipped. Paths are compared with the current selection alone, so two
  // offered groups may share /s/same.
  const Case cases[] = {
      {"same top-level name in another case", {file("/q/photos/b.jpg", "photos/b.jpg")}, 0, 1},
      {"a selected path under another name", {file("/p/x.txt", "renamed.txt")}, 0, 1},
      {"two offered groups of one name in different case", {file("/r/A", "Docs"), file("/r/B", "docs")}, 1, 1},
      {"different names sharing a path are both added", {file("/s/same", "one"), file("/s/same", "two")}, 2, 0},
      {"a new group of two items", {file("/t/N/1", "N/1"), file("/t/N/2", "N/2")}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = mergeSendSelection(current, c.offered);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->items.size(), current.size() + c.added);
    EXPECT_EQ(merged->skipped.size(), c.offered.size() - c.added);
    EXPECT_EQ(merged->skippedGroups, c.skippedGroups);
    // The current items come first, unchanged.
    EXPECT_TRUE(std::equal(current.begin(), current.end(), merged->items.begin()));
  }
}

TEST(SendSelectionTest, MergePastAThousandGroupsFailsAndAThousandPasses) {
  std::vector<SelectedFileMetadata> current;
  for (int i = 0; i < 999; ++i) current.push_back(file("/c/" + std::to_string(i), "n" + std::to_string(i)));
  // 999 groups plus two new ones make 1001; the merge fails as a whole rather than adding the
  // first.
  auto over = mergeSendSelection(current, {file("/new/1", "new1"), file("/new/2", "new2")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "selection_limit");

  // new1 and new1/deeper share the top-level name new1, so 1001 items form just 1000 groups.
  auto exactly = mergeSendSelection(current, {file("/new/1", "new1"), file("/new/1b", "new1/deeper")});
  ASSERT_TRUE(exactly);
  EXPECT_EQ(groupSendSelection(exactly->items).size(), 1000u);
}

TEST(SendSelectionTest, GroupsKeepFirstOrderAndDeriveTheirValues) {
  // A/2 joins the group opened by A/1 although B lies between, so A has a size of 3 + 5 = 8 and
  // keeps first place.
  auto groups = groupSendSelection({file("/a1", "A/1", 3), file("/b", "B", 4), file("/a2", "A/2", 5)});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "A");
  EXPECT_EQ(groups[0].items.size(), 2u);
  EXPECT_TRUE(groups[0].isDirectory());
  EXPECT_EQ(groups[0].size(), 8);
  EXPECT_EQ(groups[1].name, "B");
  EXPECT_FALSE(groups[1].isDirectory());

  struct Case {
    const char* what;
    SendSelectionGroup group;
    bool sizeKnown;
    bool isDirectory;
  };
  // A size of 0 is taken as known for a text but unknown for a file; in the mixed group, one sized
  // file is enough to make it known.
  const Case cases[] = {
      {"one folder only", {"F", {folderItem("/F", "F")}}, false, true},
      {"one text of size 0", {"t", {textItem("/t", 0)}}, true, false},
      {"one file of size 0", {"z", {file("/z", "z", 0)}}, false, false},
      {"a folder and a sized file", {"F", {folderItem("/F", "F"), file("/F/a", "F/a", 7)}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.group.sizeKnown(), c.sizeKnown);
    EXPECT_EQ(c.group.isDirectory(), c.isDirectory);
  }
  // Names split at "/" only.
  EXPECT_EQ(topLevelName("a\\b/c"), "a\\b");
}

TEST(SendSelectionTest, ContentTypeFollowsTheFirstItemThenFolders) {
  struct Case {
    const char* what;
    std::vector<SelectedFileMetadata> items;
    bool media;
    int code;
  };
  // A text in first place decides at once, even with a folder behind it; otherwise a folder later
  // in the list beats a plain file. The media flag has no effect on an empty selection, which
  // stays files.
  const Case cases[] = {
      {"empty", {}, true, SendContentType::files},
      {"clipboard text first", {textItem("/t", 3, true), folderItem("/F", "F")}, false, SendContentType::clipboard},
      {"text then folder", {textItem("/t", 3), folderItem("/F", "F")}, false, SendContentType::text},
      {"file then folder", {file("/a", "a"), folderItem("/F", "F")}, false, SendContentType::folder},
      {"media files", {file("/a", "a")}, true, SendContentType::media},
      {"plain files", {file("/a", "a")}, false, SendContentType::files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SendContentType::fromSelection(c.items, c.media), c.code);
  }
}

}  // namespace
}  // namespace tarnuvo::ui
