/*
 * Tests the store that keeps a size and a colour index per annotation tool in a JSON file. The
 * tests work in a fresh temporary folder, build a store on a prepared or missing file, and compare
 * the styles, the load or write fault and the bytes left on disk. Where writes matter, the store
 * gets a CountingFileSystem, whose counters show whether a rewrite was tried and whose switch
 * makes renames fail.
 */
#include "tarnuvo/screenshot/annotation_styles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::screenshot {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts the opens and renames the atomic write makes.
class CountingFileSystem : public FileSystem {
 public:
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    ++opens;
    return FileSystem::openat(dirfd, name, flags, mode);
  }
  int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) override {
    ++renames;
    // The counter has already gone up, so renames counts attempts, failed ones included.
    if (failRenames) {
      errno = EIO;
      return -1;
    }
    return FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
  }
  int opens = 0;
  int renames = 0;
  bool failRenames = false;
};

// AllStyles returns styles in this order and kDefaults is compared by position, so the two lists
// must be changed together.
constexpr AnnotationTool kTools[] = {AnnotationTool::rectangle, AnnotationTool::ellipse, AnnotationTool::arrow,
                                     AnnotationTool::brush,     AnnotationTool::mosaic,  AnnotationTool::text};

std::vector<AnnotationStyle> AllStyles(const AnnotationStyleStore& store) {
  std::vector<AnnotationStyle> out;
  for (AnnotationTool tool : kTools) out.push_back(store.GetStyle(tool));
  return out;
}

// Each pair is size and colour index: 3 for rectangle and ellipse, 4 for arrow and brush, 18 for
// mosaic and text.
const std::vector<AnnotationStyle> kDefaults = {{3, 0}, {3, 0}, {4, 0}, {4, 0}, {18, 0}, {18, 0}};

TEST(AnnotationStyles, NoFileGivesTheDefaults) {
  TempDir dir;
  AnnotationStyleStore store(dir / "screenshot-annotation-styles");
  EXPECT_EQ(AllStyles(store), kDefaults);
  // A missing file is a normal start, not a fault.
  EXPECT_FALSE(store.LoadFault());
  // A tool made by casting the number 9 must still get an answer, here the same style as the
  // rectangle's default.
  EXPECT_EQ(store.GetStyle(static_cast<AnnotationTool>(9)), (AnnotationStyle{3, 0}));
}

// Size and colour index are judged separately, so a bad one does not spoil the other: the arrow
// with size "x" falls back to 4 but keeps colour 1.
TEST(AnnotationStyles, StoredValuesAreClampedOrReplaced) {
  struct Case {
    const char* json;
    AnnotationTool tool;
    AnnotationStyle expected;
  };
  // A whole number outside the tool's range is clamped: 0 becomes 1, text 100 becomes 48, mosaic 5
  // becomes 6. A fraction, another type or a number beyond 32 bits gives the default instead, so
  // 2147483648 yields 4 while -2147483648 still fits and clamps to 1. Colours run from 0 to 5 and
  // anything else gives 0. 1e1 and 2.0 count as whole numbers, the last of two equal names wins,
  // and names are case-sensitive.
  const Case cases[] = {
      {R"({"rectangle":{"size":0,"colorIndex":2}})", AnnotationTool::rectangle, {1, 2}},
      {R"({"text":{"size":100,"colorIndex":5}})", AnnotationTool::text, {48, 5}},
      {R"({"mosaic":{"size":5}})", AnnotationTool::mosaic, {6, 0}},
      {R"({"ellipse":{"size":7,"colorIndex":6}})", AnnotationTool::ellipse, {7, 0}},
      {R"({"arrow":{"size":"x","colorIndex":1}})", AnnotationTool::arrow, {4, 1}},
      {R"({"brush":{"size":2147483648}})", AnnotationTool::brush, {4, 0}},
      {R"({"brush":{"size":1.5}})", AnnotationTool::brush, {4, 0}},
      {R"({"brush":{"size":1e1,"colorIndex":2.0}})", AnnotationTool::brush, {10, 2}},
      {R"({"brush":{"size":2.147483648e9}})", AnnotationTool::brush, {4, 0}},
      {R"({"brush":{"size":1e400}})", AnnotationTool::brush, {4, 0}},
      {R"({"brush":{"size":-1}})", AnnotationTool::brush, {1, 0}},
      {R"({"brush":{"size":-2147483648,"colorIndex":-1}})", AnnotationTool::brush, {1, 0}},
      {R"({"brush":{"size":12,"colorIndex":4294967296}})", AnnotationTool::brush, {12, 0}},
      {R"({"brush":[1,2]})", AnnotationTool::brush, {4, 0}},
      {R"({"brush":{"size":9},"brush":{"size":11}})", AnnotationTool::brush, {11, 0}},
      {R"({"Brush":{"size":9}})", AnnotationTool::brush, {4, 0}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "styles", c.json);
    AnnotationStyleStore store(dir / "styles");
    EXPECT_EQ(store.GetStyle(c.tool), c.expected) << c.json;
    // Odd values inside well-formed JSON are repaired silently and do not count as a load fault.
    EXPECT_FALSE(store.LoadFault()) << c.json;
  }
}

