#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>
#include <functional>
#include <utility>
#include <string>

#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::optional<UnsafePathReason> reason_of(std::string_view path) {
  auto result = validate_relative_path(path);
  if (result) return std::nullopt;
  EXPECT_EQ(result.error().kind, FileErrorKind::unsafe_path);
  return result.error().reason;
}

TEST(ValidateRelativePath, RulesInOrder) {
  using R = UnsafePathReason;
  struct Case {
    std::string path;
    std::optional<R> expected;
  } cases[] = {
      {"a/b.txt", std::nullopt},
      {".profile", std::nullopt},
      {"com10", std::nullopt},
      {"com0", std::nullopt},
      {"console", std::nullopt},
      {"CONIN$", std::nullopt},
      {"a/\xC2\xA0", std::nullopt},  // U+00A0 is fine
      {"", R::Empty},
      {std::string(4097, 'a'), R::TooLong},
      {"/a", R::Absolute},
      {"C:/a", R::Absolute},
      {"C:\\x", R::Absolute},
      {"\\\\server\\share", R::Absolute},
      {"C:a", R::InvalidComponent},
      {"a\\b", R::Backslash},
      {std::string("a\\b\0c", 5), R::Backslash},
      {std::string("a\0b", 3), R::Nul},
      {"a//b", R::Traversal},
      {"a/", R::Traversal},
      {"a/./b", R::Traversal},
      {"../a", R::Traversal},
      {"report.", R::InvalidComponent},
      {"report ", R::InvalidComponent},
      {"a\x01", R::InvalidComponent},
      {"a\x7F", R::InvalidComponent},
      {"a\xC2\x85", R::InvalidComponent},  // U+0085, a C1 control
      {"a?b", R::InvalidComponent},
      {"a|b", R::InvalidComponent},
      {"a\"b", R::InvalidComponent},
      {"a\xFF" "b", R::InvalidComponent},  // not UTF-8
      {"con", R::ReservedName},
      {"Con.txt", R::ReservedName},
      {"aux.tar.gz", R::ReservedName},
      {"com1", R::ReservedName},
      {"LPT9.log", R::ReservedName},
      {"dir/nul", R::ReservedName},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(c.path), c.expected) << c.path;
}

TEST(ValidateRelativePath, LengthBoundaries) {
  std::string component(240, 'c');
  EXPECT_FALSE(reason_of(component).has_value());
  EXPECT_EQ(reason_of(component + "c"), UnsafePathReason::InvalidComponent);
  std::string path;
  while (path.size() + 11 <= 4096) path += "abcdefghij/";
  path += std::string(4096 - path.size(), 'z');
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_FALSE(reason_of(path).has_value());
  EXPECT_EQ(reason_of(path + "z"), UnsafePathReason::TooLong);
  EXPECT_EQ(*validate_relative_path("a/b.txt"), fs::path("a") / "b.txt");
}

class DestinationTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path root = fs::canonical(temp.path()) / "root";
  void SetUp() override { fs::create_directories(root); }
};

TEST_F(DestinationTest, CreatesParentsOneLevelAtATime) {
  auto one = prepare_destination_directory(root, "file.txt");
  ASSERT_TRUE(one) << one.error().describe();
  EXPECT_EQ(one->path, root / "file.txt");
  EXPECT_EQ(fs::directory_iterator(root), fs::directory_iterator());  // no folder made

  auto deep = prepare_destination_directory(root, fs::path("a") / "b" / "c.txt");
  ASSERT_TRUE(deep) << deep.error().describe();
  EXPECT_EQ(deep->path, root / "a" / "b" / "c.txt");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_EQ(deep->name, "c.txt");
}

// A kernel without openat2: every parent chain takes the walk one component
// at a time.
class WithoutOpenat2 : public FileSystem {
 public:
  int openat2(int, const char*, int, mode_t, std::uint64_t) override {
    errno = ENOSYS;
    return -1;
  }
};

// Counts the calls that open folders.
class CountingOpens : public FileSystem {
 public:
  int openat2_calls = 0;
  int openat_calls = 0;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    ++openat_calls;
    return FileSystem::openat(dirfd, name, flags, mode);
  }
  int openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) override {
    ++openat2_calls;
    return FileSystem::openat2(dirfd, path, flags, mode, resolve);
  }
};

