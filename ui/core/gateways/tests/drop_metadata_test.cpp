// Dropped and handed-over paths into send items.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;

// Runs with the current folder set to `dir`, and restores it.
class InFolder {
 public:
  // The initialiser reads the old folder before the body switches to the new one. Restoring it in
  // the destructor means that a failed ASSERT, which returns early from the test, still leaves the
  // process where it was.
  explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

struct DropFixture : ::testing::Test {
  tarnuvo::testing::TempDir dir;
  std::string p(std::string_view name) const { return (dir / name).string(); }
  void SetUp() override {
    tarnuvo::testing::write_file(dir / "a.txt", "hello");
    // This name differs from the one above only in case, and the lengths differ too (5 and 6
    // bytes), so a mix-up of the two shows in the size as well. It needs a case-sensitive file
    // system.
    tarnuvo::testing::write_file(dir / "A.txt", "HELLO!");
    tarnuvo::testing::write_file(dir / "back\\slash", "x");
    fs::create_directory(dir / "folder");
    // The 100 bytes in here must not show up anywhere: a folder's item is expected to have size 0.
    tarnuvo::testing::write_file(dir / "folder" / "inner", std::string(100, 'x'));
    fs::create_symlink(dir / "a.txt", dir / "link");
    fs::create_directory_symlink(dir / "folder", dir / "folderlink");
  }
};

using DropMetadata = DropFixture;

TEST_F(DropMetadata, ItemsKeepOrderAndTakeEachAbsolutePathOnce) {
  // Ends with the test body, so the process has left the temporary folder before the fixture
  // deletes it.
  InFolder here(dir.path());
  // Six inputs give five items. The relative "a.txt" is made absolute first, which turns it into
  // the same text as the second entry, and that one is dropped. The folder keeps its trailing
  // slash in the path but not in the name.
  auto items = loadDesktopDropMetadata({"a.txt", p("a.txt"), p("A.txt"), p("folder") + "/", p("back\\slash"),
                                        "./a.txt"});
  ASSERT_TRUE(items) << items.error().code();
  const std::vector<SelectedFileMetadata> expected = {
      {p("a.txt"), "a.txt", 5, false, false, false, std::nullopt},
      {p("A.txt"), "A.txt", 6, false, false, false, std::nullopt},
      {p("folder") + "/", "folder", 0, true, false, false, std::nullopt},
      {p("back\\slash"), "back\\slash", 1, false, false, false, std::nullopt},
      // not normalised: "./a.txt" is a different text from "a.txt"
      {dir.path().string() + "/./a.txt", "a.txt", 5, false, false, false, std::nullopt},
  };
  EXPECT_EQ(*items, expected);
}

TEST_F(DropMetadata, FailuresTable) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    ChannelErrorKind kind;
  };
  // One path over the limit of 1000. It is the same missing path throughout, so collapsing
  // duplicates or looking at the disk before counting would give unsupported_file instead of
  // selection_limit.
  std::vector<std::string> many(1001, "/does/not/matter");
  const std::vector<Case> cases = {
      {"empty list", {}, ChannelErrorKind::selection_limit},
      {"1001 paths fail before any is checked", many, ChannelErrorKind::selection_limit},
      {"symbolic link to a file", {p("a.txt"), p("link")}, ChannelErrorKind::unsupported_file},
      {"symbolic link to a folder", {p("folderlink")}, ChannelErrorKind::unsupported_file},
      {"missing path after good ones", {p("a.txt"), p("folder"), p("missing")}, ChannelErrorKind::unsupported_file},
      {"a device", {"/dev/null"}, ChannelErrorKind::unsupported_file},
      {"the root alone", {"/"}, ChannelErrorKind::unsupported_file},
      {"slashes only", {"///"}, ChannelErrorKind::unsupported_file},
      {"empty entry", {""}, ChannelErrorKind::unsupported_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = loadDesktopDropMetadata(c.paths);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().kind, c.kind);
    EXPECT_EQ(items.error().code(), c.kind == ChannelErrorKind::selection_limit ? "selection_limit"
                                                                                 : "unsupported_file");
  }
}

TEST_F(DropMetadata, ExactlyAThousandPathsAreEachChecked) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Sizes cycle through 0 to 6 so that a size can be matched to its entry: the last file, f999,
    // has 999 % 7 = 5 bytes. The names are distinct, so no entry is dropped as a duplicate.
    tarnuvo::testing::write_file(dir / name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    paths.push_back(p(name));
  }
  auto items = loadDesktopDropMetadata(paths);
  ASSERT_TRUE(items) << items.error().code();
  ASSERT_EQ(items->size(), 1000u);
  EXPECT_EQ((*items)[999].name, "f999");
  EXPECT_EQ((*items)[999].size, 999 % 7);

  // The thousandth entry is checked too: a missing one fails the list.
  paths[999] = p("gone");
  // The 999 good entries before it do not come back as a partial list; the result is an error
  // alone.
  auto failed = loadDesktopDropMetadata(paths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ChannelErrorKind::unsupported_file);
}

}  // namespace
}  // namespace tarnuvo::ui