TEST(AnnotationStyles, UnreadableFilesGiveDefaultsAndStayUntouched) {
  TempDir dir;
  const auto target = dir / "real";
  // Holds a valid style that differs from the defaults, so a store that followed the link would
  // show size 9.
  write_file(target, R"({"rectangle":{"size":9,"colorIndex":3}})");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    ScreenshotErrorKind kind;
  };
  // The large file is valid JSON followed by 2 << 20 = 2097152 spaces, so only its length can be
  // the reason to refuse it. The broken one lacks its last brace, and the array is valid JSON
  // without an object at the top; these two count as malformed, the others as unreadable.
  const Case cases[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ScreenshotErrorKind::styles_unreadable},
      {"link", [&](const auto& p) { std::filesystem::create_symlink(target, p); },
       ScreenshotErrorKind::styles_unreadable},
      {"large", [](const auto& p) { write_file(p, "{\"rectangle\":{\"size\":9}}" + std::string(2 << 20, ' ')); },
       ScreenshotErrorKind::styles_unreadable},
      {"broken", [](const auto& p) { write_file(p, R"({"rectangle":{"size":9})"); },
       ScreenshotErrorKind::styles_malformed},
      {"array", [](const auto& p) { write_file(p, R"([{"rectangle":{"size":9}}])"); },
       ScreenshotErrorKind::styles_malformed},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, ScreenshotErrorKind::styles_unreadable},
  };
  for (const Case& c : cases) {
    const auto path = dir / c.name;
    c.make(path);
    struct stat before {};
    // lstat looks at the link itself, where stat would describe its target.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
    // Only regular files are read back: reading the fifo would wait for a writer, and a folder has
    // no contents to read.
    std::string contents = S_ISREG(before.st_mode) ? read_file(path) : std::string();

    CountingFileSystem fs;
    AnnotationStyleStore store(path, fs);
    EXPECT_EQ(AllStyles(store), kDefaults) << c.name;
    ASSERT_TRUE(store.LoadFault()) << c.name;
    EXPECT_EQ(store.LoadFault()->kind, c.kind) << c.name;

    // A change stays in memory; the file is not replaced.
    store.SetStyleSize(12, AnnotationTool::rectangle);
    EXPECT_EQ(store.GetStyle(AnnotationTool::rectangle).size, 12) << c.name;
    // Zero opens means that not even a temporary file was begun.
    EXPECT_EQ(fs.opens + fs.renames, 0) << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
    // A replacement by rename would show up as another inode, even with equal contents.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(read_file(path), contents) << c.name;
    }
  }
  // The file behind the link must not have been written through it either.
  EXPECT_EQ(read_file(target), R"({"rectangle":{"size":9,"colorIndex":3}})");
}

// The comparison is made after clamping, against the value in memory.
TEST(AnnotationStyles, EqualValuesWriteNothing) {
  TempDir dir;
  const auto path = dir / "styles";
  write_file(path, R"({"arrow":{"size":7,"colorIndex":2}})");
  CountingFileSystem fs;
  AnnotationStyleStore store(path, fs);
  store.SetStyleSize(7, AnnotationTool::arrow);
  store.SetStyleSize(25, AnnotationTool::rectangle);  // clamps to 20, differs: written
  int afterFirstWrite = fs.renames;
  // One rename after two calls shows that setting the arrow to its loaded size of 7 wrote nothing.
  EXPECT_EQ(afterFirstWrite, 1);
  store.SetStyleSize(30, AnnotationTool::rectangle);  // clamps to 20 again
  store.SetStyleColorIndex(2, AnnotationTool::arrow);
  store.SetStyleColorIndex(6, AnnotationTool::arrow);  // outside the palette: ignored
  store.SetStyleColorIndex(-1, AnnotationTool::arrow);
  EXPECT_EQ(fs.renames, afterFirstWrite);
  EXPECT_EQ(store.GetStyle(AnnotationTool::arrow), (AnnotationStyle{7, 2}));
}