// Both ways give the same answers: the kernel's openat2 and the walk.
TEST_F(DestinationTest, RefusesFilesAndLinksInTheParentChain) {
  write_file(root / "plain", "x");
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directories(root / "real" / "deeper");
  fs::create_directory_symlink(temp.path() / "elsewhere", root / "link");
  fs::create_directory_symlink(root / "real", root / "inner");
  fs::create_directory_symlink(temp.path() / "elsewhere", root / "real" / "deeper" / "out");
  FileSystem kernel;
  WithoutOpenat2 walk;
  struct Case {
    fs::path relative;
    UnsafePathReason reason;
  };
  const Case cases[] = {
      {fs::path("plain") / "x.txt", UnsafePathReason::InvalidComponent},
      {fs::path("plain") / "more" / "x.txt", UnsafePathReason::InvalidComponent},
      {fs::path("link") / "x.txt", UnsafePathReason::Symlink},
      {fs::path("inner") / "x.txt", UnsafePathReason::Symlink},  // a link that stays inside is refused too
      {fs::path("real") / "deeper" / "out" / "x.txt", UnsafePathReason::Symlink},
      {fs::path("real") / "deeper" / "out" / "new" / "x.txt", UnsafePathReason::Symlink},
  };
  for (FileSystem* system : {static_cast<FileSystem*>(&kernel), static_cast<FileSystem*>(&walk)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((system == &walk ? "walk " : "openat2 ") + c.relative.string());
      auto refused = prepare_destination_directory(root, c.relative, *system);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().reason, c.reason) << refused.error().describe();
    }
  }
  EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));

  // Through a root opened once, as a receiver does.
  auto opened = open_destination_root(root, false);
  ASSERT_TRUE(opened) << opened.error().describe();
  auto through = prepare_destination_directory(*opened, fs::path("link") / "x.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().reason, UnsafePathReason::Symlink);
}

TEST_F(DestinationTest, ParentSwappedForALinkBetweenCallsIsRefused) {
  FileSystem kernel;
  WithoutOpenat2 walk;
  for (FileSystem* system : {static_cast<FileSystem*>(&kernel), static_cast<FileSystem*>(&walk)}) {
    SCOPED_TRACE(system == &walk ? "walk" : "openat2");
    auto first = prepare_destination_directory(root, fs::path("a") / "b" / "x.txt", *system);
    ASSERT_TRUE(first) << first.error().describe();
    fs::create_directories(temp.path() / "elsewhere" / "b");
    fs::rename(root / "a", temp.path() / "moved");
    fs::create_directory_symlink(temp.path() / "elsewhere", root / "a");

    auto second = prepare_destination_directory(root, fs::path("a") / "b" / "x.txt", *system);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().reason, UnsafePathReason::Symlink);
    auto inspected = inspect_destination(root / "a" / "x.txt", false);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().reason, UnsafePathReason::Symlink);
    fs::remove(root / "a");
    fs::remove_all(temp.path() / "moved");
    fs::remove_all(temp.path() / "elsewhere");
  }
}

// A root with a link in its path is resolved once (the slow way); a
// link-free root and an existing parent five deep cost one call each.
TEST_F(DestinationTest, AnExistingParentIsOpenedInOneCall) {
  const fs::path deep = fs::path("a") / "b" / "c" / "d" / "e";
  fs::create_directories(root / deep);
  CountingOpens counting;
  auto opened = open_destination_root(root, false, counting);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(opened->path, root);
  auto prepared = prepare_destination_directory(*opened, deep / "x.txt", counting);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  EXPECT_EQ(prepared->path, root / deep / "x.txt");
  EXPECT_EQ(counting.openat2_calls, 2);
  EXPECT_EQ(counting.openat_calls, 0);

  // A missing folder takes the walk, which creates it.
  auto created = prepare_destination_directory(root, deep / "f" / "x.txt", counting);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_TRUE(fs::is_directory(root / deep / "f"));

  fs::create_directory_symlink(root, temp.path() / "via");
  auto linked_root = open_destination_root(temp.path() / "via", false, counting);
  ASSERT_TRUE(linked_root) << linked_root.error().describe();
  EXPECT_EQ(linked_root->path, fs::canonical(root));
  auto missing = open_destination_root(temp.path() / "absent", false);
  ASSERT_FALSE(missing);
  auto made = open_destination_root(temp.path() / "absent" / "new", true);
  ASSERT_TRUE(made) << made.error().describe();
  EXPECT_TRUE(fs::is_directory(temp.path() / "absent" / "new"));
}

