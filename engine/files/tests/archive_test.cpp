/*
 * Tests the gzip-compressed tar archive made from a package folder: entry order and modes, long
 * names, refusals, limits, cancelling, a full disk and sources that change during the walk. The
 * fixture builds a small package in a temporary folder; its tests alter the package and call make,
 * or make_through with a file system that interferes at openat. Archives are read back with
 * external tar programs, so the format is judged by other readers. Several failure tests also
 * check that no partial file stays beside the target. The last test stands apart from the fixture
 * and builds a package at the entry limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tarnuvo/files/archive.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::have_program;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// A final newline adds no empty line, so the number of lines equals the number of listed entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A package with three files of 9, 70000 and 3 bytes and one link. LimitsAndRefusals counts on
// these sizes, and the listing test on the names, so a change here must be carried over to both.
class ArchiveTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path app = temp / "src" / "Tool.app";
  fs::path archive = temp / "out" / "Tool.app.tar.gz";

  void SetUp() override {
    fs::create_directories(app / "Contents" / "MacOS");
    fs::create_directories(app / "Contents" / "Resources");
    fs::create_directories(temp / "out");
    write_file(app / "Contents" / "Info.plist", "<plist/>\n");
    write_file(app / "Contents" / "MacOS" / "tool", std::string(70000, 't'));
    write_file(app / "Contents" / "Resources" / "a.png", "png");
    // The target is relative, so the link also resolves inside an extracted copy.
    fs::create_symlink("Contents/MacOS", app / "current");
  }

  Result<std::uint64_t, DirectoryError> make(CancelProbe cancel = {}, std::uint64_t limit = kStagedPackageByteLimit) {
    return create_package_archive(app, archive, limit, cancel);
  }
  // The same through a file system of the test's.
  Result<std::uint64_t, DirectoryError> make_through(FileSystem& system) {
    return create_package_archive(app, archive, kStagedPackageByteLimit, {}, system);
  }

  void expect_no_partial() { EXPECT_FALSE(fs::exists(package_partial_path(archive))); }
};

TEST_F(ArchiveTest, ReadersListTheSpecifiedOrderAndModes) {
  ::chmod((app / "Contents" / "Resources" / "a.png").c_str(), 0444);
  auto size = make();
  ASSERT_TRUE(size) << size.error().describe();
  // The value returned is the size of the compressed archive, not the sum of its sources.
  EXPECT_EQ(*size, fs::file_size(archive));
  expect_no_partial();

  // Entries go by depth, so a folder comes before what it holds. Within one depth the full path
  // does not decide: Resources/a.png stands before MacOS/tool.
  const std::vector<std::string> order = {
      "Tool.app", "Tool.app/Contents", "Tool.app/current", "Tool.app/Contents/Info.plist",
      "Tool.app/Contents/MacOS", "Tool.app/Contents/Resources", "Tool.app/Contents/Resources/a.png",
      "Tool.app/Contents/MacOS/tool"};
  auto names = run_command("tar -tzf " + shell_quote(archive.string()));
  ASSERT_EQ(names.exit_code, 0);
  EXPECT_EQ(lines_of(names.output), order);

  auto verbose = lines_of(run_command("tar --numeric-owner -tvzf " + shell_quote(archive.string())).output);
  ASSERT_EQ(verbose.size(), order.size());
  // In the order of the names above. The folders show 0755, the link 0644, and a.png must show the
  // 0444 it was given at the start.
  const char* modes[] = {"drwxr-xr-x", "drwxr-xr-x", "lrw-r--r--", "-rw-r--r--",
                         "drwxr-xr-x", "drwxr-xr-x", "-r--r--r--", "-rw-r--r--"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(verbose[i].substr(0, 10), modes[i]) << verbose[i];
    // Owner and group are both the number 0, whoever runs the test.
    EXPECT_NE(verbose[i].find(" 0/0 "), std::string::npos) << verbose[i];
  }
  EXPECT_NE(verbose[2].find("Tool.app/current -> Contents/MacOS"), std::string::npos);

  if (have_program("bsdtar")) {
    auto listed = run_command("bsdtar -tf " + shell_quote(archive.string()));
    ASSERT_EQ(listed.exit_code, 0);
    EXPECT_EQ(lines_of(listed.output), order);
    auto bsd_verbose = lines_of(run_command("bsdtar -tvf " + shell_quote(archive.string())).output);
    ASSERT_EQ(bsd_verbose.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(bsd_verbose[i].substr(0, 10), modes[i]);
  }

  // Extracting reproduces the tree byte for byte, the link as a link.
  fs::create_directories(temp / "x");
  ASSERT_EQ(run_command("tar -xzf " + shell_quote(archive.string()) + " -C " + shell_quote((temp / "x").string())).exit_code, 0);
  EXPECT_EQ(run_command("diff -r --no-dereference " + shell_quote(app.string()) + " " +
                        shell_quote((temp / "x" / "Tool.app").string())).exit_code, 0);
  EXPECT_EQ(fs::read_symlink(temp / "x" / "Tool.app" / "current"), "Contents/MacOS");

  // One gzip member: no name, no time, fastest level.
  auto bytes = read_file(archive);
  // After the two magic bytes come method 8 for deflate, the flags, four bytes of time and the
  // extra flags. The tenth byte of a gzip header, the operating system, is not compared.
  const unsigned char header[] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x04};
  ASSERT_GE(bytes.size(), sizeof header);
  for (std::size_t i = 0; i < sizeof header; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), header[i]) << i;
}

TEST_F(ArchiveTest, LongNamesAndLinkTargets) {
  // A ustar header has 100 bytes for a name and 100 for a link target, and its prefix field can
  // only split a path at a slash. A single component of 150 bytes and a target of 1024 therefore
  // need a format extension, which both readers must understand.
  std::string long_name(150, 'n');
  write_file(app / long_name, "long");
  std::string target(1024, 'q');
  fs::create_symlink(target, app / "far");
  ASSERT_TRUE(make());
  for (const char* reader : {"tar -tvzf ", "bsdtar -tvf "}) {
    auto listed = run_command(std::string(reader) + shell_quote(archive.string()));
    ASSERT_EQ(listed.exit_code, 0) << reader;
    // The newline in the searched text shows that the name ends where it should and was not cut or
    // lengthened.
    EXPECT_NE(listed.output.find("Tool.app/" + long_name + "\n"), std::string::npos) << reader;
    EXPECT_NE(listed.output.find("Tool.app/far -> " + target + "\n"), std::string::npos) << reader;
  }
}

TEST_F(ArchiveTest, LinkTargetsThatAreRefused) {
  // 1025 bytes is one more than the target accepted in LongNamesAndLinkTargets, and the byte FF
  // cannot occur in UTF-8.
  for (std::string target : {std::string(1025, 'q'), std::string("bad\xFF")}) {
    // Removes the link of the round before; in the first round there is none, which remove reports
    // without an error.
    fs::remove(app / "far");
    fs::create_symlink(target, app / "far");
    auto result = make();
    ASSERT_FALSE(result);
    EXPECT_EQ(directory_error_code(result.error()), "manifest.link_target_invalid");
    expect_no_partial();
  }
}

TEST_F(ArchiveTest, LimitsAndRefusals) {
  // The sources hold 9 + 70000 + 3 = 70012 bytes, so this limit is one too low and the next one
  // fits exactly. The limit counts source bytes, as 70000 equal letters compress to far less, and
  // the link adds nothing.
  auto too_large = make({}, 70000 + 9 + 2);
  EXPECT_EQ(directory_error_code(too_large.error()), "selection.total_too_large");
  EXPECT_TRUE(make({}, 70000 + 9 + 3));

  fs::path deep = app;
  for (int i = 0; i < 65; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(directory_error_code(make().error()), "manifest.too_deep");
  // Each case cleans up after itself, since the next call walks the same package and would meet
  // the leftover.
  fs::remove_all(app / "d");

  // Opening a fifo for reading can block until a writer comes, so a walk that opened entries
  // before looking at their type could hang here.
  ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(directory_error_code(make().error()), "manifest.special_source");
  fs::remove(app / "pipe");

  write_file(temp / "plain", "x");
  EXPECT_EQ(directory_error_code(create_package_archive(temp / "plain", archive, 100, {}).error()),
            "manifest.root_not_directory");
  EXPECT_EQ(package_partial_path("/s/x.tar.gz"), fs::path("/s/x.tar.gz.partial"));
}

TEST_F(ArchiveTest, CancelLeavesNoPartialAndKeepsAnEarlierArchive) {
  write_file(archive, "earlier");
  int asked = 0;
  // The probe says yes on its third call alone, so the cancel comes after two calls that let the
  // work go on. A single yes must be enough, because a later call would answer no again.
  auto cancelled = make([&] { return ++asked == 3; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(directory_error_code(cancelled.error()), "transfer.cancelled");
  expect_no_partial();
  // The target must keep its old bytes, so a cancelled run may not have opened it for writing or
  // replaced it.
  EXPECT_EQ(read_file(archive), "earlier");
}

TEST_F(ArchiveTest, FullDiskLeavesNoPartialAndKeepsAnEarlierArchive) {
  testing::SmallTmpfs small(temp / "small");
  // Without the mount there is no small disk to fill, so the test is skipped rather than failed.
  if (!small.mounted()) GTEST_SKIP() << small.error();
  // Two MiB that gzip cannot shrink, for a file system of one.
  std::string noise(2 << 20, '\0');
  // A xorshift generator with a fixed start, so the noise is the same in each run. The start must
  // not be zero: the shifts would then yield nothing but zeros, which gzip shrinks to almost
  // nothing.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  write_file(app / "Contents" / "Resources" / "noise.bin", noise);
  // Only the target moves to the small file system; the package stays outside it, so it is the
  // writing that runs out of room. expect_no_partial follows, as it reads the same field.
  archive = temp / "small" / "Tool.app.tar.gz";
  write_file(archive, "earlier");
  auto result = make();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DirectoryErrorKind::io) << result.error().describe();
  EXPECT_EQ(directory_io_error_code(result.error().io.os_error), "file.disk_full") << result.error().describe();
  expect_no_partial();
  EXPECT_EQ(read_file(archive), "earlier");
}

// Cuts a file short when the archive opens it, after it was inspected.
class ShrinkOnOpen : public FileSystem {
 public:
  std::string victim;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    if (victim == name) {
      // The plain system call does not enter this override again. It cuts the file before the
      // caller gets its own descriptor, so the caller's first read already sees the short file.
      UniqueFd file(::openat(dirfd, name, O_WRONLY | O_CLOEXEC));
      if (file) (void)::ftruncate(file.get(), 10);
    }
    return FileSystem::openat(dirfd, name, flags, mode);
  }
};

// Between the step that inspected a folder and the step that lists it, the
// folder is swapped for a link to a folder outside the package.
class SwapFolderOnOpen : public FileSystem {
 public:
  std::string victim;
  fs::path folder;
  fs::path outside;
  int swaps = 0;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    // O_DIRECTORY tells the open of a folder from other opens of the same name, and the counter
    // keeps the swap to the first of them.
    if (victim == name && (flags & O_DIRECTORY) != 0 && swaps == 0) {
      ++swaps;
      fs::rename(folder, fs::path(folder.string() + ".moved"));
      fs::create_symlink(outside, folder);
    }
    return FileSystem::openat(dirfd, name, flags, mode);
  }
};

TEST_F(ArchiveTest, FolderSwappedForALinkMidWalkIsRefusedAndNothingOutsideIsArchived) {
  // The outside folder holds a readable file, so a walk that followed the link would succeed and
  // archive key.txt instead of failing.
  fs::create_directories(temp / "secret");
  write_file(temp / "secret" / "key.txt", "not in the package");
  SwapFolderOnOpen swap;
  swap.victim = "Resources";
  swap.folder = app / "Contents" / "Resources";
  swap.outside = temp / "secret";
  auto result = make_through(swap);
  ASSERT_FALSE(result);
  EXPECT_EQ(directory_error_code(result.error()), "directory.io");
  EXPECT_EQ(result.error().io.operation, "read_manifest_directory");
  // A link opened as a folder without following it: ELOOP or ENOTDIR.
  const int os_error = result.error().io.os_error;
  EXPECT_TRUE(os_error == ELOOP || os_error == ENOTDIR) << os_error;
  // Confirms that the failure came with the swap in place.
  EXPECT_EQ(swap.swaps, 1);
  expect_no_partial();
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ArchiveTest, FileThatShrinksWhileArchivedIsSourceChanged) {
  ShrinkOnOpen shrink;
  shrink.victim = "tool";  // opened by name in its folder
  auto result = make_through(shrink);
  ASSERT_FALSE(result);
  // A tar header states the size before the content, so an entry whose file ends early cannot be
  // completed as announced.
  EXPECT_EQ(directory_error_code(result.error()), "file.source_changed");
  expect_no_partial();
  EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
}  // namespace tarnuvo::files

namespace tarnuvo::files {
namespace {

// One package of exactly 100000 entries (the package folder counted) is at
// both the manifest's entry limit and the archive's.
TEST(EntryLimits, FullPackageTree) {
  namespace fs = std::filesystem;
  testing::TempDir temp;
  auto selected = temp / "Sel";
  auto package = selected / "Big.bundle";
  // Nine folders of 9999 files and one of 9998 make 99989 files; the ten folders and the package
  // folder bring the total to 100000.
  for (int d = 0; d < 10; ++d) {
    auto folder = package / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < (d == 9 ? 9998 : 9999); ++f) {
      int fd = ::open((folder / ("f" + std::to_string(f))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  std::vector<SelectedFileMetadata> sources{{package.string(), "Big.bundle", 0, true}};
  auto walked = build_send_manifest(sources, 0, {});
  ASSERT_TRUE(walked) << walked.error().code();
  EXPECT_EQ(walked->entries.size(), 100000u);
  auto archived = create_package_archive(package, temp / "Big.bundle.tar.gz", kStagedPackageByteLimit, {});
  ASSERT_TRUE(archived) << archived.error().describe();

  // Entry 100001: the manifest and the archive must both refuse it, with the same code although
  // their error types differ.
  testing::write_file(package / "d9" / "one-more", "");
  EXPECT_EQ(build_send_manifest(sources, 0, {}).error().code(), "manifest.too_many_entries");
  auto over = create_package_archive(package, temp / "Big.bundle.tar.gz", kStagedPackageByteLimit, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(directory_error_code(over.error()), "manifest.too_many_entries");
  // The archive written before still stands under the final name, so only the partial path is
  // checked.
  EXPECT_FALSE(fs::exists(temp / "Big.bundle.tar.gz.partial"));
}

}  // namespace
}  // namespace tarnuvo::files