TEST(AnnotationStyles, ChangeRewritesOnlyThatToolsMember) {
  TempDir dir;
  const auto path = dir / "styles";
  // Mixes out-of-range values, a member of no known tool and an extra field, to show which parts a
  // rewrite carries over.
  const std::string before =
      R"({"rectangle":{"size":0,"colorIndex":9},"future":[1,"é",null],"arrow":{"size":5,"colorIndex":1,"x":true},)"
      R"("brush":{"size":1.5}})";
  write_file(path, before);
  CountingFileSystem fs;
  AnnotationStyleStore store(path, fs);
  store.SetStyleSize(9, AnnotationTool::arrow);
  // The arrow member is rebuilt whole, so its extra "x" goes. The others keep their text and
  // place, even the rectangle's size 0 and the brush's 1.5, which loading would have replaced.
  EXPECT_EQ(read_file(path),
            R"({"rectangle":{"size":0,"colorIndex":9},"future":[1,"é",null],"arrow":{"size":9,"colorIndex":1},)"
            R"("brush":{"size":1.5}})");
  store.SetStyleColorIndex(3, AnnotationTool::text);
  // Text had no member yet, so one is added at the end, with the default size 18 beside the new
  // colour.
  EXPECT_EQ(read_file(path),
            R"({"rectangle":{"size":0,"colorIndex":9},"future":[1,"é",null],"arrow":{"size":9,"colorIndex":1},)"
            R"("brush":{"size":1.5},"text":{"size":18,"colorIndex":3}})");
  EXPECT_EQ(fs.renames, 2);

  // A later store reads what was written.
  AnnotationStyleStore again(path);
  EXPECT_EQ(again.GetStyle(AnnotationTool::arrow), (AnnotationStyle{9, 1}));
  EXPECT_EQ(again.GetStyle(AnnotationTool::text), (AnnotationStyle{18, 3}));
  // The file still says size 0 and colour 9; reading clamps the size to 1 and replaces the colour
  // with 0.
  EXPECT_EQ(again.GetStyle(AnnotationTool::rectangle), (AnnotationStyle{1, 0}));
}

TEST(AnnotationStyles, MemberThatCannotBeWrittenBackKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "styles";
  // 1e400 is too large for a double, so this member could not be carried over unchanged into a
  // rewritten file.
  const std::string before = R"({"future":1e400,"arrow":{"size":5}})";
  write_file(path, before);
  CountingFileSystem fs;
  AnnotationStyleStore store(path, fs);
  store.SetStyleSize(9, AnnotationTool::arrow);
  EXPECT_EQ(store.GetStyle(AnnotationTool::arrow).size, 9);
  ASSERT_TRUE(store.WriteFault());
  // The change is given up before any file is opened, while the new size stays in memory.
  EXPECT_EQ(fs.opens + fs.renames, 0);
  EXPECT_EQ(read_file(path), before);
}

TEST(AnnotationStyles, MissingFileAndFolderAreCreated) {
  TempDir dir;
  // The folder "support" does not exist yet, so the first change has to create it as well.
  const auto path = dir / "support" / "screenshot-annotation-styles";
  AnnotationStyleStore store(path);
  store.SetStyleSize(10, AnnotationTool::mosaic);
  // Only the changed tool is written; tools still at their defaults get no member.
  EXPECT_EQ(read_file(path), R"({"mosaic":{"size":10,"colorIndex":0}})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must let only the owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AnnotationStyles, FailedRewriteKeepsTheValueAndTheOldFile) {
  TempDir dir;
  const auto path = dir / "styles";
  write_file(path, R"({"brush":{"size":6}})");
  CountingFileSystem fs;
  // The rename is the step that puts the new contents in place, so failing it tests the cleanup
  // after an interrupted write.
  fs.failRenames = true;
  AnnotationStyleStore store(path, fs);
  store.SetStyleSize(8, AnnotationTool::brush);
  EXPECT_EQ(store.GetStyle(AnnotationTool::brush).size, 8);
  ASSERT_TRUE(store.WriteFault());
  EXPECT_EQ(store.WriteFault()->code(), "screenshot.styles_write_failed");
  EXPECT_EQ(read_file(path), R"({"brush":{"size":6}})");
  // The single entry is the styles file itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
  fs.failRenames = false;
  // The next successful write clears the fault and brings the file up to date: it goes from 6
  // straight to 9, and the 8 never reaches the disk.
  store.SetStyleSize(9, AnnotationTool::brush);
  EXPECT_FALSE(store.WriteFault());
  EXPECT_EQ(read_file(path), R"({"brush":{"size":9,"colorIndex":0}})");
}

}  // namespace
}  // namespace tarnuvo::screenshot