// Counts the folder flushes and the folders made.
class CountingFlushes : public FileSystem {
 public:
  bool walk = false;  // as a kernel without openat2
  int flushes = 0;
  int made = 0;
  int openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) override {
    if (walk) {
      errno = ENOSYS;
      return -1;
    }
    return FileSystem::openat2(dirfd, path, flags, mode, resolve);
  }
  int mkdirat(int dirfd, const char* name, mode_t mode) override {
    ++made;
    return FileSystem::mkdirat(dirfd, name, mode);
  }
  int fsync(int fd) override {
    ++flushes;
    return FileSystem::fsync(fd);
  }
};

// A folder is made in its existing parent with one lookup and one mkdirat,
// or by the walk when its parent is missing (or the kernel has no openat2);
// either way it answers the folders it made one in, unflushed, and refuses
// what stands where a folder belongs.
TEST_F(DestinationTest, MakesFoldersAndNamesWhereTheyWereMade) {
  write_file(root / "plain", "x");
  fs::create_directories(root / "kept" / "inside");
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", root / "link");
  struct Case {
    fs::path relative;
    std::vector<std::string> made_in;          // sorted
    std::optional<UnsafePathReason> refused;
  };
  const Case cases[] = {
      {"top", {""}, std::nullopt},
      {fs::path("kept") / "new", {"kept"}, std::nullopt},
      {fs::path("kept") / "inside", {}, std::nullopt},
      {fs::path("kept"), {}, std::nullopt},
      {fs::path("x") / "y" / "z", {"", "x", "x/y"}, std::nullopt},
      {"plain", {}, UnsafePathReason::InvalidComponent},
      {"link", {}, UnsafePathReason::Symlink},
      {fs::path("link") / "sub", {}, UnsafePathReason::Symlink},
      {fs::path("plain") / "sub", {}, UnsafePathReason::InvalidComponent},
  };
  for (const bool walk : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((walk ? "walk " : "openat2 ") + c.relative.string());
      CountingFlushes disk;
      disk.walk = walk;
      auto opened = open_destination_root(root, false, disk);
      ASSERT_TRUE(opened) << opened.error().describe();
      std::vector<std::string> made_in;
      auto made = make_destination_folder(*opened, c.relative, made_in, disk);
      if (c.refused) {
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().reason, *c.refused) << made.error().describe();
        continue;
      }
      ASSERT_TRUE(made) << made.error().describe();
      EXPECT_TRUE(fs::is_directory(root / c.relative));
      std::sort(made_in.begin(), made_in.end());
      EXPECT_EQ(made_in, c.made_in);
      EXPECT_EQ(disk.flushes, 0) << "the caller flushes where folders were made";
      // Each named folder can be flushed as the caller does it.
      for (const auto& folder : made_in) {
        auto flushed = flush_destination_folder(*opened, folder, disk);
        EXPECT_TRUE(flushed) << flushed.error().describe();
      }
      EXPECT_EQ(disk.flushes, static_cast<int>(made_in.size()));
    }
    fs::remove_all(root / "top");
    fs::remove_all(root / "kept" / "new");
    fs::remove_all(root / "x");
  }
  EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));
}

// A part file's folders made by the walk (no manifest folder named them) are
// durable before the part file is made: the folder each was made in is
// flushed right away.
TEST_F(DestinationTest, FoldersMadeForADestinationAreFlushed) {
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    CountingFlushes disk;
    disk.walk = walk;
    auto prepared = prepare_destination_directory(root, fs::path("p") / "q" / "x.txt", disk);
    ASSERT_TRUE(prepared) << prepared.error().describe();
    EXPECT_EQ(disk.made, 2);
    EXPECT_EQ(disk.flushes, 2);
    disk.made = disk.flushes = 0;
    auto again = prepare_destination_directory(root, fs::path("p") / "q" / "y.txt", disk);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(disk.flushes, 0) << "nothing made, nothing flushed";
    fs::remove_all(root / "p");
  }
}

// Runs `swap` once, just before the folder `victim` is opened as a folder:
// after the call inspected it and before it holds it.
class SwapBeforeFolderOpen : public WithoutOpenat2 {
 public:
  std::string victim;
  std::function<void()> swap;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    if (swap && victim == name && (flags & O_DIRECTORY) != 0) std::exchange(swap, nullptr)();
    return FileSystem::openat(dirfd, name, flags, mode);
  }
};

