// Storage usage and cache clearing over real folders: the report's lines,
// the receive folder's rule, totals against find(1), links never followed,
// and files that cannot be deleted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <QThread>

#include <cstdio>

#include "receive_test_support.hpp"
#include "tarnuvo/ui/receive/storage_usage.hpp"

namespace tarnuvo::ui {
namespace {

using testing::Folder;

// Builds small folder trees with known sizes below temporary folders, runs the scan or the
// clearing on them, and compares report lines, byte totals and what is left on disk. Most cases
// call the functions that take explicit paths; the last one goes through the application's own
// folders and waits for callbacks. Permission cases run in a forked child under another user id,
// since root would pass the checks being tested. That child can report back only through its exit
// code.
constexpr std::int64_t MiB = 1048576;

// A file of that length (sparse, so large ones cost no disk).
void sized(const std::filesystem::path& path, std::int64_t length) {
  // Lets a test name a deeply nested file in one call, without preparing its folders.
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT returns from this helper only; the calling test records the failure and
  // carries on. The macro also requires the function to return void.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, length), 0);
  ::close(fd);
}

// Keeps the report's order, which the ranking checks depend on. A prefix ending in a space matches
// a whole label: "storage_dir support:Inbox " does not pick up "support:Inboxes".
std::vector<std::string> linesStarting(const StorageScanResult& r, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : r.lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Runs the check in a child that has given up root, leaving the test process privileged. The child
// has its own copy of memory, so changes to captured variables are lost and only the exit code
// comes back: the check's own result, 90 when the user switch failed, 99 when the child did not
// exit normally.
int forkedAsNobody(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first: once the user id is dropped, the process may no longer change
    // its group. _exit ends the child without running the test program's exit handlers a second
    // time.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(StorageUsageTest, PathsOverlap) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // The cases fix four rules: letter case is ignored, extra slashes do not count, an empty path or
  // "/" overlaps everything, and names are compared whole. So "/s/app//" contains "/S/APP/x",
  // while "/s/app" and "/s/application" are merely neighbours.
  const Case cases[] = {
      {"/s/app", "/s/app", true},        {"/s/app", "/s/app/cache", true}, {"/s/app/cache", "/s/app", true},
      {"/s/App", "/s/app", true},        {"/s/app/", "/s/app", true},      {"/s/app//", "/S/APP/x", true},
      {"", "/s/app", true},              {"/", "/s/app", true},            {"/s/app", "/s/application", false},
      {"/s/app-cache", "/s/app", false}, {"/c/x", "/s/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(pathsOverlap(c.a, c.b), c.overlap);
  }
}

TEST(StorageUsageTest, ReportListsTheLargestFoldersAndLabelsSafely) {
  Folder support;
  // Each folder is 1 KiB larger than the one before, which gives a definite order although all of
  // them print as 2.0. The extra bytes add up to 1024 * (0 + 1 + ... + 24) = 1024 * 300, the term
  // in the expected total.
  for (int i = 0; i < 25; ++i) sized(support / ("d" + std::to_string(i)) / "f.bin", 2 * MiB + i * 1024);
  sized(support / "My Files" / "Фото" / "x" / "y" / "deep.bin", 3 * MiB);
  sized(support / "top.bin", 5 * MiB);  // only in the total
  sized(support / "small" / "s.bin", 1000);

  auto result = scanStorageRoots(appStorageRoots(support.path, support.path), "");
  ASSERT_EQ(result.lines.front(), "storage_scan root=support total_mb=" +
                                      megabytes(25 * 2 * MiB + 1024 * 300 + 3 * MiB + 5 * MiB + 1000));
  auto dirs = linesStarting(result, "storage_dir ");
  // There are more folders than the 20 lines allowed. Three go to the levels of "My Files",
  // leaving 17 for d24 down to d8; "y", on the fourth level, is not listed although it also holds
  // 3 MiB.
  ASSERT_EQ(dirs.size(), 20u);
  // Three levels of the deep file at 3 MiB lead, then d24, d23, ...
  EXPECT_EQ(dirs[0], "storage_dir support:My_Files mb=3.0");
  // One underscore stands for each of the four Cyrillic letters, not for each of their eight UTF-8
  // bytes.
  EXPECT_EQ(dirs[1], "storage_dir support:My_Files:____ mb=3.0");
  EXPECT_EQ(dirs[2], "storage_dir support:My_Files:____:x mb=3.0");
  EXPECT_EQ(dirs[3], "storage_dir support:d24 mb=2.0");
  EXPECT_EQ(dirs[19], "storage_dir support:d8 mb=2.0");
  EXPECT_TRUE(linesStarting(result, "storage_unreadable").empty());
  EXPECT_EQ(result.lines.size(), 21u);  // no cache root: it is the support folder
}

TEST(StorageUsageTest, ReceiveFolderCountsOnlyUnfinishedFiles) {
  Folder support;
  Folder cache;
  sized(support / "Inbox" / "done.mp4", 4 * MiB);
  sized(support / "Inbox" / "coming.mp4.part", 2 * MiB);
  sized(support / "Inboxes" / "other.bin", MiB);  // a neighbour with the same start
  sized(cache / "c.bin", 7);
  // The receive folder is given with and without a trailing slash, and both must give the same
  // report.
  for (const std::string& receive : {(support / "Inbox").string(), (support / "Inbox").string() + "/"}) {
    SCOPED_TRACE(receive);
    auto result = scanStorageRoots(appStorageRoots(support.path, cache.path), receive);
    // The finished 4 MiB file is left out: 2 MiB unfinished, 1 MiB in the neighbouring folder and
    // 7 bytes of cache remain.
    EXPECT_EQ(result.total, 2 * MiB + MiB + 7);
    EXPECT_EQ(linesStarting(result, "storage_scan"),
              (std::vector<std::string>{"storage_scan root=support total_mb=3.0", "storage_scan root=cache total_mb=0.0"}));
    EXPECT_EQ(linesStarting(result, "storage_dir support:Inbox "),
              std::vector<std::string>{"storage_dir support:Inbox mb=2.0"});
  }
}

TEST(StorageUsageTest, TotalsMatchFindAndLinksAreNotFollowed) {
  Folder support;
  Folder outside;
  sized(outside / "big.bin", 9 * MiB);
  // Spreads 40 files over 21 folders, since i % 7 and i % 3 pair up differently until i reaches
  // 21. The sizes sum to 780 * 977 = 762060 bytes, and the first file is empty.
  for (int i = 0; i < 40; ++i) sized(support / ("a" + std::to_string(i % 7)) / ("b" + std::to_string(i % 3)) / (std::to_string(i) + ".f"), i * 977);
  std::filesystem::create_symlink(outside.path, support / "linked-folder");
  std::filesystem::create_symlink(outside / "big.bin", support / "linked-file");
  ASSERT_EQ(::mkfifo((support / "pipe").c_str(), 0600), 0);

  std::int64_t expected = 0;
  // With -type f and no -L, find leaves out the two links and the pipe, so its sum is what the
  // scan should reach.
  const std::string command = "find '" + support.path.string() + "' -type f -printf '%s\\n'";
  FILE* find = ::popen(command.c_str(), "r");
  ASSERT_NE(find, nullptr);
  long long size = 0;
  while (std::fscanf(find, "%lld", &size) == 1) expected += size;
  ::pclose(find);

  auto result = scanStorageRoots({{"support", support.path}}, "");
  EXPECT_EQ(result.total, expected);
  // Rules out an empty agreement: had find printed nothing, a scan total of 0 would have matched.
  EXPECT_GT(expected, 0);
}

TEST(StorageUsageTest, ClearingEmptiesOnlyTheCacheAndNeverFollowsLinks) {
  Folder support;
  Folder cache;
  Folder outside;
  sized(outside / "keep" / "precious.bin", 1234);
  sized(cache / "a.bin", 100);
  sized(cache / "sub" / "deeper" / "b.bin", 200);
  std::filesystem::create_symlink(outside.path, cache / "to-outside");
  std::filesystem::create_symlink(outside / "keep" / "precious.bin", cache / "sub" / "file-link");

  // Only the two regular files count, 100 + 200 bytes; the links add nothing and stay in place.
  // "sub" therefore still holds a link, while "deeper" becomes empty and goes.
  EXPECT_EQ(clearSystemCacheDirectoryAt(cache.path, support.path), 300);
  EXPECT_TRUE(std::filesystem::exists(outside / "keep" / "precious.bin"));
  EXPECT_TRUE(std::filesystem::is_symlink(cache / "to-outside"));
  EXPECT_TRUE(std::filesystem::is_symlink(cache / "sub" / "file-link"));
  EXPECT_FALSE(std::filesystem::exists(cache / "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(cache / "sub" / "deeper"));  // emptied and removed
  EXPECT_TRUE(std::filesystem::is_directory(cache.path));          // the cache folder itself stays

  // Overlapping folders are never cleared.
  sized(support / "cache" / "x.bin", 10);
  sized(support / "s.bin", 10);
  struct Case {
    const char* what;
    std::filesystem::path cache;
    std::filesystem::path support;
  };
  const Case cases[] = {
      {"the same folder", support.path, support.path},
      {"cache inside support", support / "cache", support.path},
      {"support inside cache", support.path, support / "cache"},
      {"cache with a trailing slash", support.path.string() + "/", support.path},
      {"cache through a link to support", cache / "to-support", support.path},
  };
  // This path does not overlap the support folder as text; only resolving the link shows that both
  // are the same place. The link is made after the table, which merely holds paths, but before the
  // loop uses it.
  std::filesystem::create_symlink(support.path, cache / "to-support");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clearSystemCacheDirectoryAt(c.cache, c.support), 0);
    EXPECT_TRUE(std::filesystem::exists(support / "cache" / "x.bin"));
    EXPECT_TRUE(std::filesystem::exists(support / "s.bin"));
  }
  EXPECT_EQ(clearSystemCacheDirectoryAt(cache / "missing", support.path), 0);
}

TEST(StorageUsageTest, AFileThatCannotBeDeletedStaysAndIsNotCounted) {
  // Both chown to another user and the switch in the child need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the clearing as another user";
  Folder support;
  Folder cache;
  // "locked" belongs to root: nobody may not delete in it.
  sized(cache / "locked" / "stays.bin", 500);
  sized(cache / "free" / "goes.bin", 70);
  sized(cache / "goes-too.bin", 30);
  // Deleting a file needs write permission on its folder, so the cache folder and "free" are
  // handed over along with the files. "locked" is left out and keeps its root owner.
  for (const auto& p : {cache.path, cache / "free", cache / "free" / "goes.bin", cache / "goes-too.bin"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  // 70 + 30 bytes were freed; the 500 in "locked" must not be added although the clearing came
  // across them.
  const int status = forkedAsNobody([&] { return clearSystemCacheDirectoryAt(cache.path, support.path) == 100 ? 0 : 1; });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(cache / "locked" / "stays.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(cache / "locked"));
  EXPECT_FALSE(std::filesystem::exists(cache / "free"));
  EXPECT_FALSE(std::filesystem::exists(cache / "goes-too.bin"));

  // And a folder nobody may not list is reported by the scan.
  ::chmod((cache / "locked").c_str(), 0700);
  const int scanned = forkedAsNobody([&] {
    auto result = scanStorageRoots({{"cache", cache.path}}, "");
    return linesStarting(result, "storage_unreadable") == std::vector<std::string>{"storage_unreadable cache:locked"}
               ? 0
               : 1;
  });
  EXPECT_EQ(scanned, 0);
}

TEST(StorageUsageTest, TheAppFoldersAreScannedAndClearedOnAWorker) {
  Folder data;
  Folder caches;
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", caches.path.c_str(), 1);
  sized(data / "Felsarin" / "Tarnuvo" / "s.bin", 2 * MiB);
  sized(caches / "Felsarin" / "Tarnuvo" / "c.bin", 3 * MiB);

  // An optional tells "no answer yet" from an answer whose total is 0.
  std::optional<StorageScanResult> scanned;
  QThread* scannedOn = nullptr;
  scanAppStorage([&](StorageScanResult r) {
    scannedOn = QThread::currentThread();
    scanned = std::move(r);
  });
  // Runs this thread's event loop for up to five seconds, so that an answer posted to it can be
  // delivered.
  ASSERT_TRUE(testing::spinUntil([&] { return scanned.has_value(); }));
  // Wherever the scan itself runs, its callback must arrive on the thread that asked.
  EXPECT_EQ(scannedOn, QThread::currentThread());
  EXPECT_EQ(scanned->total, 5 * MiB);

  std::optional<std::int64_t> freed;
  clearSystemCacheDirectory([&](std::int64_t bytes) { freed = bytes; });
  ASSERT_TRUE(testing::spinUntil([&] { return freed.has_value(); }));
  // Only the cache's 3 MiB are freed; the 2 MiB data file counted by the scan must survive.
  EXPECT_EQ(*freed, 3 * MiB);
  EXPECT_TRUE(std::filesystem::exists(data / "Felsarin" / "Tarnuvo" / "s.bin"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tarnuvo::ui
