/*
 * Checks how the receiving side turns small outside inputs into fixed answers: event and reply
 * strings, three settings files, file names, file metadata and disk space. Most tests build their
 * files in a temporary directory, call one reader and compare its result with a table or with what
 * the system itself reports. Unusable input is expected to give a fallback, a fixed label or an
 * empty result. The album test also registers a callback that later calls can see, so its steps
 * depend on their order.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <tuple>
#include <sstream>

#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

TEST(ReceiveDiagnostics, EventsAndRefusals) {
  std::string longest;
  // Ten accepted characters are cycled 16 times to reach 160, the longest event that passes. The
  // refusals below cover the empty string, 161 characters, a slash and a non-ASCII letter.
  const std::string signs = "Az09 -.:=_";
  while (longest.size() < 160) longest += signs[longest.size() % signs.size()];
  EXPECT_EQ(receive_diagnostic_line(longest), "RECEIVE " + longest);
  for (std::string bad : {std::string(), longest + "a", std::string("a/b"), std::string("caf\xC3\xA9")})
    EXPECT_EQ(receive_diagnostic_line(bad), "RECEIVE invalid_event") << bad;
}

TEST(ReceiveResultLabels, Table) {
  // The flag goes with the label: the three replies starting with saved or album_failed give true,
  // while retained, in_place and unknown replies give false. Matching is exact, so neither a
  // capital letter nor a suffix without a colon passes.
  struct Case {
    std::string reply;
    std::string label;
    bool remove;
  } cases[] = {
      {"saved", "saved", true},
      {"saved:album", "saved:album", true},
      {"album_failed:quota", "album_failed:quota", true},
      {"retained", "retained", false},
      {"in_place:x", "in_place:x", false},
      {"Saved", "invalid_result", false},
      {"saved-now", "invalid_result", false},
      {std::string(65, 'a'), "invalid_result", false},
      {"", "invalid_result", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(receive_result_label(c.reply), (ReceiveResultLabel{c.label, c.remove})) << c.reply;
}

TEST(ReceiveSettings, ConflictPolicyFile) {
  TempDir temp;
  auto file = temp / "receive-conflict-policy";
  // Surrounding whitespace is trimmed, including the three-byte Unicode space, but case counts: "
  // \n skip \r\n" gives skip while "Skip" gives ask. Invalid UTF-8, an empty file and an absent
  // one also end at ask.
  struct Case {
    std::optional<std::string> content;
    ConflictPolicy policy;
  } cases[] = {
      {" \n skip \r\n", ConflictPolicy::skip},
      {"rename", ConflictPolicy::rename},
      {"\xE3\x80\x80overwrite\t", ConflictPolicy::overwrite},  // ideographic space
      {"Skip", ConflictPolicy::ask},
      {"ask", ConflictPolicy::ask},
      {"", ConflictPolicy::ask},
      {"sk\xFFip", ConflictPolicy::ask},
      {std::nullopt, ConflictPolicy::ask},
  };
  for (const auto& c : cases) {
    // Removing the previous case's file first is what makes the nullopt row test an absent file.
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(read_conflict_policy_setting(file), c.policy) << c.content.value_or("<missing>");
  }
}

TEST(ReceiveSettings, ReceiveFolderFile) {
  TempDir temp;
  auto file = temp / "receive-directory";
  fs::create_directories(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "alias");
  const fs::path fallback = "/default";
  // An existing link is resolved to its real directory, while an absolute path that does not exist
  // yet is returned as written. Relative paths, backslash forms and a path of 4097 characters give
  // the fallback.
  struct Case {
    std::optional<std::string> content;
    fs::path expected;
  } cases[] = {
      {(temp / "alias").string(), fs::canonical(temp / "real")},
      {(temp / "missing").string(), temp / "missing"},
      {"relative/path", fallback},
      {"\\root-relative", fallback},
      {"C:\\Users", fallback},
      {"/" + std::string(4096, 'x'), fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(read_receive_directory_setting(file, fallback), c.expected);
  }
}

TEST(ReceiveSettings, AlbumFileAndAdapter) {
  TempDir temp;
  auto file = temp / "receive-album";
  // With no file the setting is on. Only the exact content "false" turns it off, so "FALSE", "no"
  // and even "false" with a trailing newline leave it on.
  EXPECT_TRUE(read_album_setting(file));
  write_file(file, "false");
  EXPECT_FALSE(read_album_setting(file));
  // Availability needs both a registered adapter and a setting that is not off. These two checks
  // must come before the registration below, or they would not show the adapter's absence.
  EXPECT_FALSE(album_adapter_available(temp.path()));  // no adapter, whatever the file says
  write_file(file, "true");
  EXPECT_FALSE(album_adapter_available(temp.path()));
  for (const char* on : {"FALSE", "false\n", "no"}) {
    write_file(file, on);
    EXPECT_TRUE(read_album_setting(file)) << on;
  }
  // The stub fulfils its promise before returning, so the future is ready and get() further down
  // cannot block.
  watch_receive_files([](std::string, bool, bool) {
    std::promise<std::string> reply;
    reply.set_value("saved");
    return reply.get_future();
  });
  EXPECT_TRUE(album_adapter_available(temp.path()));
  write_file(file, "false");
  EXPECT_FALSE(album_adapter_available(temp.path()));
  // Switching the setting off makes the adapter unavailable but does not unregister it; it can
  // still be fetched and called.
  ASSERT_TRUE(current_album_adapter());
  EXPECT_EQ((*current_album_adapter())("x", true, false).get(), "saved");
}

TEST(MediaFiles, Extensions) {
  // Case is ignored and only the part after the last dot counts, so "a.jpg.txt" is no media file.
  // A leading dot alone, as in ".png", does not start an extension.
  for (const char* yes : {"a.JPEG", "clip.3gp", "x/y.Heic", "v.mp4"}) EXPECT_TRUE(is_media_file(yes)) << yes;
  for (const char* no : {"a.jpg.txt", ".png", "noext", "a.", "a.jp\xFF"}) EXPECT_FALSE(is_media_file(no)) << no;
}

TEST(Fingerprints, FromTheFilesOwnMetadata) {
  TempDir temp;
  auto file = temp / "f";
  write_file(file, "12345");
  fs::create_directory(temp / "d");
  fs::create_symlink(file, temp / "l");
  // The second entry is the modification time; one second becomes the 1000000000 ns expected
  // below.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto fingerprint = file_fingerprint(file);
  struct statx sx {};
  ::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx);
  // The kernel sets this mask bit only if it filled in the creation time. Without it the
  // fingerprint must be empty and the remaining checks have nothing to compare with.
  if ((sx.stx_mask & STATX_BTIME) == 0) {
    EXPECT_FALSE(fingerprint) << "no creation time, no fingerprint";
    GTEST_SKIP() << "this file system keeps no creation time";
  }
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->final_mtime_ns, 1000000000u);
  EXPECT_EQ(fingerprint->size, 5u);
  std::uint64_t ticks = 0;
  // The key is read most significant byte first, so bytes 01 02 would give 0x0102.
  for (auto byte : fingerprint->final_file_key) ticks = ticks << 8 | byte;
  // Creation time is shifted by a fixed number of seconds and counted in 100 ns units. A birth at
  // 1 s and 250 ns gives 11644473601 * 10000000 + 2 = 116444736010000002.
  EXPECT_EQ(ticks, (static_cast<std::uint64_t>(sx.stx_btime.tv_sec) + 11644473600ull) * 10000000ull +
                       sx.stx_btime.tv_nsec / 100);

  // A modification time ten seconds before the epoch gives no fingerprint.
  struct timespec before[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before, 0), 0);
  EXPECT_FALSE(file_fingerprint(file));
  EXPECT_FALSE(file_fingerprint(temp / "d"));
  EXPECT_FALSE(file_fingerprint(temp / "l"));
  EXPECT_FALSE(file_fingerprint(temp / "missing"));
}

TEST(FreeSpace, AgreesWithDf) {
  TempDir temp;
  auto space = destination_free_space(temp.path());
  ASSERT_TRUE(space);
  EXPECT_EQ(space->free_bytes, space->available_bytes);
  EXPECT_GT(space->allocation_granularity, 0u);
  EXPECT_GE(space->total_bytes, space->available_bytes);
  // df prints plain bytes with -B1, and tail drops its header line so that stoull sees only the
  // number.
  auto df = run_command("df -B1 --output=avail " + shell_quote(temp.path().string()) + " | tail -1");
  ASSERT_EQ(df.exit_code, 0);
  std::uint64_t reported = std::stoull(df.output);
  // The smaller value is taken from the larger because an unsigned subtraction the other way would
  // wrap to a huge number.
  std::uint64_t difference = reported > space->available_bytes ? reported - space->available_bytes
                                                               : space->available_bytes - reported;
  EXPECT_LE(difference, 64ull * 1024 * 1024) << "others write to this disk meanwhile";
  const auto missing = destination_free_space(temp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().operation, "statvfs");
}

// A FIFO (or a link) in place of a settings file is not read: the reader
// answers the fallback at once instead of waiting for a writer.
TEST(ReceiveSettings, FifoOrLinkInPlaceOfASettingsFileGivesTheFallbackAtOnce) {
  TempDir temp;
  const auto fifo = temp / "receive-directory";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = temp / "chosen";
  std::filesystem::create_directories(folder);
  // The link's target holds a valid "skip", so getting ask at the end proves that the link was not
  // followed.
  write_file(temp / "real-policy", "skip");
  std::filesystem::create_symlink(temp / "real-policy", temp / "receive-conflict-policy");
  ASSERT_EQ(::mkfifo((temp / "receive-album").c_str(), 0600), 0);
  // The reads run on another thread so that one stuck on a FIFO shows up as a timeout instead of
  // hanging the whole test.
  auto reading = std::async(std::launch::async, [&] {
    return std::make_tuple(read_receive_directory_setting(fifo, "/default/inbox"),
                           read_conflict_policy_setting(temp / "receive-conflict-policy"),
                           read_album_setting(temp / "receive-album"));
  });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a settings read waits on a FIFO";
    for (const auto& path : {fifo, temp / "receive-album"}) {
      // A non-blocking open for writing succeeds only if a reader has the FIFO open. It releases a
      // reader stuck in open, and closing it gives that reader end of file, so that get() below
      // can return.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  const auto [directory, policy, album] = reading.get();
  EXPECT_EQ(directory, std::filesystem::path("/default/inbox"));
  EXPECT_EQ(policy, ConflictPolicy::ask);
  EXPECT_TRUE(album);
}

}  // namespace
}  // namespace tarnuvo::files
