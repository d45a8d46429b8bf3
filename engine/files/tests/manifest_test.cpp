/*
 * Builds real folders in a temporary directory and checks the list of entries made from them for
 * sending. A selection goes through build_send_manifest, which compares each item with what is on
 * disk, walks folders and collects entries plus a summary of what was left out. Some tests drive
 * the walk directly, first inspecting the root and then asking for one item at a time, to reach
 * limits and errors that are hard to set up on disk. The closing tests pass in a file system that
 * changes a folder during the walk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Each test fills the Photos folder and builds a manifest with that folder as the only selected
// item. Tests that need other items call build_send_manifest themselves.
class ManifestTest : public ::testing::Test {
 protected:
  // Must stay declared before photos, whose initializer uses it; members are initialized in order
  // of declaration.
  TempDir temp;
  fs::path photos = temp / "Photos";
  void SetUp() override { fs::create_directories(photos); }

  // The size of a selected folder is given as 0 and its name becomes the first part of every
  // relative path. The policy matters for packages that contain links; an empty probe means the
  // build is not cancelled.
  Result<SendManifest, ManifestError> build(std::uint8_t policy = 0, CancelProbe cancel = {}) {
    std::vector<SelectedFileMetadata> sources{{photos.string(), "Photos", 0, true}};
    return build_send_manifest(sources, policy, cancel);
  }

  // Keeps the order of the entries, so comparing the result checks the order of the walk as well
  // as its content.
  static std::vector<std::string> paths(const SendManifest& manifest) {
    std::vector<std::string> out;
    for (const auto& entry : manifest.entries) out.push_back(entry.relative_path);
    return out;
  }
};

TEST_F(ManifestTest, DepthFirstWithSortedListings) {
  // Written before A.jpg but listed after it, so the order comes from sorting and not from
  // creation.
  write_file(photos / "b.jpg", "bb");
  write_file(photos / "A.jpg", "a");
  fs::create_directories(photos / "x");
  write_file(photos / "x" / "y.txt", "yyy");
  auto manifest = build();
  ASSERT_TRUE(manifest) << manifest.error().code();
  // A folder stands before its content, and the content follows at once. A receiver reading the
  // list in order meets each parent first.
  EXPECT_EQ(paths(*manifest),
            (std::vector<std::string>{"Photos", "Photos/A.jpg", "Photos/b.jpg", "Photos/x", "Photos/x/y.txt"}));
  const auto& y = manifest->entries.back();
  EXPECT_EQ(y.size, 3u);
  EXPECT_EQ(y.source, (photos / "x" / "y.txt").string());
  EXPECT_TRUE(manifest->entries[0].is_directory);
  // Only files carry a source to read from. The summary is absent as well, because nothing was
  // left out.
  EXPECT_FALSE(manifest->entries[0].source);
  EXPECT_FALSE(manifest->summary);
}

TEST_F(ManifestTest, EmptyFolderAndPlainFiles) {
  auto empty = build();
  ASSERT_TRUE(empty);
  // An empty folder still yields its own entry, so it is not lost.
  EXPECT_EQ(paths(*empty), std::vector<std::string>{"Photos"});

  write_file(temp / "note.txt", "12345");
  std::vector<SelectedFileMetadata> right{{(temp / "note.txt").string(), "note.txt", 5, false}};
  auto file = build_send_manifest(right, 0, {});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entries.at(0).size, 5u);
}

TEST_F(ManifestTest, SelectedItemsThatChanged) {
  write_file(temp / "note.txt", "12345");
  // The item for this link states 5 bytes, the size of its target. It is refused all the same: the
  // link itself is inspected, not the file behind it.
  fs::create_symlink(temp / "note.txt", temp / "link.txt");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // Each item pairs what the selection claimed with what is there now. A wrong size, a link, or a
  // file listed as a folder and the reverse count as changed. Lease tokens follow the same rule
  // without touching the disk: a folder token must be marked as a folder with size 0, and a file
  // token must not be marked as a folder.
  struct Case {
    SelectedFileMetadata item;
    const char* code;
  } cases[] = {
      {{(temp / "note.txt").string(), "note.txt", 4, false}, "file.source_changed"},
      {{(temp / "link.txt").string(), "link.txt", 5, false}, "file.source_changed"},
      {{(temp / "note.txt").string(), "note.txt", 0, true}, "file.source_changed"},
      {{photos.string(), "Photos", 0, false}, "file.source_changed"},
      {{(temp / "missing").string(), "missing", 0, false}, "file.source_metadata"},
      {{(temp / "fifo").string(), "fifo", 0, false}, "manifest.special_source"},
      {{(temp / "note.txt").string(), "a/../b", 5, false}, "file.unsafe_path"},
      {{"native-dir:v1:abc", "Leased", 0, false}, "file.source_changed"},
      {{"native-dir:v1:abc", "Leased", 3, true}, "file.source_changed"},
      {{"native-dir-file:v1:abc:content://x", "f", 0, true}, "file.source_changed"},
      {{"native-fd:v1:1:content://x", "f", 0, false}, "file.source_permission"},
  };
  for (const auto& c : cases) {
    // One item at a time, so each error can only come from its own row.
    auto result = build_send_manifest(std::span(&c.item, 1), 0, {});
    ASSERT_FALSE(result) << c.item.path;
    EXPECT_EQ(result.error().code(), c.code) << c.item.path << " as " << c.item.name;
  }
  // An item that cannot be looked at keeps the failed call.
  const SelectedFileMetadata gone{(temp / "missing").string(), "missing", 0, false};
  auto missing = build_send_manifest(std::span(&gone, 1), 0, {});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().get<IoError>(), nullptr);
  EXPECT_EQ(missing.error().get<IoError>()->operation, "lstat_source");
  EXPECT_EQ(missing.error().get<IoError>()->os_error, ENOENT);
}

TEST_F(ManifestTest, LeaseTokensBecomeEntries) {
  // This fixture does not reset the lease table itself, so the test does it at both ends.
  lease_testing::reset();
  write_file(temp / "leased", "four");
  lease_testing::insert_file_lease("native-fd:v1:7", UniqueFd(::open((temp / "leased").c_str(), O_RDONLY)));
  // Only the native-fd token has a lease behind it. The folder tokens become entries without one,
  // and the size 9 is taken as stated.
  std::vector<SelectedFileMetadata> sources{
      {"native-dir:v1:abc", "Shared", 0, true},
      {"native-dir-file:v1:abc:content://x/y", "Shared/y", 9, false},
      {"native-fd:v1:7:content://z", "z", 4, false},
  };
  auto manifest = build_send_manifest(sources, 0, {});
  ASSERT_TRUE(manifest) << manifest.error().code();
  EXPECT_EQ(manifest->entries[1].source, "native-dir-file:v1:abc:content://x/y");
  EXPECT_EQ(manifest->entries[2].source, "native-fd:v1:7:content://z");
  // For an open handle the size is compared with the file: it holds the 4 bytes of "four", so a
  // claim of 5 is refused.
  sources[2].size = 5;
  EXPECT_EQ(build_send_manifest(sources, 0, {}).error().code(), "file.source_changed");
  lease_testing::reset();
}

TEST_F(ManifestTest, FolderWidthLimit) {
  for (int i = 0; i < 10000; ++i) {
    int fd = ::open((photos / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Exactly 10000 names still fit in one folder; the file added next makes 10001 and the build
  // fails.
  auto listing = read_manifest_directory(photos);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 10000u);
  write_file(photos / "one-more", "");
  EXPECT_EQ(build().error().code(), "manifest.directory_too_wide");
}

TEST_F(ManifestTest, TotalEntryLimits) {
  write_file(photos / "a", "");
  write_file(photos / "b", "");
  auto walker = inspect_manifest_root_op(photos, 1);
  ASSERT_TRUE(walker);
  // Puts the counter just below the limit instead of creating 100000 files. The first step then
  // reaches 100000, which is allowed, and the second file goes over.
  walker->item_count = kMaxManifestEntries - 1;
  ASSERT_TRUE(manifest_walk_next(*walker));  // the 100000th item
  auto over = manifest_walk_next(*walker);
  ASSERT_FALSE(over);
  EXPECT_EQ(directory_error_code(over.error()), "manifest.too_many_entries");
  auto after = manifest_walk_next(*walker);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // a failed walk only reports its end

  ManifestEntries entries;
  // The list has its own check, apart from the counter of the walk: once it is full, adding a
  // single entry fails.
  entries.entries.resize(kMaxManifestEntries);
  EXPECT_EQ(add_manifest_entry(entries, ManifestSourceEntry{"x", {}, {}, 0, false}).error(),
            ManifestError::of(ManifestErrorKind::too_many_entries));
}

TEST_F(ManifestTest, DepthLimit) {
  fs::path deep = photos;
  // Photos is depth 0, so the innermost "d" is at depth 64, the deepest folder allowed.
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  write_file(deep / "file", "x");  // a file at depth 65 inside a folder of depth 64
  auto ok = build();
  ASSERT_TRUE(ok) << ok.error().code();
  // Photos, 64 folders and one file make 66. The file may sit at depth 65, whereas the folder "e"
  // created there next is refused.
  EXPECT_EQ(ok->entries.size(), 66u);
  fs::create_directory(deep / "e");
  EXPECT_EQ(build().error().code(), "manifest.too_deep");
}

TEST_F(ManifestTest, NamesTheWalkRefuses) {
  write_file(photos / "a.txt", "");
  write_file(photos / "A.txt", "");
  EXPECT_EQ(build().error().code(), "manifest.case_collision");
  // Each offending name is removed before the next is created, so every build has one reason to
  // fail.
  fs::remove(photos / "A.txt");
  // The upper and lower case forms differ in their UTF-8 bytes, so folding ASCII letters alone
  // would miss this collision.
  write_file(photos / "\xC3\x84.txt", "");  // Ä
  write_file(photos / "\xC3\xA4.txt", "");  // ä
  EXPECT_EQ(build().error().code(), "manifest.case_collision");
  fs::remove(photos / "\xC3\x84.txt");
  // AUX is a reserved device name on Windows, and an extension does not lift that.
  write_file(photos / "aux.log", "");
  EXPECT_EQ(build().error().code(), "file.unsafe_path");
  fs::remove(photos / "aux.log");
  // The byte 0xFF does not occur in valid UTF-8.
  write_file(photos / "bad\xFF", "");
  EXPECT_EQ(build().error().code(), "manifest.non_utf8_path");
  fs::remove(photos / "bad\xFF");
  fs::create_directory(photos / "deeper");
  ASSERT_EQ(::mkfifo((photos / "deeper" / "pipe").c_str(), 0600), 0);
  const auto special = build();
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().code(), "manifest.special_source");
  // The refusal names the entry, relative to the selection.
  const auto* folder = special.error().get<DirectoryError>();
  // The pointer is null when the error holds another kind, so it is checked before its fields are
  // read.
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->entry, "Photos/deeper/pipe");
  EXPECT_NE(folder->describe().find("entry=Photos/deeper/pipe"), std::string::npos);
}

TEST_F(ManifestTest, LooseLinksAreLeftOutAndReported) {
  write_file(photos / "a.jpg", "a");
  fs::create_symlink(photos / "a.jpg", photos / "link");
  fs::create_directory_symlink("/etc", photos / "etc");
  auto manifest = build();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(paths(*manifest), (std::vector<std::string>{"Photos", "Photos/a.jpg"}));
  ASSERT_TRUE(manifest->summary);
  // Both links are reported by their path inside the selection, in sorted order, and neither is
  // followed: nothing below /etc appears. The count of omitted examples stays 0 because both are
  // named.
  EXPECT_EQ(manifest->summary->loose_links, (std::vector<std::string>{"Photos/etc", "Photos/link"}));
  EXPECT_EQ(manifest->summary->omitted_count, 0u);
}

TEST_F(ManifestTest, Packages) {
  fs::create_directories(photos / "Tool.app" / "Contents" / "Inner.bundle");
  write_file(photos / "Tool.app" / "Contents" / "Info.plist", "p");
  // A package without links is walked like an ordinary folder, including the empty bundle inside
  // it.
  auto plain = build();
  ASSERT_TRUE(plain);
  EXPECT_EQ(paths(*plain), (std::vector<std::string>{"Photos", "Photos/Tool.app", "Photos/Tool.app/Contents",
                                                     "Photos/Tool.app/Contents/Info.plist",
                                                     "Photos/Tool.app/Contents/Inner.bundle"}));

  // One link anywhere in the package changes how the whole package is treated, even though this
  // one points to a file inside it.
  fs::create_symlink("Contents/Info.plist", photos / "Tool.app" / "current");
  // With policy 1 the package is left out whole. It is named once as a linked package, and its
  // link is not listed again among the loose ones.
  auto left_out = build(1);
  ASSERT_TRUE(left_out);
  EXPECT_EQ(paths(*left_out), std::vector<std::string>{"Photos"});
  EXPECT_EQ(left_out->summary->linked_packages, std::vector<std::string>{"Photos/Tool.app"});
  EXPECT_TRUE(left_out->summary->loose_links.empty());

  // With policy 2 the package becomes one archive entry. Its size is 0 and it has no source file,
  // only the folder to pack.
  auto archived = build(2);
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->entries.size(), 2u);
  const auto& package = archived->entries[1];
  EXPECT_EQ(package.relative_path, "Photos/Tool.app.tar.gz");
  EXPECT_EQ(package.package_source, photos / "Tool.app");
  EXPECT_EQ(package.size, 0u);
  EXPECT_FALSE(package.source);
  EXPECT_FALSE(package.is_directory);

  // The ending is matched without regard to case.
  fs::rename(photos / "Tool.app", photos / "Tool.APP");
  EXPECT_EQ(build(1)->summary->linked_packages, std::vector<std::string>{"Photos/Tool.APP"});
}

TEST_F(ManifestTest, ElevenLinkedPackagesGiveTenExamples) {
  for (int i = 0; i < 11; ++i) {
    // Two-digit numbers from 10 to 20 make the sorted order equal the numeric one, so P10 is the
    // first example.
    auto package = photos / ("P" + std::to_string(10 + i) + ".bundle");
    fs::create_directories(package);
    fs::create_symlink("x", package / "l");
  }
  auto manifest = build();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->summary->linked_packages.size(), 10u);
  EXPECT_EQ(manifest->summary->linked_packages.front(), "Photos/P10.bundle");
  // 11 packages minus the 10 named leave 1 counted only. The links point nowhere, which shows that
  // a dangling link is enough.
  EXPECT_EQ(manifest->summary->omitted_count, 1u);
}

TEST_F(ManifestTest, CancelStopsTheWalk) {
  for (const char* name : {"a", "b", "c"}) write_file(photos / name, "x");
  int asked = 0;
  // Says yes to the second question, when the walk is already under way. The counter is captured
  // by reference, and its final value of 2 shows that nothing is asked after the yes.
  auto result = build(0, [&] { return ++asked == 2; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "transfer.cancelled");
  EXPECT_EQ(asked, 2);
}

TEST_F(ManifestTest, WalkRoots) {
  write_file(temp / "plain", "x");
  // A link to a real folder is refused as a root just like a plain file.
  fs::create_directory_symlink(photos, temp / "alias");
  struct Case {
    fs::path root;
    const char* code;
  } cases[] = {
      {temp / "plain", "manifest.root_not_directory"},
      {temp / "alias", "manifest.root_not_directory"},
      {temp / "missing", "directory.io"},
  };
  for (const auto& c : cases) {
    auto walker = inspect_manifest_root_op(c.root, 1);
    ASSERT_FALSE(walker) << c.root;
    EXPECT_EQ(directory_error_code(walker.error()), c.code) << c.root;
  }
  auto missing = inspect_manifest_root_op(temp / "missing", 1);
  // The failed call travels with the error, so a missing root can be told from a failure further
  // down.
  EXPECT_EQ(missing.error().io.operation, "inspect_manifest_root");
}

TEST(Lowercase, UnicodeLetters) {
  // Covers ASCII, Latin and Greek letters; sigma changes both of its bytes, from CE A3 to CF 83.
  EXPECT_EQ(lowercase_utf8("ABC\xC3\x84\xCE\xA3"), "abc\xC3\xA4\xCF\x83");  // Ä Σ
}

}  // namespace
}  // namespace tarnuvo::files

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;

// Between the step that inspected a folder and the step that opens it, the
// folder is swapped for a link to a folder outside the selection.
class SwapWalkedFolderOnOpen : public FileSystem {
 public:
  // Compared with the name passed to openat, so it is a single path component such as "x", not a
  // full path.
  std::string victim;
  fs::path folder;   // the folder's full path
  fs::path outside;  // where the link points
  int swaps = 0;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    // Reacts only to an open that asks for a folder, and only the first time; a second swap would
    // rename the link.
    if (victim == name && (flags & O_DIRECTORY) != 0 && swaps == 0) {
      ++swaps;
      // The folder has to move away first, because a link cannot be created under an occupied
      // name.
      fs::rename(folder, fs::path(folder.string() + ".moved"));
      fs::create_symlink(outside, folder);
    }
    // The real call runs after the swap, so it finds the link under the name that was inspected as
    // a folder.
    return FileSystem::openat(dirfd, name, flags, mode);
  }
};

TEST(WalkByDescriptor, FolderSwappedForALinkBetweenStepsIsRefused) {
  testing::TempDir temp;
  const fs::path photos = temp / "Photos";
  fs::create_directories(photos / "x");
  testing::write_file(photos / "x" / "mine.txt", "mine");
  fs::create_directories(temp / "secret");
  testing::write_file(temp / "secret" / "key.txt", "not selected");

  SwapWalkedFolderOnOpen swap;
  swap.victim = "x";
  swap.folder = photos / "x";
  swap.outside = temp / "secret";
  std::vector<SelectedFileMetadata> sources{{photos.string(), "Photos", 0, true}};
  auto manifest = build_send_manifest(sources, 0, {}, swap);
  // Proves that the swap took place. Without it, a failure for some other reason could pass for
  // the refusal.
  EXPECT_EQ(swap.swaps, 1);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().code(), "directory.io");
}

TEST(WalkByDescriptor, CancelIsAskedBeforeAnyFolderIsListed) {
  testing::TempDir temp;
  const fs::path photos = temp / "Photos";
  fs::create_directories(photos / "x");
  testing::write_file(photos / "x" / "y.txt", "y");
  // The probe answers yes from the first question on: no walk step runs.
  int asked = 0;
  SwapWalkedFolderOnOpen watch;  // counts nothing but would swap "x" if it were opened
  watch.victim = "x";
  watch.folder = photos / "x";
  watch.outside = temp.path();
  std::vector<SelectedFileMetadata> sources{{photos.string(), "Photos", 0, true}};
  // The first call already makes the counter 1, so the answer is yes at once.
  auto manifest = build_send_manifest(sources, 0, [&] { return ++asked > 0; }, watch);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().code(), "transfer.cancelled");
  // Opening "x" would have raised this to 1. Together with the single question it shows that the
  // build stopped before going into the folder.
  EXPECT_EQ(watch.swaps, 0);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tarnuvo::files