// Within one walk (a kernel without openat2): a folder of the chain is
// replaced by a link after it was inspected (the no-follow open refuses it), or a folder already held is
// moved out of the root so that the next one opens outside it (the check of
// where the opened folder really is refuses that). Nothing is created outside.
TEST_F(DestinationTest, FolderSwappedWithinTheCallIsRefused) {
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere / "b");
  fs::create_directories(root / "a" / "b");
  SwapBeforeFolderOpen seam;

  seam.victim = "a";
  seam.swap = [&] {
    fs::rename(root / "a", temp.path() / "moved");
    fs::create_directory_symlink(elsewhere, root / "a");
  };
  auto linked = prepare_destination_directory(root, fs::path("a") / "b" / "x.txt", seam);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().reason, UnsafePathReason::Symlink) << linked.error().describe();
  fs::remove(root / "a");
  fs::rename(temp.path() / "moved", root / "a");

  seam.victim = "b";
  seam.swap = [&] { fs::rename(root / "a", temp.path() / "moved"); };
  auto moved = prepare_destination_directory(root, fs::path("a") / "b" / "c" / "x.txt", seam);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().reason, UnsafePathReason::OutsideRoot) << moved.error().describe();
  EXPECT_FALSE(fs::exists(temp.path() / "moved" / "b" / "c"));
  EXPECT_FALSE(fs::exists(elsewhere / "b" / "c"));
}

// With openat2: a folder of the chain replaced by a link right before the
// one call that opens the parent is refused by the kernel's lookup.
TEST_F(DestinationTest, LinkSwappedInBeforeTheParentLookupIsRefused) {
  class SwapBeforeLookup : public FileSystem {
   public:
    std::function<void()> swap;
    int openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) override {
      if (swap && std::string(path).find('/') != std::string::npos) std::exchange(swap, nullptr)();
      return FileSystem::openat2(dirfd, path, flags, mode, resolve);
    }
  };
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere / "b");
  fs::create_directories(root / "a" / "b");
  SwapBeforeLookup seam;
  seam.swap = [&] {
    fs::rename(root / "a", temp.path() / "moved");
    fs::create_directory_symlink(elsewhere, root / "a");
  };
  auto linked = prepare_destination_directory(root, fs::path("a") / "b" / "x.txt", seam);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().reason, UnsafePathReason::Symlink) << linked.error().describe();
}

TEST_F(DestinationTest, InspectDestination) {
  write_file(root / "file", "x");
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "missing-target", root / "dangling");

  EXPECT_TRUE(inspect_destination(root / "absent", false));
  EXPECT_TRUE(inspect_destination(root / "file", true));
  EXPECT_EQ(inspect_destination(root / "file", false).error().kind, FileErrorKind::destination_exists);
  for (bool replace : {false, true}) {
    EXPECT_EQ(inspect_destination(root / "folder", replace).error().kind,
              FileErrorKind::destination_exists);
    // A dangling link is occupied, not free.
    auto dangling = inspect_destination(root / "dangling", replace);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().reason, UnsafePathReason::Symlink);
  }
}

TEST_F(DestinationTest, InspectPartPath) {
  write_file(root / ".a.txt.part", "leftover");
  fs::create_directory(root / ".dir.part");
  fs::create_symlink("nowhere", root / ".link.part");
  EXPECT_TRUE(inspect_part_path(root / ".new.part"));
  EXPECT_EQ(inspect_part_path(root / ".a.txt.part").error().kind, FileErrorKind::destination_exists);
  EXPECT_EQ(inspect_part_path(root / ".dir.part").error().kind, FileErrorKind::destination_exists);
  EXPECT_EQ(inspect_part_path(root / ".link.part").error().reason, UnsafePathReason::Symlink);
}

TEST(PartPathNames, HiddenAndLegacyForms) {
  EXPECT_EQ(*hidden_part_path("/r/photo.jpg"), fs::path("/r/.photo.jpg.part"));
  EXPECT_EQ(*legacy_part_path("/r/photo.jpg"), fs::path("/r/photo.jpg.part"));
  EXPECT_FALSE(hidden_part_path("/r/"));
  EXPECT_FALSE(hidden_part_path("/r/\xFF"));
  EXPECT_FALSE(legacy_part_path(""));
}

}  // namespace
}  // namespace tarnuvo::files
